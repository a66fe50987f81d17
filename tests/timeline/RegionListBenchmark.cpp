// The region-list push after one region of 5,000 changed: the cache's fast
// path (one region re-serialised, the rest kept as shared texts) against a
// full rebuild of every region's text, as after a tempo change.
#include "engine/EngineManager.h"
#include "timeline/RegionManager.h"

#include <benchmark/benchmark.h>

namespace
{
struct LargeTimeline
{
    LargeTimeline()
    {
        engine.createNewEdit();
        auto file = juce::File::createTempFile(".wav");
        {
            juce::AudioBuffer<float> buffer(1, 44100);
            buffer.clear();
            juce::WavAudioFormat wav;
            std::unique_ptr<juce::AudioFormatWriter> writer(
                wav.createWriterFor(file.createOutputStream().release(), 44100.0, 1, 16, {}, 0));
            writer->writeFromAudioSampleBuffer(buffer, 0, buffer.getNumSamples());
        }
        regions.importClip("clip", file.getFullPathName());

        // Restore mode skips overlap checks while the timeline is built.
        regions.setRestoreMode(true);
        for (int t = 0; t < 50; ++t)
        {
            const auto trackId = engine.createTrack("audio", {}, -1, {}, {}, {}, 1).getProperty("id", {}).toString();
            for (int r = 0; r < 100; ++r)
                regions.createRegion(trackId, r * 1920.0, r * 1920.0 + 960.0, "clip", {}, 0, 0,
                                     "r" + juce::String(t) + "-" + juce::String(r), false, 0, 0, 0, 0, 0, 0, false);
        }
        regions.setRestoreMode(false);
        regions.nextRegionListPush();
        file.deleteFile();
    }

    EngineManager engine;
    RegionManager regions { engine };
    double gain = 0.0;

    // One region edited, then the next push.
    size_t editAndPush(bool rebuildEverything)
    {
        gain = gain < -10.0 ? 0.0 : gain - 0.5;
        regions.setRegionGain("r25-50", gain);
        if (rebuildEverything)
            regions.getEditStateWatcher()->bumpGlobal({}, {});
        return (size_t) regions.nextRegionListPush().json.length();
    }
};

LargeTimeline* timeline = nullptr;

void BM_RegionListPushFastPath(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(timeline->editAndPush(false));
    state.counters["regions"] = (double) timeline->regions.getListElements().size();
}
BENCHMARK(BM_RegionListPushFastPath)->Unit(benchmark::kMillisecond);

void BM_RegionListPushFullRebuild(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(timeline->editAndPush(true));
    state.counters["regions"] = (double) timeline->regions.getListElements().size();
}
BENCHMARK(BM_RegionListPushFullRebuild)->Unit(benchmark::kMillisecond);
} // namespace

int main(int argc, char** argv)
{
    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI juce; // this thread is the message thread
        LargeTimeline large;
        timeline = &large;
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        timeline = nullptr;
    }
    return result;
}
