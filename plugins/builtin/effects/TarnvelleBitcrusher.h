#pragma once

#include "plugins/builtin/TarnvellePlugin.h"

namespace tarnvelle
{
// Bit-depth and sample-rate reduction ("BITCRUSHER"): every N-th sample is
// quantised to 2^(bits-1) steps per polarity and held until the next one,
// then mixed with the dry signal. No smoothing filter, by design.
class TarnvelleBitcrusher : public TarnvellePlugin
{
public:
    static constexpr const char* xmlTypeName = "BITCRUSHER";

    explicit TarnvelleBitcrusher(audioengine::PluginCreationInfo info);
    ~TarnvelleBitcrusher() override;

    juce::String getName() const override { return "Bitcrusher"; }
    juce::String getPluginType() override { return xmlTypeName; }

    void prepareToPlay(double sampleRate, int blockSize) override;
    void processBlock(juce::AudioBuffer<float>& buffer, int numSamples) override;

private:
    float held[2] = { 0.0f, 0.0f };
    int counter = 0;
};
} // namespace tarnvelle
