#pragma once

#include <juce_core/juce_core.h>

namespace tarnvelle::pluginscan
{
// Worker side of out-of-process scanning: true when the command line holds
// "--PluginScan:" with a coordinator that answered, and this process now
// serves it. The coordinator protocol arrives with the engine's plug-in
// manager; until then no coordinator exists and this answers false.
bool startChildProcessPluginScan(const juce::String& commandLine);
} // namespace tarnvelle::pluginscan
