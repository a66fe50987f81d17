#pragma once

#include <juce_core/juce_core.h>

namespace tarnvelle::pluginscan
{
// Worker side of out-of-process scanning: true when the command line holds
// "--PluginScan:" with a coordinator that answered, and this process now
// serves it (through the engine's worker entry and the protocol installed
// there).
bool startChildProcessPluginScan(const juce::String& commandLine);
} // namespace tarnvelle::pluginscan
