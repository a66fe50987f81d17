#pragma once

#include <juce_core/juce_core.h>

namespace tarnvelle
{
// The system's message for an error number, trimmed, + " (OS error N)": the
// form every file error the page is shown ends with.
juce::String osErrorText(int error);
} // namespace tarnvelle
