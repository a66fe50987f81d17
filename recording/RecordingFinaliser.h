#pragma once

#include "audioengine/recording/TakeRelocation.h"
#include "timeline/MidiLoopRecording.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class EngineManager;
class RegionManager;
class RecordingManager;

// Turns a stopped take into results: waits until the engine has placed each
// recorded track's clip (or its MIDI take was composed), retrying every
// 100 ms up to 20 more times, then pushes the region list and one
// "recordingComplete" per track and hands the new audio files to the final
// peaks job. Message thread only; it keeps itself alive between attempts.
class RecordingFinaliser : public std::enable_shared_from_this<RecordingFinaliser>
{
public:
    // What the owner of the finalisation provides; every hook may be empty.
    struct Hooks
    {
        // False once the owner is gone: nothing else is touched from then on.
        std::function<bool()> ownerExists;
        std::function<bool()> shuttingDown;
        std::function<void()> pushTransportState;
        std::function<void()> pushRegionList;
        std::function<void(const juce::var&)> pushRecordingComplete;
        // A take whose audio the writer dropped: track id and seconds lost.
        std::function<void(const juce::String&, double)> warnDroppedAudio;
        // A MIDI take whose input overflowed: track id and messages lost.
        std::function<void(const juce::String&, int)> warnDroppedMidi;
        // A take a full disk cut short: track id and the seconds not written.
        std::function<void(const juce::String&, double)> warnUnwrittenAudio;
        // A take whose file was moved or removed while recording: track id, where
        // it was made, where it is kept, and whether it was written again there.
        std::function<void(const juce::String&, const juce::File&, const juce::File&, bool)> warnRelocatedTake;
        // Clip id to recorded file, the peak interval and the edit generation.
        std::function<void(const std::map<juce::String, juce::File>&, double, int)> startFinalPeaks;
        // Runs between the stop and the first attempt (tests hold files back here).
        std::function<void()> afterStop;
        // Runs the function after the delay in ms; the framework's timer when empty.
        std::function<void(int, std::function<void()>)> schedule;
    };

    static constexpr int retries = 20;
    static constexpr int retryDelayMs = 100;

    // Stops the recorder and starts finalising, unless a finalisation is
    // already marked on the recorder. Region shift in ms moves new audio clips earlier.
    static void finalizeStop(EngineManager&, RegionManager&, RecordingManager&, double regionShiftMs, Hooks);

    // The peaks sidecar object of a new audio clip.
    static juce::var peaksSidecarObject(const juce::Array<juce::var>& mins, const juce::Array<juce::var>& maxes,
                                        const juce::Array<juce::var>& minsRight, const juce::Array<juce::var>& maxesRight,
                                        double intervalMs);

private:
    struct PeaksSnapshot
    {
        juce::Array<juce::var> mins, maxes, minsRight, maxesRight;
    };

    RecordingFinaliser(EngineManager&, RegionManager&, RecordingManager&, Hooks);

    void attempt(int attemptsLeft);
    juce::var finaliseAudioTrack(juce::int64 key, double recordStart);
    void deliver(const juce::Array<juce::var>& results);
    bool ownerGone() const;
    bool editReplaced() const;
    void release();

    EngineManager& engine;
    RegionManager& regions;
    RecordingManager& recorder;
    Hooks hooks;

    std::vector<juce::int64> trackKeys;
    double recordStartSeconds = 0.0, recordEndSeconds = 0.0, regionShiftMs = 0.0, peakIntervalMs = 20.0;
    std::unordered_map<juce::int64, PeaksSnapshot> peaks;
    std::unordered_map<juce::int64, std::unordered_set<juce::uint64>> preexistingClips;
    std::unordered_map<juce::int64, juce::var> liveNotes;
    MidiLoopRecording loop;
    bool mayFinaliseEmpty = true;
    juce::StringArray trackAppIds;
    std::vector<std::pair<juce::String, double>> droppedAudio;   // app track id, seconds lost
    std::vector<std::pair<juce::String, int>> droppedMidi;       // app track id, messages lost
    std::vector<std::pair<juce::String, double>> unwrittenAudio; // app track id, seconds not written
    std::vector<std::pair<juce::String, audioengine::TakeRelocation>> relocatedTakes; // app track id, where
    int editGeneration = 0;
    std::set<juce::uint64> shiftedClips;
    std::shared_ptr<RecordingFinaliser> self;
};
