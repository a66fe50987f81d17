// bench_bounce: the 16-track, 3-minute session through bounceMixAsync, against
// `sox -m` mixing the same files in the same run; plain and normalised (sox
// then normalises too). The counter "speedRatio" is sox's time over ours.
#include "engine/EngineManager.h"
#include "render/BounceManager.h"
#include "timeline/RegionManager.h"

#include "tests/audioengine_playback/BenchmarkMaterial.h"

#include <benchmark/benchmark.h>
#include <juce_audio_formats/juce_audio_formats.h>

namespace
{
using audioengine::bench::secondsOf;
using audioengine::bench::writeNoise;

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

    const auto folder = juce::File::createTempFile("bench-bounce");
    folder.createDirectory();
    // One file read by all 16 clips (and 16 times by sox) keeps the temporary folder small.
    const auto source = writeNoise(folder.getChildFile("source.wav"), 48000.0, 180.0).getFullPathName();
    juce::StringArray sources;
    for (int t = 0; t < 16; ++t)
        sources.add(source);

    {
        EngineManager engine;
        engine.createNewEdit();
        RegionManager regions(engine);
        const double ticksPerSecond = 1920.0; // 120 BPM
        for (int t = 0; t < 16; ++t)
        {
            const auto id = engine.createTrack("audio", "t" + juce::String(t), -1, {}, {}, {}, 2).getProperty("id", {}).toString();
            regions.importClip("clip" + juce::String(t), sources[t]);
            regions.createRegion(id, 0, 180.0 * ticksPerSecond, "clip" + juce::String(t), {}, 0, 0, "region-" + juce::String(t),
                                 false, 0, 0, 0, 0, 0, 0, false);
        }
        BounceManager bounces(engine);
        bounces.renderOnSeveralThreads = severalThreads;

        double ours = 0.0, theirs = 0.0;
        for (auto _ : state)
        {
            juce::var answer;
            ours += secondsOf([&] {
                bounces.bounceMixAsync(0, 0, 48000, 24, "wav", normalize, 0.0, folder.getFullPathName(),
                                       [&answer](const juce::var& v) { answer = v; });
                while (answer.isVoid())
                    juce::MessageManager::getInstance()->runDispatchLoopUntil(1);
            });
            if (! (bool) answer["success"])
                state.SkipWithError(answer["error"].toString().toRawUTF8());
            juce::File(answer["filePath"].toString()).deleteFile();

            juce::StringArray command { sox.getFullPathName() };
            if (normalize)
                command.add("--norm=-0.1");
            command.add("-m");
            command.addArray(sources);
            command.addArray({ "-b", "24", folder.getChildFile("sox.wav").getFullPathName() });
            theirs += secondsOf([&] {
                juce::ChildProcess child;
                if (! child.start(command, 0) || ! child.waitForProcessToFinish(600000) || child.getExitCode() != 0)
                    state.SkipWithError("sox -m failed");
            });
        }
        state.counters["oursSeconds"] = ours / (double) state.iterations();
        state.counters["soxSeconds"] = theirs / (double) state.iterations();
        state.counters["speedRatio"] = theirs / std::max(1.0e-9, ours);
    }
    folder.deleteRecursively();
}
} // namespace

// Arguments: normalise (0/1), render on the worker pool (0/1).
BENCHMARK(BM_BounceMixVersusSox)->Args({ 0, 0 })->Args({ 0, 1 })->Args({ 1, 0 })->Args({ 1, 1 })->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce; // this thread is the message thread
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
