#include "bridge/commands/TrackCommands.h"

#include "audioengine/core/Identifiers.h"
#include "engine/EditProperties.h"
#include "engine/EngineManager.h"
#include "errors/BridgeErrors.h"
#include <juce_graphics/juce_graphics.h>

namespace props = tarnvelle::props;

namespace tarnvelle::commands
{
namespace
{
juce::String text(const juce::var& params, const char* key, const juce::String& fallback = {})
{
    return params.getProperty(key, fallback).toString();
}

bool flag(const juce::var& params, const char* key)
{
    return (bool) params.getProperty(key, false);
}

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
    if (method == "tracks.getAll")
        return engine.getAllTracks();

    if (method == "tracks.create")
        return create(params);

    if (method == "tracks.delete")
    {
        const auto trackId = text(params, "trackId");
        if (hooks.closeEditorWindowsForTrack != nullptr)
            hooks.closeEditorWindowsForTrack(trackId);
        const bool ok = engine.deleteTrack(trackId);
        if (ok && hooks.deleteSendsToTrack != nullptr)
            hooks.deleteSendsToTrack(trackId);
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
        call(hooks.pushTrackList);
        return orNotFound(result, "Track");
    };

    if (method == "tracks.setName")
    {
        const auto name = text(params, "name");
        return notFoundAfterPush(engine.setTrackName(text(params, "trackId"), name));
    }
    if (method == "tracks.setMute")
    {
        const auto muted = flag(params, "muted");
        return notFoundAfterPush(engine.setTrackMute(text(params, "trackId"), muted));
    }
    if (method == "tracks.setSolo")
    {
        const auto soloed = flag(params, "soloed");
        return notFoundAfterPush(engine.setTrackSolo(text(params, "trackId"), soloed));
    }
    if (method == "tracks.setAutomationTrim")
    {
        const auto trim = flag(params, "automationTrim");
        return notFoundAfterPush(setAutomationTrim(text(params, "trackId"), trim));
    }
    if (method == "tracks.setSoloSafe")
    {
        const auto soloSafe = flag(params, "soloSafe");
        return notFoundAfterPush(engine.setTrackSoloSafe(text(params, "trackId"), soloSafe));
    }
    if (method == "tracks.setPanLink")
    {
        const auto inverse = params.getProperty("inverse", {});
        const auto link = params.getProperty("link", {});
        return notFoundAfterPush(engine.setTrackPanLink(text(params, "trackId"), link, inverse));
    }
    if (method == "tracks.setArm")
    {
        const auto armed = flag(params, "armed");
        if (hooks.breadcrumb != nullptr)
            hooks.breadcrumb("native.tracks.setArm " + juce::String(armed ? "true" : "false"));
        const auto result = engine.setTrackArm(text(params, "trackId"), armed);
        call(hooks.pushTrackList);
        call(hooks.pushTransportState);
        return orNotFound(result, "Track");
    }
    if (method == "tracks.setGain")
    {
        const auto gainDb = (double) params.getProperty("gainDb", 0.0);
        return notFoundAfterPush(engine.setTrackGain(text(params, "trackId"), gainDb));
    }
    if (method == "tracks.setAutomationMode")
    {
        const auto mode = text(params, "automationMode", "read");
        const auto result = engine.setTrackAutomationMode(text(params, "trackId"), mode);
        call(hooks.afterAutomationHandback);
        return result;
    }
    if (method == "tracks.setPan")
    {
        const auto trackId = text(params, "trackId");
        const auto channelIndex = (int) params.getProperty("channelIndex", -1);
        const auto pan = (double) params.getProperty("pan", 0.0);
        const auto result = engine.setTrackPan(trackId, pan, channelIndex);
        if (hooks.onSourceTrackPanChanged != nullptr)
            hooks.onSourceTrackPanChanged(trackId);
        call(hooks.pushTrackList);
        call(hooks.pushSendList);
        return result;
    }
    if (method == "tracks.setColor")
    {
        const auto color = text(params, "color");
        const auto result = setColor(text(params, "trackId"), color);
        call(hooks.pushTrackList);
        return result;
    }
    if (method == "tracks.setRealTimeProperties")
    {
        const auto properties = params.getProperty("realTimeProperties", {});
        return notFoundAfterPush(setRealTimeProperties(text(params, "trackId"), properties));
    }
    if (method == "tracks.reorder")
    {
        const auto newIndex = (int) params.getProperty("newIndex", 0);
        const auto result = engine.moveTrackToIndex(text(params, "trackId"), newIndex);
        call(hooks.pushTrackList);
        return result;
    }
    if (method == "tracks.reorderBatch")
    {
        if (const auto* ids = params.getProperty("trackIds", {}).getArray())
        {
            juce::StringArray texts;
            for (const auto& id : *ids)
                texts.add(id.toString());
            engine.moveTracksToEnd(texts);
        }
        call(hooks.pushTrackList);
        return engine.getAllTracks();
    }
    if (method == "tracks.getById")
        return getById(text(params, "trackId"));

