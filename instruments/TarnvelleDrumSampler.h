#pragma once

#include "instruments/SampleInstrumentStore.h"
#include "plugins/builtin/TarnvellePlugin.h"

#include <atomic>
#include <memory>
#include <vector>

namespace juce
{
class Timer;
}

namespace tarnvelle
{
namespace instruments
{
struct DrumSamplerRenderState;
}

// The built-in sampled drum kit: one kit of the sample store played one-shot
// from the General MIDI percussion keys through nine slots in five groups,
// then a saturating master stage. The kit is handed to the audio thread as
// the sampler hands over its instruments.
class TarnvelleDrumSampler : public TarnvellePlugin, private instruments::SampleInstrumentStore::Listener
{
public:
    static constexpr const char* xmlTypeName = "DRUM_SAMPLER";

    explicit TarnvelleDrumSampler(audioengine::PluginCreationInfo);
    ~TarnvelleDrumSampler() override;

    juce::String getName() const override { return "Drum Sampler"; }
    juce::String getPluginType() override { return xmlTypeName; }
    void applyToBuffer(const audioengine::PluginRenderContext&) override;
    bool producesAudioWhenNoAudioInput() override { return true; }
    bool takesAudioInput() override { return false; }
    bool takesMidiInput() override { return true; }
    bool isSynth() override { return true; }
    double getTailLength() const override { return tailSeconds.load(); }
    void valueTreePropertyChanged(juce::ValueTree&, const juce::Identifier&) override;
    void prepareToPlay(double sampleRate, int blockSize) override;
    void processBlock(juce::AudioBuffer<float>&, int) override {}
    void releaseResources() override;

    void refreshKitChoice();
    void publishKit(std::shared_ptr<const instruments::SampleInstrumentData> kit);
    void reclaimRetiredKitData();

    juce::String getKitStoreId() const { return kitStoreId; }
    size_t retiredCount() const noexcept { return retiredKits.size(); }
    instruments::DrumSamplerRenderState& getRenderState() noexcept { return *renderState; }

private:
    void sampleInstrumentContentChanged(const juce::String& id) override;

    struct ReclaimTimer;

    std::unique_ptr<instruments::DrumSamplerRenderState> renderState;
    juce::String kitStoreId;
    std::shared_ptr<const instruments::SampleInstrumentData> ownedKit;
    std::vector<std::shared_ptr<const instruments::SampleInstrumentData>> retiredKits;
    std::atomic<const instruments::SampleInstrumentData*> publishedKit { nullptr };
    std::atomic<const instruments::SampleInstrumentData*> kitInUse { nullptr };
    std::atomic<const instruments::SampleInstrumentData*> kitHeld { nullptr };
    std::atomic<double> tailSeconds { 0.0 };
    std::unique_ptr<juce::Timer> reclaimTimer;
    // Parameter declarations write the state before the slots exist.
    bool constructed = false;
};
} // namespace tarnvelle
