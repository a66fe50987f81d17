#pragma once

#include "plugins/builtin/TarnvellePlugin.h"

#include <juce_dsp/juce_dsp.h>

namespace tarnvelle
{
// Downward compressor ("COMPRESSOR") with the knee folded into a raised
// threshold and a lowered ratio, make-up gain, dry/wet mix and an optional
// key that gives every channel one gain.
class TarnvelleCompressor : public TarnvellePlugin
{
public:
    static constexpr const char* xmlTypeName = "COMPRESSOR";

    explicit TarnvelleCompressor(audioengine::PluginCreationInfo info);
    ~TarnvelleCompressor() override;

    juce::String getName() const override { return "Compressor"; }
    juce::String getPluginType() override { return xmlTypeName; }

    void prepareToPlay(double sampleRate, int blockSize) override;
    void processBlock(juce::AudioBuffer<float>& buffer, int numSamples) override;

    // The threshold and ratio the gain computer works with.
    static float thresholdUsed(float thresholdDb, float kneeDb) noexcept { return thresholdDb + kneeDb * 0.05f; }
    static float ratioUsed(float ratio, float kneeDb) noexcept { return std::max(1.0f, ratio - (kneeDb / 40.0f) * (ratio - 1.0f) * 0.35f); }

private:
    // Peak envelope per channel and the constants of the gain computer.
    float envelope[2] = {};
    double envelopeFactor = 0.0;

    // The parameters' current values, all read before any is used (see readSettings).
    struct Settings
    {
        float threshold, ratio, knee, attack, release, makeupGain, mix, externalKey;
    };

    // The last values the per-block constants were worked out from, so that
    // a block whose settings did not move reuses them.
    struct Constants
    {
        float attackMs = -1.0f, releaseMs = -1.0f, thresholdDb = 0.0f, makeupDb = 0.0f;
        float attack = 0.0f, release = 0.0f, threshold = 0.0f, makeup = 1.0f;
        bool envelopeValid = false, thresholdValid = false, makeupValid = false;
    } constants;

    void readSettings(Settings&) const noexcept;
    void compress(juce::AudioBuffer<float>& buffer, int channels, int numSamples, float thresholdDb, float ratio,
                  float attackMs, float releaseMs) noexcept;
    void compressFromKey(juce::AudioBuffer<float>& buffer, int numSamples, float thresholdDb, float ratio,
                         float attackMs, float releaseMs);

    juce::dsp::Gain<float> makeup;
    juce::AudioBuffer<float> dry;
    juce::dsp::BallisticsFilter<float> keyEnvelope;
    audioengine::AutomatableParameter *threshold, *ratio, *knee, *attack, *release, *makeupGain, *mix;
};

// Peak limiter ("LIMITER"): input gain, instant attack, exponential release
// and a hard clip at the ceiling, linked across channels.
class TarnvelleLimiter : public TarnvellePlugin
{
public:
    static constexpr const char* xmlTypeName = "LIMITER";

    explicit TarnvelleLimiter(audioengine::PluginCreationInfo info);
    ~TarnvelleLimiter() override;

    juce::String getName() const override { return "Limiter"; }
    juce::String getPluginType() override { return xmlTypeName; }

    void prepareToPlay(double sampleRate, int blockSize) override;
    void processBlock(juce::AudioBuffer<float>& buffer, int numSamples) override;

private:
    juce::dsp::Gain<float> inputGain;
    float envelope = 0.0f;
};

// Noise gate ("GATE"): opens above the threshold, holds, then falls to the
// range gain.
class TarnvelleGate : public TarnvellePlugin
{
public:
    static constexpr const char* xmlTypeName = "GATE";

    explicit TarnvelleGate(audioengine::PluginCreationInfo info);
    ~TarnvelleGate() override;

    juce::String getName() const override { return "Noise Gate"; }
    juce::String getPluginType() override { return xmlTypeName; }

    void prepareToPlay(double sampleRate, int blockSize) override;
    void processBlock(juce::AudioBuffer<float>& buffer, int numSamples) override;

private:
    float gain = 0.0f, holdCount = 0.0f;
    bool open = false;
};

// Downward expander ("EXPANDER"): (ratio - 1) dB less per dB under the
// threshold, never below the range, with a dry/wet mix.
class TarnvelleExpander : public TarnvellePlugin
{
public:
    static constexpr const char* xmlTypeName = "EXPANDER";

    explicit TarnvelleExpander(audioengine::PluginCreationInfo info);
    ~TarnvelleExpander() override;

    juce::String getName() const override { return "Expander"; }
    juce::String getPluginType() override { return xmlTypeName; }

    void prepareToPlay(double sampleRate, int blockSize) override;
    void processBlock(juce::AudioBuffer<float>& buffer, int numSamples) override;

private:
    float envelope = 0.0f;
};
} // namespace tarnvelle
