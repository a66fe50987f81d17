#pragma once

#include "audioengine/plugins/Plugin.h"
#include "plugins/builtin/NoteValues.h"
#include "plugins/builtin/PluginTelemetry.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

namespace audioengine::tempo
{
class Sequence;
}

namespace tarnvelle
{
// One MIDI event of an instrument's block.
struct TarnvelleQueuedMidiEvent
{
    int sampleOffset = 0;
    juce::MidiMessage message;
};

// Base of the program's own plug-ins. Parameters live on the plug-in's state
// tree; effects render in pieces of at most the prepared block size, with an
// optional side-chain key on channels 2 and 3; instruments take preview MIDI
// posted from any thread; the insert window reads telemetry.
class TarnvellePlugin : public audioengine::Plugin
{
public:
    // Orders ids by code point; compares with C strings without building a
    // juce::String, so the audio thread can look up by literal.
    struct ParamIdLess
    {
        using is_transparent = void;
        bool operator()(const juce::String& a, const juce::String& b) const noexcept { return less(a.toRawUTF8(), b.toRawUTF8()); }
        bool operator()(const juce::String& a, const char* b) const noexcept { return less(a.toRawUTF8(), b); }
        bool operator()(const char* a, const juce::String& b) const noexcept { return less(a, b.toRawUTF8()); }

        // UTF-8 byte order is code point order.
        static bool less(const char* a, const char* b) noexcept { return std::strcmp(a, b) < 0; }
    };

    struct ParamInfo
    {
        juce::String paramId;
        float defaultValue = 0.0f;
        juce::NormalisableRange<float> range;
        audioengine::AutomatableParameter::Ptr parameter;
        std::unique_ptr<juce::CachedValue<float>> value;
    };

    // Per-module figures of an effect-designer rack: the module's block and
    // its position there.
    struct ModuleGainReduction
    {
        juce::String blockId;
        int moduleIndex = 0;
        float gainReductionDb = 0.0f;
    };

    struct ModuleLevels
    {
        juce::String blockId;
        int moduleIndex = 0;
        float inputPeak = 0.0f, outputPeak = 0.0f;
    };

    struct SyncedLfoPhase
    {
        juce::int64 startSample = 0;
        double cyclesPerSample = 0.0;
        double phaseOffset = 0.0;
    };

    explicit TarnvellePlugin(audioengine::PluginCreationInfo info);
    ~TarnvellePlugin() override;

    juce::String getSelectableDescription() override { return getName(); }
    void initialise(const audioengine::PluginInitialisationInfo&) override;
    void deinitialise() override;
    void applyToBuffer(const audioengine::PluginRenderContext&) override;
    void getChannelNames(juce::StringArray* inputs, juce::StringArray* outputs) override;
    bool takesAudioInput() override { return true; }
    bool takesMidiInput() override { return false; }
    bool canBeAddedToClip() override { return false; }
    bool canBeAddedToRack() override { return true; }
    bool needsConstantBufferSize() override { return false; }
    void restorePluginStateFromValueTree(const juce::ValueTree&) override;

    virtual void takeModuleGainReduction(std::vector<ModuleGainReduction>&) {}
    virtual void takeModuleLevels(std::vector<ModuleLevels>&) {}
    virtual void prepareToPlay(double sampleRate, int blockSize) = 0;
    virtual void processBlock(juce::AudioBuffer<float>& buffer, int numSamples) = 0;
    virtual void releaseResources() {}

    // The current value of a declared float parameter, automation included;
    // 0 for an unknown id. No lock and no allocation.
    template <typename Id>
    float lookUpParamValue(const Id& id) const noexcept
    {
        auto it = params.find(id);
        if (it == params.end() || it->second.parameter == nullptr)
            return 0.0f;
        return it->second.parameter->getCurrentValue();
    }

    juce::String getStringParamValue(const juce::String& id) const;
    const juce::StringArray& getStringParamIds() const noexcept { return stringParamIds; }

