// Whether a new connection would make audio feed back on itself, and the
// sentences that say how the existing path runs.
#include "engine/EngineManager.h"
#include "engine/routing/FeedbackGraph.h"
#include "engine/routing/RouteValues.h"

#include "audioengine/model/EditUtilities.h"
#include "audioengine/plugins/builtin/AuxReturnPlugin.h"
#include "audioengine/plugins/builtin/AuxSendPlugin.h"
#include "audioengine/plugins/external/ExternalPlugin.h"
#include "errors/BridgeErrors.h"
#include "requests/RequestParameters.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <unordered_map>

namespace tarnvelle::routing
{
// Answers whether audio already runs from one track to another, and words the refusal when a new
// connection would close a loop. Route values are read into a type and a source id, and a snapshot
// turns the edit's tracks into graph nodes joined by outputs, input routes, sends and key inputs.
// The reachability questions and the phrase naming the path each build a fresh snapshot, so they
// reflect the edit at the time of the call. Finding a track's direct input listeners skips the
// graph and reads the stored routes.
juce::String getRoutingType(const juce::var& route)
{
    if (route.getDynamicObject() == nullptr)
        return {};
    return route.getProperty("type", {}).toString();
}

// The texts read here are dropped; the reads are made so that the reader can report through
// refusal() on these five keys.
juce::var routeTextRefusal(const juce::var& route)
{
    requests::RequestParameters p(route, "routing");
    for (const auto* key : { "type", "targetId", "trackId", "sourceId", "deviceId" })
        p.text(key);
    return p.refusal();
}

// A non-empty sourceId wins. With an empty sourceId and a deviceId of "d1" the result is "d1"; a
// route that isn't an object gives an empty string.
juce::String getRoutingSourceId(const juce::var& route)
{
    if (route.getDynamicObject() == nullptr)
        return {};
    auto source = route.getProperty("sourceId", {}).toString();
    if (source.isEmpty())
        source = route.getProperty("deviceId", {}).toString();
    return source;
}

// The phrase is joined on without separators, so it must bring its own leading comma and space and
// its closing comma, as in "Bass already feeds Drums, through its output or a send, so the
// audio...".
juce::String feedbackRefusal(const juce::String& trackName, const juce::String& sourceName, bool recordContext,
                             const juce::String& phrase)
{
    return trackName + " can't take " + sourceName + " as its input: " + trackName + " already feeds " + sourceName
           + phrase + " so the audio would feed back on itself. "
           + (recordContext ? "Remove that route or choose another input, then press Record again."
                            : "Remove that route, or choose another input.");
}

juce::var feedbackError(const juce::String& message)
{
    return tarnvelle::makeEngineError("VALIDATION", message);
}
} // namespace tarnvelle::routing

namespace
{
using AudioTrack = audioengine::AudioTrack;
using tarnvelle::routing::FeedbackGraph;

// The edit's tracks as graph nodes, with every way audio moves between them.
struct RoutingSnapshot
{
    // A track's position in this array is also its node number in the graph and its value in the
    // index map, so the order must not change once edges are added.
    juce::Array<AudioTrack*> tracks;
    std::unordered_map<const AudioTrack*, int> index;
    FeedbackGraph graph { 0 };

    // Gives -1 for a track that isn't in the snapshot; the public queries check for it before
    // asking the graph.
    int indexOf(const AudioTrack& t) const
    {
        auto found = index.find(&t);
        return found != index.end() ? found->second : -1;
    }
};

// Ids and returns are gathered for all tracks before edges are added, because an edge may lead to
// a track later in the list. Edges point the way the audio flows.
RoutingSnapshot snapshotRouting(const EngineManager& manager, const audioengine::Edit& edit)
{
    RoutingSnapshot s;
    s.tracks = audioengine::getAudioTracks(edit);
    s.graph = FeedbackGraph(s.tracks.size());

    std::unordered_map<juce::String, int> byAppId;   // -1: ambiguous, finds nothing
    std::unordered_map<juce::String, int> byItemId;
    for (int i = 0; i < s.tracks.size(); ++i)
    {
        auto* t = s.tracks.getUnchecked(i);
        s.index[t] = i;
        auto appId = manager.getTrackAppId(*t);
        // If tracks 2 and 5 share an id, the entry starts as 2 and turns into -1; a third one
        // leaves it at -1. A route naming that id then adds no edge, instead of picking one of the
        // tracks by chance.
        auto [it, inserted] = byAppId.emplace(appId, i);
        if (! inserted)
            it->second = -1;
        byItemId[t->itemID.toString()] = i;
    }

    // Bus number -> the tracks holding a return on it (once per return).
    std::map<int, std::vector<int>> returnsByBus;
    for (int i = 0; i < s.tracks.size(); ++i)
        for (auto* p : s.tracks.getUnchecked(i)->getAllPlugins())
            if (auto* ret = dynamic_cast<audioengine::AuxReturnPlugin*>(p))
                returnsByBus[ret->getBusNumber()].push_back(i);

    for (int i = 0; i < s.tracks.size(); ++i)
    {
        auto* t = s.tracks.getUnchecked(i);

        if (auto* dest = t->getOutput().getDestinationTrack())
            s.graph.addEdge(i, s.indexOf(*dest));

        // A routed input: the source feeds the track that takes it.
        const auto key = EngineManager::nativeKeyOf(*t);
        // The route is stored with the receiving track, so the edge runs from the looked-up source
        // to this one. Other route types don't come from a track and add nothing.
        if (auto route = manager.inputRoutes.find(key); route != manager.inputRoutes.end())
        {
            const auto type = tarnvelle::routing::getRoutingType(route->second);
            if (type == "bus" || type == "track")
                if (auto src = byAppId.find(tarnvelle::routing::getRoutingSourceId(route->second));
                    src != byAppId.end() && src->second >= 0 && src->second != i)
                    s.graph.addEdge(src->second, i);
        }

        const auto plugins = t->getAllPlugins();
        for (int pi = 0; pi < plugins.size(); ++pi)
        {
            auto* p = plugins.getUnchecked(pi);
            // A send reaches every return on its bus, so each holder gets an edge from this track.
            if (auto* send = dynamic_cast<audioengine::AuxSendPlugin*>(p))
                if (auto r = returnsByBus.find(send->getBusNumber()); r != returnsByBus.end())
                    for (auto holder : r->second)
                        s.graph.addEdge(i, holder);

            // Key inputs are added apart from the plain edges so that a search can leave them out.
            // The plugin's position goes along, letting feedRoutePhrase name the plugin later from
            // the same list.
            const auto keySource = p->getSidechainSourceID();
            if (keySource.isValid())
                if (auto src = byItemId.find(keySource.toString()); src != byItemId.end())
                    s.graph.addKeyInput(src->second, i, pi);
        }
    }
    return s;
}

// Prefers the name in an external plugin's description and falls back to the plugin's own name
// when that is blank.
juce::String pluginDisplayName(audioengine::Plugin& plugin)
{
    if (auto* external = dynamic_cast<audioengine::ExternalPlugin*>(&plugin))
    {
        const auto described = external->getPluginDescription().name;
        if (described.isNotEmpty())
            return described;
    }
    return plugin.getName();
}

// Also the fallback wording whenever no particular key input can be named.
const juce::String plainPhrase(", through its output or a send,");
} // namespace

