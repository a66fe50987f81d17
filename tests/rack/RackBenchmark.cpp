// The rack's cost over calling its modules directly, and the worst racks a
// chain can describe, in 512-sample stereo blocks at 48 kHz (a 10.7 ms period).
#include "tests/rack/RackTestSupport.h"

#include <benchmark/benchmark.h>

using namespace tarnvelle;
using namespace tarnvelle::test;

namespace
{
constexpr double rate = 48000.0;
constexpr int blockSize = 512;

// Both five-module benchmarks take their modules from here, so their times differ by the rack and
// not by the settings.
std::vector<ModuleDefinition> fiveModules()
{
    return { moduleOf("eq", { { "lowGainDb", 3 }, { "midGainDb", -2 }, { "highGainDb", 4 } }), moduleOf("compressor"),
             moduleOf("saturator"), moduleOf("delay"), moduleOf("reverb") };
}

// The fixed seed gives the same noise in every run, between -0.25 and 0.25, so results can be
// compared.
juce::AudioBuffer<float> noiseBlock()
{
    juce::AudioBuffer<float> b(2, blockSize);
    juce::Random random(3);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < blockSize; ++i)
            b.setSample(ch, i, random.nextFloat() * 0.5f - 0.25f);
    return b;
}

void runRack(benchmark::State& state, const std::vector<GeneratedBlockDefinition>& chain)
{
    juce::String error;
    auto rack = GeneratedRack::build(chain, rate, blockSize, 2, error);
    auto source = noiseBlock();
    juce::AudioBuffer<float> b(2, blockSize);
    for (auto _ : state)
    {
        // Processing works in place, so each pass starts from a fresh copy; otherwise the modules
        // would feed on their own output. The copy is timed here and in the direct benchmark
        // alike.
        b.makeCopyOf(source, true);
        rack->setTempo(120);
        rack->process(b);
        benchmark::DoNotOptimize(b.getReadPointer(0));
    }
}

void BM_RackFiveModules(benchmark::State& state)
{
    runRack(state, { blockOf("a", fiveModules()) });
}

// The baseline: the same modules one after another on one buffer, prepared as for the rack but
// without blocks, summing or fades.
void BM_DirectFiveModules(benchmark::State& state)
{
    std::vector<std::unique_ptr<DspBlock>> modules;
    for (const auto& m : fiveModules())
        modules.push_back(preparedBlock(m, rate, blockSize, 2));
    auto source = noiseBlock();
    juce::AudioBuffer<float> b(2, blockSize);
    for (auto _ : state)
    {
        b.makeCopyOf(source, true);
        for (auto& m : modules)
            m->process(b);
        benchmark::DoNotOptimize(b.getReadPointer(0));
    }
}

// 16 blocks of 8 equal modules make 128 instances of one type, processed within a single
// 512-sample block.
void BM_WorstRack(benchmark::State& state, const char* type)
{
    std::vector<GeneratedBlockDefinition> chain;
    for (int b = 0; b < 16; ++b)
        chain.push_back(blockOf("b" + juce::String(b), std::vector<ModuleDefinition>(8, moduleOf(type))));
    runRack(state, chain);
}
} // namespace

BENCHMARK(BM_RackFiveModules)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DirectFiveModules)->Unit(benchmark::kMicrosecond);
// The second argument only labels the result; the third is passed on as the module type.
BENCHMARK_CAPTURE(BM_WorstRack, reverbs, "reverb")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WorstRack, phasers, "phaser")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
