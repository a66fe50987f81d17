#pragma once

#include "audioengine/engine/AudioFile.h"
#include "audioengine/model/AudioTrack.h"
#include "audioengine/model/Clip.h"
#include "audioengine/model/MidiClip.h"
#include "audioengine/model/WaveAudioClip.h"
#include "audioengine/playback/GraphClips.h"
#include "recording/midirec/MidiTakeModel.h"

#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>

#include <atomic>
#include <map>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tarnvelle
{
class RecordedTemporaryFile;
class SessionAudioFiles;
}

class EngineManager;
class RecordingManager;
struct MidiLoopRecording;

// Regions are the engine's clips on audio tracks, addressed by stable string
// ids. The manager writes their JSON, keeps the clip pool and the cached
// region list with its incremental "regionListV2" texts, and carries out the
// region and clip edits of the bridge. Message thread only.
class RegionManager
{
public:
    using Clip = audioengine::Clip;
    using WaveAudioClip = audioengine::WaveAudioClip;
    using MidiClip = audioengine::MidiClip;
    using AudioTrack = audioengine::AudioTrack;

    enum class MidiContent
    {
        Full = 0,
        Omitted = 1,
        Null = 2
    };

    struct ClipFileInfo
    {
        juce::File file;
        double durationSec = 0.0;
        double sampleRate = 0.0;
        int channels = 0;
    };

    // A job id and its shared cancel flag; copies share the flag.
    struct RegionJob
    {
        juce::String jobId;
        std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);