// Follows paths of any length, not just direct connections. With includeSidechains false, a path
// that needs a key input doesn't count.
bool EngineManager::trackFeeds(const AudioTrack& from, const AudioTrack& to, bool includeSidechains) const
{
    if (edit == nullptr)
        return false;
    const auto s = snapshotRouting(*this, *edit);
    const auto a = s.indexOf(from), b = s.indexOf(to);
    // A track outside the snapshot has no node, so the answer shrinks to whether both are the same
    // track.
    if (a < 0 || b < 0)
        return &from == &to;
    return s.graph.reaches(a, b, includeSidechains);
}

juce::String EngineManager::feedRoutePhrase(const AudioTrack& a, const AudioTrack& b) const
{
    if (edit == nullptr)
        return plainPhrase;
    const auto s = snapshotRouting(*this, *edit);
    const auto ia = s.indexOf(a), ib = s.indexOf(b);
    // A path without key inputs takes precedence; a plugin is named only when the tracks connect
    // through a key input alone.
    if (ia < 0 || ib < 0 || s.graph.reaches(ia, ib, false))
        return plainPhrase;

    const auto key = s.graph.findKeyInputOnPath(ia, ib);
    if (! key.has_value())
        return plainPhrase;

    auto* holder = s.tracks.getUnchecked(key->holder);
    // The index was taken from this same plugin list while the snapshot was built, so the list
    // must be read in the same form here.
    auto* plugin = holder->getAllPlugins()[key->pluginIndex];
    if (plugin == nullptr)
        return plainPhrase;
    return ", through the key input of " + pluginDisplayName(*plugin) + " on " + holder->getName() + ",";
}

// Asks the question backwards: a send adds a path from source to destination, so it closes a loop
// if the destination already feeds the source. If Drums outputs to Mix, a send from Mix to Drums
// is refused. Key inputs count as paths too. An empty result means that no loop was found.
std::optional<juce::String> EngineManager::sendFeedbackRefusal(const AudioTrack& source,
                                                                const AudioTrack& destination) const
{
    if (&source == &destination)
        return source.getName() + " can't send to itself: the audio would feed back on itself.";
    if (trackFeeds(destination, source, true))
        return source.getName() + " can't send to " + destination.getName() + ": " + destination.getName()
               + " already feeds " + source.getName() + feedRoutePhrase(destination, source)
               + " so the audio would feed back on itself. Remove that route, or choose another destination.";
    return std::nullopt;
}

// Returns only the tracks that take this one directly as their input, not those further down the
// chain, in the order the edit lists them.
std::vector<EngineManager::AudioTrack*> EngineManager::getInputListeners(const AudioTrack& track) const
{
    std::vector<AudioTrack*> listeners;
    if (edit == nullptr)
        return listeners;

    for (auto* t : audioengine::getAudioTracks(*edit))
    {
        if (t == &track)
            continue;
        auto route = inputRoutes.find(nativeKeyOf(*t));
        if (route == inputRoutes.end())
            continue;
        // The type is checked first because the source id may really be a device id, which must
        // not be looked up as a track.
        const auto type = tarnvelle::routing::getRoutingType(route->second);
        if ((type == "bus" || type == "track")
            && findTrackById(tarnvelle::routing::getRoutingSourceId(route->second)) == &track)
            listeners.push_back(t);
    }
    return listeners;
}
