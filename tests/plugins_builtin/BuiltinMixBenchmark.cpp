// 64 tracks through the built-in EQ and compressor, rendered offline on one
// thread, against sox applying the same kind of chain to each track's file.
// Both sides are timed in CPU time (the process's, which renders on one
// thread, and the waited-for children's), wall time beside it.
#include "audioengine/engine/Engine.h"
#include "audioengine/model/Edit.h"
#include "audioengine/model/EditUtilities.h"
#include "audioengine/model/WaveAudioClip.h"
#include "audioengine/plugins/PluginList.h"
#include "audioengine/render/EditRenderer.h"
#include "plugins/builtin/TarnvellePlugins.h"

#include "tests/audioengine_playback/BenchmarkMaterial.h"

#include <benchmark/benchmark.h>
#include <future>
#include <sys/resource.h>
#include <time.h>

using namespace audioengine;

namespace
{
constexpr double seconds = 180.0, rate = 48000.0;
constexpr int numTracks = 64;

// Builds the edit to be rendered: tracks that all play one noise file through an EQ and a
// compressor. The JUCE initialiser is declared first so that it is destroyed last.
struct Session
{
    juce::ScopedJuceInitialiser_GUI juce;
    juce::TemporaryFile folderHolder;
    juce::File folder = folderHolder.getFile();
    Engine engine;
    std::unique_ptr<Edit> edit;
    juce::File source;

    Session()
    {
        folder.createDirectory();
        engine.getAudioFileFormatManager().registerBasicFormats();
        tarnvelle::registerTarnvellePlugins(engine);
        edit = Edit::createEmptyEdit(engine);
        source = bench::writeNoise(folder.getChildFile("source.wav"), rate, seconds, 16);

        for (int t = 0; t < numTracks; ++t)
        {
            auto track = edit->insertNewAudioTrack(TrackInsertPoint::atEnd(), nullptr);
            // The clip fills the whole rendered range, so the plug-ins have signal to process
            // throughout.
            track->insertWaveClip("t", source, { TimeRange(TimePosition(), TimePosition::fromSeconds(seconds)), {} });

            // Band 0 a 24 dB per octave low cut, bands 1 to 5 at non-zero gain.
            auto eq = Plugin::create("EQ");
            eq.setProperty("band0Enabled", 1.0, nullptr);
            eq.setProperty("band0Slope", 3.0, nullptr);
            // These gains match the five equalizer stages of the sox command below, in order.
            // Change both together, or the two chains no longer compare.
            const double gains[] = { 3.0, -2.0, 4.0, -3.0, 2.0 };
            for (int b = 1; b <= 5; ++b)
                eq.setProperty(juce::Identifier("band" + juce::String(b) + "Gain"), gains[b - 1], nullptr);
            // Positions 0 and 1 put the EQ first and the compressor right after it, ahead of
            // whatever the track already holds.
            track->getPluginList().insertPlugin(eq, 0);
            track->getPluginList().insertPlugin(Plugin::create("COMPRESSOR"), 1);
        }
    }

