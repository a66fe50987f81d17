// The worst main-timer tick with a large session: 400 tracks and the
// transport playing. It must stay well under 16 ms.
#include "app/window/MainWindow.h"
#include "engine/EngineManager.h"
#include "tests/bridge_driver/BareXServer.h"

#include <benchmark/benchmark.h>

namespace
{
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

// The tick itself: holds, chrome, MIDI activity, loop end, transport every 12th tick.
void BM_MainTimerTickWith400Tracks(benchmark::State& state)
{
    LargeSession session;
    double worstMs = 0.0;
    for (auto _ : state)
    {
        const double start = juce::Time::getMillisecondCounterHiRes();
        session.window.timerCallback();
        worstMs = std::max(worstMs, juce::Time::getMillisecondCounterHiRes() - start);
    }
    state.counters["worstTickMs"] = worstMs;
}
BENCHMARK(BM_MainTimerTickWith400Tracks)->Iterations(1200)->Unit(benchmark::kMicrosecond);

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

int main(int argc, char** argv)
{
    auto* xServer = bridgedriver::prepareBareXServer(); // needs a display (xvfb-run)
    {
        juce::ScopedJuceInitialiser_GUI juce; // this thread is the message thread
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    bridgedriver::releaseBareXServer(xServer);
    return 0;
}
