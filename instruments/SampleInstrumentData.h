#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <vector>

namespace tarnvelle::instruments
{
// One decoded sample of an instrument: at most two channels and 60 seconds.
struct SampleZone
{
    int rootNote = 60;
    double sampleRate = 44100.0;
    juce::AudioBuffer<float> audio;
    float peak = 0.0f;
};

// A decoded sample instrument; built once by the loader, then shared
// read-only between the store, the instruments and their audio threads.
struct SampleInstrumentData
{
    juce::String id;
    juce::String revision;
    std::vector<SampleZone> zones; // ascending root note, manifest order among equals
    float normalisationGain = 1.0f;
    bool hasDefaultADSR = false;
    float attack = 5.0f, decay = 100.0f, sustain = 80.0f, release = 200.0f;
};
} // namespace tarnvelle::instruments
