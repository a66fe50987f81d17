#pragma once

#include <juce_core/juce_core.h>

// The session a command line asks to open: the full path of the first argument
// that names an existing file (not a folder) with the extension ".tvs" or the
// name "session.json" (letter case ignored); empty when there is none.
juce::String projectPathFromArguments(const juce::StringArray& arguments);

namespace tarnvelle
{
// Splits a forwarded command line at spaces, keeping text inside double
// quotes together; empty tokens are dropped.
juce::StringArray tokeniseCommandLine(const juce::String& commandLine);

// A plug-in scan worker's command line (leading blanks allowed).
bool isPluginScanCommandLine(const juce::String& commandLine);
} // namespace tarnvelle
