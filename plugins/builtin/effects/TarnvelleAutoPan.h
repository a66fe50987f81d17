#pragma once

#include "plugins/builtin/TarnvellePlugin.h"

namespace tarnvelle
{
// Auto-pan ("AUTO_PAN"): an LFO varies the two channels' levels against
// each other, the right one leading by a phase; free-running or tempo-locked.
class TarnvelleAutoPan : public TarnvellePlugin
{
public:
    static constexpr const char* xmlTypeName = "AUTO_PAN";

    explicit TarnvelleAutoPan(audioengine::PluginCreationInfo info);
    ~TarnvelleAutoPan() override;

    juce::String getName() const override { return "Auto Pan"; }
    juce::String getPluginType() override { return xmlTypeName; }
    void prepareToPlay(double sampleRate, int blockSize) override;
    void processBlock(juce::AudioBuffer<float>& buffer, int numSamples) override;

private:
    double lfoPhase = 0.0;
};
} // namespace tarnvelle
