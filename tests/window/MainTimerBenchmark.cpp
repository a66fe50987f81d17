// The worst main-timer tick with a large session: 400 tracks and the
// transport playing. It must stay well under 16 ms, and at 4 ms CPU or less.
#include "app/window/MainWindow.h"
#include "audioengine/model/Edit.h"
#include "audioengine/playback/TransportControl.h"
#include "engine/EngineManager.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>

namespace
{
// This thread's CPU time: under load the wall time of a tick also holds the
// time other processes had the core.
double threadCpuMs()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return (double) now.tv_sec * 1000.0 + (double) now.tv_nsec / 1.0e6;
}

struct LargeSession
{
    LargeSession()
    {
        window.setPushScriptSink([](const juce::String&) {});
        window.createInitialEdit();
        auto& engine = window.getEngineManager();
        for (int i = 0; i < 400; ++i)
            engine.createTrack(i % 4 == 0 ? "midi" : "audio", "Track " + juce::String(i + 1), -1, {}, {}, {}, 2);
        engine.play();
    }
    MainWindow window { "Tarnvelle Pro" };
};

// The tick itself: holds, chrome, MIDI activity, loop end, transport every
// 12th tick, meter frames every 2nd. A playback-graph rebuild that a tick asks
// for runs on the message thread right after it, so it is run here after each
// tick too: counted, and timed on its own.
void BM_MainTimerTickWith400Tracks(benchmark::State& state)
{
    LargeSession session;
    auto& transport = session.window.getEngineManager().getEdit()->getTransport();
    transport.dispatchPendingRebuild(); // the session's own, before the first tick
    const int rebuildsBefore = transport.getNumRebuilds();
    double worstMs = 0.0, worstCpuMs = 0.0, worstRebuildCpuMs = 0.0;
    int tick = 0, worstTick = -1, worstCpuTick = -1;
    for (auto _ : state)
    {
        const double cpuStart = threadCpuMs();
        const double start = juce::Time::getMillisecondCounterHiRes();
        session.window.timerCallback();
        const double wallMs = juce::Time::getMillisecondCounterHiRes() - start;
        const double cpuMs = threadCpuMs() - cpuStart;
        if (cpuMs > worstCpuMs)
        {
            worstCpuMs = cpuMs;
            worstCpuTick = tick;
        }
        if (wallMs > worstMs)
        {
            worstMs = wallMs;
            worstTick = tick;
        }

        state.PauseTiming();
        const double rebuildStart = threadCpuMs();
        transport.dispatchPendingRebuild();
        worstRebuildCpuMs = std::max(worstRebuildCpuMs, threadCpuMs() - rebuildStart);
        state.ResumeTiming();
        ++tick;
    }
    state.counters["worstTickMs"] = worstMs;
    state.counters["worstTickIndex"] = worstTick; // 1 is the first meter frame
    state.counters["worstTickCpuMs"] = worstCpuMs;
    state.counters["worstCpuTickIndex"] = worstCpuTick;
    state.counters["graphRebuilds"] = transport.getNumRebuilds() - rebuildsBefore;
    state.counters["worstRebuildCpuMs"] = worstRebuildCpuMs;
}
BENCHMARK(BM_MainTimerTickWith400Tracks)->Iterations(1200)->Unit(benchmark::kMicrosecond);

// The tick of a session's first meter frame, in fresh sessions, and the
// playback-graph rebuilds it asks for (none when every track already carries
// both meters), which would run on the message thread after the tick.
void BM_FirstMeterFrameWith400Tracks(benchmark::State& state)
{
    double rebuildMs = 0.0, worstCpuMs = 0.0;
    int rebuilds = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        auto session = std::make_unique<LargeSession>();
        auto& transport = session->window.getEngineManager().getEdit()->getTransport();
        session->window.timerCallback(); // no meter frame on the first tick
        transport.dispatchPendingRebuild();
        const int rebuildsBefore = transport.getNumRebuilds();
        state.ResumeTiming();

        const double cpuStart = threadCpuMs();
        session->window.timerCallback();
        worstCpuMs = std::max(worstCpuMs, threadCpuMs() - cpuStart);

        state.PauseTiming();
        const double start = juce::Time::getMillisecondCounterHiRes();
        transport.dispatchPendingRebuild();
        rebuildMs += juce::Time::getMillisecondCounterHiRes() - start;
        rebuilds += transport.getNumRebuilds() - rebuildsBefore;
        session.reset();
        state.ResumeTiming();
    }
    state.counters["worstFrameCpuMs"] = worstCpuMs;
    state.counters["graphRebuildsAfter"] = (double) rebuilds / (double) state.iterations();
    state.counters["graphRebuildMs"] = rebuildMs / (double) state.iterations();
}
BENCHMARK(BM_FirstMeterFrameWith400Tracks)->Iterations(20)->Unit(benchmark::kMicrosecond);

// A command's track-list push after one track changed: the list is written and compared in full.
void BM_TrackListPushAfterAChangeWith400Tracks(benchmark::State& state)
{
    LargeSession session;
    auto& engine = session.window.getEngineManager();
    const auto firstId = engine.getAllTracks()[0]["id"].toString();
    int change = 0;
    double worstMs = 0.0;
    for (auto _ : state)
    {
        engine.setTrackGain(firstId, -(++change % 24) * 0.5);
        const double start = juce::Time::getMillisecondCounterHiRes();
        session.window.pushTrackListIfChanged();
        worstMs = std::max(worstMs, juce::Time::getMillisecondCounterHiRes() - start);
    }
    state.counters["worstPushMs"] = worstMs;
}
BENCHMARK(BM_TrackListPushAfterAChangeWith400Tracks)->Iterations(100)->Unit(benchmark::kMicrosecond);
} // namespace
