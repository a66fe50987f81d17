/*
 * Keeps, for one edit, which inputs feed which tracks, and runs the takes recorded from them.
 * EditInputDevices owns one InputDeviceInstance for each device it was asked about;
 * Edit::getAllInputDevices, at the end, makes them while listing the enabled devices. An instance
 * stores its targets by track ID and looks the track up when it needs the object, so a deleted
 * track drops out. Changes to targets or their flags restart playback and then rebuild the live
 * MIDI forwarding. startRecording adds takes to the instance's two lists, and stopRecording turns
 * them into clips, gathers their loss reports and empties the lists.
 */
#include "audioengine/recording/EditInputDevices.h"

#include "audioengine/devices/DeviceManager.h"
#include "audioengine/devices/MidiInputDevice.h"
#include "audioengine/devices/TrackOutputInputDevice.h"
#include "audioengine/devices/WaveInputDevice.h"
#include "audioengine/engine/Engine.h"
#include "audioengine/model/AudioTrack.h"
#include "audioengine/model/Clip.h"
#include "audioengine/model/Edit.h"
#include "audioengine/model/MidiClip.h"
#include "audioengine/model/WaveAudioClip.h"
#include "audioengine/playback/TransportControl.h"
#include "audioengine/recording/AudioTakeRecorder.h"
#include "audioengine/recording/MidiTakeRecorder.h"

#include <algorithm>

namespace audioengine
{
struct InputDeviceInstance::MidiForwarder : public MidiInputDevice::Consumer
{
    // Changed only while removed from the input, so the input thread never sees it change.
    std::vector<AudioTrack::Ptr> tracks;

