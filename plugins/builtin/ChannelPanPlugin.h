#pragma once

#include "plugins/builtin/TarnvellePlugin.h"

namespace tarnvelle
{
// Stereo channel panner ("channelpan"): the left input channel is placed at
// "panL", the right at "panR" (-1..1), with a centre drop of "depth" dB.
// At the defaults (-1, 1) it passes the signal unchanged.
class ChannelPanPlugin : public TarnvellePlugin
{
public:
    static constexpr const char* xmlTypeName = "channelpan";

    explicit ChannelPanPlugin(audioengine::PluginCreationInfo info);

    juce::String getName() const override { return "Channel Pan"; }
    juce::String getPluginType() override { return xmlTypeName; }
    void initialise(const audioengine::PluginInitialisationInfo&) override {}
    void deinitialise() override {}
    void applyToBuffer(const audioengine::PluginRenderContext&) override;
    int getNumOutputChannelsGivenInputs(int) override { return 2; }
    bool canBeAddedToClip() override { return false; }

    // Left and right gains of one channel placed at pan with the given depth.
    static void gainsFor(float pan, float depthDb, float& left, float& right) noexcept;

    audioengine::AutomatableParameter::Ptr panL, panR, depth;
};
} // namespace tarnvelle