    // Any thread: a preview message for an instrument. Dropped when 256 wait.
    void queueMidiMessage(const juce::MidiMessage&);
    // Audio thread: the engine's MIDI of the block and the waiting preview
    // messages (at offset 0), sorted by offset; at most 2048 events.
    std::vector<TarnvelleQueuedMidiEvent>& collectBlockMidi(const audioengine::PluginRenderContext&, int numSamples);

    double blockTempoBpm() const;
    SyncedLfoPhase syncedLfoPhase(int numSamples, double beatsPerCycle);
    static float blockPeak(const juce::AudioBuffer<float>&, int numSamples) noexcept;

    // Telemetry. setTelemetryKinds on the message thread; the reports on the
    // audio thread from processBlock.
    void setTelemetryKinds(unsigned kinds);
    unsigned getTelemetryKinds() const noexcept { return telemetryKinds.load(std::memory_order_acquire); }
    void reportGainReductionDb(float db) noexcept;
    void reportStageGainReduction(float inputPeak, float outputPeak, float offsetDb = 0.0f) noexcept;
    void reportSidechainPeak(float peak) noexcept;

    // The reader's side: the readings (-1 = nothing since the last take) and
    // the rings, read through the owning pointer after switching their kind on.
    std::atomic<float> gainReductionReading { -1.0f };
    std::atomic<float> inputPeakReading { -1.0f };
    std::atomic<float> outputPeakReading { -1.0f };
    std::atomic<float> keyPeakReading { -1.0f };
    std::atomic<bool> levelsWhilePlaying { false };
    TelemetryRings* getTelemetryRings() const noexcept { return telemetryRingsOwner.get(); }
    // The rate the plug-in was last prepared for (the telemetry reader sizes its histories by it).
    double getCurrentSampleRate() const noexcept { return sampleRate; }

    juce::StringArray externalStringIds;

    static constexpr int previewQueueCapacity = 257;
    static constexpr int maxBlockMidiEvents = 2048;

protected:
    audioengine::AutomatableParameter* addFloatParam(const juce::String& id, const juce::String& name, float min, float max,
                                                     float defaultValue, float step);
    audioengine::AutomatableParameter* addFloatParam(const juce::String& id, const juce::String& name, float min, float max,
                                                     float defaultValue)
    {
        return addFloatParam(id, name, min, max, defaultValue, 1.0f);
    }
    audioengine::AutomatableParameter* addBoolParam(const juce::String& id, const juce::String& name, bool defaultOn);
    audioengine::AutomatableParameter* addExternalKeyParam();
    void addStringParam(const juce::String& id, const juce::String& defaultValue);

    double sampleRate = 44100.0;
    bool firstBlock = true;
    int blockSize = 512;
    bool prepared = false;
    audioengine::AutomatableParameter* externalKeyParam = nullptr;
    const float* keyChannels[2] = { nullptr, nullptr };
    int numKeyChannels = 0;
    double blockStartTime = 0.0, blockEndTime = 0.0;
    bool blockIsPlaying = false;
    juce::int64 freeRunSamples = 0;

    // The edit's tempo map as this thread may read it: the message thread's
    // current one, or the audio thread's last published snapshot.
    const audioengine::tempo::Sequence* publishedTempo() const noexcept;

private:
    std::map<juce::String, ParamInfo, ParamIdLess> params;
    std::unordered_map<std::string, juce::String> stringParams;
    juce::StringArray stringParamIds;

    juce::CriticalSection previewMidiLock;
    juce::AbstractFifo previewMidiFifo { previewQueueCapacity };
    std::vector<juce::MidiMessage> previewMidiSlots;
    std::vector<TarnvelleQueuedMidiEvent> blockMidi;

    std::atomic<unsigned> telemetryKinds { 0 };
    std::unique_ptr<TelemetryRings> telemetryRingsOwner;
    std::atomic<TelemetryRings*> telemetryRings { nullptr };

    void processTapped(juce::AudioBuffer<float>& piece, int numSamples, unsigned kinds);
    void writeTelemetry(const juce::AudioBuffer<float>& piece, int numSamples, bool beforeProcessing) noexcept;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(TarnvellePlugin)
};
} // namespace tarnvelle
