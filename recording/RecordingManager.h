#pragma once

#include "audioengine/core/Time.h"
#include "recording/TimedCallback.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class EngineManager;
class RegionManager;
class LivePeakCollector;
class AuxiliaryInputCapture;

namespace MidiInputTap
{
struct Event;
}

namespace audioengine
{
class InputDeviceInstance;
}

// The recorder: decides whether and when the engine records, runs count-in,
// wait-for-note and the loop-pass timer, keeps the live position, the
// on-screen keyboard's notes and the live peaks of the running take, and
// leaves what finalisation reads. Message thread only, apart from the peak
// collectors, which run inside the input device callbacks.
class RecordingManager
{
public:
    using TimePosition = audioengine::TimePosition;

    struct MidiNote
    {
        std::int32_t pitch = 0;
        double startTicks = 0.0;
        double durationTicks = 0.0;
        std::int32_t velocity = 100;
        std::int32_t channel = 0;
        double unloopedStartSeconds = -1.0;
        double unloopedEndSeconds = -1.0;
    };

    struct ActiveMidiNote
    {
        double startTicks = 0.0;
        std::int32_t velocity = 100;
        std::int32_t channel = 0;
        double unloopedStartSeconds = -1.0;
    };

    struct TrackPeakSource
    {
        std::unique_ptr<LivePeakCollector> collector;
        audioengine::InputDeviceInstance* attachedInstance = nullptr;
        double latencyMs = 0.0;
    };

    // The peaks of one finished take as finalisation copies them.
    struct LivePeaks
    {
        juce::Array<juce::var> mins, maxes, minsRight, maxesRight;
    };

    explicit RecordingManager(EngineManager& engineManagerToUse);
    ~RecordingManager();

    // The loop-pass merge target and what to call after passes were written;
    // a null region manager stops the loop-pass timer at once.
    void setLoopPassTarget(RegionManager* regions, std::function<void()> passesCommitted);

    //==============================================================================
    // Recording control
    bool startRecording(double peakIntervalMs);
    bool beginTransportRecording(double peakIntervalMs, bool allowCountIn);
    void stopRecording(bool discard);

    // While a MIDI loop take records with merge on: composes each loop pass
    // that ended into the regions and previews the running one.
    void commitEndedLoopPasses();
    // The high-resolution millisecond clock of the loop-pass previews; tests replace it.
    std::function<double()> loopPassClockMs;
    // The message thread's time one tick may spend before leaving the
    // remaining tracks' passes and previews to the next tick; at least one
    // track's work is done every tick.
    double loopPassTickBudgetMs = 1.0;

    // Whether an auxiliary input capture runs; the recorder's own capture by default.
    std::function<bool()> isInputCaptureRunning;

    // The auxiliary input capture; refused while a timeline take is active.
    bool beginAuxiliaryInputCapture(juce::String& error);
    AuxiliaryInputCapture& getAuxiliaryCapture() noexcept { return *auxCapture; }

    bool isTakeActive() const noexcept { return takeActive; }
    // Counts engine recording starts, so that readers can tell takes apart.
    juce::uint64 getTakeSerial() const noexcept { return takeSerial; }
    bool isWaitingForNote() const noexcept { return waitingForNote; }
    bool isCountInActive() const noexcept { return countInActive; }
    double getPeakIntervalMs() const noexcept { return peakIntervalMs; }
    double getRecordStartSeconds() const noexcept { return recordStartSeconds; }
    double getStopPositionSeconds() const noexcept { return stopPositionSeconds; }
    const std::vector<juce::int64>& getArmedTrackIds() const noexcept { return armedTrackIds; }
    const std::unordered_map<juce::int64, std::unordered_set<juce::uint64>>& getPreRecordingClipIds() const noexcept
    {
        return preRecordingClipIds;
    }

    // Set while a stopped take is being finalised, so that the other stop
    // hooks of the same stop do nothing; a new start clears it.
    bool finalisationMarked = false;

    bool loopTooShort = false;
    bool bounceStillFinishing = false;
    bool inputRefused = false;
    bool lastStopDiscarded = false;
    bool loopWrappedAtStop = false;
    double loopStartTicksAtStop = 0.0, loopEndTicksAtStop = 0.0;
    double unloopedSecondsAtStop = -1.0;

    // The count-in watch, as its 2 ms timer runs it.
    void countInWatch();

    //==============================================================================
    // Live position and on-screen keyboard notes
    double liveTransportSeconds() const;
    double currentRelativeRecordingTicks() const;
    double liveUnloopedSeconds() const;
    // When an on-screen key went down or up, in the take: its ticks from the
    // take start, its unlooped seconds while looping (else -1), and whether
    // it was played before the take began; and the ticks where the device's
    // block it falls in ends.
    struct KeyTime
    {
        double ticks = 0.0, unlooped = -1.0, blockEndTicks = 0.0;
        bool beforeTake = false;
    };
    KeyTime keyTimeNow() const;
    bool isRecordingMidiTrack(juce::int64 trackId) const;
    void virtualMidiNoteOn(int pitch, int velocity);
    void virtualMidiNoteOff(int pitch);
    void virtualMidiAllNotesOff();
    juce::var getLiveMidiNotes(juce::int64 trackId, bool includeHeld) const;

