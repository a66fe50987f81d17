// A live write: "automation.setLaneDuringWrite" on a 1,000-point volume lane
// while 200 other lanes are stored (the hand-back snapshots walk them all).
// Goal: below 2 ms a call, so 60 calls a second leave the message thread free.
#include "bridge/commands/AutomationCommands.h"
#include "engine/EngineManager.h"

#include <benchmark/benchmark.h>

namespace
{
// Builds a track lane as JSON, its points 10 ms apart. Volume values start at -30 and wrap before
// 0: point 100 with no shift gives -30 + fmod(37, 30) = -23. Other parameters get a flat 0.
juce::var laneOf(const juce::String& id, const juce::String& trackId, const juce::String& parameterId, int points, double shift)
{
    juce::Array<juce::var> list;
    for (int i = 0; i < points; ++i)
    {
        auto* position = new juce::DynamicObject();
        position->setProperty("millis", i * 10.0);
        auto* point = new juce::DynamicObject();
        point->setProperty("position", juce::var(position));
        point->setProperty("value", parameterId == "volume" ? -30.0 + std::fmod(i * 0.37 + shift, 30.0) : 0.0);
        list.add(juce::var(point));
    }
    auto* target = new juce::DynamicObject();
    target->setProperty("type", "TRACK");
    target->setProperty("parameterId", parameterId);
    auto* lane = new juce::DynamicObject();
    lane->setProperty("id", id);
    lane->setProperty("trackId", trackId);
    lane->setProperty("target", juce::var(target));
    lane->setProperty("points", list);
    return juce::var(lane);
}

struct WriteSession
{
    WriteSession()
    {
        manager.createNewEdit();
        for (int i = 0; i < 100; ++i)
            ids.add(manager.createTrack("audio", "T" + juce::String(i), 1000, {}, {}, {}, 1)["id"].toString());
        // Lanes 0 to 99 are volume and 100 to 199 are pan, and i % 100 picks the track, so each
        // track holds one of both.
        for (int i = 0; i < 200; ++i)
            manager.setAutomationLane(laneOf("other" + juce::String(i), ids[i % 100], i < 100 ? "volume" : "pan", 20, i));
        manager.setAutomationLane(laneOf("written", ids[0], "pan", 1000, 0.0));
    }

    // Stays the first member: JUCE must be up before the manager is built and is shut down after
    // the manager is destroyed.
    juce::ScopedJuceInitialiser_GUI juceInit;
    EngineManager manager;
    juce::StringArray ids;
};

void LiveWriteOnALongLane(benchmark::State& state)
{
    WriteSession session;
    tarnvelle::commands::AutomationCommands commands(session.manager, {});
    int call = 0;
    // The session is built once outside this loop. Building the 1,000-point lane is inside it, so
    // the measured time covers that as well as the dispatch.
    for (auto _ : state)
    {
        // Each call moves one point near the write head, as a write does.
        auto lane = laneOf("written", session.ids[0], "pan", 1000, 0.0);
        // getArray points into the lane's own list, so the edit below changes the lane that is
        // sent. The index runs from 500 to 899, which is 5.0 s to 8.99 s.
        auto* points = lane["points"].getArray();
        (*points)[500 + call % 400].getDynamicObject()->setProperty("value", (call % 7) * 0.1);
        auto* params = new juce::DynamicObject();
        params->setProperty("lane", lane);
        params->setProperty("previewValue", (call % 7) * 0.1);
        benchmark::DoNotOptimize(commands.dispatch("automation.setLaneDuringWrite", juce::var(params)));
        ++call;
    }
}
} // namespace

BENCHMARK(LiveWriteOnALongLane)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
