#pragma once

#include <string>

namespace tarnvelle::test
{
// Gives this process a fresh HOME and TMPDIR below the inherited TMPDIR (or
// /tmp), with an .asoundrc that makes ALSA's "default" the null PCM. Runs
// before JUCE starts, so no test ever reads or writes the real home.
// Returns the folder that holds both; it is removed when the process exits.
std::string isolateProcessEnvironment();

// The isolated HOME of this process.
std::string isolatedHome();
} // namespace tarnvelle::test