    // A hardware note from the main timer's MIDI drain: starts a take that
    // waits for a note, and ends the trigger note. Answers whether a
    // recording started.
    bool handleHardwareNote(bool noteOn, int pitch, int velocity, int channel);

    // The millisecond clock of the live position; tests replace it.
    std::function<double()> clockMs;

    //==============================================================================
    // Recently played MIDI: what was played while the transport ran without a
    // take, kept for 30 s so that it can become a take afterwards.
    struct RecentMidiEvent
    {
        std::uint8_t kind = 0, number = 0, value = 0, channel = 0;
        std::int32_t pitchBend = 0;
        bool hardware = false;
        double eventTimeMs = 0.0;
        double ticks = 0.0;
        double bufferedAtMs = 0.0;
    };
    static constexpr double recentMidiWindowMs = 30000.0;

    bool isKeepingRecentMidi() const;
    void keepRecentMidi(const MidiInputTap::Event& event, double ticks);
    // {"empty": true}, or the created and changed region ids on the track.
    juce::var applyRecentMidi(const juce::String& trackId, RegionManager& regions);
    void clearRecentMidi() { recentMidiEvents.clear(); }
    size_t getRecentMidiEventCount() const noexcept { return recentMidiEvents.size(); }
    // The high-resolution millisecond clock of the buffer; tests replace it.
    std::function<double()> recentMidiClockMs;

    //==============================================================================
    // Live peaks
    void attachLivePeakSources();
    void detachLivePeakSources();
    int getPeakAlignmentSkipBuckets(juce::int64 trackId) const;
    void trimLeadingAlignmentPeaks(juce::int64 trackId, juce::Array<juce::var>& mins, juce::Array<juce::var>& maxes) const;
    const LivePeakCollector* getPeakCollector(juce::int64 trackId) const;
    LivePeakCollector* getPeakCollector(juce::int64 trackId);
    // Detaches a collector from an input instance that is about to go, before
    // the instance or the collector is freed.
    void forgetInputInstance(const audioengine::InputDeviceInstance& instance);

private:
    EngineManager& engine;

    double peakIntervalMs = 20.0;
    bool takeActive = false;
    juce::uint64 takeSerial = 0;
    double recordStartSeconds = 0.0;
    double stopPositionSeconds = 0.0;
    double peakAlignmentAnchorSeconds = 0.0;
    double recordAdjustmentMs = 0.0;
    std::vector<juce::int64> armedTrackIds;
    std::unordered_map<juce::int64, std::unordered_set<juce::uint64>> preRecordingClipIds;

    std::unordered_map<juce::int64, std::vector<MidiNote>> liveNotes;
    std::unordered_map<juce::int64, std::map<int, ActiveMidiNote>> activeNotes;

    // A position extrapolated on the clock between the engine's coarse updates.
    struct PositionAnchor
    {
        double seconds = 0.0, ms = 0.0, lastReported = 0.0, lastReturned = 0.0;
        bool anchored = false;
    };
    mutable PositionAnchor liveAnchor, unloopedAnchor;

    int triggerNotePitch = 0, triggerNoteVelocity = 0, triggerNoteChannel = 0;
    double triggerNoteDurationTicks = -1.0;
    bool hasTriggerNote = false;
    bool waitingForNote = false;

    std::unordered_map<juce::int64, TrackPeakSource> peakSources;

    std::unique_ptr<AuxiliaryInputCapture> auxCapture;

    // Loop passes each track's inputs have handed over, and when each track
    // was last previewed (high-resolution ms).
    std::unordered_map<juce::int64, int> committedLoopPasses;
    std::unordered_map<juce::int64, double> loopPreviewTimes;
    // Writes of a round of tracks that a tick's budget split over several
    // ticks are pushed once, when the round is done (or once they have
    // waited loopPassPushWaitMs): the region list is built whole for each push.
    double loopPassUnpushedSinceMs = -1.0;
    static constexpr double loopPassPushWaitMs = 100.0;

    std::deque<RecentMidiEvent> recentMidiEvents;
    std::int32_t recentMidiGeneration = -1;
    double recentMidiNowMs() const;
    void checkRecentMidiGeneration();
    void dropAgedRecentMidi(double now);

    RegionManager* loopPassRegions = nullptr;
    std::function<void()> onLoopPassesCommitted;
    TimedCallback loopPassTimer;

    bool countInActive = false;
    bool countInPreRollSeen = false;
    std::optional<TimePosition> heldSeek;
    TimedCallback countInTimer;

    bool seekHoldHook(TimePosition target);
    void clearCountInState();
    void clearCountInIndicator();
    void resetStopValues();
    void rebuildLivePeakSources();
    double nowMs() const;
    double extrapolate(double reported, PositionAnchor& anchor) const;
    double liveSecondsForTicks() const;
    void closeHeldNote(juce::int64 trackId, int pitch, const ActiveMidiNote& note, double ticks, double unlooped);
    void disconnectCollector(LivePeakCollector& collector);
    void clearLiveNotes();
};
