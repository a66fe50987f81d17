#pragma once

#include "tests/engine/EngineFixture.h"

#include "audioengine/core/Identifiers.h"
#include "audioengine/devices/DeviceManager.h"
#include "engine/routing/RouteValues.h"
#include "tests/support/OfflineEditRender.h"

namespace tarnvelle::test
{
// An engine manager with named tracks, routes as the page sends them, and
// short renders of the edit.
struct RoutingFixture : public EngineManagerFixture
{
    juce::String make(const juce::String& name, const juce::String& type = "audio")
    {
        auto json = type == "bus" ? manager.createBusTrack(name, {}, 2) : manager.createTrack(type, name, 1000, {}, {}, {}, 1);
        return json.getProperty("id", {}).toString();
    }

    audioengine::AudioTrack& t(const juce::String& id) { return *manager.findTrackById(id); }

    static juce::var route(const juce::String& type, const juce::String& key = {}, const juce::String& value = {})
    {
        auto* o = new juce::DynamicObject();
        o->setProperty("type", type);
        if (key.isNotEmpty())
            o->setProperty(key, value);
        return juce::var(o);
    }

    juce::var output(const juce::String& id, const juce::var& r) { return manager.setTrackOutputRouting(id, r); }
    juce::var input(const juce::String& id, const juce::var& r) { return manager.setTrackInputRouting(id, r); }

    // The stored state a refusal must leave alone.
    juce::String storedState()
    {
        return juce::JSON::toString(manager.getAllTracks(), true);
    }

    juce::File dcWav(float value) { return writeDcWav(temp.file(), value); }

    void addDcClip(const juce::String& id, float value)
    {
        t(id).insertWaveClip("dc", dcWav(value),
                             { audioengine::TimeRange(audioengine::TimePosition(), audioengine::TimePosition::fromSeconds(1.0)), {} });
    }

    // The rendered left level in the middle of a tenth of a second.
    float renderedLevel()
    {
        const auto channels = renderEditChannels(edit(), 0.1);
        return channels.empty() || channels[0].empty() ? -1.0f : channels[0][channels[0].size() / 2];
    }
};
} // namespace tarnvelle::test
