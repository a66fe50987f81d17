#pragma once

#include <juce_core/juce_core.h>

#include <string>
#include <vector>

namespace tarnvelle::bridge
{
// The text of a list pushed to the page, in the framework's multi-line JSON
// layout (the text the page has always received), built from one text per
// item that is kept until that item changes. An item is compared by its
// compact text, which is much cheaper to write than the multi-line form, so
// a list of hundreds of tracks where one changed rewrites one fragment.
class ListTextCache
{
public:
    // Reads the items; answers whether the list's text differs from the one
    // of the previous call (always true after reset).
    bool update(const juce::Array<juce::var>& items);

    // The indent of an item inside the list, for texts written in place.
    static constexpr int itemIndent = 2;

    // The same from texts already written as the items stand in the list (at
    // itemIndent): each is compared with the one kept, and the changed ones
    // are swapped in, so the caller's strings hold the old texts afterwards.
    bool updateTexts(std::vector<std::string>& itemTexts);

    // The whole list's text, equal to juce::JSON::toString of the items.
    const juce::String& getText() const noexcept { return text; }

    void reset();

    // One item written as the framework writes it inside a list (one level deep).
    static juce::String fragmentOf(const juce::var& item);

private:
    void join();

    std::vector<juce::var> keys; // the items the fragments were written from
    std::vector<std::string> fragments; // raw UTF-8: joined without measuring each again
    juce::String text;
    bool valid = false;
};
} // namespace tarnvelle::bridge
