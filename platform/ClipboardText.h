#pragma once

#include <juce_core/juce_core.h>

namespace tarnvelle
{
// Puts text on the system clipboard so that other programs can read it as
// soon as this returns.
void copyTextToClipboard(const juce::String& text);
} // namespace tarnvelle
