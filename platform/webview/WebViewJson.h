#pragma once

#include <juce_core/juce_core.h>

#include <string>

namespace tarnvelle::webview
{
// Compact JSON of a var as raw UTF-8, for values handed to the page. Unlike
// JUCE 7's writer it keeps non-ASCII characters as they are, writes only valid
// escapes (BEL becomes \u0007, not \a) and turns non-finite numbers and
// undefined members into null. A void value at the top writes nothing.
std::string toJsonText(const juce::var& value);
} // namespace tarnvelle::webview
