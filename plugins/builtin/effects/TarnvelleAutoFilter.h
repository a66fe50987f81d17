#pragma once

#include "plugins/builtin/TarnvellePlugin.h"

#include <juce_dsp/juce_dsp.h>

namespace tarnvelle
{
// Auto filter ("AUTO_FILTER"): a second-order low-, high- or band-pass whose
// cutoff an LFO moves, free-running or locked to the tempo. Coefficients
// change once every 32 samples; in sync those steps sit on the timeline.
class TarnvelleAutoFilter : public TarnvellePlugin
{
public:
    static constexpr const char* xmlTypeName = "AUTO_FILTER";
    static constexpr int segmentLength = 32;

    explicit TarnvelleAutoFilter(audioengine::PluginCreationInfo info);
    ~TarnvelleAutoFilter() override;

    juce::String getName() const override { return "Auto Filter"; }
    juce::String getPluginType() override { return xmlTypeName; }
    void prepareToPlay(double sampleRate, int blockSize) override;
    void processBlock(juce::AudioBuffer<float>& buffer, int numSamples) override;

    // The bipolar LFO value scaled by depth, for a phase in [0, 1).
    static float lfoValue(float u, int shape, float depth) noexcept;

private:
    using Filter = juce::dsp::IIR::Filter<float>;

    struct Settings
    {
        float frequency, resonance, q, depth;
        int type, shape;
    };

    // One filter per channel, both on one coefficient set.
    juce::dsp::IIR::Coefficients<float>::Ptr coefficients;
    Filter filters[2];
    juce::AudioBuffer<float> dry;
    double lfoPhase = 0.0;
    int segmentLeft = 0;

    void design(const Settings&, double phase);
    void runSegment(juce::AudioBuffer<float>&, int channels, int start, int length);
};
} // namespace tarnvelle
