// Arming and input monitoring: the flags the page sets per track, the
// refusals of tracks that cannot record, the disarm when the session loses
// its audio input, and low-latency monitoring while live input is wanted.
#include "engine/EngineManager.h"
#include "engine/routing/RouteValues.h"

#include "audioengine/model/EditUtilities.h"
#include "diagnostics/LogLine.h"
#include "errors/BridgeErrors.h"
#include "errors/InterfacePlaces.h"
#include "monitoring/AudioDropoutMonitor.h"
#include "settings/AppSettings.h"


using tarnvelle::routing::getRoutingType;

namespace
{
using tarnvelle::logEverywhere;

// A key that was never set reads as false, and the lookup adds no entry to the map.
bool flagOf(const std::map<juce::String, bool>& flags, const juce::String& key)
{
    auto found = flags.find(key);
    return found != flags.end() && found->second;
}

// Empty text when no route is stored under the key, which callers treat differently from a stored
// "none".
juce::String routeTypeOf(const std::map<juce::String, juce::var>& routes, const juce::String& key)
{
    auto found = routes.find(key);
    return found != routes.end() ? getRoutingType(found->second) : juce::String();
}
} // namespace

bool EngineManager::isTrackArmed(const juce::String& key) const { return flagOf(armedTracks, key); }

bool EngineManager::isTrackInputMonitored(const juce::String& key) const { return flagOf(monitoredTracks, key); }

// A bus is recognised by its key in busTrackKeys or by the track type in its state; either one is
// enough to rule out audio input.
bool EngineManager::takesAudioInput(const AudioTrack& track) const
{
    return ! isMidiTrack(track) && busTrackKeys.count(nativeKeyOf(track)) == 0
           && track.state.getProperty(tarnvelle::props::tvTrackType).toString() != "bus";
}

// A track without a stored input route counts as recording from the hardware, the same as one
// routed to "device". Other route types, "none" included, do not.
bool EngineManager::recordsFromHardwareInput(const AudioTrack& track) const
{
    if (! takesAudioInput(track))
        return false;
    const auto type = routeTypeOf(inputRoutes, nativeKeyOf(track));
    return type.isEmpty() || type == "device";
}

bool EngineManager::isHardwareInputWanted(bool includeMonitoring) const
{
    if (edit == nullptr)
        return false;

    for (auto* track : audioengine::getAudioTracks(*edit))
    {
        const auto key = nativeKeyOf(*track);
        // Monitoring counts only when the caller asks for it. MIDI and bus tracks never count,
        // armed or not, because recordsFromHardwareInput turns them down.
        if ((isTrackArmed(key) || (includeMonitoring && isTrackInputMonitored(key))) && recordsFromHardwareInput(*track))
            return true;
    }
    return false;
}

// True only for an open device whose setup names no input. With no device open at all the answer
// is false, so that state neither refuses an arm nor disarms a track.
bool EngineManager::sessionHasNoAudioInput() const
{
    auto& deviceManager = const_cast<EngineManager*>(this)->getAudioDeviceManager();
    return deviceManager.getCurrentAudioDevice() != nullptr
           && deviceManager.getAudioDeviceSetup().inputDeviceName.isEmpty();
}

// Whether armed tracks should pass live input now: yes while stopped, and during playback only
// when it is recording. Without an edit the gate is open.
bool EngineManager::liveInputGate() const
{
    if (edit == nullptr)
        return true;
    auto& transport = edit->getTransport();
    if (transport.isPlaying())
        return transport.isRecording();
    // Covers a start under way while isPlaying() still answers false; without it the gate would
    // count as stopped and stay open for that moment.
    if (transportStarting)
        return transport.isRecording();
    return true;
}

// Empty text means the arm may go ahead. Tracks fed from another source than the hardware pass
// even when the session has no input.
juce::String EngineManager::noAudioInputArmRefusal(const AudioTrack& track) const
{
    if (! recordsFromHardwareInput(track) || ! sessionHasNoAudioInput())
        return {};

    return track.getName()
           + " can't be record-enabled because Tarnvelle Pro has no audio input. Choose an input device in "
           + tarnvelle::places::audioInput + ", then record-enable it again.";
}

juce::var EngineManager::setTrackArm(const juce::String& id, bool armed)
{
    auto* track = findTrackById(id);
    if (track == nullptr)
        return {};

    const auto key = nativeKeyOf(*track);
    // Disarming skips the route and input checks below, so a track can be disarmed in whatever
    // state its routes are.
    if (! armed)
    {
        armedTracks[key] = false;
        syncTrackInputAssignments(false);
        return serializeTrack(*track);
    }

    // takesAudioInput keeps MIDI and bus tracks out of this check, so an input route of "none"
    // does not refuse them.
    const bool noInput = inputRoutes.count(key) > 0 && takesAudioInput(*track) && routeTypeOf(inputRoutes, key) == "none";
    // A track without a stored output route gives empty text here and passes; only an explicit
    // "none" or "disconnected" blocks the arm.
    const auto outputType = routeTypeOf(outputRoutes, key);
    const bool noOutput = outputType == "none" || outputType == "disconnected";
    const auto name = track->getName();

    if (noInput || noOutput)
    {
        // With both routes missing the message names both and asks for both choices in one
        // sentence; with one missing it mentions that one alone.
        const juce::String missing = noInput && noOutput ? "No Input and No Output" : noInput ? "No Input" : "No Output";
        const juce::String input = juce::String("an input for ") + name + " with " + tarnvelle::places::trackInputMenu;
        const juce::String output = juce::String("an output for ") + name + " with " + tarnvelle::places::trackOutputMenu;
        const juce::String choice = noInput && noOutput ? input + " and " + output : noInput ? input : output;
        return tarnvelle::makeEngineError("VALIDATION", name + " can't be record-enabled because it has " + missing
                                                            + ". Choose " + choice + ", then record-enable it again.");
    }
    // Comes after the route check, so a track set to "none" is told about its own route and not
    // about the session's input device.
    if (const auto refusal = noAudioInputArmRefusal(*track); refusal.isNotEmpty())
        return tarnvelle::makeEngineError("VALIDATION", refusal);

    // The flag is written before the sync, and nothing is written on the refusals above, so a
    // refused track keeps the arm state it had.
    armedTracks[key] = true;
    syncTrackInputAssignments(false);
    if (recordsFromHardwareInput(*track))
        audioInputHealth->audioInputRequested();
    return serializeTrack(*track);
}

