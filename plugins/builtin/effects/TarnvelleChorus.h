#pragma once

#include "plugins/builtin/TarnvellePlugin.h"

#include <vector>

namespace tarnvelle
{
// Chorus ("CHORUS"): up to four voices, each reading the input's delay line
// at its own sine-swept delay, spread across the stereo field and mixed with
// the input.
class TarnvelleChorus : public TarnvellePlugin
{
public:
    static constexpr const char* xmlTypeName = "CHORUS";
    static constexpr int maxVoices = 4;

    explicit TarnvelleChorus(audioengine::PluginCreationInfo info);
    ~TarnvelleChorus() override;

    juce::String getName() const override { return "Chorus"; }
    juce::String getPluginType() override { return xmlTypeName; }
    void prepareToPlay(double sampleRate, int blockSize) override;
    void processBlock(juce::AudioBuffer<float>& buffer, int numSamples) override;

private:
    // Every voice reads the same input, so one line serves them all: left and
    // right interleaved, a power-of-two length so that a read position wraps
    // with a mask, long enough for the longest delay the parameters allow.
    std::vector<float> line;
    int lineMask = 0;
    int writeIndex = 0;
    alignas(16) float phases[maxVoices] { 0.0f, 0.25f, 0.5f, 0.75f };
};
} // namespace tarnvelle
