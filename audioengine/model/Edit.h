#pragma once

#include "audioengine/core/EditItemID.h"
#include "audioengine/core/Time.h"
#include "audioengine/model/AudioTrack.h"
#include "audioengine/model/EditOptions.h"
#include "audioengine/model/MasterTrack.h"
#include "audioengine/model/PlaybackListener.h"
#include "audioengine/model/TempoSequence.h"
#include "audioengine/model/TrackInsertPoint.h"
#include "audioengine/plugins/PluginCache.h"

#include <atomic>
#include <memory>
#include <optional>

namespace audioengine
{
class Engine;
class InputDeviceInstance;
class TransportControl;
class VolumeAndPanPlugin;

// An edit: the EDIT value tree is the source of truth, and the objects
// (tracks, clips, plug-ins, tempo map) follow it. Every change happens on the
// message thread.
class Edit : private juce::ValueTree::Listener
{
public:
    enum EditRole { forEditing = 0, forRendering = 1 };

    static int getDefaultNumUndoLevels() { return 30; }

    struct Options
    {
        Engine& engine;
        juce::ValueTree editState;
        ProjectItemID editProjectItemID;
        EditRole role = forEditing;
        LoadContext* loadContext = nullptr;
        int numUndoLevelsToStore = getDefaultNumUndoLevels();
        std::function<juce::File()> editFileRetriever;
    };

    // An independent edit from a state; null for a state that is not an EDIT.
    // Whatever can be loaded is loaded; stored ids are kept (missing or
    // repeated ones are replaced) and the id counter is raised above them.
    static std::unique_ptr<Edit> createEdit (Options);
    // No tracks, master volume at 0 dB, 120 BPM and 4/4 at beat 0.
    static std::unique_ptr<Edit> createEmptyEdit (Engine&, const juce::File& editFile = {});
    static juce::ValueTree createEmptyState();

    explicit Edit (Options);
    ~Edit() override;

    Engine& engine;
    juce::ValueTree state;

private:
    juce::UndoManager undoManager;
    PluginCache pluginCache;

public:
    TempoSequence tempoSequence;

    EditRole getEditRole() const { return role; }
    bool isForRendering() const { return role == forRendering; }
    ProjectItemID getProjectItemID() const { return projectItemID; }
    juce::String getName() const { return name; }
    void setName (const juce::String& n) { name = n; }
    juce::File getEditFile() const { return editFileRetriever ? editFileRetriever() : juce::File(); }

    juce::UndoManager& getUndoManager() { return undoManager; }
    PluginCache& getPluginCache() { return pluginCache; }
    // Made and resolved by the playback layer, which owns the transport type.
    TransportControl& getTransport() const;
    TempoSequence& getTempoSequence() { return tempoSequence; }

    // Tracks
    const juce::Array<AudioTrack*>& getAudioTrackList() const;
    MasterTrack* getMasterTrack() const { return masterTrack.get(); }
    PluginList& getMasterPluginList() { return masterTrack->getPluginList(); }
    juce::ReferenceCountedObjectPtr<VolumeAndPanPlugin> getMasterVolumePlugin() const;

    // A new track with one volume-and-pan plug-in at 0 dB; null at the limit.
    AudioTrack::Ptr insertNewAudioTrack (TrackInsertPoint, void* selectionManager);
    // A track state (a copy, say) placed like a new track; null at the limit.
    AudioTrack::Ptr insertTrack (const juce::ValueTree& trackState, TrackInsertPoint);
    void deleteTrack (Track*);
    void moveTrack (Track::Ptr, TrackInsertPoint);

    Track* findTrackForID (EditItemID) const;
    Track* findTrackForState (const juce::ValueTree&) const;
    Plugin::Ptr findPluginForID (EditItemID) const;
    Clip* findClipForID (EditItemID) const;

    // The end of the last clip, 0 without clips.
    TimeDuration getLength() const;

    // Click (metronome) settings in the EDIT tree; the enable is undoable.
    bool isClickTrackEnabled() const;
    void setClickTrackEnabled (bool);
    bool areClickTrackBarsEmphasised() const;
    void setClickTrackEmphasiseBars (bool);
    float getClickTrackVolume() const;
    // Also stored as the engine setting "lastClickTrackLevel".
    void setClickTrackVolume (float gain);

