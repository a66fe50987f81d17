// Routing questions on a large session: 400 tracks with 4 plug-ins each, 100
// sends and 20 key inputs. Goals: a refusal that needs the key phrase below
// 20 ms, an accepted route and the input sync of a play below 5 ms each (the play
// itself, with its graph build, is measured beside it).
#include "audioengine/core/Identifiers.h"
#include "audioengine/model/EditUtilities.h"
#include "audioengine/plugins/builtin/AuxReturnPlugin.h"
#include "audioengine/plugins/builtin/AuxSendPlugin.h"
#include "audioengine/plugins/builtin/LevelMeterPlugin.h"
#include "engine/EngineManager.h"

#include <benchmark/benchmark.h>

namespace
{
juce::var route(const juce::String& type, const juce::String& key, const juce::String& value)
{
    auto* o = new juce::DynamicObject();
    o->setProperty("type", type);
    o->setProperty(key, value);
    return juce::var(o);
}

struct LargeSession
{
    LargeSession()
    {
        // The message thread is this one.
        manager.createNewEdit();
        // 399 tracks and the bus: the edit's limit of 400.
        for (int i = 0; i < 399; ++i)
            ids.add(manager.createTrack("audio", "T" + juce::String(i), 1000, {}, {}, {}, 1)["id"].toString());
        bus = manager.createBusTrack("Bus", {}, 2)["id"].toString();

        auto tracks = audioengine::getAudioTracks(*manager.getEdit());
        auto* first = manager.findTrackById(ids[0]);
        for (int i = 0; i < 399; ++i)
        {
            auto* t = manager.findTrackById(ids[i]);
            while (t->getAllPlugins().size() < 4)
                t->getPluginList().insertPlugin(audioengine::LevelMeterPlugin::create(), 0);
            if (i < 100)
                t->getPluginList().insertPlugin(audioengine::AuxSendPlugin::create(i % 10), 0);
            if (i >= 389)
                t->getPluginList().insertPlugin(audioengine::AuxReturnPlugin::create(i - 389), 0);
            if (i >= 300 && i < 320)
                t->getAllPlugins()[1]->state.setProperty(audioengine::IDs::sidechainSourceID,
                                                         manager.findTrackById(ids[i - 300 + (i == 300 ? 0 : 100)])->itemID.toString(),
                                                         nullptr);
            if (i % 40 == 0)
                manager.setTrackArm(ids[i], true);
        }
        juce::ignoreUnused(first, tracks);
        // K (track 300, keyed on track 0) feeds the bus.
        manager.setTrackOutputRouting(ids[300], route("bus", "targetId", bus));
    }

    juce::ScopedJuceInitialiser_GUI juceInit;
    EngineManager manager;
    juce::StringArray ids;
    juce::String bus;
};

LargeSession& session()
{
    static LargeSession s;
    return s;
}

void RefusalWithKeyPhrase(benchmark::State& state)
{
    auto& s = session();
    for (auto _ : state)
    {
        auto result = s.manager.setTrackInputRouting(s.ids[0], route("bus", "sourceId", s.bus));
        if (! result.hasProperty("error") || ! result["error"]["message"].toString().contains("key input"))
        {
            state.SkipWithError(("the route was not refused with the key phrase: "
                                 + juce::JSON::toString(result, true)).toRawUTF8());
            break;
        }
    }
}

void AcceptedRoute(benchmark::State& state)
{
    auto& s = session();
    bool toTrack = true;
    for (auto _ : state)
    {
        auto result = s.manager.setTrackOutputRouting(s.ids[200], toTrack ? route("track", "targetId", s.ids[201])
                                                                          : route("master", "x", ""));
        if (result.hasProperty("error"))
            state.SkipWithError("the route was refused");
        toTrack = ! toTrack;
    }
}

// The input sync a play runs, with the transport already playing.
void InputSyncWhilePlaying(benchmark::State& state)
{
    auto& s = session();
    s.manager.play();
    for (auto _ : state)
        s.manager.syncTrackInputAssignments(false);
    s.manager.stop();
}

// The whole play: the engine reallocates its context (the graph of every
// track) before the sync.
void PlayWithInputSync(benchmark::State& state)
{
    auto& s = session();
    for (auto _ : state)
    {
        s.manager.play();
        state.PauseTiming();
        s.manager.stop();
        state.ResumeTiming();
    }
}
} // namespace

BENCHMARK(RefusalWithKeyPhrase)->Unit(benchmark::kMillisecond);
BENCHMARK(AcceptedRoute)->Unit(benchmark::kMillisecond);
BENCHMARK(InputSyncWhilePlaying)->Unit(benchmark::kMillisecond);
BENCHMARK(PlayWithInputSync)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
