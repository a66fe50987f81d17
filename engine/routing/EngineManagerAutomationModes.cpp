// Automation modes and the two mutes of tracks and sends: while a mute lane
// plays, the lane alone decides; otherwise the user's mute does.
#include "engine/EngineManager.h"

#include "audioengine/plugins/builtin/AuxSendPlugin.h"
#include "engine/EditProperties.h"
#include "engine/routing/AutomationLanes.h"
#include "errors/BridgeErrors.h"

namespace props = tarnvelle::props;
using namespace tarnvelle::automation;

namespace
{
// Only "off" changes what the engine plays; the page writes, touches and latches.
const juce::StringArray& automationModes()
{
    // Entries must be lower case: both lookups lower their input first and compare
    // case-sensitively.
    static const juce::StringArray modes { "read", "off", "latch", "touch", "write", "touch_latch" };
    return modes;
}
} // namespace

bool EngineManager::isAutomationMode(const juce::String& mode)
{
    return automationModes().contains(mode.toLowerCase());
}

// Validates the mode and finds the track before touching anything, so an error leaves the state as
// it was. The lower-case form is what gets stored, because other methods compare it with "off"
// exactly.
juce::var EngineManager::setTrackAutomationMode(const juce::String& id, const juce::String& mode)
{
    const auto lower = mode.toLowerCase();
    if (! automationModes().contains(lower))
        return tarnvelle::makeEngineError("VALIDATION", "Unknown automation mode: " + mode);

    // From here on a null track means the master, whose mode lives in a member and not in a
    // track's state.
    juce::String key = "master";
    AudioTrack* track = nullptr;
    if (! isMasterTrackId(id))
    {
        track = findTrackById(id);
        if (track == nullptr)
            return tarnvelle::makeEngineError("NOT_FOUND", "Track not found: " + id);
        key = nativeKeyOf(*track);
    }

    // Must come before the new mode is stored. Once "off" is in place the collecting pass skips
    // this track, and its controls would be missing from both maps, so nothing would be handed
    // back.
    const auto before = collectDrivenAutomationControls();
    if (track == nullptr)
        masterAutomationMode = lower;
    else
        track->state.setProperty(props::tvAutomationMode, lower, nullptr);

    if (auto found = automationLanesByTrack.find(key); found != automationLanesByTrack.end())
        for (auto& lane : found->second)
        {
            applyLaneToCurveOnly(lane);
            syncMuteFlagsForLane(lane);
        }
    // Going from "read" to "off" drops the track's driven controls from the second map, so their
    // values are written. Going from "read" to "touch" keeps them driven and writes nothing.
    commitAutomationHandbacks(before);
    return track == nullptr ? serializeMasterTrack() : serializeTrack(*track);
}

// The engine's mute flag is set only when the user has muted the track and no playing mute lane is
// in charge.
void EngineManager::syncTrackMuteFlag(AudioTrack& track)
{
    const bool engineMute = track.isMuted(false);
    // The first call takes the engine's flag as the user's choice. After that the two are kept
    // apart, so a flag cleared for a lane isn't mistaken for the user unmuting.
    if (! track.state.hasProperty(props::tvUserMuted))
        track.state.setProperty(props::tvUserMuted, engineMute, nullptr);
    const bool userMuted = track.state.getProperty(props::tvUserMuted);

    bool wanted = userMuted;
    const bool off = automationSuspended || track.state.getProperty(props::tvAutomationMode, "read").toString() == "off";
    // Lanes matter only for a muted track, since without the user's mute the flag is already to be
    // cleared.
    if (userMuted && ! off)
        if (auto found = automationLanesByTrack.find(nativeKeyOf(track)); found != automationLanesByTrack.end())
            for (auto& lane : found->second)
                if (laneIsMuteOf(lane, "TRACK") && laneHasPointsAndPlays(lane))
                {
                    wanted = false;
                    break;
                }

    if (engineMute != wanted)
        track.setMute(wanted);
}

// Same rule as for tracks, but the flag has the opposite sense: enabled means not muted. A
// user-muted send with a playing mute lane is enabled, and the lane's parameter does the muting.
void EngineManager::syncSendMuteFlag(audioengine::AuxSendPlugin& send)
{
    const auto sendId = send.state.getProperty(props::tvAppSendId).toString();
    const bool enabled = send.isEnabled();
    if (! send.state.hasProperty(props::tvSendUserMuted))
        send.state.setProperty(props::tvSendUserMuted, ! enabled, nullptr);
    const bool userMuted = send.state.getProperty(props::tvSendUserMuted);

    bool wanted = ! userMuted;
    // An empty id would compare equal to that of a lane that has no sendId, so such a send goes by
    // the user's mute alone.
    if (userMuted && sendId.isNotEmpty())
    {
        for (auto& [key, lanes] : automationLanesByTrack)
        {
            bool decided = false;
            for (auto& lane : lanes)
            {
                if (! laneIsMuteOf(lane, "SEND") || ! laneHasPointsAndPlays(lane)
                    || lane.getProperty("target", {}).getProperty("sendId", {}).toString() != sendId)
                    continue;
                // The mode that counts is that of the track under whose key the lane is stored.
                auto* track = findTrackByNativeKey(key);
                const bool off = track != nullptr
                                 && (automationSuspended
                                     || track->state.getProperty(props::tvAutomationMode, "read").toString() == "off");
                if (! off)
                {
                    wanted = true;
                    decided = true;
                    break;
                }
            }
            // One deciding lane is enough; the inner break leaves only that track's lanes, so this
            // one ends the outer search.
            if (decided)
                break;
        }
    }

    if (enabled != wanted)
        send.setEnabled(wanted);
}

// Lanes that aren't mutes pass through without effect, so callers can hand over any lane after
// applying it.
void EngineManager::syncMuteFlagsForLane(const juce::var& lane)
{
    if (edit == nullptr)
        return;
    if (laneIsMuteOf(lane, "TRACK"))
    {
        if (auto* track = findTrackById(getLaneTrackId(lane)))
            syncTrackMuteFlag(*track);
    }
    else if (laneIsMuteOf(lane, "SEND"))
    {
        if (auto* send = findSendByAppId(lane.getProperty("target", {}).getProperty("sendId", {}).toString()))
            syncSendMuteFlag(*send);
    }
}
