// bench_measurement: on the 16-track, 3-minute session of bench_bounce, in one
// run, a 4-track spectrum measurement and a loudness measurement of the master
// against "bounce.mix" of the same session (counters "spectrumRatio" and
// "masterLoudnessRatio": measurement time over the mix bounce's; goals 1.0
// and 1.3), and the message-thread time of starting a measurement of one
// track in a 200-track session (goal under 100 ms).
#include "engine/EngineManager.h"
#include "render/BounceManager.h"
#include "render/LoudnessRenderer.h"
#include "timeline/RegionManager.h"

#include "tests/audioengine_playback/BenchmarkMaterial.h"

#include <benchmark/benchmark.h>
#include <juce_audio_formats/juce_audio_formats.h>

namespace
{
using audioengine::bench::secondsOf;
using audioengine::bench::writeNoise;

// At 120 BPM a second holds two beats, so a beat is 960 ticks here. A length of 180 seconds
// becomes 180 * 1920 = 345600 ticks.
constexpr double ticksPerSecond = 1920.0; // 120 BPM

// Turns an asynchronous call into a blocking one: it pumps the message loop in 1 ms slices until
// the callback has stored a non-void value. It must run on the message thread. A void reply would
// keep it looping, and a reply given inside start() skips the loop.
juce::var wait(const std::function<void(std::function<void(const juce::var&)>)>& start)
{
    juce::var answer;
    start([&answer](const juce::var& v) { answer = v; });
    while (answer.isVoid())
        juce::MessageManager::getInstance()->runDispatchLoopUntil(1);
    return answer;
}

// Every track plays the same source file from tick 0 for the whole length. The ids come back in
// creation order, so ids[5] belongs to the track named "t5".
juce::StringArray buildSession(EngineManager& engine, RegionManager& regions, int tracks, const juce::String& source, double seconds)
{
    juce::StringArray ids;
    for (int t = 0; t < tracks; ++t)
    {
        ids.add(engine.createTrack("audio", "t" + juce::String(t), -1, {}, {}, {}, 2).getProperty("id", {}).toString());
        regions.importClip("clip" + juce::String(t), source);
        regions.createRegion(ids[t], 0, seconds * ticksPerSecond, "clip" + juce::String(t), {}, 0, 0, "region-" + juce::String(t),
                             false, 0, 0, 0, 0, 0, 0, false);
    }
    return ids;
}

void BM_MeasurementsVersusMixBounce(benchmark::State& state)
{
    const auto folder = juce::File::createTempFile("bench-measure");
    folder.createDirectory();
    const auto source = writeNoise(folder.getChildFile("source.wav"), 48000.0, 180.0).getFullPathName();
    {
        // This inner block destroys the engine and all that is built on it before the folder with
        // the source file is deleted. The engine is declared first, so it outlives the managers
        // that refer to it.
        EngineManager engine;
        engine.createNewEdit();
        RegionManager regions(engine);
        const auto ids = buildSession(engine, regions, 16, source, 180.0);
        BounceManager bounces(engine);
        LoudnessRenderer renderer(engine);
        // Bounce and measurements get the same threading choice, otherwise the ratios would
        // compare unlike renders.
        renderer.renderOnSeveralThreads = state.range(0) != 0;
        bounces.renderOnSeveralThreads = state.range(0) != 0;
        const double end = 180.0;

        double mix = 0.0, spectrum = 0.0, master = 0.0;
        for (auto _ : state)
        {
            mix += secondsOf([&] {
                const auto r = wait([&](auto reply) { bounces.bounceMixAsync(0, 0, 44100, 24, "wav", false, 0.0, folder.getFullPathName(), reply); });
                juce::File(r["filePath"].toString()).deleteFile();
            });
            spectrum += secondsOf([&] {
                const auto r = wait([&](auto reply) { renderer.measureSpectrumAsync({ ids[0], ids[5], ids[10], ids[15] }, 0.0, end, reply, nullptr); });
                if (! r.isObject())
                    state.SkipWithError(r.toString().toRawUTF8());
            });
            // The reply can arrive before the renderer has finished its own clean-up. Waiting
            // here, outside the timed spans, keeps that work out of the next measurement.
            while (! renderer.isIdle())
                juce::MessageManager::getInstance()->runDispatchLoopUntil(1);
            master += secondsOf([&] {
                const auto r = wait([&](auto reply) { renderer.measureAsync({ "999" }, 0.0, end, 100.0, reply, nullptr, false); });
                if (! r.isObject())
                    state.SkipWithError(r.toString().toRawUTF8());
            });
            while (! renderer.isIdle())
                juce::MessageManager::getInstance()->runDispatchLoopUntil(1);
        }
        const auto n = (double) state.iterations();
        state.counters["mixSeconds"] = mix / n;
        state.counters["spectrumSeconds"] = spectrum / n;
        state.counters["masterLoudnessSeconds"] = master / n;
        // The iteration count cancels out in a ratio, so the totals are divided directly: 26 s of
        // master loudness over 20 s of mix gives 1.3. The tiny floor prevents a division by zero.
        state.counters["spectrumRatio"] = spectrum / std::max(1e-9, mix);
        state.counters["masterLoudnessRatio"] = master / std::max(1e-9, mix);
    }
    folder.deleteRecursively();
}

void BM_StartOnTwoHundredTracks(benchmark::State& state)
{
    const auto folder = juce::File::createTempFile("bench-measure-start");
    folder.createDirectory();
    const auto source = writeNoise(folder.getChildFile("source.wav"), 48000.0, 5.0).getFullPathName();
    {
        EngineManager engine;
        engine.createNewEdit();
        RegionManager regions(engine);
        const auto ids = buildSession(engine, regions, 200, source, 5.0);
        LoudnessRenderer renderer(engine);
        double started = 0.0;
        for (auto _ : state)
        {
            juce::var answer;
            // The timed span ends when measureAsync returns. The render and the reply, which the
            // loop below waits for, are not counted.
            started += secondsOf([&] {
                renderer.measureAsync({ ids[100] }, 0.0, 5.0, 100.0, [&answer](const juce::var& v) { answer = v; }, nullptr, false);
            });
            // Both conditions matter: the callback writes to a local of this pass, and the next
            // start must not overlap the end of this measurement.
            while (answer.isVoid() || ! renderer.isIdle())
                juce::MessageManager::getInstance()->runDispatchLoopUntil(1);
        }
        // A total of 0.4 s over five passes gives 1000 * 0.4 / 5 = 80 ms.
        state.counters["startMilliseconds"] = 1000.0 * started / (double) state.iterations();
    }
    folder.deleteRecursively();
}
} // namespace

// Argument: render on the worker pool (0/1), bounce and measurements alike.
BENCHMARK(BM_MeasurementsVersusMixBounce)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// The time the library itself prints covers the whole loop body with its waiting, so the goal has
// to be read from startMilliseconds.
BENCHMARK(BM_StartOnTwoHundredTracks)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// A hand-written main is needed because the JUCE message manager must exist before a benchmark
// runs and pumps it.
int main(int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce; // this thread is the message thread
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