        bool isCancelled() const { return cancel != nullptr && cancel->load(); }
    };

    //==============================================================================
    // Region jobs: what a worker gets (a copy) and hands back. The tables that
    // refer to them live on the message thread.

    // A region's audio when its job was prepared; compared again at completion.
    struct RegionAudioSnapshot
    {
        juce::String regionId;
        int editGeneration = 0;
        juce::String trackId;
        juce::File sourceFile;
        double start = 0.0, length = 0.0, offset = 0.0;
        bool looping = false;
        double loopStart = 0.0, loopLength = 0.0;
    };

    // What a job's result depends on.
    enum class RegionAudioDependency
    {
        Placement = 0,    // file, offset, length, start and track
        Slice = 1,        // file, offset and length
        SliceAndLoop = 2  // file, offset, length and the loop
    };

    // Results of checkRegionAudio.
    static constexpr int regionUnchanged = 0, regionGone = 1, regionChanged = 2;

    using CancelPredicate = std::function<bool()>;
    using ProgressFunction = std::function<void(double)>;

    struct RegionProcessRequest
    {
        bool invert = false;
        double stretchFactor = 1.0;
        double pitchSemitones = 0.0;
        int quality = 1; // 1 "high", 0 "fast"
        double peakIntervalMs = 20.0;
        juce::String clipId;
        juce::File outputFile;
        RegionAudioSnapshot audio;
        RegionJob job;
        juce::uint64 claim = 0;
    };

    struct RegionProcessOutcome
    {
        juce::String error;
        juce::String peaksFile;
        double durationSec = 0.0;
    };

    struct RegionReadRequest
    {
        bool waveform = false;
        juce::File outputFile;
        juce::String outputPath;
        // Where the worker writes, beside the output; it becomes the output
        // only when the read is delivered, and goes with the last copy of
        // the request otherwise.
        std::shared_ptr<tarnvelle::RecordedTemporaryFile> partial;
        juce::String partialError; // why it could not be made
        double intervalMs = 50.0;
        juce::String channel;
        RegionAudioSnapshot audio;
        RegionJob job;
        // An export's gain and fades, applied as the region plays them (a
        // waveform reads the slice as it is).
        float gain = 1.0f;
        double fadeInSeconds = 0.0, fadeOutSeconds = 0.0;
    };

    struct RegionLoudnessRequest
    {
        struct Entry
        {
            juce::String regionId;
            bool hasTrack = false;
            juce::String trackId;
            juce::String error;
            std::optional<RegionAudioSnapshot> audio;
        };

        double intervalMs = 250.0;
        std::vector<Entry> entries;
        RegionJob job;
    };

    struct RegionLoudnessMeasure
    {
        juce::String error;
        double intervalMs = 0.0;
        std::vector<double> rmsDb, peakDb;
        double integratedRmsDb = -100.0, maxPeakDb = -100.0, durationMs = 0.0;
    };

    // The audio under a region for its waveform peaks and its analysis.
    struct WaveformSourceSnapshot
    {
        juce::File file;
        double offset = 0.0, length = 0.0, loopLength = 0.0;
        bool found = false;
    };

    //==============================================================================
    // Counts the edit changes the region list can show (see the .cpp).
    class EditStateWatcher : public juce::ValueTree::Listener
    {
    public:
        EditStateWatcher() = default;
        ~EditStateWatcher() override;

        void attachTo(const juce::ValueTree& tree);
        void detach();
        const juce::ValueTree& getWatchedTree() const noexcept { return watched; }

        void bumpGlobal(const juce::ValueTree& tree, const juce::Identifier& property);
        void bumpClip(const juce::ValueTree& clipState, bool withContent);
        void bumpClipsWithin(const juce::ValueTree& tree);

        juce::uint64 versionOf(juce::uint64 clipKey) const;
        juce::uint64 contentVersionOf(juce::uint64 clipKey) const;

        juce::uint64 changeCount = 0;
        juce::uint64 globalCount = 0;
        std::unordered_map<juce::uint64, juce::uint64> versions, contentVersions;

        void valueTreePropertyChanged(juce::ValueTree&, const juce::Identifier&) override;
        void valueTreeChildAdded(juce::ValueTree&, juce::ValueTree&) override;
        void valueTreeChildRemoved(juce::ValueTree&, juce::ValueTree&, int) override;
        void valueTreeChildOrderChanged(juce::ValueTree&, int, int) override;
        void valueTreeParentChanged(juce::ValueTree&) override;
        void valueTreeRedirected(juce::ValueTree&) override;

    private:
        juce::ValueTree watched;
    };

    //==============================================================================
    // Region list cache
    using SharedText = std::shared_ptr<const juce::String>;

    struct RegionTextPiece
    {
        juce::uint64 version = 0;
        bool incomplete = false;
        juce::String head, notesText, tail;
        juce::ValueTree notesSource;
        juce::uint64 contentVersion = 0;
        juce::var id;
        juce::int64 trackId = 0;
        double startMs = 0.0, endMs = 0.0;
        bool isAudio = false;
        SharedText text;
        juce::String adjacencyText;
        size_t textLength = 0;
    };

    struct ListElement
    {
        juce::String id;
        juce::int64 trackId = 0;
        SharedText text;
        size_t byteLength = 0;
    };

    struct AdjacencyItem
    {
        juce::int64 trackId = 0;
        double startMs = 0.0, endMs = 0.0;
        bool present = true;
    };

    // Per item: (left?, neighbour index) pairs in the order they are written.
    static std::vector<std::vector<std::pair<bool, int>>> regionAdjacency(const std::vector<AdjacencyItem>& items);

    //==============================================================================
    // Region-list pushes
    struct StringHash
    {
        size_t operator()(const juce::String& s) const noexcept { return (size_t) s.hash(); }
    };

    struct RegionListPushBase
    {
        struct Text
        {
            SharedText text;
            size_t length = 0;
        };

        bool valid = false;
        const audioengine::Edit* edit = nullptr;
        int editGeneration = -1;
        juce::uint64 seq = 0;
        std::unordered_map<juce::String, Text, StringHash> texts;
        juce::StringArray order;
    };

    struct RegionListPush
    {
        juce::String json;
        bool full = true;
        int upserts = 0;
        int removed = 0;
        juce::uint64 seq = 0;
    };

    //==============================================================================
    explicit RegionManager(EngineManager& engineManagerToUse);
    ~RegionManager();

    // Handed over in the main window's constructor body, once both exist.
    void setRecordingManager(RecordingManager* manager) noexcept { recordingManager = manager; }
    EngineManager& getEngineManager() const noexcept { return engineManager; }

    //==============================================================================
    // Identity and JSON
    juce::var serializeRegionAs(Clip& clip, MidiContent content) const;
    juce::String ensureRegionAppId(Clip& clip) const;
    // Names a freshly recorded region "<track> take N", N one past the track's
    // highest take number, unless it already has a name.
    void nameTake(Clip& clip) const;
    // A region of several takes still named as it was recorded ("<track>
    // take N") is named after the take chosen in it; a name given by the user stays.
    void nameAfterChosenTake(MidiClip& clip) const;
    juce::String makeUniqueAppRegionId() const;
    juce::String ensureAppClipId(WaveAudioClip& clip) const;
    static juce::var readRealTimeProperties(const juce::ValueTree& state);

    void setRestoreMode(bool on);
    bool isRestoreMode() const noexcept { return restoreMode; }

    // Region lookup by region id, else by engine item id.
    Clip* findClipByItemId(const juce::String& regionId) const;
    Clip* findLeftPartner(Clip& clip) const;
    Clip* findRightPartner(Clip& clip) const;
    void copyTarnvelleClipState(Clip& from, Clip& to, const juce::String& regionId) const;

    //==============================================================================
    // Clip pool
    juce::var getAllClips() const;

    // "clips.import" in three steps (ClipImport.cpp), so that decoding a
    // whole file never holds the message thread: the quick refusals, then the
    // file's content checked on a worker, then the pool entry made back on
    // the message thread, only for the file that was checked.
    struct ClipImportRequest
    {
        juce::String clipId;
        juce::String filePath;
        juce::File file;
        int editGeneration = -1;
        juce::AudioFormatManager* formats = nullptr;
        audioengine::AudioFileInfoCache* factsCache = nullptr;
    };
    struct ClipImportCheck
    {
        // The audio the pool would hold: the file, or the audio part of a
        // saved multipart reply.
        juce::File file;
        // Its facts, with the identity of the file they were read from.
        audioengine::AudioFileInfo facts;
    };
    // The refusal of a request that cannot be imported (void when it can be checked).
    juce::var prepareClipImport(const juce::String& clipId, const juce::String& filePath, ClipImportRequest& request);
    // Reads the file's content; any thread.
    static ClipImportCheck checkClipImport(const ClipImportRequest& request, const CancelPredicate& cancel);
    // The reply, or nothing when the path no longer names the file that was
    // checked (it was replaced or written meanwhile): check it again.
    std::optional<juce::var> applyClipImport(const ClipImportRequest& request, const ClipImportCheck& check);
    // The three steps one after another on the message thread.
    juce::var importClip(const juce::String& clipId, const juce::String& filePath);
    // How often a file that keeps changing is checked again before it is refused.
    static constexpr int clipImportAttempts = 3;
    static juce::String clipChangedWhileReadMessage(const juce::String& filePath);
    // Why the last import under a clip id refused a file that is there but no
    // audio to play (empty when none did, or the file was missing): a region
    // made for the id is missing for that reason.
    juce::String refusedFileReasonOf(const juce::String& clipId) const;
    // The refusal of a clip id that no region could name (empty, or not a text).
    static constexpr const char* invalidClipIdMessage = "Clip id must be a non-empty text";
    // True when a region plays a file other than this one under the clip id,
    // so that listing it would point the id back at that file.
    bool isClipIdHeldByAnotherFile(const juce::String& clipId, const juce::File& file) const;
    // Answers {"success", "removedCount", "keptIds"}.
    juce::var removeClips(const juce::StringArray& clipIds);
    // Before the edit is replaced: the pool, jobs and composed takes go.
    void prepareForEditReplacement();
    juce::uint64 getClipPoolGeneration() const noexcept { return clipPoolGeneration; }
    const std::map<juce::String, juce::File>& getClipPool() const noexcept { return clipPool; }
    // Registers a peaks sidecar for a clip id (the peaks jobs and recording call this).
    void setPeaksFile(const juce::String& clipId, const juce::File& peaksFile);
    // Where a clip's peaks sidecar lives ("peaks-cache/<id>.json" in the app's data folder).
    static juce::File peaksSidecarFileFor(const juce::String& clipId);

    //==============================================================================
    // Region list cache
    void ensureRegionListElements() const;
    const juce::String& getAllRegionsJson() const;
    juce::String getRegionsJsonFor(const juce::StringArray& regionIds, const juce::StringArray& trackIds) const;
    const std::vector<ListElement>& getListElements() const noexcept { return listElements; }
    EditStateWatcher* getEditStateWatcher() const noexcept { return watcher.get(); }

    // Region-list pushes
    RegionListPush nextRegionListPush();
    void resetRegionListPush();
    // True when the push base already holds exactly the current elements.
    bool isRegionListPushCurrent() const;
    // The sequence of the push that carried exactly the current list, or 0
    // when the list changed since the last push (or a live list went last).
    juce::uint64 sequenceOfCurrentListPush() const { return isRegionListPushCurrent() ? pushBase.seq : 0; }
    juce::uint64 getPushSequence() const noexcept { return pushSequence; }
    // Takes a number for a push made elsewhere (the live recording list).
    juce::uint64 takePushSequence() noexcept { return ++pushSequence; }
    // Called on the message thread when regions became missing, or no longer
    // missing, because the playback graph found their files unreadable or
    // readable again (no request changed them, so no request's push shows it).
    void setMissingAudioChanged(std::function<void()> callback) { missingAudioChanged = std::move(callback); }

    //==============================================================================
    // Creation
    juce::var createRegion(const juce::String& trackId, double startTicks, double endTicks, const juce::String& clipId,
                           const juce::String& colour, double clipStartOffsetTicks, double clipDurationTicks,
                           const juce::String& regionId, bool loopEnabled, double loopLengthTicks,
                           double loopLengthMillis, double clipGainDb, double fadeInMs, double fadeOutMs,
                           double crossfadeInMs, bool muted, const juce::String& name = {});
    juce::var createMidiRegion(const juce::String& trackId, double startTicks, double endTicks,
                               const juce::String& colour, const juce::var& midiNotes, const juce::String& regionId,
                               bool loopEnabled, double loopLengthTicks, double loopLengthMillis,
                               const juce::var& midiControllers, const juce::String& linkGroupId,
                               const juce::var& midiTakes, int activeMidiTake, const juce::var& realTimeProperties,
                               bool muted, double clipStartOffsetTicks, bool omitMidiContentInResult,
                               const juce::String& name = {});
    static void stripAcidTempoSync(WaveAudioClip& clip, audioengine::ClipPosition position);

    // Property edits
    juce::var setRegionFade(const juce::String& regionId, double fadeInMs, double fadeOutMs);
    juce::var setRegionGain(const juce::String& regionId, double gainDb);
    juce::var setRegionColor(const juce::String& regionId, const juce::String& colour);
    juce::var setRegionLinkGroup(const juce::String& regionId, const juce::String& linkGroupId);
    juce::var setRegionRealTimeProperties(const juce::String& regionId, const juce::var& value);
    juce::var setRegionLoop(const juce::String& regionId, bool loopEnabled, double loopLengthTicks,
                            double loopLengthMillis, bool hasLoopEnabled, bool hasLoopLength);
    juce::var setCrossfade(const juce::String& regionId, double crossfadeMs);
    juce::var setRegionClipId(const juce::String& regionId, const juce::String& clipId);
    juce::var selectMidiTake(const juce::String& regionId, int takeIndex, juce::String& errorCode);

    // Transfer and overlap resolution
    juce::var transferRegion(const juce::String& regionId, const juce::String& newTrackId, double startTicks,
                             double endTicks);
    void reconcileJunctionsAfterMove(Clip& clip, Clip* oldLeft, Clip* oldRight);
    void resolveOverlaps(Clip& clip, const std::set<juce::String>& exemptIds);

    // Region edits
    juce::var moveRegion(const juce::String& regionId, double startTicks, double endTicks, double clipStartOffsetTicks);
    // Void, or a VALIDATION error naming the first bad entry (then nothing moved).
    juce::var moveRegionsBatch(const juce::var& moves);
    // Both pieces, void, or a VALIDATION error when an id would name two regions.
    juce::var splitRegion(const juce::String& regionId, double splitTicks, const juce::String& leftId,
                          const juce::String& rightId);
    juce::var setRegionMute(const juce::String& regionId, bool muted);
    bool deleteRegion(const juce::String& regionId);

    // Deleted regions held for an undo (RegionHolding.cpp). While holding,
    // each region deleted keeps its clip as it was; the first other edit
    // closes the hold, and a region deleted after that (or one joined by a
    // crossfade) spoils it, so that a hold only ever brings back exactly what
    // stood before. `endHoldingDeleted` answers the hold's token, or empty.
    void beginHoldingDeleted();
    void closeHoldingDeleted();
    juce::String endHoldingDeleted();
    // Brings back every region of the hold, or none: void when done, else a
    // NOT_FOUND or INVALID_STATE error and nothing changed. A hold serves once.
    juce::var restoreHeldRegions(const juce::String& token);

    // Crossfade junctions
    void reconcileCrossfadeIn(Clip& clip);
    void ensureCrossfadeOutHalf(Clip& clip);
    void clearOrphanedCrossfadeOutHalf(Clip& clip);
    void activatePendingCrossfade(Clip& clip);
    // A clip that has just joined its track takes up the crossfade the region to its right waits for.
    void joinRightPartnersCrossfade(Clip& clip);

    // MIDI content
    juce::var setRegionMidiNotes(const juce::String& regionId, const juce::var& notes);
    juce::var appendRegionMidiNotes(const juce::String& regionId, const juce::var& notes);
    juce::var upsertRegionMidiNotes(const juce::String& regionId, const juce::var& notes);
    juce::var deleteRegionMidiNotes(const juce::String& regionId, const juce::var& noteKeys);
    juce::var setRegionMidiControllers(const juce::String& regionId, const juce::var& controllers);
    juce::var setRegionPlaybackMidi(const juce::var& ops);

    // Region jobs: ids and cancel flags (message thread)
    RegionJob beginRegionJob(const juce::String& jobId) const;
    bool cancelRegionJob(const juce::String& jobId);
    void endRegionJob(const RegionJob& job) const;
    // Sets every registered cancel flag (page reload, renderer gone).
    void cancelAllRegionJobs();
    bool isRegionProcessing(const juce::String& regionId) const { return processingRegions.count(regionId) > 0; }

    // Snapshots and their checks (RegionJobFramework.cpp)
    std::optional<RegionAudioSnapshot> snapshotRegionAudio(Clip& clip, const juce::String& regionId) const;
    int checkRegionAudio(const RegionAudioSnapshot& snapshot, RegionAudioDependency dependency) const;
    std::optional<WaveformSourceSnapshot> resolveWaveformSource(const juce::String& regionId) const;
    void releaseProcessedRegion(const RegionProcessRequest& request);
    static void sweepStaleJobPartials(const juce::File& folder, juce::Time cutoff);

    // Time-stretch and phase invert (RegionProcessJobs.cpp, RegionProcessing.cpp)
    bool prepareTimeStretch(const juce::String& regionId, double stretchFactor, double pitchSemitones,
                            double peakIntervalMs, RegionProcessRequest& request, juce::var& error,
                            const juce::String& jobId, const juce::String& quality);
    bool prepareInvertPhase(const juce::String& regionId, double peakIntervalMs, RegionProcessRequest& request,
                            juce::var& error, const juce::String& jobId);
    static RegionProcessOutcome runRegionProcess(const RegionProcessRequest& request, const CancelPredicate& cancel,
                                                 const ProgressFunction& progress);
    juce::var applyRegionProcess(const RegionProcessRequest& request, const RegionProcessOutcome& outcome);
    static void discardRegionProcess(const RegionProcessRequest& request, const RegionProcessOutcome& outcome);
    // The stretcher's option bits for a quality (1 "high", 0 "fast").
    static int stretcherOptionsFor(int quality);

    // Export and waveform (RegionReadJobs.cpp)
    bool prepareExportAudio(const juce::String& regionId, const juce::String& outputPath, RegionReadRequest& request,
                            juce::var& error, const juce::String& jobId) const;
    bool prepareWaveform(const juce::String& regionId, double peakIntervalMs, const juce::String& channel,
                         const juce::String& outputPath, RegionReadRequest& request, juce::var& error,
                         const juce::String& jobId) const;
    static juce::var runRegionRead(const RegionReadRequest& request, const CancelPredicate& cancel);
    // Checks a read job's result at completion; moves its file into place or deletes it.
    juce::var completeRegionRead(const RegionReadRequest& request, const juce::var& result) const;
    // Deletes what a read job wrote (its ".partial" file).
    static void discardRegionRead(const RegionReadRequest& request);
    static juce::File partialFileFor(const juce::File& output);
    static juce::var generateRegionWaveformPeaksStatic(const WaveformSourceSnapshot& source, double startOffsetMs,
                                                       double durationMs, int targetPeakCount,
                                                       const juce::File& outputFile);

    // Peaks of whole files and their sidecars (PeaksFiles.cpp)
    static juce::var generatePeaksForFileStatic(const juce::File& file, double intervalMs,
                                                const std::atomic<bool>* abortFlag);
    // The sidecar's path, or empty (with why in `error` when a write failed).
    static juce::String writePeaksSidecar(const juce::String& id, const juce::var& peaks, juce::String* error = nullptr);
    // "audio.writePeaksFile": {"success", "path", "elapsedMs"} or {"success": false, "error"}; an
    // output that is one of the session's audio files is refused.
    static juce::var writePeaksFile(const juce::String& filePath, const juce::String& outputPath, double intervalMs,
                                    const tarnvelle::SessionAudioFiles* sessionAudio = nullptr);
    // Records sidecars written by a job (clip id to path) that exist now.
    void adoptPeaksFiles(const juce::var& peakFiles);

    //==============================================================================
    // Recorded takes (MidiTakeWriters.cpp; loop passes in MidiLoopPassWriters.cpp)

    // The last MIDI take composed on a track, by track item id.
    struct ComposedMidiTake
    {
        double recordStart = 0.0;
        juce::var result;
        std::unordered_set<juce::uint64> createdClipIds;
    };
    // What loop-pass merging wrote on a track during one recording; the open
    // pass's writes stay provisional until the pass closes.
    struct LoopMergePasses
    {
        double recordStart = 0.0;
        int committedPasses = 0;
        std::set<juce::String> createdIds;
        juce::Array<juce::var> createdRegionIds;
        juce::Array<juce::var> changedRegionIds;
        std::unordered_set<juce::uint64> createdClipIds;
        int openPass = -1;
        std::vector<tarnvelle::midirec::Region> passBaseRegions;
        std::map<int, juce::String> passNewRegions;
        std::set<juce::String> passTouchedIds;
        juce::int64 previewSignature = 0;
    };
    std::unordered_map<juce::uint64, ComposedMidiTake> composedTakes;
    std::unordered_map<juce::uint64, LoopMergePasses> loopMergeStates;

    // The track's MIDI clips as the composer sees them (gives missing ids).
    std::vector<tarnvelle::midirec::Region> composerRegionsOn(AudioTrack& track);
    // Applies a composer result; {"createdRegionIds", "changedRegionIds"}.
    juce::var writeComposedTake(AudioTrack& track, const tarnvelle::midirec::Result& result,
                                const std::vector<tarnvelle::midirec::Region>& regionsBefore,
                                std::unordered_set<juce::uint64>& createdClipIds);
    // The track's part of "recordingComplete" for a MIDI take, or void while
    // there is nothing to finalise yet. Composes once per record start.
    juce::var finalizeMidiTake(AudioTrack& track, audioengine::TimePosition recordStart,
                               audioengine::TimePosition recordEnd,
                               const std::unordered_set<juce::uint64>& preexistingClipIds, const juce::var& liveNotes,
                               const MidiLoopRecording& loop, bool allowEmptyTake);
    // Loop passes: the track's merge record for a recording, one composed pass
    // written into its regions, and the close of the open pass keeping only
    // the named writes.
    LoopMergePasses& loopMergeProgressFor(AudioTrack& track, audioengine::TimePosition recordStart);
    void writeLoopPass(AudioTrack& track, const tarnvelle::midirec::Result& result, LoopMergePasses& passes,
                       std::set<juce::String>& written);
    void endLoopPassWrites(LoopMergePasses& passes, const std::set<juce::String>& keepNew,
                           const std::set<juce::String>& keepChanged);
    // Opens pass k: an earlier open pass is undone first.
    void openLoopPass(AudioTrack& track, LoopMergePasses& passes, int pass);
    // With the track's pass closed and regions written since they were last
    // gathered, gathers them now, so that the next opening need not; false
    // when there was nothing to gather.
    bool gatherLoopRegionsAhead(AudioTrack& track);

    // The MIDI regions of a track as loop merging last read or wrote them.
    // A loop take rewrites the same region every pass while it grows to
    // thousands of notes, so reading it back from the edit and rewriting it
    // whole each time costs more than a 10 ms tick can spare: the regions are
    // kept here and a write touches only the notes that differ. The edit-state
    // watcher's clip versions say when anything else changed a region, which
    // makes the next read a full one.
    struct LoopRegionCache
    {
        struct CachedNote
        {
            audioengine::MidiNote* note = nullptr;
            tarnvelle::midirec::Note model;   // as a full read gives it
            bool stable = false;              // asking the note for what it reads as keeps it as it is
            juce::uint64 claimedIn = 0;       // the write that last claimed its id
            juce::uint64 heldIn = 0;          // the write that last left the note in place
            juce::String id;                  // model.id as the list note's own text, for claims by it
        };
        // One note of a clip's last write: as it was asked for, the list note
        // that holds it, and whether that note holds exactly what asking for
        // it again would write (under the id asked for, or its own when none).
        struct WrittenNote
        {
            tarnvelle::midirec::Note asked;
            CachedNote* cached = nullptr;
            audioengine::MidiNote* note = nullptr;   // cached->note, kept beside the record
            bool holds = false;
        };
        const void* edit = nullptr;
        int editGeneration = -1;
        juce::uint64 globalCount = 0;
        juce::uint64 writes = 0;
        std::vector<juce::uint64> clipIds, clipVersions;
        std::vector<tarnvelle::midirec::Region> regions;
        std::vector<char> stale;   // written since its notes were last gathered
        // Note ids are hashed by their bytes: the string's own hash decodes
        // every character, and a write looks up every note of its region.
        struct IdHash
        {
            size_t operator()(const juce::String& id) const noexcept
            {
                return std::hash<std::string_view>()(std::string_view(id.toRawUTF8()));
            }
        };
        std::vector<std::unordered_map<juce::String, CachedNote, IdHash>> notesById;
        // Nodes of notesById stay put while other entries come and go.
        std::vector<std::unordered_map<const audioengine::MidiNote*, CachedNote*>> byNote;
        // What the clip's last write left, one entry per note asked for, in
        // the order asked; with the clip unchanged since, these are all its
        // notes, so the next write compares against them instead of looking
        // every note up. Empty when unknown.
        // The records stay in the slots they were made in and a write lists
        // its own in order: a write that keeps most notes moves no records
        // (a region's worth of them is more than the caches hold).
        struct WriteRecords
        {
            std::vector<WrittenNote> slots;
            std::vector<std::uint32_t> order;   // slot of each note asked for, in the order asked
            // The place (start in sixteenths of a tick, pitch) of each note
            // asked for, in the order asked: the ordered compare reads these
            // side by side instead of from records a cache line or two apart.
            std::vector<std::pair<long long, int>> places;

            size_t size() const { return order.size(); }
            WrittenNote& operator[](size_t k) { return slots[order[k]]; }
            const WrittenNote& operator[](size_t k) const { return slots[order[k]]; }
        };
        std::vector<WriteRecords> lastWrite;
        std::vector<char> lastWriteKnown;
    };
    std::unordered_map<juce::uint64, LoopRegionCache> loopRegionCaches;
    // composerRegionsOn for loop merging, answered from the cache while it holds.
    const std::vector<tarnvelle::midirec::Region>& loopComposerRegionsOn(AudioTrack& track);
    // Rewrites one clip's content as writeMidiContent does, by the difference
    // to the cached region when the cache holds the clip.
    void writeLoopClipContent(MidiClip& clip, const std::vector<tarnvelle::midirec::Note>& notes,
                              const std::vector<tarnvelle::midirec::Controller>& controllers);
    void attachEditWatcher() const;
    // Regions whose files the playback graph could not read are marked
    // missing after each rebuild, and unmarked once they read again.
    void followPlaybackGraphRebuilds() const;
    void markUnreadableClipsMissing(const audioengine::GraphClips& graph) const;
    juce::var finalizeLoopMidiTake(AudioTrack& track, audioengine::TimePosition recordStart,
                                   std::vector<juce::ReferenceCountedObjectPtr<Clip>>& recordedClips,
                                   const MidiLoopRecording& recording, const juce::var& liveNotes, bool allowEmptyTake);
    // Enters a recorded file in the clip pool under its clip id.
    void registerRecordedFile(const juce::String& clipId, const juce::File& file);

    // The session's audio files (SessionAudioWatch.cpp). The list the
    // watcher looks at follows the session's clips; the main window's timer
    // calls this often, and it costs nothing while nothing changed.
    void watchSessionAudioFiles() const;
    // Why an output may not be written: after links, "." and ".." are
    // resolved it is (or is another name of) an audio file of this session;
    // empty when it may be. Message thread.
    juce::String sessionAudioRefusal(const juce::File& output) const;
    // The same from any thread, against the files last listed.
    static juce::String sessionAudioRefusalOf(const tarnvelle::SessionAudioFiles* files, const juce::File& output);
    const tarnvelle::SessionAudioFiles* getSessionAudioFiles() const noexcept { return sessionAudio.get(); }
    // Files of the session that changed on disk: regions of a file that no
    // longer reads are marked missing with why, and the graph is rebuilt.
    void sessionAudioFilesChanged(const std::vector<juce::File>& changed);

    // Loudness (RegionLoudness.cpp)
    RegionLoudnessRequest prepareLoudness(const juce::var& regionIds, double intervalMs, const juce::String& jobId) const;
    static std::vector<RegionLoudnessMeasure> measureLoudness(const RegionLoudnessRequest& request,
                                                              const CancelPredicate& cancel);
    static RegionLoudnessMeasure measureLoudnessOf(const RegionAudioSnapshot& audio, double intervalMs,
                                                   const RegionJob& job, const CancelPredicate& cancel);
    juce::var applyLoudness(const RegionLoudnessRequest& request,
                            const std::vector<RegionLoudnessMeasure>& measures) const;

