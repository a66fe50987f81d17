#pragma once

#include <juce_core/juce_core.h>

namespace tarnvelle
{
// Renames `from` to `to` in one step only when nothing is at `to`; a file
// that appeared there in the meantime is never written over. False (errno
// set, EEXIST for a taken name) when the rename did not happen.
bool moveWithoutReplacing(const juce::File& from, const juce::File& to);
} // namespace tarnvelle
