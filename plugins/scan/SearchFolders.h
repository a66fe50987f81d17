#pragma once

#include <juce_core/juce_core.h>

class PluginScanner;

// The user's extra plug-in folders as the interface sees them, and the rules
// that keep that list sound.
namespace tarnvelle::pluginscan
{
// The framework's file path form: "~" expanded, "." and ".." resolved,
// trailing separators removed. Empty for a path that is not absolute.
juce::String normalisedFolderPath(const juce::String& path);

// {"folders": [{path, exists}], "standardFolders": [...], "formats": ["VST3", "VST"]}.
juce::var pluginFoldersState(const PluginScanner&);

// Removes a listed folder (compared in normalised form), saves the setting
// and answers the folder state plus "removed".
juce::var removeFolderForScanner(PluginScanner&, const juce::String& path);

// What adding a chosen folder came to: "added", "already_listed",
// "too_many" or "not_a_folder". Saves the setting when added.
juce::String addFolderForScanner(PluginScanner&, const juce::String& chosenPath);

// The root of the VST3 bundle that holds a binary at
// <bundle>.vst3/Contents/<folder>/<name>.vst3, else empty.
juce::String vst3BundleRootForBinary(const juce::String& path);

// True when a path lies inside a folder whose name ends in ".vst3".
bool liesInsideVst3Bundle(const juce::String& path);
} // namespace tarnvelle::pluginscan
