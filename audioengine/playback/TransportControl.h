#pragma once

#include "audioengine/core/EditItemID.h"
#include "audioengine/core/Time.h"
#include "audioengine/model/PlaybackListener.h"
#include "audioengine/playback/GraphClips.h"
#include "audioengine/recording/TakeRelocation.h"

#include <juce_data_structures/juce_data_structures.h>
#include <juce_events/juce_events.h>
#include <atomic>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace audioengine
{
class Clip;
class Edit;
class EditInputDevices;
class EditPlaybackContext;

// The edit's transport: loop range and looping (in TRANSPORT), the position
// (in memory only), and the holds and coalescing of playback-graph rebuilds.
class TransportControl : public juce::ChangeBroadcaster,
                         public PlaybackListener,
                         private juce::AsyncUpdater,
                         private juce::ValueTree::Listener
{
public:
    TransportControl (Edit&, const juce::ValueTree& transportState);
    ~TransportControl() override;

    Edit& edit;
    juce::ValueTree state;

    // Loop points may be set in either order; the range is ordered.
    bool isLooping() const;
    void setLooping (bool);
    TimePosition getLoopPoint1() const;
    TimePosition getLoopPoint2() const;
    void setLoopPoint1 (TimePosition);
    void setLoopPoint2 (TimePosition);
    TimeRange getLoopRange() const;
    void setLoopRange (TimeRange);
    // Any thread: the loop as last set through this object (play heads of
    // hosted plug-ins read it while processing).
    bool isLoopingForAudio() const noexcept { return loopingCopy.load (std::memory_order_relaxed); }
    TimeRange getLoopRangeForAudio() const noexcept;

    // The audible position; while playing a seek takes effect at the next block.
    TimePosition getPosition() const;
    void setPosition (TimePosition);
    TimePosition getUnloopedPosition() const;
    bool isPlaying() const override;
    bool isRecording() const { return recording.load(); }

    // Plays from the current position, allocating a context unless the edit renders.
    void play (bool justSendMMC = false);
    // Ends playback and any recording: kept takes are placed on their tracks
    // before this returns; discarded ones leave no clip and no file.
    void stop (bool discardRecordings = false, bool clearDevices = false, bool canSendMMCStop = true);

    // Records every record-enabled input onto its targets. From stopped with a
    // one-bar count-in, playback starts a bar early with the click and capture
    // starts exactly at the current position; while playing it punches in at
    // once. Refusals are reported through the UI behaviour's warning.
    void record (bool justSendMMC = false, bool allowRecordingIfNoInputsArmed = false);
    // Where the running take starts (after any count-in).
    TimePosition getRecordStartTime() const { return recordStart; }
    // While a count-in plays before the take start, moves it to `t` (on the
    // sample at or before it), which may lie before the song's start; the take
    // still starts where it was set. False when no count-in plays.
    bool moveCountIn (TimePosition t);
    // The clips the last kept recording placed.
    const juce::ReferenceCountedArray<Clip>& getLastRecordedClips() const { return lastRecordedClips; }
    // The tracks of the last kept recording whose takes lost audio because
    // the file writer fell behind, with the seconds lost; answered once.
    std::vector<std::pair<EditItemID, double>> takeLastRecordingDroppedAudio() { return std::exchange (lastDroppedAudio, {}); }
    // The same for MIDI takes whose input queue overflowed, with the number of
    // messages lost; answered once.
    std::vector<std::pair<EditItemID, int>> takeLastRecordingDroppedMidi() { return std::exchange (lastDroppedMidi, {}); }
    // The tracks of the last kept recording whose takes a full disk cut short,
    // with the seconds recorded but not written; answered once.
    std::vector<std::pair<EditItemID, double>> takeLastRecordingUnwrittenAudio() { return std::exchange (lastUnwrittenAudio, {}); }
    // The kept takes whose files were moved or removed while recording, and where they are.
    std::vector<TakeRelocation> takeLastRecordingRelocatedTakes() { return std::exchange (lastRelocatedTakes, {}); }

    // The edit's input assignments; they outlive playback contexts.
    EditInputDevices& getEditInputDevices() { return *inputDevices; }

    // A context is refused while the edit renders. Answers whether one exists.
    bool ensureContextAllocated (bool alwaysReallocate = false);
    void freePlaybackContext();
    bool isPlayContextActive() const override { return context != nullptr; }
    EditPlaybackContext* getCurrentPlaybackContext() const { return context.get(); }

    // Every edit of the engine that has a transport.
    static void stopAllTransports (class Engine&, bool discardRecordings, bool clearDevices);
    static void restartAllTransports (class Engine&, bool clearDevices);

    // A counted hold: while any exists, no graph is rebuilt. Releasing the
    // last one rebuilds once if a change came in meanwhile.
    class ReallocationInhibitor
    {
    public:
        explicit ReallocationInhibitor (TransportControl&);
        ~ReallocationInhibitor();
        ReallocationInhibitor (const ReallocationInhibitor&) = delete;
        ReallocationInhibitor& operator= (const ReallocationInhibitor&) = delete;

    private:
        juce::WeakReference<TransportControl> transport;
    };

    bool isAllowedToReallocate() const { return inhibitorCount == 0; }
    // Asks for one rebuild (held back while inhibited, coalesced otherwise).
    void editHasChanged() override;
    // Performs a pending rebuild at once.
    void dispatchPendingRebuild();
    // Rebuilds at once and, while playing, goes on from `t` with the new
    // graph without ending what sounds (EditPlaybackContext::rebuildAt);
    // while rebuilds are held, a plain move to `t`.
    void rebuildAndGoOnFrom (TimePosition t);
    bool isRebuildPending() const { return isUpdatePending() || pendingAfterRelease; }
    // How many rebuilds have run.
    int getNumRebuilds() const { return numRebuilds; }

    // The playback layer's rebuild; called on the message thread.
    std::function<void()> onRebuild;

    // What a graph of this edit found when it was built (the live graph's or
    // a render's): the clips whose files it could not read, with why, and
    // those it read. Called on the message thread, after the build when that
    // ran on another thread.
    std::function<void (const GraphClips&)> onGraphClips;
    // Any thread: a graph's findings, for onGraphClips.
    void reportGraphClips (const std::vector<UnreadableClip>&, const std::vector<EditItemID>&);

private:
    std::unique_ptr<EditPlaybackContext> context;
    std::unique_ptr<EditInputDevices> inputDevices;
    TimePosition recordStart;
    juce::ReferenceCountedArray<Clip> lastRecordedClips;
    std::vector<std::pair<EditItemID, double>> lastDroppedAudio, lastUnwrittenAudio;
    std::vector<TakeRelocation> lastRelocatedTakes;
    std::vector<std::pair<EditItemID, int>> lastDroppedMidi;
    void stopRecording (bool discard);
    int inhibitorCount = 0;
    bool pendingAfterRelease = false;
    int numRebuilds = 0;
    std::atomic<double> position { 0.0 };
    std::atomic<double> loopStartCopy { 0.0 }, loopEndCopy { 0.0 };
    std::atomic<bool> loopingCopy { false };
    std::atomic<bool> recording { false };
    void updateContextLoop();

    void handleAsyncUpdate() override;
    // Loop points and the loop switch reach the playing context whoever wrote
    // them into TRANSPORT: the setters, or a tempo change moving the points
    // to their beats.
    void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override;

    JUCE_DECLARE_WEAK_REFERENCEABLE (TransportControl)
};
} // namespace audioengine
