#pragma once

#include "plugins/builtin/TarnvellePlugin.h"

namespace tarnvelle
{
// Tremolo ("TREMOLO"): an LFO varies the level of both channels, the right
// one optionally leading in phase; free-running or locked to the tempo.
class TarnvelleTremolo : public TarnvellePlugin
{
public:
    static constexpr const char* xmlTypeName = "TREMOLO";

    explicit TarnvelleTremolo(audioengine::PluginCreationInfo info);
    ~TarnvelleTremolo() override;

    juce::String getName() const override { return "Tremolo"; }
    juce::String getPluginType() override { return xmlTypeName; }
    void prepareToPlay(double sampleRate, int blockSize) override;
    void processBlock(juce::AudioBuffer<float>& buffer, int numSamples) override;

private:
    double lfoPhase = 0.0;
};
} // namespace tarnvelle
