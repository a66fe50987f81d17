#pragma once

#include <juce_core/juce_core.h>

namespace tarnvelle::bulkedit
{
// True for the methods that keep an open bulk edit by name (an exact,
// case-sensitive match with the fixed list of eleven).
bool keepsBulkEdit(const juce::String& method);

// What a request does to an open bulk edit.
enum class Outcome
{
    keep,    // refreshes the last bulk activity
    release  // ends the hold before the request runs
};

// A request keeps the hold when its name is on the list, when it is a file
// request ("fs."), or when the part after its last "." begins "get" (a name
// without a "." is taken whole). Everything else releases it.
Outcome outcomeFor(const juce::String& method);
} // namespace tarnvelle::bulkedit
