// Hand-backs: when a lane stops driving its control (deleted, bypassed,
// emptied, mode "off", suspension), the control's last automated value
// becomes its setting, so it goes on from where the automation left it.
#include "engine/EngineManager.h"

#include "audioengine/plugins/builtin/AuxSendPlugin.h"
#include "engine/EditProperties.h"
#include "engine/routing/AutomationLanes.h"
#include "engine/routing/AutomationTargetIndex.h"

#include <cmath>

namespace props = tarnvelle::props;
using namespace tarnvelle::automation;

// Builds a map of the controls that playing lanes now drive, with their values at the transport
// position, and turns controls that drop out of that map into plain settings. A caller collects
// once before changing lanes, modes or suspension, makes its change, then passes the map to
// commitAutomationHandbacks, which collects again and writes back the earlier value of what is
// missing. Both passes share the key built from kind, ids and channel, so its parts must stay
// stable between them. Sends also have a way to put their lanes back on the curves and settle
// their mute afterwards.
EngineManager::DrivenAutomationControls EngineManager::collectDrivenAutomationControls()
{
    static const juce::Identifier targetKey("target"), typeKey("type"), parameterIdKey("parameterId"), sendIdKey("sendId"),
        insertIdKey("insertId");
    DrivenAutomationControls driven;
    if (edit == nullptr)
        return driven;
    const auto position = edit->getTransport().getPosition();
    // One walk of the edit for the whole pass: the pass runs twice per lane
    // command and live writes send dozens of those a second.
    const auto targets = tarnvelle::automation::indexAutomationTargets(*this);

    for (auto& [key, lanes] : automationLanesByTrack)
    {
        juce::String mode = masterAutomationMode;
        if (key != "master")
        {
            auto* track = targets.trackByNativeKey(key);
            if (track == nullptr)
                continue;
            mode = track->state.getProperty(props::tvAutomationMode, "read").toString();
        }
        // Leaving the lanes out here is what makes "off" and suspension hand back: the controls
        // stand in the earlier map and are missing from the later one.
        if (automationSuspended || mode == "off")
            continue;

        for (auto& lane : lanes)
        {
            if (! laneHasPointsAndPlays(lane))
                continue;
            const auto target = lane.getProperty(targetKey, {});
            const auto type = target.getProperty(typeKey, {}).toString();
            const auto parameterId = target.getProperty(parameterIdKey, {}).toString();

            DrivenAutomationControl control;
            if (type == "TRACK")
            {
                // On the master only volume counts; its pan and mute lanes are skipped.
                if (parameterId == "volume")
                    control.kind = "volume";
                else if (key == "master")
                    continue;
                else if (parameterId == "pan" || parameterId == "mute")
                    control.kind = parameterId;
                else
                    continue;
            }
            else if (type == "INSERT")
            {
                control.insertId = target.getProperty(insertIdKey, {}).toString();
                control.parameterId = parameterId;
                if (control.insertId.isEmpty() || parameterId.isEmpty())
                    continue;
                control.kind = "insert";
            }
            else if (type == "SEND")
            {
                control.sendId = target.getProperty(sendIdKey, {}).toString();
                auto* send = targets.sendById(control.sendId);
                if (send == nullptr)
                    continue;
                // A send that follows the main pan has no pan of its own to hand back, so its pan
                // lane isn't counted.
                if (parameterId == "level")
                    control.kind = "sendLevel";
                else if (parameterId == "mute")
                    control.kind = "sendMute";
                else if (parameterId == "pan" && ! (bool) send->state.getProperty(props::tvSendFollowMainPan, false))
                    control.kind = "sendPan";
                else
                    continue;
            }
            else
                continue;

            auto parameter = tarnvelle::automation::resolveLaneParameter(*this, lane, &targets);
            if (parameter == nullptr)
                continue;

            // Volume and send level curves hold a position, turned here into decibels with the
            // natural logarithm: 1.0 gives 6 dB, 0.5 gives about -7.9 dB. Zero has no logarithm,
            // so it becomes -100. Mutes are rounded to exactly 0 or 1 at the 0.5 mark.
            auto value = parameter->getCurve().getValueAt(position, parameter->getCurrentValue());
            if (control.kind == "volume" || control.kind == "sendLevel")
                value = value > 0.0f ? 20.0f * std::log(value) + 6.0f : -100.0f;
            else if (control.kind == "mute" || control.kind == "sendMute")
                value = value >= 0.5f ? 1.0f : 0.0f;

            control.trackId = getLaneTrackId(lane);
            // A negative channel index counts as channel 0, so the commit can use it as a list
            // position.
            control.channelIndex = std::max(0, laneChannelIndex(lane));
            control.value = value;
            // The record carries its lane because the lane may be gone from automationLanesByTrack
            // by the time the commit needs to resolve the parameter.
            control.lane = lane;

            // Unused fields stay as empty parts, so a volume lane on track "t1" gives
            // "volume|t1||0||". Two lanes on the same control share a key, and the one visited
            // last sets the value.
            const auto controlKey = juce::StringArray { control.kind, control.trackId, control.sendId,
                                                        juce::String(control.channelIndex), control.insertId,
                                                        control.parameterId }
                                        .joinIntoString("|");
            driven[controlKey] = control;
        }
    }
    return driven;
}

