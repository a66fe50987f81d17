// Automation lanes: the page's lanes, stored per track key exactly as sent,
// and the engine curves they are put onto. The page records and edits lanes;
// the engine only plays them.
#include "engine/EngineManager.h"

#include "audioengine/core/Identifiers.h"
#include "audioengine/model/EditUtilities.h"
#include "audioengine/plugins/builtin/AuxSendPlugin.h"
#include "audioengine/plugins/builtin/VolumeAndPanPlugin.h"
#include "engine/EditProperties.h"
#include "engine/routing/AutomationLanes.h"
#include "engine/routing/AutomationTargetIndex.h"
#include "errors/BridgeErrors.h"
#include "plugins/builtin/effects/TarnvelleChannelPan.h"

#include <algorithm>

namespace props = tarnvelle::props;
using namespace tarnvelle::automation;
using audioengine::AutomatableParameter;
using audioengine::AutomationCurve;
using tarnvelle::automation::AutomationTargetIndex;

namespace
{
// Copying a var shares its object, so a plain copy would still change along with the sender's
// lane; clone makes a separate tree.
juce::var deepCopy(const juce::var& lane)
{
    return lane.clone();
}

// Replaces numToRemove points from index start (time order) with points in
// time order that lie between the kept neighbours. The curve's state is
// taken out of its plug-in while its children change, so the curves read it
// twice instead of once per point, and a long lane is not quadratic; the
// points kept are the same state children as before.
void replaceCurvePoints(AutomatableParameter& parameter, int start, int numToRemove,
                        const AutomationCurve::PointArray& inserted)
{
    namespace IDs = audioengine::IDs;
    auto& curve = parameter.getCurve();
    auto* plugin = parameter.getPlugin();
    if (plugin == nullptr || (numToRemove <= 0 && inserted.empty()))
        return;

    // A ValueTree is a handle to shared data, so removing and adding children here changes the
    // plug-in's own state.
    auto pluginState = plugin->state;
    juce::ValueTree curveState;
    for (auto child : pluginState)
        if (child.hasType(IDs::AUTOMATIONCURVE) && child.getProperty(IDs::paramID).toString() == parameter.paramID)
            curveState = child;

    // Remembers where the curve's node stood so it goes back to the same place; -1 appends a node
    // that is new.
    int index = -1;
    if (curveState.isValid())
    {
        index = pluginState.indexOf(curveState);
        // The null undo manager keeps lane edits out of the undo history, here and in the other
        // state changes of this function.
        pluginState.removeChild(curveState, nullptr);
    }
    else
    {
        curveState = juce::ValueTree(IDs::AUTOMATIONCURVE);
        curveState.setProperty(IDs::paramID, parameter.paramID, nullptr);
    }

    // The children in the order the curve reads them: stable by time.
    std::vector<std::pair<double, juce::ValueTree>> order;
    for (auto child : curveState)
    {
        const auto time = (double) child.getProperty(IDs::t);
        // start and numToRemove count only the finite points gathered here; other children stay in
        // the tree and are not counted.
        if (child.hasType(IDs::POINT) && std::isfinite(time) && std::isfinite((double) child.getProperty(IDs::v)))
            order.push_back({ time, child });
    }
    std::stable_sort(order.begin(), order.end(), [](auto& a, auto& b) { return a.first < b.first; });

    // Clamped to the points found, so a count that is too large removes up to the end and a
    // negative one removes nothing.
    const int end = std::min((int) order.size(), start + std::max(0, numToRemove));
    // Removes by node and not by position, because the children may be stored in another order
    // than their times.
    for (int i = end; --i >= start;)
        curveState.removeChild(order[(size_t) i].second, nullptr);

    // New nodes go right behind the last kept point before start, or to the front when there is
    // none. With start 2 and that point at child 1, they land at children 2, 3 and so on.
    int childIndex = start > 0 && start - 1 < (int) order.size() ? curveState.indexOf(order[(size_t) start - 1].second) + 1 : 0;
    for (auto& point : inserted)
        curveState.addChild(juce::ValueTree(IDs::POINT, { { IDs::t, point.time }, { IDs::v, point.value }, { IDs::c, 0.0f } }),
                            childIndex++, nullptr);

    // The node exists only while it has points or a bypass.
    if (curveState.getNumChildren() > 0 || (bool) curveState.getProperty(IDs::bypass, false))
        pluginState.addChild(curveState, index, nullptr);
    // Comes last, when the node is either back in the plug-in's state or left out for good.
    curve.publishIfNeeded();
}
} // namespace

