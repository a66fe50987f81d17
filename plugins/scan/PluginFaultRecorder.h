#pragma once

#include "diagnostics/PluginFaultRecorder.h"

namespace juce
{
class PluginDescription;
}

namespace tarnvelle::pluginfault
{
// After insert creation loaded an external plug-in: its modules join the map.
void noteExternalPluginLoaded(const juce::PluginDescription&);
} // namespace tarnvelle::pluginfault
