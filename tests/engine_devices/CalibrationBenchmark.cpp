// The loopback search runs on the message thread once a capture is full:
// 1.5 s of input at the device rate. Goals: below 25 ms at 48 kHz and below
// 100 ms at 192 kHz.
#include "engine/devices/LoopbackTester.h"

#include <benchmark/benchmark.h>

namespace
{
void findOffsetOfSpikes(benchmark::State& state)
{
    const auto rate = (int) state.range(0);
    juce::Random random(3);
    const auto signal = LoopbackTester::createSignal(random);
    juce::AudioBuffer<float> capture(1, rate * 3 / 2);
    capture.clear();
    capture.copyFrom(0, 480, signal, 0, 0, signal.getNumSamples());
    for (auto _ : state)
        benchmark::DoNotOptimize(LoopbackTester::findOffsetOfSpikes(capture));
    state.SetLabel(juce::String(rate).toStdString() + " Hz capture");
}
} // namespace

BENCHMARK(findOffsetOfSpikes)->Arg(48000)->Arg(192000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