//==============================================================================
audioengine::AuxSendPlugin* EngineManager::findSendByAppId(const juce::String& appSendId) const
{
    // A send without a stored id reads as empty text, so an empty search would match the first
    // such send.
    if (appSendId.isEmpty() || edit == nullptr)
        return nullptr;
    for (auto* track : audioengine::getAudioTracks(*edit))
        for (auto* plugin : track->getAllPlugins())
            if (auto* send = dynamic_cast<audioengine::AuxSendPlugin*>(plugin))
                if (send->state.getProperty(props::tvAppSendId).toString() == appSendId)
                    return send;
    return nullptr;
}

// Suspension outranks the stored modes. The master has a mode of its own, a track keeps its mode
// in its state with "read" as the default, and a lane whose track is not found counts as "read"
// too.
juce::String EngineManager::effectiveAutomationMode(const juce::var& lane) const
{
    if (automationSuspended)
        return "off";
    const auto trackId = getLaneTrackId(lane);
    if (isMasterTrackId(trackId))
        return masterAutomationMode;
    if (auto* track = findTrackById(trackId))
        return track->state.getProperty(props::tvAutomationMode, "read").toString();
    return "read";
}

// Walks tracks and plug-ins in the same order as the direct searches, so where an id occurs twice
// the first one wins in both.
AutomationTargetIndex tarnvelle::automation::indexAutomationTargets(EngineManager& manager)
{
    AutomationTargetIndex index;
    auto* edit = manager.getEdit();
    if (edit == nullptr)
        return index;
    for (auto* track : audioengine::getAudioTracks(*edit))
    {
        index.addTrack(*track, manager.getTrackAppId(*track), EngineManager::nativeKeyOf(*track));
        for (auto* plugin : track->getAllPlugins())
        {
            if (auto* send = dynamic_cast<audioengine::AuxSendPlugin*>(plugin))
                index.addSend(*send, send->state.getProperty(props::tvAppSendId).toString());
            // Sends are tested as well, so a send that carries an insert id is found under both
            // ids. Plug-ins without an insert id are left out.
            if (const auto insertId = plugin->state.getProperty(props::tvAppInsertId).toString(); insertId.isNotEmpty())
                index.addInsert(*plugin, insertId);
        }
    }
    return index;
}

AutomatableParameter::Ptr EngineManager::resolveLaneParameter(const juce::var& lane)
{
    // Without an index the target is searched for directly in the edit, which suits a single lane.
    return tarnvelle::automation::resolveLaneParameter(*this, lane, nullptr);
}

