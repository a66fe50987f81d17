// Every built-in effect alone on 60 s of stereo 48 kHz audio in 512-frame
// blocks on one thread, as real-time factors of CPU time; where sox has an
// effect of the same family it runs on the same file to the null output in
// the same run, after each of our runs (alternating), and the ratio compares
// CPU times too (wall time on a shared machine says more about the neighbours
// than about either program).
#include "audioengine/engine/Engine.h"
#include "audioengine/model/Edit.h"
#include "audioengine/plugins/PluginCache.h"
#include "audioengine/plugins/PluginManager.h"
#include "plugins/builtin/TarnvellePlugin.h"
#include "plugins/builtin/TarnvellePlugins.h"

#include "tests/audioengine_playback/BenchmarkMaterial.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

using namespace audioengine;

namespace
{
constexpr double seconds = 60.0, rate = 48000.0;
constexpr int blockSize = 512;

// What the benchmarks share: one engine and edit, the noise as a file for sox and the same noise
// in memory for the plug-ins. Members are destroyed in reverse order, so the JUCE initialiser
// comes first and outlives the engine and edit.
struct Material
{
    juce::ScopedJuceInitialiser_GUI juce;
    // Supplies a unique path, which the constructor then turns into a directory.
    juce::TemporaryFile folderHolder;
    juce::File folder = folderHolder.getFile();
    Engine engine;
    std::unique_ptr<Edit> edit;
    juce::File source;
    juce::AudioBuffer<float> audio;

    Material()
    {
        folder.createDirectory();
        engine.getAudioFileFormatManager().registerBasicFormats();
        // The types must be registered before the plug-in cache is asked to create one by its type
        // string.
        tarnvelle::registerTarnvellePlugins(engine);
        edit = Edit::createEmptyEdit(engine);
        source = bench::writeNoise(folder.getChildFile("source.wav"), rate, seconds, 16);

        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(source));
        // The whole file is decoded up front, so no disk access or decoding falls into the timed
        // part of the plug-in runs.
        audio.setSize(2, (int) reader->lengthInSamples);
        reader->read(&audio, 0, audio.getNumSamples(), 0, true, true);
    }

    ~Material()
    {
        // The edit goes before the folder is deleted and while the engine still exists.
        edit.reset();
        folder.deleteRecursively();
    }

    static Material& get()
    {
        // Built on first use, inside a running benchmark, rather than during static
        // initialisation, and then reused so that the noise is written once.
        static Material m;
        return m;
    }
};

struct Effect
{
    const char* type;
    std::vector<std::pair<const char*, float>> settings;
    // Reported beside the measured factor as a counter; missing it does not fail the run.
    double goal;
    juce::StringArray soxEffect;   // empty: sox has none of the family
};

const std::vector<Effect>& effects()
{
    // A function-local static is ready whenever it is first asked for, including from the static
    // initialiser that registers the benchmarks. The list is not changed afterwards, so the
    // pointers handed to them stay valid.
    static const std::vector<Effect> list {
        { "channelpan", {}, 100, {} },
        { "UTILITY", {}, 100, {} },
        { "STEREO_IMAGER", {}, 100, {} },
        { "STEREO_SPREADER", { { "freqSpread", 50 } }, 100, {} },
        { "EQ", { { "band0Enabled", 1 }, { "band0Slope", 3 }, { "band1Gain", 3 }, { "band3Gain", -4 }, { "band5Gain", 2 } }, 100, {} },
        { "COMPRESSOR", { { "threshold", -30 } }, 100, {} },
        { "LIMITER", { { "inputGain", 12 } }, 100, {} },
        { "GATE", { { "threshold", -20 } }, 100, {} },
        { "EXPANDER", { { "threshold", -20 } }, 100, {} },
        { "DE_ESSER", { { "threshold", -40 } }, 100, {} },
        { "OVERDRIVE", {}, 100, { "overdrive", "20", "20" } },
        { "TAPE_SATURATION", {}, 100, {} },
        { "BITCRUSHER", { { "bitDepth", 8 }, { "sampleRateReduction", 4 } }, 100, {} },
        { "DELAY", {}, 100, { "echo", "0.8", "0.7", "250", "0.3" } },
        { "REVERB", {}, 100, { "reverb", "50", "50", "100" } },
        { "CHORUS", { { "voices", 3 } }, 100, { "chorus", "0.7", "0.9", "20", "0.4", "1", "2", "-s", "25", "0.4", "1.3", "2", "-s" } },
        { "FLANGER", {}, 100, { "flanger" } },
        { "VIBRATO", {}, 100, {} },
        { "PHASER", { { "stages", 4 } }, 40, { "phaser", "0.8", "0.74", "3", "0.4", "0.5", "-s" } },
        { "AUTO_FILTER", {}, 100, {} },
        { "TREMOLO", {}, 100, { "tremolo", "4", "50" } },
        { "AUTO_PAN", {}, 100, {} },
        { "GUITAR_AMP", {}, 40, {} },
        { "BASS_AMP", {}, 40, {} },
    };
    return list;
}

struct SoxTimes
{
    // Negative values mean that sox did not run to a good end; the caller tests cpu for this.
    double wall = -1.0, cpu = -1.0;
};

