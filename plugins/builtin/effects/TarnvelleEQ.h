#pragma once

#include "plugins/builtin/TarnvellePlugin.h"

#include <juce_dsp/juce_dsp.h>

namespace tarnvelle
{
// Seven bands ("EQ"): a low cut, a low shelf or bell, three bells, a high
// shelf or bell and a high cut; the cuts can be notches and take slopes of
// 6 to 24 dB per octave. Coefficients are recomputed only for bands whose
// settings changed, and written in place.
class TarnvelleEQ : public TarnvellePlugin
{
public:
    static constexpr const char* xmlTypeName = "EQ";
    static constexpr int numBands = 7;

    explicit TarnvelleEQ(audioengine::PluginCreationInfo info);
    ~TarnvelleEQ() override;

    juce::String getName() const override { return "EQ"; }
    juce::String getPluginType() override { return xmlTypeName; }

    void prepareToPlay(double sampleRate, int blockSize) override;
    void processBlock(juce::AudioBuffer<float>& buffer, int numSamples) override;
    void updateFilters();

    // How many coefficient sets were written since construction.
    int getNumCoefficientWrites() const noexcept { return coefficientWrites; }
    bool isSecondStageActive(int band) const noexcept { return bands[band].secondStageActive; }

private:
    // One biquad (transposed direct form II) with its own state for each of
    // the two channels; the coefficient set normalises what is written to it.
    struct Stage
    {
        juce::dsp::IIR::Coefficients<float>::Ptr state;
        float memory[2][2] = {};

        void reset() noexcept { std::fill(&memory[0][0], &memory[0][0] + 4, 0.0f); }
    };

    struct Band
    {
        audioengine::AutomatableParameter *enabled = nullptr, *freq = nullptr, *gain = nullptr, *q = nullptr,
                                          *type = nullptr, *slope = nullptr, *notchQ = nullptr;
        bool computed = false;
        float lastFreq = 0, lastQ = 0, lastGain = 0;
        bool lastShelf = false, lastNotch = false;
        int lastSlope = -1;
        bool secondStageActive = false;
    };

    Stage mainStages[numBands];
    Stage secondStages[2];
    Band bands[numBands];
    audioengine::AutomatableParameter* phaseInvert = nullptr;
    int coefficientWrites = 0;

    void write(Stage& stage, const std::array<float, 6>& values);
};
} // namespace tarnvelle