// Returns null for a malformed lane, a missing target or an unknown parameter name. The type
// chooses the branch, and only TRACK lanes use the lane's trackId; SEND and INSERT lanes are found
// by their own ids across all tracks.
AutomatableParameter::Ptr tarnvelle::automation::resolveLaneParameter(EngineManager& manager, const juce::var& lane,
                                                                      const AutomationTargetIndex* targets)
{
    static const juce::Identifier targetKey("target"), typeKey("type"), parameterIdKey("parameterId"), sendIdKey("sendId"),
        insertIdKey("insertId");
    auto* edit = manager.getEdit();
    if (edit == nullptr || ! lane.isObject())
        return {};
    const auto target = lane.getProperty(targetKey, {});
    if (! target.isObject())
        return {};

    const auto type = target.getProperty(typeKey, {}).toString();
    const auto parameterId = target.getProperty(parameterIdKey, {}).toString();
    const auto channelIndex = laneChannelIndex(lane);

    if (type == "TRACK")
    {
        const auto trackId = getLaneTrackId(lane);
        if (EngineManager::isMasterTrackId(trackId))
        {
            auto volume = edit->getMasterVolumePlugin();
            // The master has only its volume here; other parameter names give null.
            return parameterId == "volume" && volume != nullptr ? volume->volParam : nullptr;
        }
        auto* track = targets != nullptr ? targets->trackById(trackId) : manager.findTrackById(trackId);
        auto* volume = track != nullptr ? track->getVolumePlugin() : nullptr;
        if (volume == nullptr)
            return {};
        if (parameterId == "volume")
            return volume->volParam;
        if (parameterId == "pan")
        {
            // A track with more than one channel and a channel panner has two pans: index 1 drives
            // the right one, any other index the left. Mono tracks and tracks without a panner
            // fall through to the volume plug-in's single pan.
            if ((int) track->state.getProperty(props::tvChannelCount, 1) > 1)
                if (auto* channelPan = manager.ensureChannelPanPlugin(*track, false))
                    return channelIndex == 1 ? channelPan->panR : channelPan->panL;
            return volume->panParam;
        }
        if (parameterId == "mute")
        {
            // A mute lane needs the channel panner's mute, so it is made here
            // even on a track that has no panner of its own.
            auto* channelPan = manager.ensureChannelPanPlugin(*track, true);
            return channelPan != nullptr ? channelPan->trackMute : nullptr;
        }
        return {};
    }

    if (type == "SEND")
    {
        const auto sendId = target.getProperty(sendIdKey, {}).toString();
        auto* send = targets != nullptr ? targets->sendById(sendId) : manager.findSendByAppId(sendId);
        if (send == nullptr)
            return {};
        if (parameterId == "level")
            return send->gainParam;
        // The same channel rule as for tracks: index 1 is the right pan, any other index the left.
        if (parameterId == "pan")
            return channelIndex == 1 ? send->panRParam : send->panLParam;
        if (parameterId == "mute")
            return send->muteParam;
        return {};
    }

    if (type == "INSERT")
    {
        const auto insertId = target.getProperty(insertIdKey, {}).toString();
        if (insertId.isEmpty())
            return {};
        // With an index the answer is final: an insert it does not hold gives null, with no second
        // search through the edit.
        if (targets != nullptr)
        {
            auto* plugin = targets->insertById(insertId);
            return plugin != nullptr ? plugin->getAutomatableParameterByID(parameterId) : nullptr;
        }
        for (auto* track : audioengine::getAudioTracks(*edit))
            for (auto* plugin : track->getAllPlugins())
                if (plugin->state.getProperty(props::tvAppInsertId).toString() == insertId)
                    return plugin->getAutomatableParameterByID(parameterId);
        return {};
    }
    return {};
}

void EngineManager::setCurveBypass(AutomationCurve& curve, bool bypassed)
{
    // Writes only on a difference, since lanes are applied again and again and mostly keep their
    // bypass state.
    if (curve.isBypassed() != bypassed)
        curve.setBypass(bypassed);
}

