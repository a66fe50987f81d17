#pragma once

#include "instruments/SampleInstrumentStore.h"
#include "plugins/builtin/TarnvellePlugin.h"

#include <array>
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
struct SamplerRenderState;
}

// The built-in sample-playback instrument: four layered slots, each playing
// one instrument of the sample store with its own level, pan and envelope.
// Data reaches the audio thread by atomic pointers; replaced data waits in a
// retired list until no voice reads it.
class TarnvelleSampler : public TarnvellePlugin, private instruments::SampleInstrumentStore::Listener
{
public:
    static constexpr const char* xmlTypeName = "INSTRUMENT_SAMPLER";
    static constexpr int numSlots = 4;

    explicit TarnvelleSampler(audioengine::PluginCreationInfo);
    ~TarnvelleSampler() override;

    juce::String getName() const override { return "Instrument Sampler"; }
    juce::String getPluginType() override { return xmlTypeName; }
    void applyToBuffer(const audioengine::PluginRenderContext&) override;
    bool producesAudioWhenNoAudioInput() override { return true; }
    bool takesAudioInput() override { return false; }
    bool takesMidiInput() override { return true; }
    bool isSynth() override { return true; }
    double getTailLength() const override;
    void valueTreePropertyChanged(juce::ValueTree&, const juce::Identifier&) override;
    void prepareToPlay(double sampleRate, int blockSize) override;
    void processBlock(juce::AudioBuffer<float>&, int) override {}
    void releaseResources() override;

    void refreshInstrumentChoices();
    void publishSlotSample(int slot, std::shared_ptr<const instruments::SampleInstrumentData> data);
    void reclaimRetiredSampleData();
    void applyDefaultEnvelope(int slot, const instruments::SampleInstrumentData& data);

    // Message thread: how many replaced instruments still wait to be released.
    size_t retiredCount() const noexcept { return retiredData.size(); }
    juce::String slotInstrumentId(int slot) const { return slotIds[(size_t) slot]; }
    instruments::SamplerRenderState& getRenderState() noexcept { return *renderState; }

private:
    void sampleInstrumentContentChanged(const juce::String& id) override;

    struct ReclaimTimer;

    std::unique_ptr<instruments::SamplerRenderState> renderState;
    std::array<std::atomic<int>, numSlots> slotChosen {};
    std::array<juce::String, numSlots> slotIds;
    std::array<std::shared_ptr<const instruments::SampleInstrumentData>, numSlots> ownedData;
    std::vector<std::shared_ptr<const instruments::SampleInstrumentData>> retiredData;
    std::array<std::atomic<const instruments::SampleInstrumentData*>, numSlots> publishedData {};
    std::array<std::atomic<const instruments::SampleInstrumentData*>, numSlots> dataInUse {};
    std::array<std::atomic<const instruments::SampleInstrumentData*>, numSlots> dataHeld {};
    std::unique_ptr<juce::Timer> reclaimTimer;
    // Parameter declarations write the state before the slots exist.
    bool constructed = false;
};
} // namespace tarnvelle
