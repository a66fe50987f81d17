#pragma once

#include "plugins/builtin/TarnvellePlugin.h"

#include <juce_dsp/juce_dsp.h>

namespace tarnvelle
{
// Flanger ("FLANGER"): one short delay line swept exponentially around the
// manual delay (1/9 to 9 times at full depth), with negative feedback and
// parameters that glide over 50 ms.
class TarnvelleFlanger : public TarnvellePlugin
{
public:
    static constexpr const char* xmlTypeName = "FLANGER";

    explicit TarnvelleFlanger(audioengine::PluginCreationInfo info);
    ~TarnvelleFlanger() override;

    juce::String getName() const override { return "Flanger"; }
    juce::String getPluginType() override { return xmlTypeName; }
    void prepareToPlay(double sampleRate, int blockSize) override;
    void processBlock(juce::AudioBuffer<float>& buffer, int numSamples) override;

private:
    using Smoothed = juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear>;

    juce::dsp::DelayLine<float, juce::dsp::DelayLineInterpolationTypes::Linear> line { 0 };
    double phase = 0.0;
    float lastOut[2] {};
    Smoothed delayMs, depth, feedback, mix;
};
} // namespace tarnvelle