// Puts one lane onto the curve of the parameter it drives: an idle lane empties the curve, an
// active one is turned into engine points and merged with what is there. It leaves the stored
// lanes, the mute flags and the hand-back to its callers.
void EngineManager::applyLaneToCurveOnly(const juce::var& lane)
{
    if (edit == nullptr)
        return;
    auto parameter = resolveLaneParameter(lane);
    if (parameter == nullptr)
        return;

    auto& curve = parameter->getCurve();
    // Read once up front, so the parameter follows the curve at the position where the call began.
    const auto position = edit->getTransport().getPosition();
    auto clear = [&] {
        // The bypass goes first: replaceCurvePoints keeps an empty node that is bypassed, and the
        // cleared curve would otherwise stay behind in the state.
        setCurveBypass(curve, false);
        replaceCurvePoints(*parameter, 0, curve.getNumPoints(), {});
    };

    // Past this point the lane is known to have a non-empty points array, which the loop below
    // relies on when it dereferences getArray() unchecked.
    if (effectiveAutomationMode(lane) == "off" || ! laneHasPointsAndPlays(lane))
    {
        // The parameter keeps the value it has now.
        clear();
        return;
    }

    const auto target = lane.getProperty("target", {});
    if (target.getProperty("type", {}).toString() == "SEND" && target.getProperty("parameterId", {}).toString() == "pan")
        if (auto* send = findSendByAppId(target.getProperty("sendId", {}).toString()))
            if ((bool) send->state.getProperty(props::tvSendFollowMainPan, false))
            {
                // The send pans like its track; its own pan lane waits.
                clear();
                parameter->updateToFollowCurve(position);
                return;
            }

    // The new points in time order; equal times keep the lane's order.
    static const juce::Identifier pointsKey("points"), positionKey("position"), millisKey("millis"), ticksKey("ticks"),
        valueKey("value");
    AutomationCurve::PointArray next;
    for (auto& point : *lane.getProperty(pointsKey, {}).getArray())
    {
        // Milliseconds win when both are given, so 1500 millis becomes 1.5 seconds; ticks are
        // converted only when millis is absent.
        const auto where = point.getProperty(positionKey, {});
        double seconds = 0.0;
        if (const auto millis = where.getProperty(millisKey, {}); ! millis.isVoid())
            seconds = (double) millis / 1000.0;
        else
            seconds = ticksToTime((double) where.getProperty(ticksKey, 0.0));
        const auto value = point.getProperty(valueKey, 0.0);
        // Decibel lanes turn into fader positions here: 6 dB gives 1.0, 0 dB about 0.74, and -100
        // dB gives 0. Other lanes keep their value.
        next.push_back({ seconds, laneValueToParameter(lane, (double) value), 0.0f });
    }
    std::stable_sort(next.begin(), next.end(), [](auto& a, auto& b) { return a.time < b.time; });

    const auto kind = target.getProperty("valueKind", {}).toString();
    // A switch must hold its value and then jump, while plain points would ramp. Before a change
    // the old value is repeated at the new time: 0 at 1 s and 1 at 2 s become 0 at 1 s, 0 at 2 s
    // and 1 at 2 s.
    if (kind == "boolean" || kind == "choice")
    {
        AutomationCurve::PointArray stepped;
        for (size_t i = 0; i < next.size(); ++i)
        {
            if (i > 0 && ! (next[i].value == next[i - 1].value))
                stepped.push_back({ next[i].time, next[i - 1].value, 0.0f });
            stepped.push_back(next[i]);
        }
        next.swap(stepped);
    }
    // A point the curve cannot hold (a time beyond any number) is left out.
    next.erase(std::remove_if(next.begin(), next.end(), [](auto& p) { return ! std::isfinite(p.value) || ! std::isfinite(p.time); }),
               next.end());

    // Keep the matching head and tail of the present curve; replace the middle.
    const int existing = curve.getNumPoints(), count = (int) next.size();
    auto matches = [&](int curveIndex, int newIndex) {
        // Exact comparison is intended, as a kept point must equal what would be written. The
        // shape has to be 0 too, because new points are written with 0.
        const auto& p = next[(size_t) newIndex];
        return curve.getPointTime(curveIndex).inSeconds() == p.time && curve.getPointValue(curveIndex) == p.value
               && curve.getPointCurve(curveIndex) == 0.0f;
    };
    int prefix = 0;
    while (prefix < std::min(existing, count) && matches(prefix, prefix))
        ++prefix;
    int suffix = 0;
    if (existing - prefix > 0 && count - prefix > 0)
    {
        // Stops at the matched head on both sides, so no point is counted as head and tail at
        // once, as could happen with repeated equal points.
        while (suffix < existing - prefix && suffix < count - prefix && matches(existing - 1 - suffix, count - 1 - suffix))
            ++suffix;
        // Gives tail points back until the last new point lies strictly before the first kept one,
        // which replaceCurvePoints needs for its order. If both lie at 2.0 s, the kept one is
        // rewritten along with the middle.
        while (suffix > 0 && count - suffix > prefix
               && next[(size_t) (count - suffix - 1)].time >= curve.getPointTime(existing - suffix).inSeconds())
            --suffix;
    }
    // An unchanged lane has nothing to remove or insert and leaves the curve's state untouched.
    if (prefix < existing - suffix || prefix < count - suffix)
        replaceCurvePoints(*parameter, prefix, existing - suffix - prefix,
                           AutomationCurve::PointArray(next.begin() + prefix, next.begin() + (count - suffix)));

    // A live write holds the written value; otherwise the curve plays.
    const auto written = laneWriteValues.find(getLaneId(lane));
    setCurveBypass(curve, written != laneWriteValues.end());
    if (written != laneWriteValues.end())
    {
        const auto value = laneValueToParameter(lane, written->second);
        // Both the current and the base value are compared, so a value that already holds sends no
        // notification, while a difference in either one is still corrected.
        if (value != parameter->getCurrentValue() || value != parameter->getCurrentBaseValue())
            parameter->setParameter(value, juce::sendNotification);
    }
    parameter->updateToFollowCurve(position);
}

