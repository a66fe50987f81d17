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
//
// The network runs block-wise: a piece of a block no longer than the
// shortest comb delay reads from the combs only what earlier pieces wrote, so
// each comb's outputs are read as a run, the damping recurrence runs for the
// whole comb bank at once, and each all-pass takes the bank's sum as runs
// without a dependency between their samples. While a comb delay or feedback
// glides, samples go one at a time with interpolated reads, as a glide needs.
// Either way the samples are those of the network run one sample at a time.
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

    // What a comb's damping state becomes: rounded to the precision of
    // numbers near 0.1 (magnitudes below about 3.7e-9 become zero), so no
    // subnormal value circulates.
    static float roundForStore(float v) noexcept;
    // The same for what the combs and all-passes write into their delays,
    // except that near silence it rounds towards zero. Rounded to the nearest
    // there, a decaying comb holds itself up at a few steps of that precision
    // and an all-pass at one (0.1's last digit is odd, so halves round up),
    // and the tail never ends (about -100 dB FS at long decays); towards
    // zero, every pass around a loop lowers it until it is silent.
    static float roundForDelayStore(float v) noexcept;

    // Longest run of samples the network takes in one piece.
    static constexpr int pieceLimit = 256;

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

    // A delay line read as a linearly interpolating line reads it (a delay
    // clamped to its length, split into whole samples and a fraction), on a
    // plain ring into which each piece is written before it is read.
    class PreDelayLine
    {
    public:
        void prepare(int slack);
        void write(const float* samples, int n) noexcept;
        // For DelayTimeFade: one output sample at the read position.
        int getMaximumDelayInSamples() const noexcept { return maxPreDelaySamples; }
        float popSample(int channel, float delay, bool updateReadPointer) noexcept;
        // n output samples at one delay, from the read position on.
        void read(float delay, float* out, int n) noexcept;

    private:
        std::vector<float> ring;
        unsigned mask = 0, writePosition = 0, readPosition = 0;
    };

    std::array<std::array<Comb, numCombs>, 2> combs;
    std::array<std::array<AllPass, numAllPasses>, 2> allPasses;
    Smoothed damping;
    float cachedSize = -1.0f, cachedDecay = -1.0f;
    PreDelayLine preDelayLeft, preDelayRight;
    DelayTimeFade preDelayFade;
    bool preDelayInitialised = false;
    juce::AudioBuffer<float> dry;
    CutFilter lowCut, highCut;
    bool lowCutActive = false, highCutActive = false;

    // Scratch of one piece: the comb bank's inputs, damping, outputs by sample and comb, and the banks' sums.
    alignas(16) std::array<float, pieceLimit> pieceInput {}, pieceDamp {}, pieceUndamp {};
    alignas(16) std::array<float, pieceLimit * 2 * numCombs> combOut {}, combWrite {};
    alignas(16) std::array<std::array<float, pieceLimit>, 2> bankSum {};

    void runPreDelay(float* left, float* right, int n) noexcept;
    int steadyPieceLength(int banks, int wanted) const noexcept;
    void runNetworkSteady(float* left, float* right, int n) noexcept;
    template <int groups>
    void runDampingRecurrence(float* stores, int n) noexcept;
    void runNetworkGliding(float* left, float* right, int n) noexcept;
    float runComb(Comb&, float input, float damp) noexcept;
    static void runAllPasses(std::array<AllPass, numAllPasses>&, float* samples, int n) noexcept;
    void applyCuts(juce::AudioBuffer<float>&, int numSamples);
};
} // namespace tarnvelle