// Runs sox to the null output and measures it by the rise in the CPU time of finished children.
// That total covers the whole process, so another child ending in between would be counted as
// well.
SoxTimes runSox(const juce::StringArray& effect, const juce::File& source)
{
    juce::StringArray command { "/usr/bin/sox", source.getFullPathName(), "-n" };
    command.addArray(effect);
    const auto started = juce::Time::getMillisecondCounterHiRes();
    const double cpuBefore = bench::childrenCpuSeconds();
    juce::ChildProcess child;
    // The child is reaped once it has finished, so its CPU time is counted.
    if (! child.start(command, 0) || ! child.waitForProcessToFinish(600000) || child.getExitCode() != 0)
        return {};
    return { (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0, bench::childrenCpuSeconds() - cpuBefore };
}

// Times one effect over the whole material, several times over. The plug-in is initialised once,
// so delay lines, envelopes and the like carry over from one run to the next.
void BM_BuiltinEffect(benchmark::State& state, const Effect* effect)
{
    auto& m = Material::get();
    auto pluginState = Plugin::create(effect->type);
    // Settings go into the state tree before creation, so the plug-in is built with them.
    for (auto& [id, value] : effect->settings)
        pluginState.setProperty(id, value, nullptr);
    auto plugin = m.edit->getPluginCache().createNewPlugin(pluginState);
    if (plugin == nullptr)
    {
        state.SkipWithError("unknown type");
        return;
    }

    plugin->initialise({ {}, rate, blockSize });
    juce::AudioBuffer<float> work(2, m.audio.getNumSamples());
    MidiMessageArray midi(4);
    double engineSeconds = 0.0, engineCpuSeconds = 0.0, soxSeconds = 0.0, soxCpuSeconds = 0.0, load = 0.0;
    // Without an installed sox the effect is still measured and the sox counters are left out.
    const bool withSox = ! effect->soxEffect.isEmpty() && juce::File("/usr/bin/sox").existsAsFile();

    for (auto _ : state)
    {
        load += bench::loadAverage();
        // The plug-in works in place, so each run needs fresh input. The copy is made before the
        // clocks start and reuses the memory already allocated.
        work.makeCopyOf(m.audio, true);
        const auto started = juce::Time::getMillisecondCounterHiRes();
        // CPU time of this thread, which is the one that calls applyToBuffer.
        const double cpuStarted = bench::threadCpuSeconds();
        const int total = work.getNumSamples();
        for (int start = 0; start < total; start += blockSize)
        {
            // The last block may be shorter. 60 s at 48 kHz is 2880000 frames, or exactly 5625
            // blocks, so the limit matters once the length or block size is changed.
            const int n = std::min(blockSize, total - start);
            plugin->applyToBuffer({ &work, juce::AudioChannelSet::stereo(), start, n, midi,
                                    TimeRange(TimePosition::fromSeconds(start / rate), TimePosition::fromSeconds((start + n) / rate)),
                                    true, true });
        }
        engineSeconds += (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0;
        engineCpuSeconds += bench::threadCpuSeconds() - cpuStarted;
        // Makes the result count as used, so the compiler cannot drop the work.
        benchmark::DoNotOptimize(work.getReadPointer(0)[total - 1]);

        // sox on the same file right after, so both meet the same load.
        if (withSox)
        {
            const auto sox = runSox(effect->soxEffect, m.source);
            if (sox.cpu < 0.0)
                state.SkipWithError("sox failed");
            soxSeconds += sox.wall;
            soxCpuSeconds += sox.cpu;
        }
    }

    const auto iterations = (double) state.iterations();
    const double perRun = engineCpuSeconds / iterations;
    // Seconds of audio per second of CPU time: 0.3 s for the 60 s would give 200. The lower limit
    // prevents a division by zero when the clock shows no progress. The library's own time also
    // includes the copy and sox, so read these counters instead.
    state.counters["realTimeFactor"] = seconds / std::max(1.0e-9, perRun);
    state.counters["wallRealTimeFactor"] = seconds / std::max(1.0e-9, engineSeconds / iterations);
    state.counters["goal"] = effect->goal;
    state.counters["loadAverage"] = load / iterations;

    if (withSox && soxCpuSeconds > 0.0)
    {
        state.counters["soxRealTimeFactor"] = seconds / (soxCpuSeconds / iterations);
        // Both totals cover the same number of runs, so they can be divided directly. Above 1, sox
        // needed more CPU time than the plug-in.
        state.counters["soxOverEngine"] = soxCpuSeconds / std::max(1.0e-9, engineCpuSeconds);
        state.counters["soxOverEngineWall"] = soxSeconds / std::max(1.0e-9, engineSeconds);
    }

    plugin->deinitialise();
}

// Registration happens while this constant is initialised, before main looks for benchmarks to
// run. The pointer to the list entry is used later, so the loop must take references and not
// copies.
const bool registered = []
{
    for (auto& e : effects())
        benchmark::RegisterBenchmark((juce::String("BM_BuiltinEffect/") + e.type).toRawUTF8(), BM_BuiltinEffect, &e)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3)
            ->UseRealTime();
    return true;
}();
} // namespace

BENCHMARK_MAIN();
