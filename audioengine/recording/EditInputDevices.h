#pragma once

#include "audioengine/core/EditItemID.h"
#include "audioengine/core/Time.h"
#include "audioengine/model/Track.h"
#include "audioengine/recording/TakeRelocation.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <memory>
#include <optional>
#include <vector>

namespace audioengine
{
class AudioTakeRecorder;
class Clip;
class Edit;
class InputDevice;
class MidiTakeRecorder;
class Track;

// One input device as one edit uses it: the tracks it feeds, which of them
// record, and the takes running while the transport records.
class InputDeviceInstance
{
public:
    InputDeviceInstance (Edit&, InputDevice&);
    ~InputDeviceInstance();

    InputDevice& owner;
    const juce::String ownerID;   // kept apart: the device list may be rebuilt under us

    // A target is a track the input feeds; the slot is ignored (one per track).
    // Refused for a track that is not in the edit, for a track's own output
    // onto itself, and for a track's MIDI output, which is only listed.
    juce::Result setTarget (EditItemID target, juce::UndoManager* = nullptr, std::optional<int> slot = 0);
    void removeTarget (EditItemID target);
    juce::Array<EditItemID> getTargets() const;
    bool hasTarget (EditItemID target) const { return find (target) != nullptr; }

    void setRecordingEnabled (EditItemID target, bool);
    bool isRecordingEnabled (EditItemID target) const;
    // The track plays the input whatever the device's monitor mode.
    void setInputOnlyMonitoring (EditItemID target, bool);
    bool isInputOnlyMonitoring (EditItemID target) const;

    // A take is running onto this target.
    bool isRecording (EditItemID target) const;
    bool isRecording() const { return ! audioTakes.empty() || ! midiTakes.empty(); }

    // Message thread. Starts one take per record-enabled target whose track
    // exists; on failure nothing is left running and the text says why.
    juce::Result startRecording (TimePosition punchIn);
    // Ends the takes and answers the clips they became. Kept audio takes
    // whose writer fell behind add their track and the seconds lost; kept
    // MIDI takes whose queue overflowed add their track and the messages lost;
    // audio takes cut short by a full disk add their track and the seconds
    // that could not be written; audio takes whose file was moved or removed
    // while recording add where it went.
    juce::ReferenceCountedArray<Clip> stopRecording (bool discard, TimePosition unloopedStop, std::optional<TimeRange> loop,
                                                     std::vector<std::pair<EditItemID, double>>* droppedAudio = nullptr,
                                                     std::vector<std::pair<EditItemID, int>>* droppedMidi = nullptr,
                                                     std::vector<std::pair<EditItemID, double>>* unwrittenAudio = nullptr,
                                                     std::vector<TakeRelocation>* relocatedTakes = nullptr);

    // MIDI loop passes of the take running onto a target (see MidiTakeRecorder).
    juce::ReferenceCountedArray<Clip> commitLoopPasses (EditItemID target, TimeRange loop, int endedPasses, std::vector<int>& passNumbers);
    std::vector<juce::MidiMessageSequence> takeLoopPasses (EditItemID target, TimeRange loop, int endedPasses,
                                                           std::vector<int>& passNumbers);
    juce::MidiMessageSequence getRecordedLoopPass (EditItemID target, TimeRange loop, int pass);
    double getRecordedEventTimeAdjustment() const;

private:
    struct Target
    {
        EditItemID id;
        bool recordEnabled = false, inputOnlyMonitoring = false;
    };

    // A MIDI input plays live into the tracks it monitors (armed or input-only).
    struct MidiForwarder;
    std::unique_ptr<MidiForwarder> midiForwarder;
    void updateMidiForwarding();

    Edit& edit;
    // A track's output device lives with its track: held while the instance is.
    Track::Ptr ownerTrack;
    std::vector<Target> targets;
    std::vector<std::pair<EditItemID, std::unique_ptr<AudioTakeRecorder>>> audioTakes;
    std::vector<std::pair<EditItemID, std::unique_ptr<MidiTakeRecorder>>> midiTakes;

    Target* find (EditItemID);
    const Target* find (EditItemID) const;
    MidiTakeRecorder* midiTakeFor (EditItemID) const;
};

// The input assignments of one edit. They live in memory, not in the edit's
// tree, so changing them disturbs no tree listener; they outlive the playback
// context, so a reallocation keeps them.
class EditInputDevices
{
public:
    explicit EditInputDevices (Edit&);
    ~EditInputDevices();

    // Made on first use for an input of the engine.
    InputDeviceInstance& getInstanceStateForInputDevice (InputDevice&);
    InputDeviceInstance* findInstance (const InputDevice&) const;

    juce::Array<InputDevice*> getDevicesForTargetTrack (const Track&) const;
    void clearAllInputs (const Track&, juce::UndoManager* = nullptr);

    // Every instance, wave inputs first, then MIDI, then track outputs.
    juce::Array<InputDeviceInstance*> getAllInstances() const;
    bool isAnyInputRecordEnabled() const;

    // The device input channels a track hears: wave inputs targeting it that
    // monitor (input-only monitoring, monitor mode on, or automatic with the
    // target record-enabled). A mono input gives one channel, a pair two.
    std::vector<int> getMonitoredInputChannels (const Track&) const;
    // Whether any input plays live into the track (monitored audio, or MIDI
    // into an armed or monitoring target).
    bool isMonitoringLiveInput (const Track&) const;
    // The tracks whose outputs the track hears through their track-output
    // inputs, by the same monitoring rule as device inputs.
    std::vector<EditItemID> getMonitoredTrackOutputs (const Track&) const;

    // Forgets a device about to be deleted; its takes must have ended.
    void removeInstance (const InputDevice&);
    // Forgets the instances of deleted tracks' outputs that record nothing.
    void removeInstancesOfDeletedTracks();

private:
    Edit& edit;
    std::vector<std::unique_ptr<InputDeviceInstance>> instances;
};
} // namespace audioengine
