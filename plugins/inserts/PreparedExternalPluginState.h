#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include <optional>

namespace tarnvelle::hydration
{
// An insert's stored external plug-in state, read and verified off the
// message thread before its creation: the project folder it was read from,
// the decoded state when the file was found, verified and decoded, and
// otherwise why it could not be read (empty when nothing was referenced).
struct PreparedExternalPluginState
{
    juce::File folder;
    std::optional<juce::ValueTree> state;
    juce::String problem;
};
} // namespace tarnvelle::hydration
