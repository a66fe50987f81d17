#pragma once

#include <juce_core/juce_core.h>

namespace tarnvelle
{
// Empty in the product, where the program is its own plug-in scan worker. A
// test binary that hosts the whole main window names a worker program here,
// since it cannot serve as one itself.
juce::String& scanWorkerOverrideForTests();
} // namespace tarnvelle
