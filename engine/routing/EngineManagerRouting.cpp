// Track routing: stored routes, outputs applied to the engine, refusals of
// routes that would feed back, and the wiring derived from routed inputs.
#include "engine/EditProperties.h"
#include "engine/EngineManager.h"
#include "engine/routing/RouteValues.h"

#include "audioengine/devices/DeviceManager.h"
#include "audioengine/model/EditUtilities.h"
#include "audioengine/playback/TransportControl.h"
#include "audioengine/recording/EditInputDevices.h"
#include "errors/BridgeErrors.h"

#include <algorithm>
#include <set>

namespace props = tarnvelle::props;
using tarnvelle::routing::getRoutingSourceId;
using tarnvelle::routing::getRoutingType;

namespace
{
// Keeps each track's stored input and output route, and the engine wiring that follows from them.
// The setters finish their checks before they change anything, then store the route and call
// applyRoutedInputSources, which sends each source track into one of its consumers and refreshes
// the render flags. While routingBatchDepth is above zero they only raise follow-up flags in place
// of that work and of the input sync. Errors come back as the return value, and success returns
// the serialized track.
bool isRoutedType(const juce::String& type) { return type == "bus" || type == "track"; }

// Walks the output chain from `start`; false when it comes back to a track
// already seen (the first being `origin`).
bool outputChainEnds(const audioengine::AudioTrack& origin, audioengine::AudioTrack* start)
{
    // Starting with the origin in the set catches a way back to it: with origin A and start B,
    // where B outputs to A, inserting A fails and the result is false. It also ends the walk on a
    // loop that doesn't include the origin. A null start counts as ending.
    std::set<audioengine::EditItemID> visited { origin.itemID };
    for (auto* current = start; current != nullptr; current = current->getOutput().getDestinationTrack())
        if (! visited.insert(current->itemID).second)
            return false;
    return true;
}
} // namespace

juce::var EngineManager::setTrackOutputRouting(const juce::String& id, const juce::var& routing)
{
    auto* track = findTrackById(id);
    if (track == nullptr)
        return tarnvelle::makeEngineError("NOT_FOUND", "Track not found: " + id);

    const auto key = nativeKeyOf(*track);
    // No route at all is a valid request: it forgets the stored one and returns the track to the
    // default output.
    if (routing.isVoid() || routing.isUndefined())
    {
        outputRoutes.erase(key);
        track->getOutput().setOutputToDefaultDevice();
    }
    else
    {
        const auto type = getRoutingType(routing);
        if (routing.getDynamicObject() == nullptr)
            return tarnvelle::makeEngineError("VALIDATION", "routing must be an object");
        if (const auto refusal = tarnvelle::routing::routeTextRefusal(routing); ! refusal.isVoid())
            return refusal;

        // Each branch only prepares its change, which runs after the last check. A refused request
        // thus leaves both the output and the stored route as they were.
        std::function<void()> apply;
        if (type.isEmpty() || type == "master")
        {
            apply = [track] { track->getOutput().setOutputToDefaultDevice(); };
        }
        else if (isRoutedType(type))
        {
            // The target may come under either name; "targetId" wins when both are filled.
            auto targetId = routing.getProperty("targetId", {}).toString();
            if (targetId.isEmpty())
                targetId = routing.getProperty("trackId", {}).toString();
            auto* target = findTrackById(targetId);
            if (target == nullptr)
                return tarnvelle::makeEngineError("NOT_FOUND", "Routing target not found: " + targetId);
            if (target == track)
                return tarnvelle::routing::feedbackError(
                    track->getName() + "'s output can't go to itself: the audio would feed back on itself. Choose another output.");
            // Two checks: whether the target already feeds this track, and whether the target's
            // output chain ends. The second also refuses a target whose outputs loop among
            // themselves, such as B to C and back to B.
            if (trackFeeds(*target, *track, true) || ! outputChainEnds(*track, target))
                return tarnvelle::routing::feedbackError(
                    track->getName() + "'s output can't go to " + target->getName() + ": " + target->getName()
                    + " already feeds " + track->getName() + feedRoutePhrase(*target, *track)
                    + " so the audio would feed back on itself. Remove that route, or choose another output.");
            apply = [track, target] { track->getOutput().setOutputToTrack(target); };
        }
        else if (type == "none" || type == "disconnected")
        {
            apply = [track] { track->getOutput().setOutputByName(audioengine::TrackOutput::noOutputName); };
        }
        else if (type == "device")
        {
            // A device route goes to the engine's default output, and the name is compared first
            // so that an unchanged output isn't set again.
            apply = [this, track] {
                const auto name = engine.getDeviceManager().getDefaultAudioOutDeviceName();
                if (track->getOutput().getOutputName() != name)
                    track->getOutput().setOutputByName(name);
            };
        }
        else
        {
            return tarnvelle::makeEngineError("VALIDATION", "Unknown output routing type: " + type);
        }

        apply();
        outputRoutes[key] = routing;

        // A track with its output disconnected doesn't stay armed, and the sync that follows
        // carries the disarm over to its input instance.
        if ((type == "none" || type == "disconnected") && isTrackArmed(key))
        {
            armedTracks[key] = false;
            if (routingBatchDepth > 0)
                inputAssignmentFollowUpPending = true;
            else
                syncTrackInputAssignments(false);
        }
    }

    if (routingBatchDepth > 0)
        routedInputsFollowUpPending = true;
    else
        applyRoutedInputSources();
    return serializeTrack(*track);
}

