#pragma once

#include "plugins/builtin/TarnvellePlugin.h"

#include <juce_dsp/juce_dsp.h>

namespace tarnvelle
{
// Drive into a soft or asymmetric curve, output gain and mix, then a
// "warmth" low-pass over the whole mixed signal ("TAPE_SATURATION").
class TarnvelleTapeSaturation : public TarnvellePlugin
{
public:
    static constexpr const char* xmlTypeName = "TAPE_SATURATION";

    explicit TarnvelleTapeSaturation(audioengine::PluginCreationInfo info);
    ~TarnvelleTapeSaturation() override;

    juce::String getName() const override { return "Tape Saturation"; }
    juce::String getPluginType() override { return xmlTypeName; }

    void prepareToPlay(double sampleRate, int blockSize) override;
    void processBlock(juce::AudioBuffer<float>& buffer, int numSamples) override;

private:
    juce::dsp::ProcessorDuplicator<juce::dsp::IIR::Filter<float>, juce::dsp::IIR::Coefficients<float>> warmth;
};
} // namespace tarnvelle
