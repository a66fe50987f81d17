#pragma once

#include <juce_core/juce_core.h>

// Writes one metronome click (1809 samples of a decaying sine) as a 16-bit
// mono WAV into the folder, replacing a file of that name. Answers the full
// path, or empty text when the file could not be written and read back.
juce::String writeMetronomeClickWav(const juce::File& folder, const juce::String& fileName, double frequencyHz);

// "<user application data>/Tarnvelle Pro/click".
juce::File metronomeClickFolder();