juce::var EngineManager::setTrackInputRouting(const juce::String& id, const juce::var& routing)
{
    auto* track = findTrackById(id);
    if (track == nullptr)
        return tarnvelle::makeEngineError("NOT_FOUND", "Track not found: " + id);

    const auto key = nativeKeyOf(*track);
    // Taken before the route changes, so the end of the method can tell a track that has just
    // turned to a hardware input from one that already used it.
    const bool wasHardware = recordsFromHardwareInput(*track);

    if (routing.isVoid() || routing.isUndefined())
    {
        // The engine's inputs are cleared at once here; the sync at the end may then assign the
        // preferred input, since a track without a route can still use it.
        inputRoutes.erase(key);
        if (edit != nullptr)
            edit->getTransport().getEditInputDevices().clearAllInputs(*track, nullptr);
    }
    else
    {
        if (routing.getDynamicObject() == nullptr)
            return tarnvelle::makeEngineError("VALIDATION", "routing must be an object");
        if (const auto refusal = tarnvelle::routing::routeTextRefusal(routing); ! refusal.isVoid())
            return refusal;

        const auto type = getRoutingType(routing);
        if (isRoutedType(type))
        {
            const auto sourceId = getRoutingSourceId(routing);
            auto* source = findTrackById(sourceId);
            if (source == nullptr)
                return tarnvelle::makeEngineError("NOT_FOUND", "Routing source not found: " + sourceId);
            if (source == track)
                return tarnvelle::routing::feedbackError(
                    track->getName() + " can't take its own output as its input: the audio would feed back on itself. Choose another input.");
            // The direction is the reverse of the output check: taking the source as input closes
            // a loop if this track already feeds that source.
            if (trackFeeds(*track, *source, true))
                return tarnvelle::routing::feedbackError(tarnvelle::routing::feedbackRefusal(
                    track->getName(), source->getName(), false, feedRoutePhrase(*track, *source)));
        }

        inputRoutes[key] = routing;
        // With input "none" an audio track has nothing to record, so it is disarmed before the
        // sync reads its state.
        if (type == "none" && takesAudioInput(*track))
            armedTracks[key] = false;
    }

    const bool deferred = routingBatchDepth > 0;
    if (deferred)
        routedInputsFollowUpPending = true;
    else
        applyRoutedInputSources();

    auto resync = [this, deferred] {
        if (deferred)
            inputAssignmentFollowUpPending = true;
        else
            syncTrackInputAssignments(false);
    };

    if (wasHardware)
    {
        resync();
    }
    else
    {
        resync();
        // Asked after the new route is stored. Only a track that has newly turned to hardware, and
        // is armed or monitored, reports that audio input is wanted.
        if (recordsFromHardwareInput(*track) && (isTrackArmed(key) || isTrackInputMonitored(key)))
            audioInputHealth->audioInputRequested();
    }
    return serializeTrack(*track);
}

// Collects the tracks that output into the target and forgets their stored routes to it. The
// engine outputs themselves aren't changed here; the caller gets the list and has to redirect
// them.
std::vector<audioengine::AudioTrack*> EngineManager::releaseOutputsInto(const audioengine::AudioTrack& target)
{
    std::vector<audioengine::AudioTrack*> released;
    if (edit == nullptr)
        return released;
    for (auto* t : audioengine::getAudioTracks(*edit))
    {
        if (t == &target)
            continue;
        // Covers outputs without a stored route, such as those applyRoutedInputSources chose. The
        // stored route is examined as well, because it may name the target while the engine's
        // output goes elsewhere.
        bool into = t->getOutput().getDestinationTrack() == &target;
        if (auto route = outputRoutes.find(nativeKeyOf(*t)); route != outputRoutes.end() && isRoutedType(getRoutingType(route->second)))
        {
            auto targetId = route->second.getProperty("targetId", {}).toString();
            if (targetId.isEmpty())
                targetId = route->second.getProperty("trackId", {}).toString();
            if (findTrackById(targetId) == &target)
            {
                outputRoutes.erase(route);
                into = true;
            }
        }
        if (into)
            released.push_back(t);
    }
    return released;
}

