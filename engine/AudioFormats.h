#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

// Registers the formats the program reads and writes, WAV first (the
// manager's default), then 64-bit float WAV, AIFF, FLAC, Ogg-Vorbis and MP3
// (the first and last reading only).
// The flag is passed through to the caller's intent and is always true here.
void registerTarnvelleAudioFormats(juce::AudioFormatManager& formatManager, bool flag);