//==============================================================================
juce::var EngineManager::setAutomationLane(const juce::var& lane)
{
    // A full set ends the write on this lane: without the stored value, applying the lane lifts
    // the curve's bypass and the curve plays again.
    if (lane.isObject())
        laneWriteValues.erase(getLaneId(lane));
    return storeAutomationLane(lane, false);
}

juce::var EngineManager::setAutomationLaneDuringWrite(const juce::var& lane, std::optional<double> value)
{
    // Stored before the lane is applied, because applyLaneToCurveOnly looks it up. A call without
    // a value leaves an earlier written value in force.
    if (value.has_value() && lane.isObject() && getLaneId(lane).isNotEmpty())
        laneWriteValues[getLaneId(lane)] = *value;
    return storeAutomationLane(lane, true);
}

// The shared path of both setters: check, take the snapshot, store, apply to the curve, sync the
// mute flags, then commit the hand-backs. A lane without an id, or one whose track is not found,
// gives a void result and changes no lane or curve.
juce::var EngineManager::storeAutomationLane(const juce::var& lane, bool duringWrite)
{
    if (! lane.isObject())
        return {};
    const auto trackId = getLaneTrackId(lane);
    const auto laneId = getLaneId(lane);
    const bool master = isMasterTrackId(trackId);
    auto* track = findTrackById(trackId);
    if (trackId.isEmpty() || laneId.isEmpty() || (! master && track == nullptr))
        return {};

    if (master)
    {
        const auto target = lane.getProperty("target", {});
        if (! target.isObject())
            return tarnvelle::makeEngineError("VALIDATION", "Master automation target is missing");
        // Refuses only TRACK targets other than volume; other target types on the master pass this
        // check.
        if (target.getProperty("type", {}).toString() == "TRACK" && target.getProperty("parameterId", {}).toString() != "volume")
            return tarnvelle::makeEngineError("VALIDATION", "Master tracks do not have pan controls");
    }

    // Taken before the lane list or a curve changes, since commitAutomationHandbacks needs the
    // state from before the edit.
    const auto before = collectDrivenAutomationControls();

    // Lanes are filed under the native key, or "master", and not under the page's track id; the
    // other methods look them up the same way.
    auto& lanes = automationLanesByTrack[master ? juce::String("master") : nativeKeyOf(*track)];
    // During a write the sender's object is kept as it is, which spares a deep copy on each update
    // of a long lane; otherwise the stored lane is separate from the sender's.
    const auto stored = duringWrite ? lane : deepCopy(lane);
    bool replaced = false;
    // A lane with the same id is replaced at its place in the list, so its order among the track's
    // lanes does not change.
    for (auto& existing : lanes)
        if (getLaneId(existing) == laneId)
        {
            existing = stored;
            replaced = true;
            break;
        }
    if (! replaced)
        lanes.add(stored);

    applyLaneToCurveOnly(stored);
    syncMuteFlagsForLane(stored);
    commitAutomationHandbacks(before);

    // Updates during a write get a small acknowledgement instead of the whole serialized track.
    if (duringWrite)
    {
        auto applied = std::make_unique<juce::DynamicObject>();
        applied->setProperty("applied", true);
        return juce::var(applied.release());
    }
    if (master)
        return serializeMasterTrack();
    // Looked up again after the engine work instead of using the pointer found at the start.
    if (auto* again = findTrackById(trackId))
        return serializeTrack(*again);
    return {};
}