// Works from the stored routes and the present outputs alone, so it can be repeated after any
// route change: an output that already fits is left as it is.
void EngineManager::applyRoutedInputSources()
{
    if (edit == nullptr)
        return;

    const auto tracks = audioengine::getAudioTracks(*edit);

    // Each source's consumers, in edit order.
    std::map<audioengine::AudioTrack*, std::vector<audioengine::AudioTrack*>> consumers;
    for (auto* d : tracks)
    {
        auto route = inputRoutes.find(nativeKeyOf(*d));
        if (route == inputRoutes.end() || ! isRoutedType(getRoutingType(route->second)))
            continue;
        // A route whose source no longer exists, or that names the track itself, creates no
        // consumer.
        if (auto* source = findTrackById(getRoutingSourceId(route->second)); source != nullptr && source != d)
            consumers[source].push_back(d);
    }

    const auto defaultName = engine.getDeviceManager().getDefaultAudioOutDeviceName();
    for (auto* s : tracks)
    {
        auto& output = s->getOutput();
        if (auto stored = outputRoutes.find(nativeKeyOf(*s)); stored != outputRoutes.end())
        {
            const auto type = getRoutingType(stored->second);
            // An output the user sent to a bus, a track or nowhere wins over the derived wiring.
            // Only tracks with no stored route, or with the master or a device as output, go on.
            if (type.isNotEmpty() && type != "master" && type != "device")
                continue;
        }

        auto found = consumers.find(s);
        if (found != consumers.end())
        {
            const auto& list = found->second;
            auto* current = output.getDestinationTrack();
            // Any consumer will do, so a source that already outputs to one of them keeps it, even
            // if another comes earlier in the list.
            if (current != nullptr && std::find(list.begin(), list.end(), current) != list.end())
                continue;

            audioengine::AudioTrack* chosen = nullptr;
            // Takes the first consumer in edit order whose output chain doesn't lead back to the
            // source. With consumers A and B, where A outputs to the source, A is passed over and
            // B is chosen.
            for (auto* candidate : list)
                if (candidate != s && outputChainEnds(*s, candidate))
                {
                    chosen = candidate;
                    break;
                }

            // When each consumer would close a loop, the source is left without an output.
            if (chosen != nullptr)
                output.setOutputToTrack(chosen);
            else if (output.getOutputName() != audioengine::TrackOutput::noOutputName)
                output.setOutputByName(audioengine::TrackOutput::noOutputName);
            continue;
        }

        // A bus that no track takes as input is a mix bus like any other: its
        // sends and routed tracks reach the master through it. Cutting its
        // output here silenced every bus in the mix on the next re-derivation
        // (each opened session, a route to the master, a deleted track).
        if (output.getDestinationTrack() != nullptr || output.isOutputDisconnected())
            output.setOutputByName(defaultName);
    }

    if (updateRoutedInputRenderFlags())
        edit->restartPlayback();
}

// Brings three properties on each track's state in line with its routed input and monitor flag.
// The result is true only if one of them really changed, and both callers restart playback on
// that, so a repeated call with nothing new causes no restart.
bool EngineManager::updateRoutedInputRenderFlags()
{
    if (edit == nullptr)
        return false;

    bool changed = false;
    auto set = [&changed](juce::ValueTree& state, const juce::Identifier& id, const juce::var& value) {
        if (! state.hasProperty(id) || state.getProperty(id) != value)
        {
            // The null undo manager keeps these derived values out of the undo history.
            state.setProperty(id, value, nullptr);
            changed = true;
        }
    };
    auto remove = [&changed](juce::ValueTree& state, const juce::Identifier& id) {
        if (state.hasProperty(id))
        {
            state.removeProperty(id, nullptr);
            changed = true;
        }
    };

    for (auto* t : audioengine::getAudioTracks(*edit))
    {
        const auto key = nativeKeyOf(*t);
        audioengine::AudioTrack* source = nullptr;
        if (auto route = inputRoutes.find(key); route != inputRoutes.end() && isRoutedType(getRoutingType(route->second)))
            source = findTrackById(getRoutingSourceId(route->second));
        // A track that names itself as source is handled like one without a source.
        if (source == t)
            source = nullptr;

        const bool monitor = isTrackInputMonitored(key);
        auto& state = t->state;

        // The source outputs straight into this track, so the track records the source's ID as its
        // gated input. Monitoring also makes that input audible in a render and mutes the track's
        // own clips there.
        if (source != nullptr && source->getOutput().getDestinationTrack() == t)
        {
            set(state, props::gatedInputTrack, source->itemID.toString());
            if (monitor)
            {
                set(state, props::gatedInputAudibleWhenRendering, true);
                set(state, props::clipsMutedWhenRendering, true);
            }
            else
            {
                remove(state, props::gatedInputAudibleWhenRendering);
                remove(state, props::clipsMutedWhenRendering);
            }
        }
        else if (source != nullptr)
        {
            // The source plays somewhere else, for example into another consumer, so there is
            // nothing to gate on this track. A monitored track still has its clips muted in a
            // render.
            remove(state, props::gatedInputTrack);
            remove(state, props::gatedInputAudibleWhenRendering);
            if (monitor)
                set(state, props::clipsMutedWhenRendering, true);
            else
                remove(state, props::clipsMutedWhenRendering);
        }
        else
        {
            // Without a routed source all three go, so an earlier route leaves nothing behind in
            // the track's state.
            remove(state, props::gatedInputTrack);
            remove(state, props::gatedInputAudibleWhenRendering);
            remove(state, props::clipsMutedWhenRendering);
        }
    }
    return changed;
}
