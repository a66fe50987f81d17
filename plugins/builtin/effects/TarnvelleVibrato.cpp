/*
 * Bends pitch by sweeping the read position of a delay line with an LFO and mixes the result with
 * the input. One phase and one delay per sample serve up to two channels, each with its own
 * history in the line. prepareToPlay must run first, as it sizes the line for those channels and
 * restarts the phase.
 */
#include "plugins/builtin/effects/TarnvelleVibrato.h"

#include <cmath>

namespace tarnvelle
{
TarnvelleVibrato::TarnvelleVibrato(audioengine::PluginCreationInfo info) : TarnvellePlugin(info)
{
    addFloatParam("rate", "Rate", 0.1f, 15.0f, 5.0f, 0.1f);
    addFloatParam("depth", "Depth", 0.0f, 100.0f, 30.0f, 1.0f);
    addFloatParam("waveform", "Waveform", 0.0f, 1.0f, 0.0f, 1.0f);
    addFloatParam("mix", "Mix", 0.0f, 100.0f, 100.0f, 1.0f);
}

TarnvelleVibrato::~TarnvelleVibrato() = default;

// The sine starts at 0.5 and peaks at u = 0.25; the triangle starts at 0 and peaks at u = 0.5.
float TarnvelleVibrato::unipolarLfo(float u, int shape) noexcept
{
    switch (shape)
    {
        case 0: return 0.5f + 0.5f * std::sin(juce::MathConstants<float>::twoPi * u);
        case 1: return u < 0.5f ? 2.0f * u : 2.0f - 2.0f * u;
        case 2: return u < 0.5f ? 1.0f : 0.0f;
        case 3: return u;
        default: return 0.5f;
    }
}

void TarnvelleVibrato::prepareToPlay(double rate, int block)
{
    line.prepare({ rate, (juce::uint32) std::max(1, block), 2 });
    phase = 0.0;
}

void TarnvelleVibrato::processBlock(juce::AudioBuffer<float>& buffer, int numSamples)
{
    const float depth = lookUpParamValue("depth") / 100.0f;
    const float mix = lookUpParamValue("mix") / 100.0f;
    const int shape = (int) std::nearbyint(lookUpParamValue("waveform"));
    const double step = (double) lookUpParamValue("rate") / sampleRate;
    const int channels = std::min(2, buffer.getNumChannels());
    // At rates above 882 kHz the 4,410-sample line is shorter than 5 ms.
    const float limit = (float) (line.getMaximumDelayInSamples() - 1);

    for (int i = 0; i < numSamples; ++i)
    {
        const float u = (float) (phase - std::floor(phase));
        const float m = unipolarLfo(u, shape);
        // At full depth the sweep reaches 5 ms, 240 samples at 48 kHz; depth 0.3 with m = 0.5
        // gives 36.
        const float d = juce::jlimit(0.0f, limit, m * depth * 5.0f / 1000.0f * (float) sampleRate);

        for (int c = 0; c < channels; ++c)
        {
            float* data = buffer.getWritePointer(c);
            const float in = data[i];
            // Pushing before popping makes a delay of 0 return the current input, so depth 0
            // leaves the signal unchanged at any mix.
            line.pushSample(c, in);
            data[i] = mix * line.popSample(c, d, true) + (1.0f - mix) * in;
        }

        // Advance once per sample, outside the channel loop, so the LFO speed doesn't depend on
        // the channel count. One subtraction is enough while the rate is below the sample rate.
        phase += step;
        if (phase >= 1.0)
            phase -= 1.0;
    }
}
} // namespace tarnvelle
