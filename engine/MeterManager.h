#pragma once

#include "audioengine/plugins/builtin/LevelMeasurer.h"

#include <juce_core/juce_core.h>

#include <memory>
#include <unordered_map>

class EngineManager;

namespace audioengine
{
class AudioTrack;
class Edit;
class LevelMeterPlugin;
class PluginList;
} // namespace audioengine

// The engine-side taps of the page's level meters. Every audio track and the
// master carry two level-meter plug-ins from the moment they are made (see
// MeterTaps); a list that lacks the RMS one gets it here on first use.
// This manager keeps its own measurer client on each, so its reads reset only
// what it reads. The taps sit after the fader by default; pre-fader metering
// moves them in front of it.
//
// Message thread only; the measurers accumulate on the audio thread.
class MeterManager
{
public:
    static constexpr juce::int64 masterTrackId = 999;

    struct MeterClientEntry
    {
        MeterClientEntry();
        ~MeterClientEntry();

        std::unique_ptr<audioengine::LevelMeasurer::Client> peakClient, rmsClient;
        juce::ReferenceCountedObjectPtr<audioengine::LevelMeterPlugin> peakMeter, rmsMeter;
        juce::uint64 lastFrameSeen = 0; // the frame that last found this entry's track in the edit

        JUCE_DECLARE_NON_COPYABLE(MeterClientEntry)
    };

    explicit MeterManager(EngineManager& engine);
    ~MeterManager();

    EngineManager& getEngineManager() noexcept { return engineManager; }

    // {tracks, preFader}; void without an edit. Each read takes and resets the
    // levels, so a value is the loudest since the previous read.
    juce::var getMeterLevels();

    // Both meters exist and both clients are registered; null when the track
    // (or the master list) has no peak meter.
    MeterClientEntry* ensureTrackClient(audioengine::AudioTrack& track);
    MeterClientEntry* ensureMasterClient(audioengine::Edit& edit);

    static void addTrackLevels(juce::Array<juce::var>& levels, juce::int64 trackId,
                               audioengine::LevelMeasurer::Client& peak, audioengine::LevelMeasurer::Client* rms,
                               float gainOffsetDb, bool audible, bool silenced);

    // Moves the track's meters in front of its fader (pre-fader) or to the end
    // of its list (post-fader); a meter already on the right side stays put.
    void repositionMeterTapsForTrack(audioengine::AudioTrack& track);
    void setPreFaderMetering(bool enabled);
    bool isPreFaderMetering() const noexcept;

    // Before the edit is replaced, at shutdown and on destruction.
    void releaseAllClients();

    int getNumTrackEntries() const noexcept { return (int) trackClients.size(); }

    // A level in dB, offset by a gain, as the page's 0..1 scale; -100 dB and
    // below is silence.
    static double toLinear(float decibels, float gainOffsetDb = 0.0f);

private:
    // Binds the entry in the slot to these meters; null without a peak meter.
    MeterClientEntry* ensureClient(audioengine::LevelMeterPlugin* peak, audioengine::LevelMeterPlugin* rms,
                                   std::unique_ptr<MeterClientEntry>& slot);
    static void releaseEntry(MeterClientEntry& entry);

    EngineManager& engineManager;
    std::unordered_map<juce::int64, std::unique_ptr<MeterClientEntry>> trackClients;
    std::unique_ptr<MeterClientEntry> masterEntry;
    int entriesEditGeneration = -1;
    juce::uint64 frameCount = 0;

    JUCE_DECLARE_NON_COPYABLE(MeterManager)
};
