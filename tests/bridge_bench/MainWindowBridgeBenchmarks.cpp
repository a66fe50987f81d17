// A small request through the real main window on the message thread:
// envelope, registry, dispatch, result shaping and reply writer.
#include "app/window/MainWindow.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

static void BM_MainWindowSmallRequest(benchmark::State& state)
{
    MainWindow window("Tarnvelle Pro");
    const juce::Array<juce::var> args { R"({"method":"transport.getState","id":"req-000042","params":{}})" };
    size_t bytes = 0;
    for (auto _ : state)
        window.handleBridgeMessage(args, [&](const juce::var& reply) { bytes += (size_t) reply.toString().length(); },
                                   {}, nullptr);
    benchmark::DoNotOptimize(bytes);
    state.counters["calls/s"] = benchmark::Counter((double) state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MainWindowSmallRequest);
