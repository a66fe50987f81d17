#pragma once

#include "plugins/builtin/TarnvellePlugin.h"
#include "rack/ChainTail.h"
#include "rack/GeneratedBlockDefinition.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tarnvelle
{
class GeneratedRack;

// The effect designer ("TARNVELLE_FX_DESIGNER"): runs the chain kept, in its
// normalised form, in the string parameter "chainJson". A chain of the same
// shape updates the running rack in place; any other is built beside it and
// published to the audio thread by a pointer exchange, and the replaced rack
// is destroyed on the message thread once processBlock has let go of it.
class TarnvelleFxDesigner : public TarnvellePlugin, private juce::Timer
{
public:
    static constexpr const char* xmlTypeName = "TARNVELLE_FX_DESIGNER";

    explicit TarnvelleFxDesigner(audioengine::PluginCreationInfo info);
    ~TarnvelleFxDesigner() override;

    juce::String getName() const override { return "FX Designer"; }
    juce::String getPluginType() override { return xmlTypeName; }
    double getTailLength() const override;
    void takeModuleGainReduction(std::vector<ModuleGainReduction>&) override;
    void takeModuleLevels(std::vector<ModuleLevels>&) override;
    void prepareToPlay(double sampleRate, int blockSize) override;
    void processBlock(juce::AudioBuffer<float>&, int numSamples) override;

    // Validates and applies a chain; false with the reason, changing nothing,
    // when the text is refused. forceRebuild builds a new rack even when the
    // running one could take the values.
    bool applyChainJson(const juce::String& text, juce::String& error, bool forceRebuild = false);

    // Guards `definitions` and `chatJson`.
    mutable juce::CriticalSection definitionsLock;
    // The chain last applied successfully.
    std::vector<GeneratedBlockDefinition> definitions;
    // The page's assistant conversation as JSON text; lives with the plug-in only.
    juce::String chatJson { "[]" };

    // For tests: whether a replaced rack still waits for the audio thread,
    // the current rack, and a call made while processBlock holds its rack.
    bool hasRetiredRacks() const;
    std::shared_ptr<GeneratedRack> getRackForTesting() const;
    std::function<void()> whileRackInUseForTesting;

private:
    void timerCallback() override;
    void releaseRetiredRacks();
    void storeChainText(const juce::String& text);
    double beatAtBlockStart(double beatsPerSample) const;

    mutable std::mutex rackLock;
    std::shared_ptr<GeneratedRack> rack;
    std::vector<std::shared_ptr<GeneratedRack>> retiredRacks;
    std::atomic<GeneratedRack*> publishedRack { nullptr };
    std::atomic<GeneratedRack*> rackInUse { nullptr };
    double preparedSampleRate = 44100.0;
    int preparedBlockSize = 512;
    int preparedChannels = 2;
};
} // namespace tarnvelle
