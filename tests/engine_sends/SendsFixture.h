/*
 * Builds small sessions for the send tests, drives them through the command rows and renders them
 * offline to plain sample values. A test makes its tracks first, gives a source a constant signal,
 * cuts its direct output and adds a send; the rendered level is then the gain of the send path.
 * The id in the reply to a send is the key by which later calls and the plug-in lookup find it
 * again. Pushes from the command rows land in one list of names, in the order they were made.
 */
#pragma once

#include "tests/engine/EngineFixture.h"
#include "tests/support/JsonValues.h"

#include "audioengine/core/Identifiers.h"
#include "audioengine/model/EditUtilities.h"
#include "audioengine/plugins/builtin/AuxReturnPlugin.h"
#include "audioengine/plugins/builtin/AuxSendPlugin.h"
#include "audioengine/render/EditRenderer.h"
#include "bridge/commands/AutomationCommands.h"
#include "bridge/commands/MidiCommands.h"
#include "bridge/commands/MixCommands.h"
#include "engine/routing/SendManager.h"

#include <future>

namespace tarnvelle::test
{
// An engine manager with its send manager and the bus, mix, send, automation
// and MIDI rows, the pushes they make, DC sources and short renders.
struct SendsFixture : public EngineManagerFixture
{
    SendsFixture()
    {
        commands::MixCommands::Hooks mixHooks;
        mixHooks.pushTrackList = [this] { events.add("trackList"); };
        mixHooks.pushSendList = [this] { events.add("sendList"); };
        mixHooks.pushRegionList = [this] { events.add("regionList"); };
        mix = std::make_unique<commands::MixCommands>(manager, sends, mixHooks);

        commands::AutomationCommands::Hooks automationHooks;
        automationHooks.afterAutomationHandback = [this] { events.add("handback"); };
        automationHooks.pushTransportState = [this] { events.add("transportState"); };
        automation = std::make_unique<commands::AutomationCommands>(manager, automationHooks);
    }

    juce::var call(const juce::String& method, const juce::var& params = {})
    {
        // Any name without this prefix goes to the mix rows, so the error for an unknown "sends."
        // or "buses." method comes from there.
        if (method.startsWith("automation."))
            return automation->dispatch(method, params);
        return mix->dispatch(method, params);
    }

    // A track of the given type and channels with a fixed id.
    juce::String make(const juce::String& id, const juce::String& type = "audio", int channels = 1, juce::String name = {})
    {
        if (name.isEmpty())
            name = "Track " + id;
        auto json = type == "bus" ? manager.createBusTrack(name, id, channels)
                                  : manager.createTrack(type, name, 1000, id, {}, {}, channels);
        // An EXPECT, because gtest's ASSERT macros need a function that returns void.
        EXPECT_EQ(json.getProperty("id", {}).toString(), id) << juce::JSON::toString(json);
        return id;
    }

    // The track must exist; a test that asks whether one is still there calls findTrackById itself
    // and checks for null.
    audioengine::AudioTrack& t(const juce::String& id) { return *manager.findTrackById(id); }

    juce::var send(const juce::String& from, const juce::String& to, std::initializer_list<std::pair<const char*, juce::var>> extra = {})
    {
        auto params = jsonObject({ { "sourceTrackId", from }, { "destinationTrackId", to } });
        // The extras are set after the two track ids, so an extra with the same key replaces the
        // id.
        for (auto& [key, value] : extra)
            params.getDynamicObject()->setProperty(key, value);
        return call("sends.create", params);
    }

    audioengine::AuxSendPlugin& plugin(const juce::var& sendJson)
    {
        // Looks the send up afresh on each call, so it also finds one that has been moved. The
        // JSON must be a successful reply, since the id is read from it.
        return *sends.findSendById(sendJson.getProperty("id", {}).toString());
    }

    static int countOf(audioengine::Track& track, const juce::String& type)
    {
        int n = 0;
        for (auto& each : pluginTypes(track))
            n += each == type ? 1 : 0;
        return n;
    }

    // A DC clip of one second: one value per channel.
    void addDc(const juce::String& id, std::vector<float> values)
    {
        // The name holds the channel count and the first value, and an existing file is reused.
        // Clips that agree in both must therefore agree in their other values too.
        auto file = temp / ("dc" + juce::String((int) values.size()) + "_" + juce::String(values[0]) + ".wav");
        if (! file.existsAsFile())
        {
            juce::AudioBuffer<float> buffer((int) values.size(), 44100);
            for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                for (int i = 0; i < buffer.getNumSamples(); ++i)
                    buffer.setSample(ch, i, values[(size_t) ch]);
            juce::WavAudioFormat wav;
            // 32 bits make this a float WAV, so a value such as 1.0 is stored exactly. The writer
            // must be gone before the clip is inserted, which the enclosing block ensures.
            std::unique_ptr<juce::AudioFormatWriter> writer(
                wav.createWriterFor(file.createOutputStream().release(), 44100.0, (unsigned) values.size(), 32, {}, 0));
            writer->writeFromAudioSampleBuffer(buffer, 0, buffer.getNumSamples());
        }
        t(id).insertWaveClip("dc", file,
                             { audioengine::TimeRange(audioengine::TimePosition(), audioengine::TimePosition::fromSeconds(1.0)), {} });
    }

    // The source plays only into its sends: the master hears the returns alone.
    void silence(const juce::String& id) { t(id).getOutput().setOutputByName("(no output)"); }

    struct Rendered
    {
        std::vector<float> left, right;
        // Reads one frame halfway through, away from both ends: 0.1 s is about 4410 samples, so
        // about index 2205. Both vectors must hold at least one sample.
        std::pair<float, float> middle() const { return { left[left.size() / 2], right[right.size() / 2] }; }
    };

    Rendered render(double seconds = 0.1)
    {
        audioengine::Renderer::Parameters p;
        p.edit = &edit();
        p.time = audioengine::TimeRange(audioengine::TimePosition(), audioengine::TimePosition::fromSeconds(seconds));
        p.sampleRateForAudio = 44100;
        p.blockSizeForAudio = 512;
        p.checkNodesForAudio = false;

        // Shared with the block callback, which keeps the vectors alive for as long as it exists
        // itself.
        auto out = std::make_shared<Rendered>();
        std::promise<juce::String> done;
        auto handle = audioengine::EditRenderer::render(
            p,
            [out](const juce::AudioBuffer<float>& b, int n) {
                out->left.insert(out->left.end(), b.getReadPointer(0), b.getReadPointer(0) + n);
                out->right.insert(out->right.end(), b.getReadPointer(1), b.getReadPointer(1) + n);
            },
            [&done](juce::File, juce::String error) { done.set_value(error); });
        auto future = done.get_future();
        EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_EQ(future.get(), juce::String());
        handle.reset();
        // A render without blocks yields one sample of -1 per channel, so middle() has something
        // to read and the test fails on a wrong level.
        if (out->left.empty())
        {
            out->left.push_back(-1.0f);
            out->right.push_back(-1.0f);
        }
        return *out;
    }

    // Declared before the command rows that are handed it, so it is destroyed after them.
    SendManager sends { manager };
    std::unique_ptr<commands::MixCommands> mix;
    std::unique_ptr<commands::AutomationCommands> automation;
    juce::StringArray events;
};
} // namespace tarnvelle::test
