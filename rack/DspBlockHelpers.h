#pragma once

// What the DSP blocks of the rack share: parameters handed over without a
// lock, the decibel rule, linear ramps and the dry copy with its blend.
// Included only by the block sources.

#include "rack/DspBlock.h"

#include <juce_dsp/juce_dsp.h>

#include <array>
#include <atomic>

namespace tarnvelle::dspblocks
{
struct ParamKey
{
    const char* key;
    double fallback;
};

// One 64-bit value per parameter, written whole by updateParameters and read
// whole at the start of a block; a block that overlaps an update may see a mix
// of old and new values, the next one sees them all.
template <size_t N>
class LiveParams
{
public:
    LiveParams(const std::array<ParamKey, N>& keysIn, const ModuleDefinition& module) : keys(keysIn) { store(module); }

    void store(const ModuleDefinition& module)
    {
        for (size_t i = 0; i < N; ++i)
            values[i].store(module.getParam(keys[i].key, keys[i].fallback), std::memory_order_relaxed);
    }

    double operator[](size_t i) const noexcept { return values[i].load(std::memory_order_relaxed); }

private:
    std::array<ParamKey, N> keys;
    std::array<std::atomic<double>, N> values;
};

using Ramp = juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear>;

// Decibels to gain in single precision; -100 dB or less is silence.
inline float linear(double db) noexcept
{
    return juce::Decibels::decibelsToGain((float) db, -100.0f);
}

inline void resetRamp(Ramp& ramp, double sampleRate, double seconds, float value)
{
    ramp.reset(sampleRate, seconds);
    ramp.setCurrentAndTargetValue(value);
}

// Design frequencies stay below the Nyquist frequency at any rate.
inline float designFrequency(double hz, double sampleRate) noexcept
{
    return (float) std::min(hz, 0.49 * sampleRate);
}

// A copy of a block's input, sized in prepare.
class DryCopy
{
public:
    void prepare(int channels, int samples) { copy.setSize(std::max(1, channels), std::max(1, samples)); }

    void refill(const juce::AudioBuffer<float>& source)
    {
        const int channels = source.getNumChannels(), samples = source.getNumSamples();
        if (channels > copy.getNumChannels() || samples > copy.getNumSamples())
            copy.setSize(std::max(channels, copy.getNumChannels()), std::max(samples, copy.getNumSamples()), false, false, true);
        for (int ch = 0; ch < channels; ++ch)
        {
            if (source.hasBeenCleared())
                juce::FloatVectorOperations::clear(copy.getWritePointer(ch), samples);
            else
                juce::FloatVectorOperations::copy(copy.getWritePointer(ch), source.getReadPointer(ch), samples);
        }
    }

    const juce::AudioBuffer<float>& get() const noexcept { return copy; }

private:
    juce::AudioBuffer<float> copy;
};

// wet = wet·m + dry·(1 - m); while the mix ramps, one step per sample index.
inline void blendDryWet(juce::AudioBuffer<float>& wet, const juce::AudioBuffer<float>& dry, Ramp& mix, bool skipWhenFullyWet)
{
    const int channels = wet.getNumChannels(), samples = wet.getNumSamples();
    if (! mix.isSmoothing())
    {
        const float m = mix.getTargetValue();
        if (skipWhenFullyWet && m >= 0.999f)
            return;
        for (int ch = 0; ch < channels; ++ch)
        {
            auto* w = wet.getWritePointer(ch);
            const auto* d = dry.getReadPointer(ch);
            for (int i = 0; i < samples; ++i)
                w[i] = w[i] * m + d[i] * (1.0f - m);
        }
        return;
    }
    for (int i = 0; i < samples; ++i)
    {
        const float g = mix.getNextValue();
        for (int ch = 0; ch < channels; ++ch)
            wet.setSample(ch, i, dry.getSample(ch, i) * (1.0f - g) + wet.getSample(ch, i) * g);
    }
}

// The largest absolute value of one sample index across all channels.
inline float peakAcross(const juce::AudioBuffer<float>& buffer, int i) noexcept
{
    float p = 0.0f;
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        p = std::max(p, std::abs(buffer.getSample(ch, i)));
    return p;
}

// The note-value table entry of a setting: nearest index, ties to even, 0..15.
double noteBeats(double noteValue) noexcept;
} // namespace tarnvelle::dspblocks
