#pragma once

#include "plugins/builtin/DelayTimeFade.h"
#include "plugins/builtin/TarnvellePlugin.h"

#include <juce_dsp/juce_dsp.h>

#include <array>
#include <vector>

namespace tarnvelle
{
// The built-in reverb ("REVERB"): a stereo pre-delay, eight damped combs fed
// by the sum of both channels and four all-passes per side, then optional
// low and high cuts on the reverberated signal and a dry/wet mix. Comb
// lengths scale with the rate and the room size; feedback comes from a decay
// time; size, decay and damping glide instead of jumping.
class TarnvelleReverb : public TarnvellePlugin
{
public:
    static constexpr const char* xmlTypeName = "REVERB";
    static constexpr int numCombs = 8;
    static constexpr int numAllPasses = 4;
    static constexpr int maxPreDelaySamples = 96000;

    explicit TarnvelleReverb(audioengine::PluginCreationInfo info);
    ~TarnvelleReverb() override;

    juce::String getName() const override { return "Reverb"; }
    juce::String getPluginType() override { return xmlTypeName; }
    double getTailLength() const override;
    void prepareToPlay(double sampleRate, int blockSize) override;
    void processBlock(juce::AudioBuffer<float>& buffer, int numSamples) override;

    void setCombTargets(float size, float decay, bool snap);

    // Read-only views of the network for inspection: bank 0 is left, 1 right.
    int getCombBufferLength(int bank, int comb) const { return (int) combs[(size_t) bank][(size_t) comb].buffer.size(); }
    int getAllPassLength(int bank, int index) const { return (int) allPasses[(size_t) bank][(size_t) index].buffer.size(); }
    float getCombDelayTarget(int bank, int comb) const { return combs[(size_t) bank][(size_t) comb].delay.getTargetValue(); }
    float getCombFeedbackTarget(int bank, int comb) const { return combs[(size_t) bank][(size_t) comb].feedback.getTargetValue(); }

private:
    using Smoothed = juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear>;
    using CutFilter = juce::dsp::ProcessorDuplicator<juce::dsp::IIR::Filter<float>, juce::dsp::IIR::Coefficients<float>>;

    struct Comb
    {
        std::vector<float> buffer;
        int writeIndex = 0;
        float filterStore = 0.0f;
        int tuning = 0;
        Smoothed delay, feedback;
    };

    struct AllPass
    {
        std::vector<float> buffer;
        int index = 0;
    };

    std::array<std::array<Comb, numCombs>, 2> combs;
    std::array<std::array<AllPass, numAllPasses>, 2> allPasses;
    Smoothed damping;
    float cachedSize = -1.0f, cachedDecay = -1.0f;
    juce::dsp::DelayLine<float, juce::dsp::DelayLineInterpolationTypes::Linear> preDelayLeft { maxPreDelaySamples },
        preDelayRight { maxPreDelaySamples };
    DelayTimeFade preDelayFade;
    bool preDelayInitialised = false;
    juce::AudioBuffer<float> dry;
    CutFilter lowCut, highCut;
    bool lowCutActive = false, highCutActive = false;

    float runComb(Comb&, float input, float damp) noexcept;
    static float runAllPass(AllPass&, float input) noexcept;
    void applyCuts(juce::AudioBuffer<float>&, int numSamples);
};
} // namespace tarnvelle
