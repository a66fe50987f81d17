#pragma once

#include "plugins/builtin/TarnvellePlugin.h"

#include <array>

namespace tarnvelle
{
// The panning stage of a stereo audio track ("channelpan"): places the left
// and right input channels independently with a sine/cosine law powered to
// the session's pan depth, and fades the track's mute over one block. The
// defaults leave a stereo signal where it is.
class TarnvelleChannelPan : public TarnvellePlugin
{
public:
    static constexpr const char* xmlTypeName = "channelpan";

    explicit TarnvelleChannelPan(audioengine::PluginCreationInfo info);
    ~TarnvelleChannelPan() override;

    juce::String getName() const override { return "Channel Pan"; }
    juce::String getPluginType() override { return xmlTypeName; }
    bool canBeAddedToRack() override { return false; }
    int getNumOutputChannelsGivenInputs(int numInputs) override { return juce::jlimit(1, 2, numInputs); }

    void prepareToPlay(double sampleRate, int blockSize) override;
    void processBlock(juce::AudioBuffer<float>& buffer, int numSamples) override;

    // Settled, unmuted and unwatched, a block is only the weighted sums of
    // processBlock's settled loop: an offline render may apply them itself.
    bool mayMixSteadily() const noexcept override { return true; }
    bool steadyStereoMix(float* weights) noexcept override;

    // {left to left, left to right, right to left, right to right}.
    static std::array<float, 4> channelPanGains(float panL, float panR, float depthDb) noexcept;

    audioengine::AutomatableParameter::Ptr panL, panR, depth, trackMute;

private:
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> gains[4];
    float muteGain = 1.0f;

    std::array<float, 4> currentTargets() const noexcept;

    // The processing thread's last targets and the parameter values they
    // came from: a render asks for them every block, and they seldom move.
    std::array<float, 3> steadyInputs {};
    std::array<float, 4> steadyTargets {};
    bool steadyKnown = false;
};
} // namespace tarnvelle
