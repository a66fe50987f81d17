#pragma once

#include <juce_core/juce_core.h>

#include <string>
#include <vector>

namespace tarnvelle::bridge
{
// The text of a list pushed to the page, in the framework's multi-line JSON
// layout (the text the page has always received), joined from one text per
// item. The caller writes each item's text as it stands in the list; only
// when one differs from the text kept for it is the list joined again, so a
// list of hundreds of tracks where nothing changed costs one comparison each.
class ListTextCache
{
public:
    // The indent of an item inside the list, for texts written in place.
    static constexpr int itemIndent = 2;

    // Texts written as the items stand in the list (at itemIndent): each is
    // compared with the one kept and the changed ones are swapped in, so the
    // caller's strings hold the old texts afterwards. Answers whether the
    // list's text differs from the one of the previous call (always true
    // after reset).
    bool updateTexts(std::vector<std::string>& itemTexts);

    // The whole list's text, equal to juce::JSON::toString of the items.
    const juce::String& getText() const noexcept { return text; }

    void reset();

private:
    void join();

    std::vector<std::string> fragments; // raw UTF-8: joined without measuring each again
    juce::String text;
    bool valid = false;
};
} // namespace tarnvelle::bridge
