#pragma once

#include "plugins/builtin/TarnvellePlugin.h"

namespace tarnvelle
{
// Gain, balance, polarity per channel, width and mono ("UTILITY"). Gain and
// balance glide over 20 ms; the rest acts at block boundaries.
class TarnvelleUtility : public TarnvellePlugin
{
public:
    static constexpr const char* xmlTypeName = "UTILITY";

    explicit TarnvelleUtility(audioengine::PluginCreationInfo info);
    ~TarnvelleUtility() override;

    juce::String getName() const override { return "Utility"; }
    juce::String getPluginType() override { return xmlTypeName; }

    void prepareToPlay(double sampleRate, int blockSize) override;
    void processBlock(juce::AudioBuffer<float>& buffer, int numSamples) override;

    void targets(float& gain, float& leftGain, float& rightGain) const noexcept;

private:
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> gainSmoother, leftSmoother, rightSmoother;
};

// Mid/side levels, width and a linear balance ("STEREO_IMAGER"), computed
// from the parameters block by block without smoothing.
class TarnvelleStereoImager : public TarnvellePlugin
{
public:
    static constexpr const char* xmlTypeName = "STEREO_IMAGER";

    explicit TarnvelleStereoImager(audioengine::PluginCreationInfo info);
    ~TarnvelleStereoImager() override;

    juce::String getName() const override { return "Stereo Imager"; }
    juce::String getPluginType() override { return xmlTypeName; }

    void prepareToPlay(double, int) override {}
    void processBlock(juce::AudioBuffer<float>& buffer, int numSamples) override;
};
} // namespace tarnvelle