    // Copies for the audio thread.
    bool isClickTrackEnabledForAudio() const noexcept { return clickEnabledCopy.load(); }
    bool areClickTrackBarsEmphasisedForAudio() const noexcept { return clickEmphasisCopy.load(); }
    float getClickTrackVolumeForAudio() const noexcept { return clickGainCopy.load(); }

    bool getAutomationReadEnabled() const noexcept { return automationRead.load(); }
    void setAutomationReadEnabled (bool);
    bool getAutomationWriteEnabled() const noexcept { return automationWrite.load(); }
    void setAutomationWriteEnabled (bool);

    // With a playback context allocated: an instance for every enabled input,
    // device audio inputs first, then MIDI inputs, then the tracks' outputs
    // in track order. Empty without a context.
    juce::Array<InputDeviceInstance*> getAllInputDevices();

    void setLowLatencyMonitoring (bool, const juce::Array<EditItemID>& pluginsToBeExcluded);
    bool getLowLatencyMonitoring() const { return lowLatencyMonitoring; }
    const juce::Array<EditItemID>& getLowLatencyExcludedPlugins() const { return lowLatencyExcluded; }

    // Offline renders of this edit in progress.
    int getNumRenders() const noexcept { return renderCount.load(); }
    bool isRendering() const noexcept { return renderCount.load() > 0; }
    void incrementRenderCount() { ++renderCount; }
    void decrementRenderCount() { --renderCount; }

    // Playing or rendering: when automation curves drive their parameters.
    bool isPlaybackActive() const;
    bool isPlaybackContextAllocated() const;

    // Count-in: the engine setting "countInMode" (0 none, 1 one bar), unless
    // overridden for one record call.
    int getCountInMode() const;
    void setCountInModeOverride (std::optional<int>);
    std::optional<int> getCountInModeOverride() const { return countInOverride; }
    // The length of a one-bar count-in in quarter-note beats (3.5 in 7/8), 0 without one.
    double getNumCountInBeats (TimePosition recordStart) const;
    // The click sounds before this edit time whatever the click setting: the
    // transport sets it for a count-in and clears it (negative) at the stop.
    void setCountInClickEnd (double seconds) noexcept { countInClickEnd.store (seconds); }
    double getCountInClickEndForAudio() const noexcept { return countInClickEnd.load(); }

    bool areAnyTracksSolo() const;
    void updateMuteSoloStatuses() {}

    // A stamp that grows with every change to the tree. Kept in memory.
    juce::int64 getTimeOfLastChange() const noexcept { return timeOfLastChange.load(); }

    // Asks for an asynchronous, coalesced rebuild of the playback graph.
    void restartPlayback();

    // Makes every plug-in write what it keeps outside the tree.
    void flushState();
    void flushPluginStateIfNeeded (Track&);

private:
    friend class TransportControl;

    EditRole role;
    ProjectItemID projectItemID;
    juce::String name { "Untitled" };
    std::function<juce::File()> editFileRetriever;

    struct TrackList;
    std::unique_ptr<TrackList> trackList;
    MasterTrack::Ptr masterTrack;
    Plugin::Ptr masterVolume;
    std::unique_ptr<PlaybackListener> transport;
    static std::unique_ptr<PlaybackListener> createTransport (Edit&, const juce::ValueTree& transportState);

    std::atomic<bool> automationRead { true }, automationWrite { false };
    std::atomic<bool> clickEnabledCopy { false }, clickEmphasisCopy { true };
    std::atomic<float> clickGainCopy { 0.7f };
    std::atomic<double> countInClickEnd { -1.0 };
    void refreshClickCopies();
    std::atomic<int> renderCount { 0 };
    std::atomic<juce::int64> timeOfLastChange { 1 };
    bool lowLatencyMonitoring = false;
    juce::Array<EditItemID> lowLatencyExcluded;
    std::optional<int> countInOverride;

    static void normaliseState (juce::ValueTree&);
    static void repairItemIDs (juce::ValueTree&);

    void changed (const juce::ValueTree&, bool structural);
    void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override;
    void valueTreeChildAdded (juce::ValueTree&, juce::ValueTree&) override;
    void valueTreeChildRemoved (juce::ValueTree&, juce::ValueTree&, int) override;
    void valueTreeChildOrderChanged (juce::ValueTree&, int, int) override;

    JUCE_DECLARE_NON_COPYABLE (Edit)
};
} // namespace audioengine