juce::var EngineManager::getAutomationLanes(const juce::String& trackId) const
{
    juce::Array<juce::var> result;
    // An empty id asks for the lanes of all tracks and the master in one flat list.
    if (trackId.isEmpty())
    {
        for (auto& [key, lanes] : automationLanesByTrack)
            for (auto& lane : lanes)
                result.add(juce::JSON::parse(juce::JSON::toString(lane, true)));
        return result;
    }

    // An id that matches no track is tried as a lane key itself, so a native key works here too;
    // an unknown one gives an empty list.
    juce::String key = trackId;
    if (isMasterTrackId(trackId))
        key = "master";
    else if (auto* track = findTrackById(trackId))
        key = nativeKeyOf(*track);

    if (auto found = automationLanesByTrack.find(key); found != automationLanesByTrack.end())
        for (auto& lane : found->second)
            result.add(deepCopy(lane));
    return result;
}

// False when no lane has the id. The search stops at the first match, so removing from the list
// inside the loop is harmless.
bool EngineManager::deleteAutomationLane(const juce::String& laneId)
{
    if (laneId.isEmpty())
        return false;
    const auto before = collectDrivenAutomationControls();

    for (auto& [key, lanes] : automationLanesByTrack)
        for (int i = lanes.size(); --i >= 0;)
        {
            if (getLaneId(lanes[i]) != laneId)
                continue;

            // This copy keeps the lane's object alive after it is removed from the list, for the
            // mute sync below.
            const auto lane = lanes[i];
            laneWriteValues.erase(laneId);
            if (auto parameter = resolveLaneParameter(lane))
            {
                auto& curve = parameter->getCurve();
                // As when clearing a lane, the bypass is lifted before the points go, so no empty
                // node remains.
                setCurveBypass(curve, false);
                replaceCurvePoints(*parameter, 0, curve.getNumPoints(), {});
            }
            lanes.remove(i);
            // Runs after the removal, so the flags are worked out without the deleted lane.
            syncMuteFlagsForLane(lane);
            commitAutomationHandbacks(before);
            return true;
        }
    return false;
}

juce::var EngineManager::setAutomationLaneBypass(const juce::String& laneId, bool bypassed)
{
    if (laneId.isEmpty())
        return {};
    const auto before = collectDrivenAutomationControls();

    for (auto& [key, lanes] : automationLanesByTrack)
        for (auto& lane : lanes)
        {
            if (getLaneId(lane) != laneId)
                continue;

            // Changes the stored object itself. Lists handed out by getAutomationLanes are copies
            // and do not change with it.
            if (auto* object = lane.getDynamicObject())
                object->setProperty("bypassed", bypassed);
            // A lane now bypassed counts as idle and its curve is emptied; the points stay in the
            // stored lane, from which lifting the bypass rebuilds the curve.
            applyLaneToCurveOnly(lane);
            syncMuteFlagsForLane(lane);
            commitAutomationHandbacks(before);

            if (key == "master")
                return serializeMasterTrack();
            if (auto* track = findTrackByNativeKey(key))
                return serializeTrack(*track);
            // The lane itself is the answer when its key no longer belongs to a track.
            return lane;
        }
    return {};
}

void EngineManager::setAutomationSuspended(bool suspended)
{
    // Setting the same state again would rebuild all curves for nothing.
    if (automationSuspended == suspended)
        return;
    const auto before = collectDrivenAutomationControls();
    // Flipped after the snapshot and before the loop, because effectiveAutomationMode reads it:
    // suspending empties the curves and resuming refills them from the stored lanes, which are not
    // altered.
    automationSuspended = suspended;
    for (auto& [key, lanes] : automationLanesByTrack)
        for (auto& lane : lanes)
        {
            applyLaneToCurveOnly(lane);
            syncMuteFlagsForLane(lane);
        }
    // One commit after all lanes are done, so the snapshot is set against the finished state and
    // not a half-changed one.
    commitAutomationHandbacks(before);
}
