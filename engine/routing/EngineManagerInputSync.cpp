// Track input assignment: maps each track's stored input route, armed and
// monitor flags onto the engine's input device instances, and reports what
// it could not do (the input issue, MIDI warnings, replacement notices).
#include "engine/EngineManager.h"
#include "engine/routing/RouteValues.h"

#include "audioengine/devices/DeviceManager.h"
#include "audioengine/devices/MidiInputDevice.h"
#include "audioengine/devices/TrackOutputInputDevice.h"
#include "audioengine/devices/WaveInputDevice.h"
#include "audioengine/model/EditUtilities.h"
#include "audioengine/playback/TransportControl.h"
#include "audioengine/recording/EditInputDevices.h"
#include "diagnostics/LogLine.h"


using tarnvelle::routing::getRoutingSourceId;
using tarnvelle::routing::getRoutingType;

namespace
{
using tarnvelle::logEverywhere;

// Decides which input instance each track records from and hears. syncTrackInputAssignments does
// the work: it updates the no-input state, makes sure of a playback context and enabled devices,
// then walks the tracks and gives each the instance its route or the preferred input calls for, or
// clears its inputs. Nothing is returned to the caller; trouble ends up in inputIssue, in
// onMidiInputWarning or in a replacement notice. Those notices go out at once while armed and
// otherwise wait for armTrackInputNotices. setMidiThruTrack changes one of the conditions the walk
// reads and runs it again.
bool isSelectableMidi(const audioengine::InputDevice& device)
{
    return device.getDeviceType() == audioengine::InputDevice::physicalMidi
           || (device.getDeviceType() == audioengine::InputDevice::virtualMidi
               && device.getDeviceID() == audioengine::MidiInputDevice::allMidiInName);
}

juce::String quoted(const juce::String& s) { return "\"" + s + "\""; }
} // namespace

// The wording follows the number of names: one gives Track "A" uses, three give Tracks "A", "B"
// and "C" use. An empty list would leave the sentence without a subject, so both callers pass at
// least one name.
juce::String EngineManager::trackInputReplacedNoticeMessage(const juce::String& requested, const juce::String& active,
                                                             const juce::StringArray& trackNames)
{
    juce::String subject;
    if (trackNames.size() == 1)
    {
        subject = "Track " + quoted(trackNames[0]) + " uses";
    }
    else if (trackNames.size() > 1)
    {
        juce::StringArray head;
        for (int i = 0; i < trackNames.size() - 1; ++i)
            head.add(quoted(trackNames[i]));
        subject = "Tracks " + head.joinIntoString(", ") + " and " + quoted(trackNames[trackNames.size() - 1]) + " use";
    }

    return "The audio input " + quoted(requested) + " isn't open. " + subject + " the session's audio input "
           + quoted(active) + " instead. The track's input setting is kept: it uses " + quoted(requested)
           + " again when that device is the session's audio input.";
}

// Each track key remembers the last code reported, and the same code stays silent on later syncs.
// The sync erases the entry once the track gets its input or no longer needs one, so the next
// failure is reported again.
void EngineManager::reportMidiInputWarning(const AudioTrack& track, const juce::String& key, const juce::String& code,
                                           const juce::String& message)
{
    auto& last = lastMidiWarning[key];
    if (last == code)
        return;
    // Stored before the callback is tested, so a warning counts as reported even when nobody
    // listens.
    last = code;
    if (onMidiInputWarning)
        onMidiInputWarning(getTrackAppId(const_cast<AudioTrack&>(track)), code, message);
}

// An empty ID turns thru off. An unknown track or one that isn't MIDI returns false and leaves the
// present thru track in place.
bool EngineManager::setMidiThruTrack(const juce::String& trackId)
{
    if (trackId.isEmpty())
    {
        midiThruTrackId.clear();
        syncTrackInputAssignments(false);
        return true;
    }

    auto* track = findTrackById(trackId);
    if (track == nullptr || ! isMidiTrack(*track))
        return false;
    midiThruTrackId = trackId;
    syncTrackInputAssignments(false);
    return true;
}

