#pragma once

#include "tests/engine/EngineFixture.h"

#include "audioengine/core/Identifiers.h"
#include "audioengine/devices/DeviceManager.h"
#include "audioengine/render/EditRenderer.h"
#include "engine/routing/RouteValues.h"

#include <future>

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

    juce::File dcWav(float value)
    {
        auto file = temp / ("dc" + juce::String(value) + ".wav");
        if (file.existsAsFile())
            return file;
        juce::AudioBuffer<float> buffer(1, 44100);
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            buffer.setSample(0, i, value);
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer(
            wav.createWriterFor(file.createOutputStream().release(), 44100.0, 1, 32, {}, 0));
        writer->writeFromAudioSampleBuffer(buffer, 0, buffer.getNumSamples());
        return file;
    }

    void addDcClip(const juce::String& id, float value)
    {
        t(id).insertWaveClip("dc", dcWav(value),
                             { audioengine::TimeRange(audioengine::TimePosition(), audioengine::TimePosition::fromSeconds(1.0)), {} });
    }

    // The rendered left level in the middle of a tenth of a second.
    float renderedLevel()
    {
        audioengine::Renderer::Parameters p;
        p.edit = &edit();
        p.time = audioengine::TimeRange(audioengine::TimePosition(), audioengine::TimePosition::fromSeconds(0.1));
        p.sampleRateForAudio = 44100;
        p.checkNodesForAudio = false;

        auto left = std::make_shared<std::vector<float>>();
        std::promise<juce::String> done;
        auto handle = audioengine::EditRenderer::render(
            p,
            [left](const juce::AudioBuffer<float>& b, int n) {
                left->insert(left->end(), b.getReadPointer(0), b.getReadPointer(0) + n);
            },
            [&done](juce::File, juce::String error) { done.set_value(error); });
        auto future = done.get_future();
        EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_EQ(future.get(), juce::String());
        handle.reset();
        return left->empty() ? -1.0f : (*left)[left->size() / 2];
    }
};
} // namespace tarnvelle::test
