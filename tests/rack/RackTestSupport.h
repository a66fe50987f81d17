/*
 * Builds the inputs of the rack tests and benchmarks: module and block definitions, prepared
 * modules, and buffers whose content is known at every sample. A test puts moduleOf results into
 * blockOf, hands the blocks to GeneratedRack::build, or skips the rack with preparedBlock. The
 * signal makers return new buffers, and since processing overwrites its buffer, a test copies the
 * input first and compares with identical. Nothing here keeps state between calls.
 */
#pragma once

#include "rack/DspBlock.h"
#include "rack/GeneratedRack.h"

#include <juce_dsp/juce_dsp.h>

#include <cmath>
#include <map>

namespace tarnvelle::test
{
// The type also serves as the name. Parameters not listed stay out of the map, so the module falls
// back on its defaults.
inline ModuleDefinition moduleOf(const juce::String& type, std::map<juce::String, double> params = {}, bool bypassed = false)
{
    ModuleDefinition m;
    m.type = type;
    m.name = type;
    m.params = std::move(params);
    m.bypassed = bypassed;
    return m;
}

inline GeneratedBlockDefinition blockOf(const juce::String& id, std::vector<ModuleDefinition> modules, double volumeDb = 0.0,
                                        bool bypassed = false)
{
    GeneratedBlockDefinition b;
    b.id = id;
    b.volumeDb = volumeDb;
    b.bypassed = bypassed;
    b.modules = std::move(modules);
    return b;
}

// Returns null for a definition that createDspBlock refuses and drops the error text, so callers
// that expect a module must check. A module it returns has been prepared for the given rate and
// sizes.
inline std::unique_ptr<DspBlock> preparedBlock(const ModuleDefinition& m, double rate = 44100.0, int maxBlock = 512, int channels = 2)
{
    juce::String error;
    auto block = createDspBlock(m, error);
    if (block != nullptr)
        block->prepare({ rate, (juce::uint32) maxBlock, (juce::uint32) channels });
    return block;
}

inline juce::AudioBuffer<float> constant(int channels, int samples, float value)
{
    juce::AudioBuffer<float> b(channels, samples);
    for (int ch = 0; ch < channels; ++ch)
        juce::FloatVectorOperations::fill(b.getWritePointer(ch), value, samples);
    return b;
}

// All channels carry the same wave, which starts at 0 with phase 0.
inline juce::AudioBuffer<float> sineWave(int channels, int samples, double hz, double rate, float amplitude = 1.0f)
{
    juce::AudioBuffer<float> b(channels, samples);
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < samples; ++i)
            b.setSample(ch, i, amplitude * (float) std::sin(2.0 * juce::MathConstants<double>::pi * hz * i / rate));
    return b;
}

// x[i] = i + 1: linear interpolation of it is exact, so a delay line's output
// tells its delay at every sample.
inline juce::AudioBuffer<float> rampSignal(int channels, int samples)
{
    // Example: if sample 20, which went in as 21, comes out as 11, the delay there is 10 samples.
    juce::AudioBuffer<float> b(channels, samples);
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < samples; ++i)
            b.setSample(ch, i, (float) (i + 1));
    return b;
}

// Compares sizes first, then exact values without tolerance; a NaN in either buffer makes them
// differ.
inline bool identical(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
        return false;
    for (int ch = 0; ch < a.getNumChannels(); ++ch)
        for (int i = 0; i < a.getNumSamples(); ++i)
            if (a.getSample(ch, i) != b.getSample(ch, i))
                return false;
    return true;
}
} // namespace tarnvelle::test