    if (method == "tracks.setInputMonitor")
    {
        const auto enabled = flag(params, "enabled");
        const auto result = engine.setTrackInputMonitor(text(params, "trackId"), enabled);
        call(hooks.pushTrackList);
        call(hooks.pushTransportState);
        return result;
    }
    if (method == "tracks.setOutputRouting")
    {
        const auto routing = params.getProperty("routing", {});
        const auto result = engine.setTrackOutputRouting(text(params, "trackId"), routing);
        call(hooks.pushTrackList);
        return result;
    }
    if (method == "tracks.setInputRouting")
    {
        const auto routing = params.getProperty("routing", {});
        const auto result = engine.setTrackInputRouting(text(params, "trackId"), routing);
        call(hooks.pushTrackList);
        call(hooks.pushTransportState);
        return result;
    }

    return "error: unknown tracks method: " + method;
}

juce::var TrackCommands::create(const juce::var& params)
{
    const auto channelCount = (int) params.getProperty("channelCount", 0);
    const auto timeBase = text(params, "timeBase");
    const auto color = text(params, "color");
    const auto id = text(params, "id");
    const auto index = (int) params.getProperty("index", -1);
    const auto name = text(params, "name");
    const auto type = text(params, "type", "audio");

    auto result = engine.createTrack(type, name, index, id, color, timeBase, channelCount);
    if (result.isObject() && ! isError(result))
    {
        const auto mode = text(params, "automationMode", "read");
        result = engine.setTrackAutomationMode(result.getProperty("id", {}).toString(), mode);
    }
    call(hooks.pushTrackList);
    return result;
}

juce::var TrackCommands::setAutomationTrim(const juce::String& trackId, bool trim)
{
    if (EngineManager::isMasterTrackId(trackId))
    {
        engine.masterAutomationTrim = trim;
        return engine.serializeMasterTrack();
    }
    auto* track = engine.findTrackById(trackId);
    if (track == nullptr)
        return {};
    track->state.setProperty(props::tvAutomationTrim, trim, nullptr);
    return engine.serializeTrack(*track);
}

juce::var TrackCommands::setColor(const juce::String& trackId, const juce::String& color)
{
    if (EngineManager::isMasterTrackId(trackId))
        return engine.serializeMasterTrack();
    auto* track = engine.findTrackById(trackId);
    if (track == nullptr)
        return {};

    const auto argb = EngineManager::parseHexColor(color);
    const bool hasColour = track->state.hasProperty(audioengine::IDs::colour);
    // An unchanged colour writes nothing, so it makes no edit.
    if (! hasColour || track->getColour().getARGB() != argb)
        track->setColour(juce::Colour(argb));
    return engine.serializeTrack(*track);
}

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

juce::var TrackCommands::getById(const juce::String& trackId)
{
    if (EngineManager::isMasterTrackId(trackId))
        return engine.serializeMasterTrack();
    auto* track = engine.findTrackById(trackId);
    return track != nullptr ? engine.serializeTrack(*track) : juce::var();
}
} // namespace tarnvelle::commands
