// The EQ cascade and the compressor's followers and gains alone, on 512-frame
// stereo blocks as the plug-ins run them, per register width: nanoseconds and
// processor cycles (where perf counters are readable, else the time stamp
// counter) per stereo sample.
#include "plugins/builtin/effects/VectorKernels.h"

#include <juce_dsp/juce_dsp.h>

#include <benchmark/benchmark.h>

#include <random>
#include <vector>
#include <x86intrin.h>

using namespace tarnvelle::vectorkernels;

namespace
{
constexpr int blockSize = 512;
constexpr int blocks = 256;

struct Noise
{
    std::vector<float> left, right;

    Noise()
    {
        std::mt19937 random(3);
        std::uniform_real_distribution<float> u(-0.9f, 0.9f);
        for (auto* v : { &left, &right })
        {
            v->resize((size_t) blockSize * blocks);
            for (auto& x : *v)
                x = u(random);
        }
    }
};

const Noise& noise()
{
    static const Noise n;
    return n;
}

void counters(benchmark::State& state, std::uint64_t ticks)
{
    const double samples = (double) state.iterations() * blockSize * blocks;
    state.counters["nsPerSample"] = benchmark::Counter(samples, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["ticksPerSample"] = (double) ticks / samples;
}

// The bench mix's EQ: a 24 dB per octave low cut at 80 Hz, shelves at 200
// Hz and 8 kHz and bells at 500, 1,000 and 3,000 Hz.
void BM_Cascade(benchmark::State& state)
{
    using Designs = juce::dsp::IIR::ArrayCoefficients<float>;
    const double fs = 48000.0;
    const std::array<float, 6> designs[] = {
        Designs::makeHighPass(fs, 80.0f, 0.5411961f), Designs::makeHighPass(fs, 80.0f, 1.306563f),
        Designs::makeLowShelf(fs, 200.0f, 1.0f, 1.41f),  Designs::makePeakFilter(fs, 500.0f, 1.0f, 0.79f),
        Designs::makePeakFilter(fs, 1000.0f, 1.0f, 1.58f), Designs::makePeakFilter(fs, 3000.0f, 1.0f, 0.71f),
        Designs::makeHighShelf(fs, 8000.0f, 1.0f, 1.26f),
    };
    constexpr int count = 7;
    float coefficients[count][5];
    float memory[count][2][2] = {};
    for (int s = 0; s < count; ++s)
        for (int k = 0; k < 5; ++k)
            coefficients[s][k] = (k < 3 ? designs[s][(size_t) k] : designs[s][(size_t) k + 1]) / designs[s][3];

    const auto width = (Width) state.range(0);
    if (! isSupported(width))
    {
        state.SkipWithError("width not supported");
        return;
    }

    std::vector<float> left(blockSize), right(blockSize);
    std::uint64_t ticks = 0;
    for (auto _ : state)
    {
        const auto started = __rdtsc();
        for (int b = 0; b < blocks; ++b)
        {
            std::copy_n(noise().left.data() + b * blockSize, blockSize, left.data());
            std::copy_n(noise().right.data() + b * blockSize, blockSize, right.data());
            stereoCascade(coefficients, memory, count, left.data(), right.data(), blockSize, width);
        }
        ticks += __rdtsc() - started;
        benchmark::DoNotOptimize(left.data());
    }
    counters(state, ticks);
}

// The compressor's default settings on the same noise: followers and gains
// chunk by chunk, as the plug-in calls them.
void BM_FollowAndGain(benchmark::State& state)
{
    const auto width = (Width) state.range(0);
    if (! isSupported(width))
    {
        state.SkipWithError("width not supported");
        return;
    }

    const float attack = std::exp(-2.0f * 3.14159265f * 1000.0f / 48000.0f / 10.0f);
    const float release = std::exp(-2.0f * 3.14159265f * 1000.0f / 48000.0f / 100.0f);
    const float inverse = 1.0f / std::pow(10.0f, -23.7f / 20.0f), exponent = 1.0f / 3.8425f - 1.0f;
    float envelope[2] = {};
    float level[2][2][gainChunk];
    std::uint64_t ticks = 0;

    for (auto _ : state)
    {
        const auto started = __rdtsc();
        int current = 0;
        float* pending[2] = { nullptr, nullptr };
        for (int start = 0; start < blockSize * blocks; start += gainChunk)
        {
            const float* in[2] = { noise().left.data() + start, noise().right.data() + start };
            float* levels[2] = { level[current][0], level[current][1] };
            followWhileGaining(in, gainChunk, attack, release, envelope, levels, pending, gainChunk, inverse, exponent,
                               width);
            if (state.range(1) != 0)
            {
                pending[0] = levels[0];
                pending[1] = levels[1];
            }
            current ^= 1;
        }
        ticks += __rdtsc() - started;
        benchmark::DoNotOptimize(level);
    }
    counters(state, ticks);
}
} // namespace

BENCHMARK(BM_Cascade)
    ->Arg((int) Width::sse)
    ->Arg((int) Width::avx2Fma)
    ->Arg((int) Width::avx2FmaEvex)
    ->Unit(benchmark::kMillisecond);
// The second argument 0 leaves the gains out, to see the followers' own chain.
BENCHMARK(BM_FollowAndGain)
    ->Args({ (int) Width::sse, 1 })
    ->Args({ (int) Width::avx2Fma, 1 })
    ->Args({ (int) Width::avx2Fma, 0 })
    ->Args({ (int) Width::avx2FmaEvex, 1 })
    ->Args({ (int) Width::avx2FmaEvex, 0 })
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
