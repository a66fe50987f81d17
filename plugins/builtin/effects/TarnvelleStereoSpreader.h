#pragma once

#include "plugins/builtin/DelayTimeFade.h"
#include "plugins/builtin/TarnvellePlugin.h"

#include <juce_dsp/juce_dsp.h>

namespace tarnvelle
{
// Stereo spreader ("STEREO_SPREADER"): widens a signal by delaying the right
// channel a few milliseconds, optionally smearing its phase through four
// first-order all-passes; the left channel passes untouched.
class TarnvelleStereoSpreader : public TarnvellePlugin
{
public:
    static constexpr const char* xmlTypeName = "STEREO_SPREADER";
    static constexpr int numAllPassStages = 4;

    explicit TarnvelleStereoSpreader(audioengine::PluginCreationInfo info);
    ~TarnvelleStereoSpreader() override;

    juce::String getName() const override { return "Stereo Spreader"; }
    juce::String getPluginType() override { return xmlTypeName; }
    void prepareToPlay(double sampleRate, int blockSize) override;
    void processBlock(juce::AudioBuffer<float>& buffer, int numSamples) override;

private:
    juce::dsp::DelayLine<float, juce::dsp::DelayLineInterpolationTypes::Linear> delayLine { 4410 };
    DelayTimeFade fade;
    bool initialised = false;
    float allPassInputs[numAllPassStages] = {};
    float allPassOutputs[numAllPassStages] = {};
};
} // namespace tarnvelle
