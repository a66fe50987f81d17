#pragma once

#include "audioengine/model/AudioTrack.h"
#include "audioengine/model/Clip.h"
#include "audioengine/model/MidiClip.h"
#include "audioengine/model/WaveAudioClip.h"

#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class EngineManager;
class RecordingManager;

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
        std::shared_ptr<std::atomic<bool>> cancelled;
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
    juce::var importClip(const juce::String& clipId, const juce::String& filePath);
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
    juce::uint64 getPushSequence() const noexcept { return pushSequence; }
    // Takes a number for a push made elsewhere (the live recording list).
    juce::uint64 takePushSequence() noexcept { return ++pushSequence; }

    //==============================================================================
    // Creation
    juce::var createRegion(const juce::String& trackId, double startTicks, double endTicks, const juce::String& clipId,
                           const juce::String& colour, double clipStartOffsetTicks, double clipDurationTicks,
                           const juce::String& regionId, bool loopEnabled, double loopLengthTicks,
                           double loopLengthMillis, double clipGainDb, double fadeInMs, double fadeOutMs,
                           double crossfadeInMs, bool muted);
    juce::var createMidiRegion(const juce::String& trackId, double startTicks, double endTicks,
                               const juce::String& colour, const juce::var& midiNotes, const juce::String& regionId,
                               bool loopEnabled, double loopLengthTicks, double loopLengthMillis,
                               const juce::var& midiControllers, const juce::String& linkGroupId,
                               const juce::var& midiTakes, int activeMidiTake, const juce::var& realTimeProperties,
                               bool muted, double clipStartOffsetTicks, bool omitMidiContentInResult);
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

    // Crossfade junctions
    void reconcileCrossfadeIn(Clip& clip);
    void ensureCrossfadeOutHalf(Clip& clip);
    void clearOrphanedCrossfadeOutHalf(Clip& clip);
    void activatePendingCrossfade(Clip& clip);

    // MIDI content
    juce::var setRegionMidiNotes(const juce::String& regionId, const juce::var& notes);
    juce::var appendRegionMidiNotes(const juce::String& regionId, const juce::var& notes);
    juce::var upsertRegionMidiNotes(const juce::String& regionId, const juce::var& notes);
    juce::var deleteRegionMidiNotes(const juce::String& regionId, const juce::var& noteKeys);
    juce::var setRegionMidiControllers(const juce::String& regionId, const juce::var& controllers);
    juce::var setRegionPlaybackMidi(const juce::var& ops);

    // Region jobs (the bookkeeping the commands need)
    RegionJob beginRegionJob(const juce::String& jobId) const;
    bool cancelRegionJob(const juce::String& jobId);
    void endRegionJob(const RegionJob& job);

private:
    EngineManager& engineManager;
    RecordingManager* recordingManager = nullptr;
    bool restoreMode = false;

    mutable std::map<juce::String, juce::File> clipPool;
    std::map<juce::String, juce::File> peaksFiles;
    mutable std::map<juce::String, ClipFileInfo> clipFileInfo;
    mutable std::set<juce::String> knownPeaksFiles;
    mutable std::unique_ptr<EditStateWatcher> watcher;
    mutable juce::uint64 clipPoolGeneration = 0;
    mutable bool serializationIncomplete = false;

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
