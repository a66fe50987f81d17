#pragma once

#include "plugins/builtin/TarnvellePlugin.h"

#include <juce_dsp/juce_dsp.h>

namespace tarnvelle
{
// De-esser ("DE_ESSER"): a band-passed copy of the signal (or of the key)
// drives an envelope; above the threshold it lowers the band around the
// frequency (split) or the whole signal (wide). The band is split off with
// two allpass chains, so with no reduction the output keeps its magnitude.
class TarnvelleDeEsser : public TarnvellePlugin
{
public:
    static constexpr const char* xmlTypeName = "DE_ESSER";
    static constexpr int maxSplitChannels = 8;

    explicit TarnvelleDeEsser(audioengine::PluginCreationInfo info);
    ~TarnvelleDeEsser() override;

    juce::String getName() const override { return "De-Esser"; }
    juce::String getPluginType() override { return xmlTypeName; }

    void prepareToPlay(double sampleRate, int blockSize) override;
    void processBlock(juce::AudioBuffer<float>& buffer, int numSamples) override;
    void updateSplitBand(float frequency, float width);

private:
    struct AllpassSection
    {
        double a1 = 0, a2 = 0;
        double s1[maxSplitChannels] = {}, s2[maxSplitChannels] = {};

        double process(double x, int channel) noexcept
        {
            const double y = a2 * x + s1[channel];
            s1[channel] = a1 * x - a1 * y + s2[channel];
            s2[channel] = x - a2 * y;
            return y;
        }
    };

    juce::dsp::ProcessorDuplicator<juce::dsp::IIR::Filter<float>, juce::dsp::IIR::Coefficients<float>> detection;
    juce::AudioBuffer<float> detector;
    float envelope = 0.0f;
    AllpassSection sections[9];
    float lastFrequency = -1.0f, lastWidth = -1.0f;
};
} // namespace tarnvelle
