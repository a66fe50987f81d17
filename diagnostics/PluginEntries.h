#pragma once

#include <juce_core/juce_core.h>

#include <vector>

// The plug-in reference every crash guard shares (the fault recorder, the
// scanner's crash recovery, diagnostics and the measurement guard), kept low
// so that each of them can name a plug-in the same way.
namespace tarnvelle::measurementguard
{
// One plug-in as the guard files name it; entries are compared by identifier, exactly.
struct PluginEntry
{
    juce::String identifier, name, format;
};

// "VST3", "VST", "LV2", "AU" or "Unknown", guessed from an identifier.
juce::String formatFromIdentifier(const juce::String& identifier);
// The entry's name, else the identifier's file name without its extension.
juce::String displayName(const PluginEntry& entry);
// Display names with their formats, joined by commas, each text once.
juce::String describe(const std::vector<PluginEntry>& entries);
} // namespace tarnvelle::measurementguard
