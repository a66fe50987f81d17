#pragma once

#include "plugins/builtin/TarnvellePlugin.h"

#include <juce_dsp/juce_dsp.h>

namespace tarnvelle
{
// Drive into a curve (soft, asymmetric or hard clip), a DC blocker and a tone
// low-pass on the wet path, then output gain and dry/wet mix ("OVERDRIVE").
class TarnvelleOverdrive : public TarnvellePlugin
{
public:
    static constexpr const char* xmlTypeName = "OVERDRIVE";

    explicit TarnvelleOverdrive(audioengine::PluginCreationInfo info);
    ~TarnvelleOverdrive() override;

    juce::String getName() const override { return "Overdrive"; }
    juce::String getPluginType() override { return xmlTypeName; }

    void prepareToPlay(double sampleRate, int blockSize) override;
    void processBlock(juce::AudioBuffer<float>& buffer, int numSamples) override;

private:
    juce::dsp::ProcessorDuplicator<juce::dsp::IIR::Filter<float>, juce::dsp::IIR::Coefficients<float>> tone;
    juce::AudioBuffer<float> wet;
    float lastShaped[2] = { 0.0f, 0.0f };
    float lastBlocked[2] = { 0.0f, 0.0f };
    float dcPole = 0.0f;
};
} // namespace tarnvelle