void EngineManager::disarmTrackInputNotices()
{
    // Held only: what was noticed stays noticed until the devices close.
    trackInputNoticesArmed = false;
}

void EngineManager::armTrackInputNotices()
{
    if (trackInputNoticesArmed)
        return;
    trackInputNoticesArmed = true;

    juce::StringArray listed;
    // Asks for the input names of the current device type, to tell below whether a requested input
    // is still present.
    if (auto* type = getAudioDeviceManager().getCurrentDeviceTypeObject())
        listed = type->getDeviceNames(true);

    // The held notices move to a local map first, so a callback that leads to another sync can't
    // change the map this loop walks. The clear puts the moved-from map back into a known empty
    // state.
    auto pending = std::move(pendingInputReplacementNotices);
    pendingInputReplacementNotices.clear();
    for (const auto& [requested, notice] : pending)
    {
        // Marked as given even when the device is no longer listed and no notice goes out, so
        // later syncs stay quiet about it too.
        trackInputNoticesGiven.insert(requested);
        if (listed.contains(requested) && onNotice)
            onNotice("track-input-replaced", "Track input not available",
                     trackInputReplacedNoticeMessage(requested, notice.active, notice.trackNames));
    }
}

// With recordingStart true, armed tracks are enabled for recording whatever the transport does,
// the automatic disarm is skipped, and audio tracks that can't get their input write an
// inputIssue. Only the first issue of a run is kept.
void EngineManager::syncTrackInputAssignments(bool recordingStart)
{
    if (edit == nullptr)
        return;

    // Audio-input availability, and the disarm when the session lost it.
    const bool noInput = sessionHasNoAudioInput();
    // Stores the new state and yields the old one, so the hook below runs on a change or a disarm
    // and not on each sync.
    const bool previousNoInput = std::exchange(noAudioInputState, noInput);
    const bool released = ! recordingStart && disarmHardwareTracksWithoutInput();
    if ((released || noInput != previousNoInput) && trackListChangedHooks[0])
        trackListChangedHooks[0]();

    // Cleared ahead of the render check, so the text of an earlier run doesn't survive a sync that
    // stops here.
    inputIssue.clear();
    if (renderInProgress || edit->isRendering())
        return;

    auto& transport = edit->getTransport();
    const bool playing = transport.isPlaying(), recording = transport.isRecording();
    const auto position = transport.getPosition();
    // Only a stopped transport gets its position back at the end; a running one has moved on by
    // then.
    const bool restorePosition = ! playing && ! recording;

    allocatePlaybackContextUnlessRendering();

    auto& devices = engine.getDeviceManager();
    auto preferredAudio = getPreferredInputDeviceName();
    // No preferred name although devices exist means that none of them qualifies as enabled.
    // Enabling them and asking once more may settle it, but the name can still be empty.
    if (preferredAudio.isEmpty() && devices.getNumWaveInDevices() > 0)
    {
        enableAllWaveInputDevices();
        preferredAudio = getPreferredInputDeviceName();
    }
    auto preferredMidi = getPreferredMidiInputDeviceName();
    if (preferredMidi.isEmpty() && devices.getNumMidiInDevices() > 0)
    {
        enableAllMidiInputDevices();
        preferredMidi = getPreferredMidiInputDeviceName();
    }

    // True when stopped or recording, false during plain playback. Arming a track while the song
    // merely plays therefore doesn't enable recording on it; arming while stopped or recording
    // does.
    const bool recordGate = playing ? recording : true;
    const bool routedGate = liveInputGate();
    auto& editInputs = transport.getEditInputDevices();
    const auto activeInput = getAudioDeviceManager().getCurrentAudioDevice() != nullptr
                                 ? getAudioDeviceManager().getAudioDeviceSetup().inputDeviceName
                                 : juce::String();

    // Maps a track's key to the input it really uses, for tracks whose requested one was replaced.
    std::map<juce::String, juce::String> inUse;
    // Keyed by the requested input, so several tracks that miss the same device share one notice.
    std::map<juce::String, PendingInputNotice> runNotices;
    // Set once a MIDI or device-routed track gets as far as looking for an instance; the monitor
    // mode pass near the end depends on it.
    bool attempted = false;

    // The instance of a matching device that targets the track, else a fresh
    // assignment of the first matching instance of the edit.
    auto findOrAssign = [&](AudioTrack& track, auto&& matches) -> audioengine::InputDeviceInstance* {
        // Reuse leaves a running assignment untouched. During a device refresh it is skipped, and
        // each track is assigned anew.
        if (! refreshingInputs)
            for (auto* device : editInputs.getDevicesForTargetTrack(track))
                if (matches(*device))
                    if (auto* instance = editInputs.findInstance(*device))
                        return instance;

        if (! allocatePlaybackContextUnlessRendering())
            return nullptr;
        // Earlier targets go first, so the track doesn't end up with two inputs.
        editInputs.clearAllInputs(track, nullptr);
        // The first match decides: if its target can't be set, the result is null and no later
        // instance is tried.
        for (auto* instance : edit->getAllInputDevices())
            if (matches(instance->owner))
                return instance->setTarget(track.itemID, nullptr, 0).wasOk() ? instance : nullptr;
        return nullptr;
    };

    for (auto* track : audioengine::getAudioTracks(*edit))
    {
        const auto key = nativeKeyOf(*track);
        auto routeIt = inputRoutes.find(key);
        // A track without a stored route isn't skipped; it goes on with a void value and can still
        // use the preferred input.
        const auto route = routeIt != inputRoutes.end() ? routeIt->second : juce::var();
        const auto type = getRoutingType(route);
        const bool armed = isTrackArmed(key), monitored = isTrackInputMonitored(key);
        const auto name = track->getName();

        if (isMidiTrack(*track))
        {
            const bool thru = midiThruTrackId.isNotEmpty() && getTrackAppId(*track) == midiThruTrackId;
            // Only a route of type "midi" names its input. Other types on a MIDI track, and a
            // route without a source, use the preferred one.
            auto source = type == "midi" ? getRoutingSourceId(route) : juce::String();
            if (source.isEmpty())
                source = preferredMidi;

            if (source.isEmpty())
            {
                // A track that is merely the thru track loses its input without a warning.
                if (armed || monitored)
                    reportMidiInputWarning(*track, key, "midi-no-input-device",
                                           "No MIDI input device found for track '" + name
                                               + "'. Connect a MIDI controller, then re-arm the track.");
                else
                    lastMidiWarning.erase(key);
                editInputs.clearAllInputs(*track, nullptr);
                continue;
            }

            // A MIDI track holds an input only while armed, monitored or thru. Dropping the
            // remembered warning here lets the same problem be reported when the track is next
            // armed.
            if (! (armed || monitored || thru))
            {
                lastMidiWarning.erase(key);
                editInputs.clearAllInputs(*track, nullptr);
                continue;
            }

            attempted = true;
            auto* instance = findOrAssign(*track, [&](const audioengine::InputDevice& d) {
                return isSelectableMidi(d) && d.getName() == source;
            });
            if (instance == nullptr)
            {
                // Unlike the audio branch, an armed MIDI track records the issue on any sync, not
                // just at the start of a recording.
                const auto message = "Track '" + name + "' could not use MIDI input '" + source + "'";
                if (armed && inputIssue.isEmpty())
                    inputIssue = message;
                reportMidiInputWarning(*track, key, "midi-input-assignment-failed", message);
                continue;
            }

            if (auto* midi = dynamic_cast<audioengine::MidiInputDevice*>(&instance->owner))
            {
                // The same three flags that applyMerge sets, repeated here so the assigned device
                // carries the current merge setting.
                if (midi->mergeRecordings())
                    midi->setMergeRecordings(false);
                if (midi->replaceExisting())
                    midi->setReplaceExisting(false);
                midi->setKeepRecordingTrackContentAudible(effectiveMidiRecordSettings().merge);
            }
            // Armed during plain playback gives false, because recordGate is false; the same track
            // with recordingStart set gives true.
            instance->setRecordingEnabled(track->itemID, armed && (recordingStart || recordGate));
            // Thru makes an unarmed track audible; once it is armed, only its own monitor flag
            // counts here.
            instance->setInputOnlyMonitoring(track->itemID, monitored || (thru && ! armed));
            lastMidiWarning.erase(key);
            continue;
        }

        if (type.isEmpty() || type == "device")
        {
            const auto requested = getRoutingSourceId(route);
            auto chosen = preferredAudio;
            // A request for the input that is already open needs no search: the preferred input
            // chosen above stands for it.
            if (requested.isNotEmpty() && requested != activeInput)
            {
                bool listed = false;
                for (int i = 0; i < devices.getNumWaveInDevices(); ++i)
                    if (auto* d = devices.getWaveInDevice(i); d != nullptr && d->getName() == requested)
                        listed = true;

                if (listed)
                {
                    chosen = requested;
                }
                else if (activeInput.isNotEmpty() && chosen.isNotEmpty())
                {
                    // The requested input is neither listed nor open, so the track falls back to
                    // the preferred one while its stored route stays as it is. Idle tracks are
                    // entered in inUse but not named, and an entry without names produces no
                    // notice.
                    auto& entry = runNotices[requested];
                    if (armed || monitored)
                        entry.trackNames.addIfNotAlreadyThere(name);
                    entry.active = activeInput;
                    inUse[key] = activeInput;
                }
                else
                {
                    // Nothing is open to fall back on, so the track gets no input in this run.
                    chosen.clear();
                    if (armed && recordingStart && inputIssue.isEmpty())
                        inputIssue = "Track '" + name + "' requests input '" + requested + "', but the active input is '"
                                     + activeInput + "'";
                }
            }

            if (chosen.isEmpty())
            {
                // The test for an empty issue keeps the more exact text set just above, which
                // names the requested input.
                if (armed && recordingStart && inputIssue.isEmpty())
                    inputIssue = "Track '" + name + "' has no available audio input";
                continue;
            }
            if (! (armed || monitored))
            {
                editInputs.clearAllInputs(*track, nullptr);
                continue;
            }

            attempted = true;
            auto* instance = findOrAssign(*track, [&](const audioengine::InputDevice& d) {
                // The type check matters because a track's output can also appear as an audio
                // input, perhaps under the same name.
                return d.getDeviceType() == audioengine::InputDevice::physicalAudio && d.getName() == chosen;
            });
            if (instance == nullptr)
            {
                if (armed && recordingStart && inputIssue.isEmpty())
                    inputIssue = "Track '" + name + "' could not use audio input '" + chosen + "'";
                continue;
            }
            instance->setRecordingEnabled(track->itemID, armed && (recordingStart || recordGate));
            instance->setInputOnlyMonitoring(track->itemID, monitored);
            continue;
        }

        if (type == "bus" || type == "track")
        {
            auto* source = findTrackById(getRoutingSourceId(route));
            // A source that was deleted, or that is the track itself, is treated like an idle
            // track: its inputs are cleared.
            if (! (armed || monitored) || source == nullptr || source == track)
            {
                editInputs.clearAllInputs(*track, nullptr);
                continue;
            }

            auto* sourceDevice = source->getWaveInputDevice();
            if (sourceDevice != nullptr && sourceDevice->getMonitorMode() != audioengine::WaveInputDevice::MonitorMode::off)
            {
                // The mode is read when the graph is built: a rebuild is enough,
                // and it keeps a playing transport playing.
                sourceDevice->setMonitorMode(audioengine::WaveInputDevice::MonitorMode::off);
                edit->restartPlayback();
                sourceDevice->changed();
                sourceDevice->saveProps();
            }

            audioengine::InputDeviceInstance* instance = nullptr;
            const auto current = editInputs.getDevicesForTargetTrack(*track);
            // Reuse requires the source to be the track's only input; with any other input beside
            // it, the assignment is made afresh.
            if (sourceDevice != nullptr && current.size() == 1 && current.getFirst() == sourceDevice)
                instance = editInputs.findInstance(*sourceDevice);

            if (instance == nullptr && sourceDevice != nullptr && allocatePlaybackContextUnlessRendering())
            {
                editInputs.clearAllInputs(*track, nullptr);
                // Called for its effect, as the result is dropped: the source's state is asked for
                // before the edit's instances are searched for it.
                editInputs.getInstanceStateForInputDevice(*sourceDevice);
                for (auto* candidate : edit->getAllInputDevices())
                    if (&candidate->owner == sourceDevice)
                    {
                        if (candidate->setTarget(track->itemID, nullptr, std::nullopt).wasOk())
                            instance = candidate;
                        break;
                    }
            }

            if (instance == nullptr)
            {
                if (armed && recordingStart && inputIssue.isEmpty())
                    inputIssue = "Track '" + name + "' could not record '" + source->getName() + "'";
                continue;
            }
            // No recordGate here, so a track fed by another track stays enabled for recording
            // during plain playback as well.
            instance->setRecordingEnabled(track->itemID, armed);
            // Monitoring also switches on at the start of a recording or while liveInputGate
            // allows it, even when the track's own monitor flag is off.
            instance->setInputOnlyMonitoring(track->itemID, monitored || recordingStart || routedGate);
            continue;
        }

        // Reached by the remaining types, such as "none", or "midi" on an audio track: they leave
        // the track without an input.
        editInputs.clearAllInputs(*track, nullptr);
    }

    // Compared first, so the hook runs only when some track's replacement really changed.
    if (inUse != inputInUse)
    {
        inputInUse = std::move(inUse);
        if (trackListChangedHooks[1])
            trackListChangedHooks[1]();
    }

    for (const auto& [requested, entry] : runNotices)
    {
        // One notice for each requested input: once its name is in the given set, further tracks
        // that miss it don't raise another.
        if (entry.trackNames.isEmpty() || trackInputNoticesGiven.count(requested) > 0)
            continue;
        if (trackInputNoticesArmed)
        {
            trackInputNoticesGiven.insert(requested);
            logEverywhere("[syncInputs] Track input '" + requested + "' is not the open input; "
                          + entry.trackNames.joinIntoString(", ") + " use '" + entry.active + "'");
            if (onNotice)
                onNotice("track-input-replaced", "Track input not available",
                         trackInputReplacedNoticeMessage(requested, entry.active, entry.trackNames));
        }
        else
        {
            // Several syncs may run before notices are armed. Track names add up without
            // duplicates, while the active input is that of the latest run.
            auto& pending = pendingInputReplacementNotices[requested];
            pending.active = entry.active;
            for (const auto& n : entry.trackNames)
                pending.trackNames.addIfNotAlreadyThere(n);
        }
    }

    // The render flags changed, so playback restarts to take them up.
    if (updateRoutedInputRenderFlags())
        edit->restartPlayback();

    if (attempted)
    {
        bool restarted = false;
        for (int i = 0; i < devices.getNumWaveInDevices(); ++i)
            if (auto* d = devices.getWaveInDevice(i);
                d != nullptr && d->isEnabled() && d->getMonitorMode() != audioengine::WaveInputDevice::MonitorMode::automatic)
            {
                d->setMonitorMode(audioengine::WaveInputDevice::MonitorMode::automatic);
                // One restart serves the whole loop, however many devices change their mode.
                if (! restarted)
                    edit->restartPlayback();
                restarted = true;
                d->changed();
                d->saveProps();
            }
    }

    listenToHardwareMidiInputs();
    updateLowLatencyMonitoringState();

    // Checked again because the transport may have started since the position was read.
    if (restorePosition && ! transport.isPlaying())
        transport.setPosition(position);
}
