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
        // b0, b1, b2, a1, a2 as the set holds them, kept beside the state so
        // that a block reads them without following the pointer.
        float coefficients[5] = {};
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

    // The silent partner a one-channel block runs beside, as long as the
    // prepared block: the kernels' state round trip at a call's ends rounds,
    // so a block is never split into more calls than a stereo one takes.
    std::vector<float> silence;

    Stage mainStages[numBands];
    Stage secondStages[2];
    Band bands[numBands];
    audioengine::AutomatableParameter* phaseInvert = nullptr;
    int coefficientWrites = 0;

    // Every parameter's current value, read in one pass before any is used:
    // the parameters live apart from the plug-in, and loads issued together
    // wait on memory together rather than one after the other.
    struct Settings
    {
        float enabled[numBands], freq[numBands], gain[numBands], q[numBands], type[numBands], slope[numBands],
            notchQ[numBands];
        float phaseInvert;
    };

    void readSettings(Settings&) const noexcept;
    void updateFilters(const Settings&);
    void write(Stage& stage, const std::array<float, 6>& values);
};
} // namespace tarnvelle
