// bench_bounce: the 16-track, 3-minute session through bounceMixAsync, each
// track its own file (16 distinct 24-bit WAVs, or the formats users have),
// against `sox -m` mixing the same files in the same run, alternating; plain
// and normalised (sox then normalises too). Wall and CPU seconds of both and
// the read() floor of the files: "wallRatio" and "cpuRatio" are sox's over
// ours, "floorRatio" our CPU over the floor's.
#include "engine/EngineManager.h"
#include "render/BounceManager.h"
#include "timeline/RegionManager.h"

#include "tests/audioengine_playback/BenchmarkMaterial.h"

#include <benchmark/benchmark.h>
#include <juce_audio_formats/juce_audio_formats.h>

namespace
{
using namespace audioengine::bench;

void BM_BounceMixVersusSox(benchmark::State& state)
{
    const bool normalize = state.range(0) != 0;
    const bool severalThreads = state.range(1) != 0;
    const juce::File sox("/usr/bin/sox");
    if (! sox.existsAsFile())
    {
        state.SkipWithError("sox is not installed (tools/install-deps.sh installs it); no comparison was made");
        for (auto _ : state) {}
        return;
    }

    const auto& material = MixMaterial::get(static_cast<MixMaterial::Kind>(state.range(2)));
    if (material.error.isNotEmpty())
    {
        state.SkipWithError(material.error.toRawUTF8());
        for (auto _ : state) {}
        return;
    }

    const auto folder = juce::File::createTempFile("bench-bounce");
    folder.createDirectory();
    const auto& sources = material.trackFiles;

    {
        EngineManager engine;
        engine.createNewEdit();
        RegionManager regions(engine);
        const double ticksPerSecond = 1920.0; // 120 BPM
        for (int t = 0; t < sources.size(); ++t)
        {
            const auto id = engine.createTrack("audio", "t" + juce::String(t), -1, {}, {}, {}, 2).getProperty("id", {}).toString();
            regions.importClip("clip" + juce::String(t), sources[t]);
            regions.createRegion(id, 0, 180.0 * ticksPerSecond, "clip" + juce::String(t), {}, 0, 0, "region-" + juce::String(t),
                                 false, 0, 0, 0, 0, 0, 0, false);
        }
        BounceManager bounces(engine);
        bounces.renderOnSeveralThreads = severalThreads;

        double ours = 0.0, oursCpu = 0.0, theirs = 0.0, theirsCpu = 0.0, floor = 0.0, floorCpu = 0.0, load = 0.0;
        for (auto _ : state)
        {
            load += loadAverage();
            juce::var answer;
            const auto cpuBefore = processCpuSeconds();
            ours += secondsOf([&] {
                bounces.bounceMixAsync(0, 0, 48000, 24, "wav", normalize, 0.0, folder.getFullPathName(),
                                       [&answer](const juce::var& v) { answer = v; });
                while (answer.isVoid())
                    juce::MessageManager::getInstance()->runDispatchLoopUntil(1);
            });
            oursCpu += processCpuSeconds() - cpuBefore;
            if (! (bool) answer["success"])
                state.SkipWithError(answer["error"].toString().toRawUTF8());
            juce::File(answer["filePath"].toString()).deleteFile();

            juce::StringArray command { sox.getFullPathName() };
            if (normalize)
                command.add("--norm=-0.1");
            command.add("-m");
            command.addArray(material.soxInputs);
            command.addArray({ "-b", "24", folder.getChildFile("sox.wav").getFullPathName() });
            const auto childCpu = childrenCpuSeconds();
            theirs += secondsOf([&] {
                if (! runTool(command))
                    state.SkipWithError("sox -m failed");
            });
            theirsCpu += childrenCpuSeconds() - childCpu;

            const auto f = readFloorOf(material.floorFiles);
            floor += f.seconds;
            floorCpu += f.cpuSeconds;
        }
        const auto n = (double) state.iterations();
        state.counters["oursSeconds"] = ours / n;
        state.counters["oursCpuSeconds"] = oursCpu / n;
        state.counters["soxSeconds"] = theirs / n;
        state.counters["soxCpuSeconds"] = theirsCpu / n;
        state.counters["readFloorSeconds"] = floor / n;
        state.counters["readFloorCpuSeconds"] = floorCpu / n;
        state.counters["wallRatio"] = theirs / std::max(1.0e-9, ours);
        state.counters["cpuRatio"] = theirsCpu / std::max(1.0e-9, oursCpu);
        state.counters["floorRatio"] = oursCpu / std::max(1.0e-9, floorCpu);
        state.counters["loadAverage"] = load / n;
    }
    folder.deleteRecursively();
}
} // namespace

// Arguments: normalise (0/1), render on the worker pool (0/1), material
// (0: 16 distinct 24-bit WAVs; 1: the formats users have).
BENCHMARK(BM_BounceMixVersusSox)->Args({ 0, 0, 0 })->Args({ 0, 1, 0 })->Args({ 0, 0, 1 })->Args({ 0, 1, 1 })->Args({ 1, 0, 0 })->Args({ 1, 1, 0 })
    ->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce; // this thread is the message thread
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
