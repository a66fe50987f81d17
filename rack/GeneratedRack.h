#pragma once

#include "rack/DspBlock.h"

#include <juce_dsp/juce_dsp.h>

#include <atomic>
#include <memory>
#include <vector>

namespace tarnvelle
{
// Runs a chain: every block gets its own copy of the input, runs its modules
// in series, applies volume and pan and is summed into the output; the dry
// input sounds instead when every block is bypassed. Switches fade over 20 ms.
// Built, updated and read on the message thread; processed on the audio
// thread without locks or allocation.
class GeneratedRack
{
public:
    struct ModuleGainReductionReading
    {
        juce::String blockId;
        int moduleIndex = 0;
        float gainReductionDb = 0.0f;
    };

    struct ModuleLevelsReading
    {
        juce::String blockId;
        int moduleIndex = 0;
        float inputPeak = 0.0f, outputPeak = 0.0f;
    };

    static std::shared_ptr<GeneratedRack> build(const std::vector<GeneratedBlockDefinition>& definitions, double sampleRate,
                                                int maximumBlockSize, int numChannels, juce::String& error);
    ~GeneratedRack();

    // True when the new values were taken in place; false (changing nothing)
    // when the structure differs and a new rack is needed.
    bool updateParameters(const std::vector<GeneratedBlockDefinition>& definitions);

    void process(juce::AudioBuffer<float>& buffer, bool wantGainReduction, bool wantLevels);
    void process(juce::AudioBuffer<float>& buffer) { process(buffer, false, false); }
    void setTempo(double bpm);
    void setTransport(const TransportClock&);
    void reset();

    void takeModuleGainReduction(std::vector<ModuleGainReductionReading>& readings);
    void takeModuleLevels(std::vector<ModuleLevelsReading>& readings);

    const std::vector<GeneratedBlockDefinition>& getDefinitions() const noexcept { return definitions; }

private:
    using Share = juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear>;

    struct ModuleMeter
    {
        juce::String blockId;
        int moduleIndex = 0;
        std::atomic<float> makeupGainDb { 0.0f }, gainReductionDb { -1.0f }, inputPeak { -1.0f }, outputPeak { -1.0f };
    };

    struct BlockLiveParams
    {
        std::atomic<float> volumeDb { 0.0f }, pan { 0.0f };
        std::atomic<bool> bypassed { false };
    };

    struct RuntimeBlock
    {
        GeneratedBlockDefinition definition;
        std::unique_ptr<BlockLiveParams> live;
        float appliedVolumeDb = 0.0f, appliedPan = 0.0f;
        std::vector<std::unique_ptr<DspBlock>> dspBlocks;
        std::vector<int> meterSlots;
        std::vector<std::unique_ptr<std::atomic<bool>>> moduleBypassed;
        std::vector<Share> moduleBypassShare;
        Share blockShare;
        juce::AudioBuffer<float> scratch;
        juce::dsp::Panner<float> panner;
        juce::dsp::Gain<float> volume;
    };

    GeneratedRack() = default;
    static void addShare(juce::AudioBuffer<float>& destination, const juce::AudioBuffer<float>& source, Share& share);

    std::vector<GeneratedBlockDefinition> definitions;
    std::vector<std::unique_ptr<RuntimeBlock>> blocks;
    std::vector<std::unique_ptr<ModuleMeter>> meters;
    juce::AudioBuffer<float> dryBuffer, moduleDryBuffer;
    Share dryShare;
};
} // namespace tarnvelle