// Unlike arming, monitoring is not refused for missing routes or a missing input device: the flag
// is stored regardless, and input is requested only for tracks that record from the hardware.
juce::var EngineManager::setTrackInputMonitor(const juce::String& id, bool enabled)
{
    auto* track = findTrackById(id);
    if (track == nullptr)
        return {};

    monitoredTracks[nativeKeyOf(*track)] = enabled;
    syncTrackInputAssignments(false);
    if (enabled && recordsFromHardwareInput(*track))
        audioInputHealth->audioInputRequested();
    return serializeTrack(*track);
}

// Arms go through setTrackArm, so a restored session meets the same refusals as a click. A refused
// track is logged and stays unarmed while the rest carry on.
void EngineManager::restoreSessionTrackArms(const juce::var& sessionTracks)
{
    const auto* entries = sessionTracks.getArray();
    if (entries == nullptr)
        return;

    for (const auto& entry : *entries)
    {
        if (entry.getProperty("type", "audio").toString().equalsIgnoreCase("master"))
            continue;
        // Only a real JSON true arms the track; a text "true" or the number 1 is passed over.
        if (! (entry.getProperty("armed", false).isBool() && (bool) entry.getProperty("armed", false)))
            continue;
        const auto id = entry.getProperty("id", {}).toString();
        if (id.isEmpty())
            continue;

        const auto result = setTrackArm(id, true);
        // An id that matches no track gives a void result without an "error" property, so it is
        // passed over without a log line.
        if (result.hasProperty("error"))
            logEverywhere("[session.hydrate] '" + id + "' opens unarmed: "
                          + result.getProperty("error", {}).getProperty("message", {}).toString());
    }
}

// Returns true only when at least one track was disarmed. Nothing happens while the transport
// records or a take is in progress, so a running take keeps its armed tracks.
bool EngineManager::disarmHardwareTracksWithoutInput()
{
    if (edit == nullptr || edit->getTransport().isRecording() || audioInputHealth->isTakeInProgress()
        || ! sessionHasNoAudioInput())
        return false;

    juce::StringArray names;
    for (auto* track : audioengine::getAudioTracks(*edit))
    {
        const auto key = nativeKeyOf(*track);
        if (isTrackArmed(key) && recordsFromHardwareInput(*track))
        {
            // Only the arm flag is cleared; the track's monitoring flag stays as it was.
            armedTracks[key] = false;
            names.add(track->getName());
        }
    }
    if (names.isEmpty())
        return false;

    logEverywhere("[input-health] no audio input open: disarmed " + names.joinIntoString(", "));

    // Joins the names as a sentence would: one gives "A", two give "A and B", three give "A, B and
    // C".
    juce::String list = names[names.size() - 1];
    if (names.size() > 1)
    {
        juce::StringArray head(names);
        head.remove(head.size() - 1);
        list = head.joinIntoString(", ") + " and " + list;
    }
    const bool one = names.size() == 1;
    audioInputHealth->emit("tracks-disarmed-no-input", "No audio input",
                           "Tarnvelle Pro has no audio input now, so " + list + (one ? " is" : " are")
                               + " no longer record-enabled. Choose an input device in " + tarnvelle::places::audioInput
                               + ", then record-enable "
                               + (one ? "it" : "them") + " again.");
    return true;
}

void EngineManager::updateLowLatencyMonitoringState()
{
    if (edit == nullptr)
        return;

    const bool gate = liveInputGate();
    bool wanted = false;
    for (auto* track : audioengine::getAudioTracks(*edit))
    {
        // Leaves out audio tracks fed from elsewhere than the hardware. MIDI tracks fail the first
        // test and so stay in, which means an armed MIDI track can ask for low latency although
        // isHardwareInputWanted ignores it.
        if (takesAudioInput(*track) && ! recordsFromHardwareInput(*track))
            continue;
        const auto key = nativeKeyOf(*track);
        // Arming counts only while the live input gate is open; monitoring counts during playback
        // too.
        if ((isTrackArmed(key) && gate) || isTrackInputMonitored(key))
        {
            wanted = true;
            break;
        }
    }

    // Stays false unless the user's setting is on, so with the setting off this also switches a
    // running low-latency mode back.
    bool want = false;
    if (wanted)
        if (auto* settings = getAppSettings())
            want = settings->getBoolValue(tarnvelle::settings::keys::autoLowLatencyMonitoring, false);

    // Touches the edit only on a real change, and not during a render. A change skipped for a
    // render is made by a later call of this method, since the comparison is with the edit's own
    // state.
    if (want != edit->getLowLatencyMonitoring() && ! renderInProgress && ! edit->isRendering())
        edit->setLowLatencyMonitoring(want, {});
    // Takes the edit's actual state instead of the wanted one, because the switch above may have
    // been skipped.
    AudioDropoutMonitor::instance().lowLatencyMonitoring = edit->getLowLatencyMonitoring();
}
