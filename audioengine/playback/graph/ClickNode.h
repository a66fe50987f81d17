#pragma once

#include "audioengine/core/Time.h"

#include <juce_audio_formats/juce_audio_formats.h>

namespace audioengine
{
class Edit;

// The metronome of live playback: a click on every beat, the "big" sample
// on the first beat of a bar when bars are emphasised. Samples come from the
// engine settings "clickTrackSampleBig" and "clickTrackSampleSmall", with a
// short built-in tone when a file is missing.
class ClickNode
{
public:
    ClickNode (Edit&, double sampleRate);

    // Adds the clicks of [editTime) into out (2 channels) at the given gain.
    void addClicks (juce::AudioBuffer<float>& out, int numSamples, TimeRange editTime, float gain) noexcept;

private:
    Edit& edit;
    double sampleRate;
    juce::AudioBuffer<float> big, small;

    struct Voice { const juce::AudioBuffer<float>* sample = nullptr; int position = 0; };
    Voice voices[4];

    static juce::AudioBuffer<float> load (Edit&, const juce::String& setting, double rate, double toneHz);
    void start (const juce::AudioBuffer<float>&, int delaySamples) noexcept;
};
} // namespace audioengine
