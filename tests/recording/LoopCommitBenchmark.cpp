// Composing a take into a track's regions: 10,000 notes of a take over 200
// existing regions, merged and replaced (goal: under 20 ms each). The
// loop-pass committer's tick is not measured here yet.
#include "recording/midirec/MidiTakeModel.h"

#include <benchmark/benchmark.h>

namespace
{
namespace midirec = tarnvelle::midirec;

// 200 regions of one bar each at 120 BPM, each with 20 notes, and a take of
// 10,000 notes over the same 200 bars.
struct ComposeInput
{
    ComposeInput()
    {
        juce::Random random(11);
        for (int r = 0; r < 200; ++r)
        {
            midirec::Region region;
            region.id = "region-" + juce::String(r);
            region.startTicks = r * 3840.0;
            region.endTicks = region.startTicks + 3840.0;
            for (int n = 0; n < 20; ++n)
                region.notes.push_back({ "n" + juce::String(r * 20 + n), 36 + random.nextInt(48), n * 192.0, 96.0, 100, 0,
                                         false, {} });
            regions.push_back(std::move(region));
        }
        take.recordStartTicks = 0.0;
        take.recordEndTicks = 200 * 3840.0;
        for (int n = 0; n < 10000; ++n)
            take.notes.push_back({ {}, 36 + random.nextInt(48), n * 76.8, 60.0, 1 + random.nextInt(127), 0, false, {} });
    }

    std::vector<midirec::Region> regions;
    midirec::Take take;
};

void BM_Compose10000NotesOver200Regions(benchmark::State& state)
{
    static const ComposeInput input;
    midirec::Settings settings;
    settings.merge = state.range(0) != 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(midirec::compose(input.regions, input.take, settings));
}
BENCHMARK(BM_Compose10000NotesOver200Regions)->Arg(1)->Arg(0)->ArgNames({ "merge" })->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
