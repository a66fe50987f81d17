#pragma once

#include "plugins/builtin/TarnvellePlugin.h"

#include <juce_dsp/juce_dsp.h>

namespace tarnvelle
{
// Vibrato ("VIBRATO"): one delay line swept between 0 and 5 ms by a
// one-sided LFO, normally heard fully wet.
class TarnvelleVibrato : public TarnvellePlugin
{
public:
    static constexpr const char* xmlTypeName = "VIBRATO";

    explicit TarnvelleVibrato(audioengine::PluginCreationInfo info);
    ~TarnvelleVibrato() override;

    juce::String getName() const override { return "Vibrato"; }
    juce::String getPluginType() override { return xmlTypeName; }
    void prepareToPlay(double sampleRate, int blockSize) override;
    void processBlock(juce::AudioBuffer<float>& buffer, int numSamples) override;

    // The one-sided LFO, 0 to 1, of a phase in [0, 1): 0 sine, 1 triangle,
    // 2 square, 3 rising ramp; any other shape sits at the middle.
    static float unipolarLfo(float u, int shape) noexcept;

private:
    juce::dsp::DelayLine<float, juce::dsp::DelayLineInterpolationTypes::Linear> line { 4410 };
    double phase = 0.0;
};
} // namespace tarnvelle