private:
    EngineManager& engineManager;
    RecordingManager* recordingManager = nullptr;
    bool restoreMode = false;

    mutable std::map<juce::String, juce::File> clipPool;

    struct HeldRegion
    {
        juce::String trackId;
        juce::ValueTree state;
    };
    enum class Holding
    {
        off, collecting, closed, spoiled
    };
    Holding holding = Holding::off;
    std::vector<HeldRegion> collecting;
    // The newest holds last; the oldest go once there are `maxHolds`.
    std::vector<std::pair<juce::String, std::vector<HeldRegion>>> holds;
    static constexpr size_t maxHolds = 8;
    juce::uint64 holdCounter = 0;
    std::map<juce::String, juce::File> peaksFiles;
    mutable std::map<juce::String, ClipFileInfo> clipFileInfo;
    // Clip id to AudioFileOpener's reason for the file its import refused.
    std::map<juce::String, juce::String> refusedFileReasons;
    mutable std::set<juce::String> knownPeaksFiles;
    mutable std::unique_ptr<EditStateWatcher> watcher;
    mutable juce::uint64 clipPoolGeneration = 0;
    // The edit generation whose transport reports rebuilds here; -1 none.
    mutable int rebuildHookGeneration = -1;
    std::function<void()> missingAudioChanged;
    mutable bool serializationIncomplete = false;
    std::unique_ptr<tarnvelle::SessionAudioFiles> sessionAudio;
    struct SessionAudioListing
    {
        const audioengine::Edit* edit = nullptr;
        int editGeneration = -1;
        juce::uint64 changeCount = 0, poolGeneration = 0;
        bool operator==(const SessionAudioListing&) const = default;
    };
    mutable SessionAudioListing listedSessionAudio;

    // List cache
    mutable std::unordered_map<juce::uint64, RegionTextPiece> textPieces;
    mutable std::vector<ListElement> listElements;
    mutable juce::String allRegionsText;
    mutable bool allRegionsTextValid = false;

    struct ListSnapshot
    {
        bool listCurrent = false;
        const audioengine::Edit* edit = nullptr;
        int editGeneration = -1;
        juce::uint64 changeCount = 0;
        juce::uint64 poolGeneration = 0;
    };
    struct PieceSnapshot
    {
        const audioengine::Edit* edit = nullptr;
        int editGeneration = -1;
        juce::uint64 globalCount = 0;
        juce::uint64 poolGeneration = 0;
        bool poolSnapshotValid = false;
    };
    mutable ListSnapshot listSnapshot;
    mutable PieceSnapshot pieceSnapshot;

    RegionListPushBase pushBase;
    juce::uint64 pushSequence = 0;

    mutable std::map<juce::String, std::shared_ptr<std::atomic<bool>>> activeRegionJobs;
    std::map<juce::String, juce::uint64> processingRegions;
    juce::uint64 nextProcessClaim = 0;

    // The refusal shared by the two processing prepares, or void.
    juce::var processRefusal(Clip* clip, const juce::String& regionId, const char* midiText) const;
    void claimForProcessing(Clip& clip, const juce::String& regionId, RegionProcessRequest& request,
                            const juce::String& jobId, bool invert);

    RegionTextPiece buildRegionTextPiece(Clip& clip, const RegionTextPiece* reusableNotes) const;
    void commitPushBase(juce::uint64 seq);
    juce::String writeFullPush(juce::uint64 seq) const;

    // Helpers shared by the edit files.
    juce::var regionJson(Clip& clip, MidiContent content = MidiContent::Full) const;
    AudioTrack* clipAudioTrack(Clip& clip) const;
    static bool isWave(const Clip* clip) { return dynamic_cast<const WaveAudioClip*>(clip) != nullptr; }
    static double clipLengthMs(const Clip& clip);
    static void setFadeInIfAudio(Clip& clip, double seconds);
    static void setFadeOutIfAudio(Clip& clip, double seconds);
    void clearCrossfadeIn(Clip& clip);
    void applyLoopFromProperties(Clip& clip);
    bool forEachClip(const std::function<bool(AudioTrack&, Clip&)>& visit) const;
    juce::var splitIdRefusal(Clip& region, const juce::String& leftId, const juce::String& rightId) const;
    // Whether a clip other than `except` answers to the id (as region id or item id).
    bool regionIdTakenByOther(const juce::String& id, const Clip& except) const;
};
