/*
 * Plain state that a sampler's rendering carries from one block to the next: the voices, a volume
 * smoother for each of four slots, a left and right filter, and the controllers. The instrument
 * and zone pointers are raw and own nothing, so the instrument data must be kept alive elsewhere
 * for as long as a voice or slot points to it.
 */
#pragma once

#include "instruments/ControllerResponse.h"
#include "instruments/SampleInstrumentData.h"

#include <juce_dsp/juce_dsp.h>

#include <vector>

namespace tarnvelle::instruments
{
struct SamplerVoice
{
    int state = 0; // 0 free, 1 attack, 2 decay, 3 sustain, 4 release
    int note = 0;
    int slot = 0;
    float velocityGain = 1.0f;
    float level = 0.0f;
    float pan = 0.0f;
    float gainLeft = 1.0f, gainRight = 1.0f;
    int fadeRemaining = 0;
    int fadeLength = 1;
    float releaseStartLevel = 0.0f;
    double releaseProgress = 0.0;
    bool releasePending = false;
    const SampleInstrumentData* data = nullptr;
    const SampleZone* zone = nullptr;
    double position = 0.0;
    double increment = 1.0;
    float dataGain = 1.0f;
    bool stereo = false;

    // Release starts from the level reached so far, not from full level: a note let go during its
    // attack at 0.4 stores 0.4 as its start, which avoids a jump.
    void enterRelease() noexcept
    {
        state = 4;
        releaseProgress = 0.0;
        releaseStartLevel = level;
    }
};

struct SlotSmoother
{
    float target = 0.0f, current = 0.0f, step = 0.0f;
    bool initialised = false;
};

// Everything the sampler's audio thread renders with.
struct SamplerRenderState
{
    static constexpr int voiceCapacity = 98;
    static constexpr int maxVoices = 97;

    SamplerRenderState();

    std::vector<SamplerVoice> voices;
    SlotSmoother slotVolumes[4];
    const SampleInstrumentData* current[4] = {};
    const SampleInstrumentData* held[4] = {};
    juce::dsp::IIR::Filter<float> filterLeft, filterRight;
    float lastCutoff = 0.0f;
    ControllerResponse controllers;
};
} // namespace tarnvelle::instruments
