/*
 * Holds the state a drum sampler keeps while rendering: its voices, a master ramp, five groups
 * with their own volume and pan ramps, and the output filters. Voices fade through a countdown
 * that can be restarted midway, and ramps move one step per advance call.
 */
#pragma once

#include "instruments/ControllerResponse.h"
#include "instruments/SampleInstrumentData.h"

#include <vector>

namespace tarnvelle::instruments
{
struct DrumSamplerVoice
{
    int slot = 0;
    // Plain pointers without ownership: the kit and its zones must outlive the voice.
    const SampleInstrumentData* kit = nullptr;
    const SampleZone* zone = nullptr;
    double position = 0.0;
    double increment = 1.0;
    float gain = 1.0f;
    bool stereo = false;
    float b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    float state[4] = {};
    float fadeStartGain = 1.0f;
    int fadeRemaining = 0;
    int fadeLength = 1;
    bool fading = false, choked = false, stolen = false, finished = false, openHiHat = false;

    float fadeFactor() const noexcept { return fading ? (float) fadeRemaining * fadeStartGain / (float) fadeLength : 1.0f; }

    void startFade(int length) noexcept
    {
        // Read before the counters change, so a second fade goes on from the level reached: with
        // 25 of 100 samples left it starts at 0.25, not 1. The length must be above zero.
        fadeStartGain = fadeFactor();
        fading = true;
        fadeRemaining = fadeLength = length;
    }
};

struct DrumRamp
{
    float current = 0, target = 0, step = 0;
    int samplesLeft = 0;
    bool initialised = false;

    void set(float value, int length) noexcept
    {
        if (! initialised)
        {
            // The first value is taken at once, as there is no earlier level to glide from.
            current = target = value;
            samplesLeft = 0;
            initialised = true;
        }
        else if (value != target)
        {
            // Repeating the present target does not restart the ramp. From 0 to 1 over 100 samples
            // the step is 0.01.
            target = value;
            step = (value - current) / (float) length;
            samplesLeft = length;
        }
    }

    bool advance() noexcept
    {
        if (samplesLeft <= 0)
            return false;
        current += step;
        // Lands exactly on the target, dropping the rounding error of the summed steps.
        if (--samplesLeft == 0)
            current = target;
        return true;
    }
};

struct DrumGroup
{
    DrumRamp volume, pan;
    float monoLeft = 0.70710678f, monoRight = 0.70710678f, stereoLeft = 0.0f, stereoRight = 1.0f;
};

struct DrumBiquad
{
    float b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0, z1 = 0, z2 = 0;
};

struct DrumSamplerRenderState
{
    // One more than maxVoices, so one extra voice fits without reallocating.
    static constexpr int voiceCapacity = 65;
    static constexpr int maxVoices = 64;

    DrumSamplerRenderState() { voices.reserve(voiceCapacity); }

    ControllerResponse controllers;
    std::vector<DrumSamplerVoice> voices;
    DrumRamp master;
    DrumGroup groups[5];
    DrumBiquad outputLeft, outputRight;
    const SampleInstrumentData* current = nullptr;
    const SampleInstrumentData* held = nullptr;
};

// Slot of a note (9 for none) and the group of a slot.
int drumSamplerSlotForNote(int note) noexcept;
int drumSamplerGroupForSlot(int slot) noexcept;
} // namespace tarnvelle::instruments
