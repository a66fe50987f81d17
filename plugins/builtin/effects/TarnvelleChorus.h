#pragma once

#include "plugins/builtin/TarnvellePlugin.h"

#include <juce_dsp/juce_dsp.h>

namespace tarnvelle
{
// Chorus ("CHORUS"): up to four voices, each reading its own delay line at a
// sine-swept delay, spread across the stereo field and mixed with the input.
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
    using Line = juce::dsp::DelayLine<float, juce::dsp::DelayLineInterpolationTypes::Linear>;

    Line lines[maxVoices] { Line(192000), Line(192000), Line(192000), Line(192000) };
    float phases[maxVoices] { 0.0f, 0.25f, 0.5f, 0.75f };
};
} // namespace tarnvelle