    ~Session()
    {
        // The edit refers to files in the folder, so it is released before they are deleted.
        edit.reset();
        folder.deleteRecursively();
    }
};

void BM_BuiltinMix(benchmark::State& state)
{
    // Setting up the tracks and writing the noise happens before the timed loop.
    Session s;
    // TARNVELLE_BENCH_ENGINE_ONLY=1 leaves sox out, for profiling the engine.
    const bool engineOnly = juce::SystemStats::getEnvironmentVariable("TARNVELLE_BENCH_ENGINE_ONLY", {}).isNotEmpty();
    // An empty File does not exist as a file, so this one value switches off both the sox runs and
    // their counters.
    auto sox = engineOnly ? juce::File() : juce::File("/usr/bin/sox");
    // TARNVELLE_BENCH_CHAIN_ONLY=1 also renders the edit with the EQs and
    // compressors switched off, for the engine's own part (chainSeconds).
    const bool chainOnly = juce::SystemStats::getEnvironmentVariable("TARNVELLE_BENCH_CHAIN_ONLY", {}).isNotEmpty();
    double engineSeconds = 0, soxSeconds = 0, chainSeconds = 0;
    double engineCpuSeconds = 0, soxCpuSeconds = 0, chainCpuSeconds = 0;

    // Turns the callback-based render into a blocking call that returns the error text, empty on
    // success. The callback refers to the local promise, so the function must wait for it before
    // returning.
    auto renderOnce = [](Renderer::Parameters p)
    {
        std::promise<juce::String> done;
        auto handle = EditRenderer::render(p, [&done](juce::File, juce::String e) { done.set_value(e); });
        auto error = done.get_future().get();
        // The handle has to live until the callback has delivered its result.
        handle.reset();
        return error;
    };

    for (auto _ : state)
    {
        Renderer::Parameters p;
        p.edit = s.edit.get();
        p.time = TimeRange(TimePosition(), TimePosition::fromSeconds(seconds));
        p.sampleRateForAudio = rate;
        p.destFile = s.folder.getChildFile("mix.wav");
        // Keeps the comparison fair, as sox is also run one process at a time.
        p.allowMultipleThreads = false;

        // TARNVELLE_BENCH_MIX_FILE=path keeps the mix as 32-bit float, to
        // compare two builds' samples bit for bit.
        const auto keep = juce::SystemStats::getEnvironmentVariable("TARNVELLE_BENCH_MIX_FILE", {});
        if (keep.isNotEmpty())
            p.bitDepth = 32;

        auto started = juce::Time::getMillisecondCounterHiRes();
        // The whole process is counted, so the figure holds even if the render runs on a thread
        // other than this one.
        auto cpuStarted = bench::processCpuSeconds();
        std::promise<juce::String> done;
        auto handle = EditRenderer::render(p, [&done](juce::File, juce::String e) { done.set_value(e); });
        auto error = done.get_future().get();
        handle.reset();
        engineSeconds += (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0;
        engineCpuSeconds += bench::processCpuSeconds() - cpuStarted;

        if (error.isNotEmpty())
            state.SkipWithError(error.toRawUTF8());

        // The copy has to be taken here: the chain-only render below uses the same parameters and
        // writes over mix.wav.
        if (keep.isNotEmpty())
            p.destFile.copyFileTo(juce::File(keep));

        if (chainOnly)
        {
            auto plugins = getAllPlugins(*s.edit, false);
            // Remembers just the plug-ins that were enabled, so that switching them back on does
            // not enable one that was off before.
            std::vector<Plugin*> switchedOff;

            for (auto* plugin : plugins)
                if (plugin->getPluginType() == "EQ" || plugin->getPluginType() == "COMPRESSOR")
                    if (plugin->isEnabled())
                        switchedOff.push_back(plugin);

            // Done before the clocks are restarted, so the switching itself is not measured.
            for (auto* plugin : switchedOff)
                plugin->setEnabled(false);

            started = juce::Time::getMillisecondCounterHiRes();
            cpuStarted = bench::processCpuSeconds();
            auto chainError = renderOnce(p);
            chainSeconds += (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0;
            chainCpuSeconds += bench::processCpuSeconds() - cpuStarted;

            // The edit must be back in its full state before a further iteration renders it.
            for (auto* plugin : switchedOff)
                plugin->setEnabled(true);

            if (chainError.isNotEmpty())
                state.SkipWithError(chainError.toRawUTF8());
        }

        // Leaves the rest of this iteration out; the engine's figures are already added up.
        if (! sox.existsAsFile())
            continue;

        // The same kind of chain: five bells, a high-pass and a compander,
        // applied to the 64 track files one after the other.
        started = juce::Time::getMillisecondCounterHiRes();
        // sox runs as child processes, whose CPU time does not appear in the process's own total.
        const double soxCpuStarted = bench::childrenCpuSeconds();

        for (int t = 0; t < numTracks; ++t)
        {
            juce::ChildProcess child;
            // The tracks share one source, so the same file is processed 64 times and sox.wav is
            // overwritten each time. Starting the program, reading and writing are part of the
            // measured cost; the results are not mixed together.
            juce::StringArray command { sox.getFullPathName(), s.source.getFullPathName(), "-b", "16",
                                        s.folder.getChildFile("sox.wav").getFullPathName(),
                                        "equalizer", "200", "1q", "3", "equalizer", "500", "1q", "-2",
                                        "equalizer", "1000", "1q", "4", "equalizer", "3000", "1q", "-3",
                                        "equalizer", "8000", "1q", "2", "highpass", "80",
                                        "compand", "0.01,0.1", "6:-24,-24,0,-18" };

            // The wait is needed for the timing as well: a child's CPU time is counted once it has
            // been waited for. The limit is 600000 ms, ten minutes per track.
            if (! child.start(command, 0) || ! child.waitForProcessToFinish(600000) || child.getExitCode() != 0)
            {
                state.SkipWithError("sox failed");
                break;
            }
        }

        soxSeconds += (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0;
        soxCpuSeconds += bench::childrenCpuSeconds() - soxCpuStarted;
    }

    const auto iterations = (double) state.iterations();
    state.counters["engineSeconds"] = engineSeconds / iterations;
    state.counters["engineCpuSeconds"] = engineCpuSeconds / iterations;
    // The mix's length over the render's CPU time.
    state.counters["realTimeFactor"] = seconds / std::max(1.0e-9, engineCpuSeconds / iterations);

    // Subtracting these from the engine's figures estimates what the EQs and compressors cost.
    if (chainOnly)
    {
        state.counters["chainSeconds"] = chainSeconds / iterations;
        state.counters["chainCpuSeconds"] = chainCpuSeconds / iterations;
    }

    if (sox.existsAsFile())
    {
        state.counters["soxSeconds"] = soxSeconds / iterations;
        state.counters["soxCpuSeconds"] = soxCpuSeconds / iterations;
        // CPU time against CPU time, where a value above 1 means that sox needed more. The
        // wall-time ratio below it is also affected by other load on the machine.
        state.counters["soxOverEngine"] = soxCpuSeconds / std::max(1.0e-9, engineCpuSeconds);
        state.counters["soxOverEngineWall"] = soxSeconds / std::max(1.0e-9, engineSeconds);
    }
}
} // namespace

// A single iteration already covers 64 tracks of three minutes. Fixing the count stops the library
// from repeating the run to reach its minimum time.
BENCHMARK(BM_BuiltinMix)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

BENCHMARK_MAIN();
