/*
 * Serves the track requests of the page: each method reads its parameters, calls the engine,
 * pushes the lists that may have changed and answers with the engine's result. The parameter
 * reader remembers a refusal, so one check after the last read covers the fields read before it,
 * and it must come before the engine call. Hooks connect the tracks to editor windows, recording
 * takes and sends, and their order around the engine call matters most when a track is deleted.
 * Changes that need more than one engine call, or that write to the track's state directly, have
 * their own methods at the end.
 */
#include "bridge/commands/TrackCommands.h"

#include "audioengine/core/Identifiers.h"
#include "engine/EditProperties.h"
#include "engine/EngineManager.h"
#include "errors/BridgeErrors.h"
#include "requests/RequestParameters.h"
#include <juce_graphics/juce_graphics.h>

namespace props = tarnvelle::props;

namespace tarnvelle::commands
{
namespace
{
// Lets create() tell a failure object from a serialized track, since both arrive as objects.
bool isError(const juce::var& value)
{
    return value.isObject() && value.hasProperty("error");
}
} // namespace

TrackCommands::TrackCommands(EngineManager& engineToUse, Hooks hooksToUse)
    : engine(engineToUse), hooks(std::move(hooksToUse))
{
}

juce::var TrackCommands::dispatch(const juce::String& method, const juce::var& params)
{
    // The three methods up to the reader below do not use a single "trackId", so they are handled
    // before it is read.
    if (method == "tracks.getAll")
        return engine.getAllTracks();

    if (method == "tracks.create")
        return create(params);
    if (method == "tracks.reorderBatch")
        return reorder(params);

    // Every other method reads its parameters first; a refused parameter
    // answers before anything is called or pushed.
    requests::RequestParameters p(params);
    const auto trackId = p.text("trackId");

    if (method == "tracks.delete")
    {
        if (p.refused())
            return p.refusal();
        // Editor windows are closed and a running take is ended while the track still exists,
        // because both refer to it by id. After the deletion there would be no track left to find.
        if (hooks.closeEditorWindowsForTrack != nullptr)
            hooks.closeEditorWindowsForTrack(trackId);
        if (hooks.endTakeOnTrack != nullptr)
            hooks.endTakeOnTrack(trackId);
        const bool ok = engine.deleteTrack(trackId);
        // Sends to the track go only when the deletion worked; a failed deletion must not cost the
        // other tracks their sends.
        if (ok && hooks.deleteSendsToTrack != nullptr)
            hooks.deleteSendsToTrack(trackId);
        // The lists are pushed after a failed deletion too, so the page can drop a track it had
        // already hidden or removed wrongly.
        call(hooks.pushSendList);
        call(hooks.pushTrackList);
        call(hooks.pushRegionList);
        auto reply = std::make_unique<juce::DynamicObject>();
        reply->setProperty("success", ok);
        reply->setProperty("trackId", trackId);
        return juce::var(reply.release());
    }

    // The setters that answer NOT_FOUND "Track not found" for an unknown track.
    const auto notFoundAfterPush = [this](const juce::var& result) {
        // The push happens before the result is judged, so a page holding an unknown track gets
        // the current list along with the error.
        call(hooks.pushTrackList);
        return orNotFound(result, "Track");
    };

    if (method == "tracks.setName")
    {
        const auto name = p.text("name");
        if (p.refused())
            return p.refusal();
        return notFoundAfterPush(engine.setTrackName(trackId, name));
    }
    if (method == "tracks.setMute")
    {
        const auto muted = p.flag("muted");
        if (p.refused())
            return p.refusal();
        return notFoundAfterPush(engine.setTrackMute(trackId, muted));
    }
    if (method == "tracks.setSolo")
    {
        const auto soloed = p.flag("soloed");
        if (p.refused())
            return p.refusal();
        return notFoundAfterPush(engine.setTrackSolo(trackId, soloed));
    }
    if (method == "tracks.setAutomationTrim")
    {
        const auto trim = p.flag("automationTrim");
        if (p.refused())
            return p.refusal();
        return notFoundAfterPush(setAutomationTrim(trackId, trim));
    }
    if (method == "tracks.setSoloSafe")
    {
        const auto soloSafe = p.flag("soloSafe");
        if (p.refused())
            return p.refusal();
        return notFoundAfterPush(engine.setTrackSoloSafe(trackId, soloSafe));
    }
    if (method == "tracks.setPanLink")
    {
        if (p.refused())
            return p.refusal();
        // Both values go to the engine as they arrived, so only the track id can be refused here.
        return notFoundAfterPush(engine.setTrackPanLink(trackId, p.value("link"), p.value("inverse")));
    }
    if (method == "tracks.setArm")
    {
        const auto armed = p.flag("armed");
        if (p.refused())
            return p.refusal();
        // Left before the engine call, so the trail already names this step if arming does not
        // return.
        if (hooks.breadcrumb != nullptr)
            hooks.breadcrumb("native.tracks.setArm " + juce::String(armed ? "true" : "false"));
        const auto result = engine.setTrackArm(trackId, armed);
        call(hooks.pushTrackList);
        // Arming also sends the transport state, which is why this method does not use the shared
        // helper above.
        call(hooks.pushTransportState);
        return orNotFound(result, "Track");
    }
    if (method == "tracks.setGain")
    {
        // The fader law ends at -100 and +6 dB; anything beyond reads as that end.
        const auto gainDb = p.clampedNumber("gainDb", 0.0, -100.0, 6.0);
        if (p.refused())
            return p.refusal();
        return notFoundAfterPush(engine.setTrackGain(trackId, gainDb));
    }
    if (method == "tracks.setAutomationMode")
    {
        const auto mode = p.text("automationMode", "read");
        if (p.refused())
            return p.refusal();
        const auto result = engine.setTrackAutomationMode(trackId, mode);
        // The mode change is followed by this hook instead of a track list push from here, and the
        // engine's result is returned unchanged.
        call(hooks.afterAutomationHandback);
        return result;
    }
    if (method == "tracks.setPan")
    {
        // Pans end at -1 and 1; every channel index has a meaning.
        const auto channelIndex = p.clampedInteger("channelIndex", -1);
        const auto pan = p.clampedNumber("pan", 0.0, -1.0, 1.0);
        if (p.refused())
            return p.refusal();
        const auto result = engine.setTrackPan(trackId, pan, channelIndex);
        // Called after the engine has received the new pan, so whatever follows the source track's
        // pan reads the new value. The send list is pushed after it for the same reason.
        if (hooks.onSourceTrackPanChanged != nullptr)
            hooks.onSourceTrackPanChanged(trackId);
        call(hooks.pushTrackList);
        call(hooks.pushSendList);
        return result;
    }
    if (method == "tracks.setColor")
    {
        const auto color = p.text("color");
        if (p.refused())
            return p.refusal();
        // setColor() gives void for an unknown track, and it is passed on as it is rather than
        // turned into a NOT_FOUND error.
        const auto result = setColor(trackId, color);
        call(hooks.pushTrackList);
        return result;
    }
    if (method == "tracks.setRealTimeProperties")
    {
        if (p.refused())
            return p.refusal();
        return notFoundAfterPush(setRealTimeProperties(trackId, p.value("realTimeProperties")));
    }
    if (method == "tracks.reorder")
    {
        // Below 0 means the start, past the last track the end.
        const auto newIndex = p.clampedInteger("newIndex", 0);
        if (p.refused())
            return p.refusal();
        const auto result = engine.moveTrackToIndex(trackId, newIndex);
        call(hooks.pushTrackList);
        return result;
    }
    // A pure read, so nothing is pushed.
    if (method == "tracks.getById")
        return p.refused() ? p.refusal() : getById(trackId);

    if (method == "tracks.setInputMonitor")
    {
        const auto enabled = p.flag("enabled");
        if (p.refused())
            return p.refusal();
        const auto result = engine.setTrackInputMonitor(trackId, enabled);
        call(hooks.pushTrackList);
        call(hooks.pushTransportState);
        return result;
    }
    if (method == "tracks.setOutputRouting")
    {
        if (p.refused())
            return p.refusal();
        const auto result = engine.setTrackOutputRouting(trackId, p.value("routing"));
        call(hooks.pushTrackList);
        return result;
    }
    if (method == "tracks.setInputRouting")
    {
        if (p.refused())
            return p.refusal();
        const auto result = engine.setTrackInputRouting(trackId, p.value("routing"));
        call(hooks.pushTrackList);
        call(hooks.pushTransportState);
        return result;
    }

    return "error: unknown tracks method: " + method;
}

// Reads all fields, creates the track and then sets its automation mode as a second step. An
// omitted type means "audio", an omitted mode "read", and an omitted index is passed as -1.
juce::var TrackCommands::create(const juce::var& params)
{
    requests::RequestParameters p(params);
    // The engine limits the channel count to 1..2 and places any index.
    const auto channelCount = p.clampedInteger("channelCount", 0);
    const auto timeBase = p.text("timeBase");
    const auto color = p.text("color");
    const auto id = p.text("id");
    const auto index = p.clampedInteger("index", -1);
    const auto name = p.text("name");
    const auto type = p.text("type", "audio");
    const auto mode = p.text("automationMode", "read");
    // Checked before the track exists, so a refusal leaves no track behind.
    if (! p.refused() && ! EngineManager::isAutomationMode(mode))
        p.refuse("Unknown automation mode: " + mode);
    if (p.refused())
    {
        // A refused creation pushes the list as well, unlike the refusals in dispatch().
        call(hooks.pushTrackList);
        return p.refusal();
    }

    auto result = engine.createTrack(type, name, index, id, color, timeBase, channelCount);
    // The mode is set only on a track that was really created. Its id comes from the engine's
    // reply, because the requested id may be empty, and the reply to the mode change then replaces
    // the first one.
    if (result.isObject() && ! isError(result))
        result = engine.setTrackAutomationMode(result.getProperty("id", {}).toString(), mode);
    call(hooks.pushTrackList);
    return result;
}

juce::var TrackCommands::reorder(const juce::var& params)
{
    // Ids are texts: an object is refused, not moved as "no track".
    requests::RequestParameters p(params);
    const auto* ids = p.value("trackIds").getArray();
    juce::StringArray texts;
    if (ids != nullptr)
        for (int i = 0; i < ids->size(); ++i)
        {
            // All entries are checked before any track moves, so one bad entry refuses the whole
            // order. With ["a", {}, "b"] the message names trackIds[1] and the tracks stay where
            // they were.
            const auto text = requests::textOf(ids->getReference(i));
            if (! text.has_value())
                p.refuse("trackIds[" + juce::String(i) + "] must be a string");
            texts.add(text.value_or(juce::String()));
        }
    if (p.refused())
        return p.refusal();
    // A missing list, or a value that is not an array, moves nothing but still gets the current
    // tracks as its answer.
    if (ids != nullptr)
        engine.moveTracksToEnd(texts);
    call(hooks.pushTrackList);
    return engine.getAllTracks();
}

juce::var TrackCommands::setAutomationTrim(const juce::String& trackId, bool trim)
{
    // The master's flag is a member of the engine, while other tracks keep theirs as a property of
    // their own state, so the master must be caught before the lookup.
    if (EngineManager::isMasterTrackId(trackId))
    {
        engine.masterAutomationTrim = trim;
        return engine.serializeMasterTrack();
    }
    auto* track = engine.findTrackById(trackId);
    if (track == nullptr)
        return {};
    // The null undo manager keeps this change out of the undo history.
    track->state.setProperty(props::tvAutomationTrim, trim, nullptr);
    return engine.serializeTrack(*track);
}

juce::var TrackCommands::setColor(const juce::String& trackId, const juce::String& color)
{
    // The master's colour is not changed here; the request is simply answered with its present
    // state.
    if (EngineManager::isMasterTrackId(trackId))
        return engine.serializeMasterTrack();
    auto* track = engine.findTrackById(trackId);
    if (track == nullptr)
        return {};

    const auto argb = EngineManager::parseHexColor(color);
    // Both tests are needed: a track without a stored colour can still report a default one. If
    // the requested colour equals that default, it is written all the same, so that the track
    // holds it from then on.
    const bool hasColour = track->state.hasProperty(audioengine::IDs::colour);
    // An unchanged colour writes nothing, so it makes no edit.
    if (! hasColour || track->getColour().getARGB() != argb)
        track->setColour(juce::Colour(argb));
    return engine.serializeTrack(*track);
}

// Keeps the properties as one line of JSON text in the track's state. Any value that is not an
// object or array, such as null or a number, removes the stored text. An unknown track gives void,
// which the caller turns into its NOT_FOUND answer.
juce::var TrackCommands::setRealTimeProperties(const juce::String& trackId, const juce::var& properties)
{
    auto* track = engine.findTrackById(trackId);
    if (track == nullptr)
        return {};
    if (properties.isObject() || properties.isArray())
        track->state.setProperty(props::tarnvelleRealTimeProperties, juce::JSON::toString(properties, true), nullptr);
    else
        track->state.removeProperty(props::tarnvelleRealTimeProperties, nullptr);
    return engine.serializeTrack(*track);
}

// An unknown id gives void rather than an error, so the page can use this to test whether a track
// exists.
juce::var TrackCommands::getById(const juce::String& trackId)
{
    if (EngineManager::isMasterTrackId(trackId))
        return engine.serializeMasterTrack();
    auto* track = engine.findTrackById(trackId);
    return track != nullptr ? engine.serializeTrack(*track) : juce::var();
}
} // namespace tarnvelle::commands
