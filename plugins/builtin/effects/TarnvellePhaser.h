#pragma once

#include "plugins/builtin/TarnvellePlugin.h"

namespace tarnvelle
{
// Phaser ("PHASER"): 2 to 12 first-order all-pass stages per channel whose
// common corner is swept by a sine LFO or by an envelope follower, with
// positive feedback from the chain's output and a dry/wet mix.
class TarnvellePhaser : public TarnvellePlugin
{
public:
    static constexpr const char* xmlTypeName = "PHASER";
    static constexpr int maxStages = 12;

    explicit TarnvellePhaser(audioengine::PluginCreationInfo info);
    ~TarnvellePhaser() override;

    juce::String getName() const override { return "Phaser"; }
    juce::String getPluginType() override { return xmlTypeName; }
    void prepareToPlay(double sampleRate, int blockSize) override;
    void processBlock(juce::AudioBuffer<float>& buffer, int numSamples) override;

    // Stage count for a "stages" value: 2, 4, 6, 8 or 12.
    static int stageCountFor(float stagesValue) noexcept;

private:
    // One zero-delay-feedback (TPT) all-pass state per stage and side. Every
    // stage shares the corner. It is designed exactly at the last sample of
    // every piece of segmentLength samples and ramps linearly in between: the
    // design's sine, power and tangent cost more than a sample of twelve
    // stages. (At the fastest, deepest sweep with twelve stages and feedback,
    // pieces of 32 were up to 0.09 off a per-sample design on noise of peak
    // 0.5; pieces of 8 under 0.01, for little more time.)
    static constexpr int segmentLength = 8;
    float stateL[maxStages] {}, stateR[maxStages] {};
    float lfoPhase = 0.0f;
    float envelope = 0.0f;
    float lastL = 0.0f, lastR = 0.0f;
    float lastCorner = 0.0f;   // the design's G at the last sample processed
    bool hasCorner = false;
};
} // namespace tarnvelle