    // Runs on the input thread and reads the list without a lock, which holds only because
    // updateMidiForwarding takes the forwarder off the input before it touches the list.
    void handleIncomingMidiMessage (const juce::MidiMessage& m) override
    {
        for (auto& t : tracks)
            t->injectLiveMidiMessage (m);
    }
};

namespace
{
// Answers the track whose output the device is, or null for a device that belongs to no track. The
// constructor keeps the result as a counted reference.
Track* trackOwning (const InputDevice& d)
{
    if (auto* audio = dynamic_cast<const TrackOutputInputDevice*> (&d))
        return &audio->getTrack();
    if (auto* midi = dynamic_cast<const TrackMidiOutputInputDevice*> (&d))
        return &midi->getTrack();
    return nullptr;
}

// A device input, or a track's output, that a target hears: input-only
// monitoring, monitor mode on, or automatic while the target records from it.
bool monitorsWave (const InputDeviceInstance& i, const WaveInputDevice& wave, EditItemID target)
{
    return i.isInputOnlyMonitoring (target) || wave.shouldMonitor (i.isRecordingEnabled (target));
}

// Compares the object and not just the ID: a track is stale when its ID finds nothing in the edit,
// and also when it finds another Track object with the same ID.
bool isStaleTrackOutput (const InputDevice& d)
{
    auto* t = trackOwning (d);
    return t != nullptr && t->edit.findTrackForID (t->itemID) != t;
}
} // namespace

InputDeviceInstance::InputDeviceInstance (Edit& e, InputDevice& d)
    : owner (d), ownerID (d.getDeviceID()), edit (e), ownerTrack (trackOwning (d))
{
}

InputDeviceInstance::~InputDeviceInstance()
{
    // Takes still running are discarded, so they leave no clip. This happens in the destructor's
    // body, while ownerTrack still holds the track whose device may be the owner.
    stopRecording (true, {}, {});

    // The input holds a plain pointer to the forwarder, so it must be unregistered before the
    // member is destroyed.
    if (midiForwarder != nullptr)
        if (auto* midi = dynamic_cast<MidiInputDevice*> (&owner))
            midi->removeConsumer (midiForwarder.get());
}

// Rebuilds the forwarder's track list from the targets. It has to run after each change to the
// targets or their flags, since the forwarder never looks at the targets itself. Inputs that are
// not MIDI have nothing to forward.
void InputDeviceInstance::updateMidiForwarding()
{
    auto* midi = dynamic_cast<MidiInputDevice*> (&owner);

    if (midi == nullptr)
        return;

    if (midiForwarder == nullptr)
        midiForwarder = std::make_unique<MidiForwarder>();

    // After removeConsumer returns the input thread has left the forwarder.
    midi->removeConsumer (midiForwarder.get());
    midiForwarder->tracks.clear();

    // A target that is neither armed nor input-only stays silent, and an ID that no longer finds
    // an audio track is passed over.
    for (auto& t : targets)
        if (t.recordEnabled || t.inputOnlyMonitoring)
            if (auto* track = dynamic_cast<AudioTrack*> (edit.findTrackForID (t.id)))
                midiForwarder->tracks.push_back (track);

    // With no track to play into, the forwarder stays off the input.
    if (! midiForwarder->tracks.empty())
        midi->addConsumer (midiForwarder.get());
}

// The pointer goes into the targets vector, so it is good only until a target is added or removed.
InputDeviceInstance::Target* InputDeviceInstance::find (EditItemID id)
{
    for (auto& t : targets)
        if (t.id == id)
            return &t;
    return nullptr;
}

const InputDeviceInstance::Target* InputDeviceInstance::find (EditItemID id) const
{
    return const_cast<InputDeviceInstance*> (this)->find (id);
}

juce::Result InputDeviceInstance::setTarget (EditItemID id, juce::UndoManager*, std::optional<int>)
{
    if (owner.getDeviceType() == InputDevice::trackMidiOutput)
        return juce::Result::fail ("A track's MIDI output can't be used as an input");

    auto* track = edit.findTrackForID (id);

    if (track == nullptr || ! track->isAudioTrack())
        return juce::Result::fail ("No such track to take the input");

    // The IDs are compared, so the refusal holds for whatever object now carries the track's ID.
    if (ownerTrack != nullptr && ownerTrack->itemID == id)
        return juce::Result::fail ("A track can't take its own output as its input");

    // Setting a target twice succeeds without change: its flags are kept and playback is not
    // interrupted. A new target starts neither armed nor input-only.
    if (find (id) == nullptr)
    {
        targets.push_back ({ id });
        edit.restartPlayback();
        updateMidiForwarding();
    }

    return juce::Result::ok();
}

// The target's flags go with it, so setting it again later starts unarmed. A take already running
// onto the track is kept in its own list and ends with stopRecording.
void InputDeviceInstance::removeTarget (EditItemID id)
{
    targets.erase (std::remove_if (targets.begin(), targets.end(), [id] (const Target& t) { return t.id == id; }), targets.end());
    edit.restartPlayback();
    updateMidiForwarding();
}

juce::Array<EditItemID> InputDeviceInstance::getTargets() const
{
    juce::Array<EditItemID> ids;
    for (auto& t : targets)
        ids.add (t.id);
    return ids;
}

void InputDeviceInstance::setRecordingEnabled (EditItemID id, bool b)
{
    // An unknown target or an unchanged flag does nothing, which spares a playback restart.
    // Disarming does not end a running take.
    if (auto* t = find (id); t != nullptr && t->recordEnabled != b)
    {
        t->recordEnabled = b;
        edit.restartPlayback();   // automatic monitoring follows the arm
        updateMidiForwarding();
    }
}

bool InputDeviceInstance::isRecordingEnabled (EditItemID id) const
{
    auto* t = find (id);
    return t != nullptr && t->recordEnabled;
}

void InputDeviceInstance::setInputOnlyMonitoring (EditItemID id, bool b)
{
    if (auto* t = find (id); t != nullptr && t->inputOnlyMonitoring != b)
    {
        t->inputOnlyMonitoring = b;
        edit.restartPlayback();
        updateMidiForwarding();
    }
}

bool InputDeviceInstance::isInputOnlyMonitoring (EditItemID id) const
{
    auto* t = find (id);
    return t != nullptr && t->inputOnlyMonitoring;
}

// Looks at the running takes and not at the arm flag, so it stays true for a target disarmed in
// mid-take.
bool InputDeviceInstance::isRecording (EditItemID id) const
{
    for (auto& a : audioTakes)
        if (a.first == id)
            return true;
    for (auto& m : midiTakes)
        if (m.first == id)
            return true;
    return false;
}

// A disabled input starts nothing and still counts as success, so it does not hold up the other
// inputs.
juce::Result InputDeviceInstance::startRecording (TimePosition punchIn)
{
    if (! owner.isEnabled())
        return juce::Result::ok();

    for (auto& t : targets)
    {
        // Targets with a take are skipped, so a second call adds takes only for those armed since
        // and leaves the running ones alone.
        if (! t.recordEnabled || isRecording (t.id))
            continue;

        auto* track = dynamic_cast<AudioTrack*> (edit.findTrackForID (t.id));

        if (track == nullptr)
            continue;

        // A TrackOutputInputDevice is a WaveInputDevice as well, so recording another track's
        // output goes this way too.
        if (auto* wave = dynamic_cast<WaveInputDevice*> (&owner))
        {
            auto take = std::make_unique<AudioTakeRecorder> (edit, *wave, *track, punchIn);
            auto result = take->start();

            if (result.failed())
            {
                // All or nothing: if the third of three armed targets fails, the two takes already
                // listed are discarded. Takes from an earlier call on this input go too. The
                // failed take was never listed and is destroyed on return.
                stopRecording (true, {}, {});
                return result;
            }

            audioTakes.emplace_back (t.id, std::move (take));
        }
        else if (auto* midi = dynamic_cast<MidiInputDevice*> (&owner))
        {
            auto take = std::make_unique<MidiTakeRecorder> (edit, *midi, *track, punchIn);
            auto result = take->start();

            if (result.failed())
            {
                stopRecording (true, {}, {});
                return result;
            }

            midiTakes.emplace_back (t.id, std::move (take));
        }
    }

    return juce::Result::ok();
}

// Each report pointer may be null when the caller does not want it, and a discarded take reports
// nothing. Entries are appended, so one vector can gather the reports of several inputs.
juce::ReferenceCountedArray<Clip> InputDeviceInstance::stopRecording (bool discard, TimePosition unloopedStop,
                                                                      std::optional<TimeRange> loop,
                                                                      std::vector<std::pair<EditItemID, double>>* droppedAudio,
                                                                      std::vector<std::pair<EditItemID, int>>* droppedMidi,
                                                                      std::vector<std::pair<EditItemID, double>>* unwrittenAudio,
                                                                      std::vector<TakeRelocation>* relocatedTakes)
{
    juce::ReferenceCountedArray<Clip> clips;

    for (auto& a : audioTakes)
    {
        if (auto clip = a.second->stop (discard, loop))
            clips.add (clip.get());

        // Read after the stop: the device thread no longer writes.
        if (! discard && droppedAudio != nullptr && a.second->getDroppedSamples() > 0)
            droppedAudio->emplace_back (a.first, a.second->getDroppedSeconds());
        if (! discard && unwrittenAudio != nullptr && a.second->getUnwrittenSeconds() > 0.0)
            unwrittenAudio->emplace_back (a.first, a.second->getUnwrittenSeconds());
        if (! discard && relocatedTakes != nullptr && a.second->getRelocation().has_value())
            relocatedTakes->push_back (*a.second->getRelocation());
    }

    // Only MIDI takes are given unloopedStop; audio takes end with what their file holds.
    for (auto& m : midiTakes)
    {
        if (auto clip = m.second->stop (discard, unloopedStop, loop))
            clips.add (clip.get());

        if (! discard && droppedMidi != nullptr && m.second->getDroppedMessages() > 0)
            droppedMidi->emplace_back (m.first, m.second->getDroppedMessages());
    }

    // The recorders go last, because the reports above are read from them. From here on
    // isRecording() is false.
    audioTakes.clear();
    midiTakes.clear();
    return clips;
}

// The recorder stays owned by midiTakes, so the pointer must not be kept past stopRecording.
MidiTakeRecorder* InputDeviceInstance::midiTakeFor (EditItemID id) const
{
    for (auto& m : midiTakes)
        if (m.first == id)
            return m.second.get();
    return nullptr;
}

juce::ReferenceCountedArray<Clip> InputDeviceInstance::commitLoopPasses (EditItemID id, TimeRange loop, int endedPasses,
                                                                         std::vector<int>& passNumbers)
{
    // Without a MIDI take on the target, as with an audio input, the answer is empty and
    // passNumbers is left as it was.
    if (auto* take = midiTakeFor (id))
        return take->commitLoopPasses (loop, endedPasses, passNumbers);
    return {};
}

std::vector<juce::MidiMessageSequence> InputDeviceInstance::takeLoopPasses (EditItemID id, TimeRange loop, int endedPasses,
                                                                          std::vector<int>& passNumbers)
{
    if (auto* take = midiTakeFor (id))
        return take->takeLoopPasses (loop, endedPasses, passNumbers);
    return {};
}

juce::MidiMessageSequence InputDeviceInstance::getRecordedLoopPass (EditItemID id, TimeRange loop, int pass)
{
    if (auto* take = midiTakeFor (id))
        return take->getRecordedLoopPass (loop, pass);
    return {};
}

double InputDeviceInstance::getRecordedEventTimeAdjustment() const
{
    // Returns in the first round: the first take's value stands for the whole input.
    for (auto& m : midiTakes)
        return m.second->getRecordedEventTimeAdjustment();
    // With no MIDI take running, the adjustment is the output latency in seconds, negated: 480
    // samples at 48000 Hz give -0.01. The floor of 1.0 avoids a division by zero when the sample
    // rate is 0.
    return -(double) edit.engine.getDeviceManager().getOutputLatencySamples()
           / juce::jmax (1.0, edit.engine.getDeviceManager().getSampleRate());
}

//==============================================================================
EditInputDevices::EditInputDevices (Edit& e) : edit (e) {}
EditInputDevices::~EditInputDevices() = default;

// Matches by address, so a device object rebuilt with the same ID does not find the old instance.
InputDeviceInstance* EditInputDevices::findInstance (const InputDevice& d) const
{
    for (auto& i : instances)
        if (&i->owner == &d)
            return i.get();
    return nullptr;
}

InputDeviceInstance& EditInputDevices::getInstanceStateForInputDevice (InputDevice& d)
{
    if (auto* i = findInstance (d))
        return *i;

    // Instances are held by pointer, so references handed out earlier stay valid when the vector
    // grows.
    instances.push_back (std::make_unique<InputDeviceInstance> (edit, d));
    return *instances.back();
}

juce::Array<InputDevice*> EditInputDevices::getDevicesForTargetTrack (const Track& track) const
{
    juce::Array<InputDevice*> result;
    for (auto* i : getAllInstances())
        if (i->getTargets().contains (track.itemID) && ! isStaleTrackOutput (i->owner))
            result.add (&i->owner);
    return result;
}

void EditInputDevices::clearAllInputs (const Track& track, juce::UndoManager*)
{
    for (auto& i : instances)
        i->removeTarget (track.itemID);
}

juce::Array<InputDeviceInstance*> EditInputDevices::getAllInstances() const
{
    juce::Array<InputDeviceInstance*> result;

    // One pass per type gives the order, and within a type the instances keep the order they were
    // made in. A device type missing from this list would be left out of the result.
    for (auto type : { InputDevice::physicalAudio, InputDevice::physicalMidi, InputDevice::virtualMidi,
                       InputDevice::trackAudioOutput, InputDevice::trackMidiOutput })
        for (auto& i : instances)
            if (i->owner.getDeviceType() == type)
                result.add (i.get());

    return result;
}

bool EditInputDevices::isAnyInputRecordEnabled() const
{
    // An arm counts only if it could record: the input is enabled, its own track is not stale, and
    // the target is still in the edit.
    for (auto& i : instances)
        if (i->owner.isEnabled() && ! isStaleTrackOutput (i->owner))
            for (auto id : i->getTargets())
                if (i->isRecordingEnabled (id) && edit.findTrackForID (id) != nullptr)
                    return true;
    return false;
}

std::vector<int> EditInputDevices::getMonitoredInputChannels (const Track& track) const
{
    std::vector<int> channels;

    for (auto& i : instances)
    {
        auto* wave = dynamic_cast<WaveInputDevice*> (&i->owner);

        // The type is checked besides the cast, because track outputs are wave inputs too;
        // getMonitoredTrackOutputs handles those.
        if (wave == nullptr || wave->getDeviceType() != InputDevice::physicalAudio || ! wave->isEnabled()
            || ! i->getTargets().contains (track.itemID))
            continue;

        // The first monitoring instance wins and others are not mixed in: with inputs on channels
        // {0, 1} and {2} both monitored, the answer is {0, 1}.
        if (monitorsWave (*i, *wave, track.itemID) && channels.empty())   // one input per track is heard
            for (auto ch : wave->getChannels())
                channels.push_back (ch);
    }

    return channels;
}

bool EditInputDevices::isMonitoringLiveInput (const Track& track) const
{
    if (! getMonitoredInputChannels (track).empty())
        return true;

    // The same rule as updateMidiForwarding: armed or input-only.
    for (auto& i : instances)
        if (dynamic_cast<MidiInputDevice*> (&i->owner) != nullptr && i->owner.isEnabled()
            && (i->isRecordingEnabled (track.itemID) || i->isInputOnlyMonitoring (track.itemID)))
            return true;

    return false;
}

std::vector<EditItemID> EditInputDevices::getMonitoredTrackOutputs (const Track& track) const
{
    std::vector<EditItemID> sources;

    for (auto& i : instances)
    {
        auto* output = dynamic_cast<TrackOutputInputDevice*> (&i->owner);

        // Unlike device inputs, all matching sources are listed. The track itself is left out, so
        // it never feeds its own input.
        if (output != nullptr && i->hasTarget (track.itemID) && output->isEnabled() && output->isTrackInEdit()
            && &output->getTrack() != &track && monitorsWave (*i, *output, track.itemID))
            sources.push_back (output->getTrack().itemID);
    }

    return sources;
}

// Erasing an instance discards its takes, so one that is still recording is kept until a later
// call finds it idle.
void EditInputDevices::removeInstancesOfDeletedTracks()
{
    instances.erase (std::remove_if (instances.begin(), instances.end(),
                                     [] (const std::unique_ptr<InputDeviceInstance>& i)
                                     { return isStaleTrackOutput (i->owner) && ! i->isRecording(); }),
                     instances.end());
}

// Call this while the device still exists, because the instance's destructor uses it to unregister
// the forwarder.
void EditInputDevices::removeInstance (const InputDevice& d)
{
    instances.erase (std::remove_if (instances.begin(), instances.end(),
                                     [&] (const std::unique_ptr<InputDeviceInstance>& i) { return &i->owner == &d; }),
                     instances.end());
}

//==============================================================================
// Declared by the edit, resolved here: the model never includes the layer
// that owns the instances.
juce::Array<InputDeviceInstance*> Edit::getAllInputDevices()
{
    juce::Array<InputDeviceInstance*> result;

    // While rendering, or without an active play context, there are no live inputs, so the list is
    // empty and no instance is made.
    if (isForRendering() || ! getTransport().isPlayContextActive())
        return result;

    auto& inputs = getTransport().getEditInputDevices();
    // Done before the listing, so instances of deleted tracks do not pile up from call to call.
    inputs.removeInstancesOfDeletedTracks();
    auto& devices = engine.getDeviceManager();

    for (int i = 0; i < devices.getNumWaveInDevices(); ++i)
        if (auto* d = devices.getWaveInDevice (i); d != nullptr && d->isEnabled())
            result.add (&inputs.getInstanceStateForInputDevice (*d));

    for (int i = 0; i < devices.getNumMidiInDevices(); ++i)
        if (auto* d = devices.getMidiInDevice (i); d != nullptr && d->isEnabled())
            result.add (&inputs.getInstanceStateForInputDevice (*d));

    // The cast gives both entries of the list the same type. A track may lack either device, hence
    // the null check.
    for (auto* t : getAudioTrackList())
        for (auto* d : { (InputDevice*) t->getWaveInputDevice(), t->getMidiInputDevice() })
            if (d != nullptr && d->isEnabled())
                result.add (&inputs.getInstanceStateForInputDevice (*d));

    return result;
}
} // namespace audioengine