// Call this after the change has been made, with the map collected before it. Only the keys are
// compared: a control that is newly driven, or whose value merely moved, is left alone.
void EngineManager::commitAutomationHandbacks(const DrivenAutomationControls& before)
{
    if (before.empty())
        return;
    const auto now = collectDrivenAutomationControls();

    for (auto& [key, control] : before)
    {
        if (now.count(key) > 0)
            continue;   // still driven: it keeps following its curve

        if (control.kind == "insert")
        {
            auto parameter = resolveLaneParameter(control.lane);
            if (parameter == nullptr)
                continue;
            const auto& range = parameter->valueRange;
            // Clamps to the parameter's range before snapping: with a range of 0 to 1, 1.2 becomes
            // 1. The inner max keeps the upper limit from falling below the start.
            auto value = control.value < range.start ? range.start : std::min(control.value, std::max(range.start, range.end));
            value = parameter->snapToState(value);
            // The write is wrapped so that it can run inside runUnderHostEdit when that hook is
            // set, and directly when it isn't.
            auto write = [parameter, value] { parameter->setParameter(value, juce::sendNotification); };
            if (runUnderHostEdit != nullptr)
                runUnderHostEdit(write);
            else
                write();
            // Several parameters of one insert can be handed back in one pass; its id is listed
            // once.
            handbackInsertIds.addIfNotAlreadyThere(control.insertId);
        }
        else if (control.kind == "volume")
            setTrackGain(control.trackId, control.value);
        else if (control.kind == "pan")
        {
            setTrackPan(control.trackId, control.value, control.channelIndex);
            handbackPanTrackIds.addIfNotAlreadyThere(control.trackId);
        }
        else if (control.kind == "mute")
        {
            // The panner's mute no longer mutes; the user's mute takes over.
            if (auto parameter = resolveLaneParameter(control.lane))
                parameter->setParameter(0.0f, juce::sendNotification);
            setTrackMute(control.trackId, control.value >= 0.5f);
        }
        else
        {
            auto* send = findSendByAppId(control.sendId);
            if (send == nullptr)
                continue;
            if (control.kind == "sendLevel")
            {
                // Undoes the decibel conversion of the collecting pass: 6 dB gives 1.0, 0 dB gives
                // about 0.74, and -100 or less gives exactly 0.
                const auto position = control.value <= -100.0f ? 0.0f : std::exp((control.value - 6.0f) * 0.05f);
                send->gainParam->setParameter(position, juce::sendNotification);
                send->changed();
            }
            else if (control.kind == "sendMute")
            {
                // The automated mute is cleared and the user's mute stored before the sync, which
                // reads that property to decide whether the send is enabled.
                send->muteParam->setParameter(0.0f, juce::sendNotification);
                send->state.setProperty(props::tvSendUserMuted, control.value >= 0.5f, nullptr);
                syncSendMuteFlag(*send);
            }
            else if (control.kind == "sendPan")
            {
                auto entries = juce::StringArray::fromTokens(send->state.getProperty(props::tvSendChannelPans).toString(), ",", "");
                // Pads the list up to the wanted channel. From an empty list, channel 1 at -0.5
                // ends as "0,-0.5"; entry 0 therefore exists when it is copied to tvSendPan below.
                while (entries.size() <= control.channelIndex)
                    entries.add("0");
                entries.set(control.channelIndex, juce::String((double) control.value));
                send->state.setProperty(props::tvSendChannelPans, entries.joinIntoString(","), nullptr);
                send->state.setProperty(props::tvSendPan, entries[0].getDoubleValue(), nullptr);
                (control.channelIndex == 1 ? send->panRParam : send->panLParam)->setParameter(control.value, juce::sendNotification);
            }
        }
    }
}

// Lanes aimed at the send may be stored under different track keys, so all of them are searched by
// the send's id.
void EngineManager::reapplySendAutomation(const juce::String& sendId)
{
    for (auto& [key, lanes] : automationLanesByTrack)
        for (auto& lane : lanes)
        {
            const auto target = lane.getProperty("target", {});
            if (target.getProperty("type", {}).toString() == "SEND" && target.getProperty("sendId", {}).toString() == sendId)
            {
                applyLaneToCurveOnly(lane);
                syncMuteFlagsForLane(lane);
            }
        }
    // Runs even when no lane matched, so that a send without lanes also gets its enabled flag from
    // the user's mute.
    if (auto* send = findSendByAppId(sendId))
        syncSendMuteFlag(*send);
}
