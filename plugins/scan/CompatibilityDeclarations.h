#pragma once

#include <juce_core/juce_core.h>

#include <map>

// Which older VST class ids a VST3 bundle declares it replaces, from the
// "moduleinfo.json" of the bundle, and the file that keeps them between runs
// ("plugin-compat.xml").
namespace tarnvelle::pluginscan
{
using DeclaredOldIds = std::map<juce::String, juce::StringArray>;

// The declared ids of one moduleinfo.json text (JSON with comments and
// trailing commas): VST-derived class ids of "Audio Module Class" entries,
// then the "Compatibility" old ids; upper case, no duplicates. Empty when
// the text is not usable.
juce::StringArray parseDeclaredOldClassIds(const juce::String& moduleInfoText);

// The ids a bundle declares; empty for a plain file or a declaration file
// that is missing, empty or larger than 1 MiB.
juce::StringArray declaredOldIdsOfBundle(const juce::File& bundle);

// Empty for a missing or unparsable file or another root element.
DeclaredOldIds readCompatibilityFile(const juce::File&);
bool writeCompatibilityFile(const DeclaredOldIds&, const juce::File&);
} // namespace tarnvelle::pluginscan
