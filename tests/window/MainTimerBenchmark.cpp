// The worst main-timer tick with a large session: 400 tracks, the transport
// playing, every push of the tick running. It must stay well under 16 ms.
#include "app/MainWindow.h"

#include <benchmark/benchmark.h>

namespace
{
void BM_MainTimerTickWith400Tracks(benchmark::State& state)
{
    MainWindow window("Tarnvelle Pro");
    window.setPushScriptSink([](const juce::String&) {});
    window.createInitialEdit();
    auto& engine = window.getEngineManager();
    for (int i = 0; i < 400; ++i)
        engine.createTrack(i % 4 == 0 ? "midi" : "audio", "Track " + juce::String(i + 1), -1, {}, {}, {}, 2);
    engine.play();

    double worstMs = 0.0;
    int tick = 0;
    for (auto _ : state)
    {
        // A changed track list every 12th tick: the heaviest push the page sees while playing.
        if (++tick % 12 == 0)
            engine.setTrackGain(engine.getAllTracks()[0]["id"].toString(), -(tick % 24) * 0.5);
        const double start = juce::Time::getMillisecondCounterHiRes();
        window.timerCallback();
        window.pushTrackListIfChanged();
        worstMs = std::max(worstMs, juce::Time::getMillisecondCounterHiRes() - start);
    }
    state.counters["worstTickMs"] = worstMs;
}
BENCHMARK(BM_MainTimerTickWith400Tracks)->Iterations(600)->Unit(benchmark::kMicrosecond);
} // namespace

int main(int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce; // this thread is the message thread; needs a display (xvfb-run)
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
