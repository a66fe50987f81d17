#pragma once

#include <juce_core/juce_core.h>

#include <map>

// The engine's copy of the main page's local storage, so that the web views of
// plug-in editor windows (and the hidden prewarm view) start with the same
// entries. Lives in memory only, as long as the main window. Message thread.
class LocalStorageMirror
{
public:
    // params may hold `replace` (an object of texts: the complete new content)
    // and `set` (an object of texts, or null to delete a key). Everything is
    // checked before anything changes; false (and no change) when neither is
    // an object or a value has the wrong type.
    bool apply(const juce::var& params);

    bool isEmpty() const noexcept { return entries.empty(); }
    int size() const noexcept { return (int) entries.size(); }
    // Keys compare case-sensitively, as the page's storage does.
    juce::StringPairArray toStringPairs() const;
    const std::map<juce::String, juce::String>& getEntries() const noexcept { return entries; }

private:
    std::map<juce::String, juce::String> entries;
};
