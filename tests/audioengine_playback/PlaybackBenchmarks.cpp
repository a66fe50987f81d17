// Offline render throughput and the real-time factor of graph processing.
#include "audioengine/engine/Engine.h"
#include "audioengine/model/Edit.h"
#include "audioengine/model/EditUtilities.h"
#include "audioengine/playback/EditPlaybackContext.h"
#include "audioengine/playback/TransportControl.h"
#include "audioengine/plugins/BuiltInPluginType.h"
#include "audioengine/plugins/builtin/VolumeAndPanPlugin.h"
#include "audioengine/render/EditRenderer.h"
#include "audioengine/render/RenderWorkerPool.h"

#include "tests/audioengine_playback/BenchmarkMaterial.h"

#include <benchmark/benchmark.h>
#include <algorithm>
#include <future>
#include <vector>

#include <sys/resource.h>

using namespace audioengine;
using namespace audioengine::bench;

namespace
{
// An EQ-like biquad, the kind of work a typical insert does.
class BenchBiquadPlugin : public Plugin
{
public:
    static constexpr const char* xmlTypeName = "benchBiquad";
    explicit BenchBiquadPlugin (PluginCreationInfo i) : Plugin (i) {}
    juce::String getName() const override { return "Biquad"; }
    juce::String getPluginType() override { return xmlTypeName; }
    void initialise (const PluginInitialisationInfo& info) override
    {
        // A peaking filter at 1 kHz, +3.5 dB (RBJ cookbook), direct form II transposed.
        auto w = 2.0 * juce::MathConstants<double>::pi * 1000.0 / info.sampleRate;
        auto a = std::pow (10.0, 3.5 / 40.0), alpha = std::sin (w) / (2.0 * 0.7);
        auto a0 = 1.0 + alpha / a;
        b0 = (float) ((1.0 + alpha * a) / a0); b1 = (float) (-2.0 * std::cos (w) / a0); b2 = (float) ((1.0 - alpha * a) / a0);
        a1 = b1; a2 = (float) ((1.0 - alpha / a) / a0);
    }
    void deinitialise() override {}
    void applyToBuffer (const PluginRenderContext& rc) override
    {
        // Both channels in one loop, so their dependency chains overlap.
        auto stereo = rc.destChannels.size() > 1;
        auto* xl = rc.destBuffer->getWritePointer (0, rc.bufferStartSample);
        auto* xr = rc.destBuffer->getWritePointer (stereo ? 1 : 0, rc.bufferStartSample);
        float l1 = z1[0], l2 = z2[0], r1 = z1[1], r2 = z2[1];

        for (int i = 0; i < rc.bufferNumSamples; ++i)
        {
            auto inL = xl[i], inR = xr[i];
            auto outL = b0 * inL + l1, outR = b0 * inR + r1;
            l1 = b1 * inL - a1 * outL + l2;  r1 = b1 * inR - a1 * outR + r2;
            l2 = b2 * inL - a2 * outL;       r2 = b2 * inR - a2 * outR;
            xl[i] = outL;

            if (stereo)
                xr[i] = outR;
        }

        z1[0] = l1; z2[0] = l2; z1[1] = r1; z2[1] = r2;
    }
    float b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0, z1[2] {}, z2[2] {};
};

struct Session
{
    juce::ScopedJuceInitialiser_GUI juce;
    juce::TemporaryFile folderHolder;
    juce::File folder = folderHolder.getFile();
    Engine engine;
    std::unique_ptr<Edit> edit;

    Session()
    {
        folder.createDirectory();
        engine.getAudioFileFormatManager().registerBasicFormats();
        registerBuiltInPluginType<BenchGainPlugin> (engine);
        registerBuiltInPluginType<BenchBiquadPlugin> (engine);
        edit = Edit::createEmptyEdit (engine);
    }

    ~Session()
    {
        edit.reset();
        folder.deleteRecursively();
    }
};

// The 16-track sessions: one clip per track, each its own file (see
// MixMaterial), panned across the field, gain and pan only.
void addMixTracks (Session& s, const MixMaterial& material)
{
    for (int t = 0; t < material.trackFiles.size(); ++t)
    {
        auto track = s.edit->insertNewAudioTrack (TrackInsertPoint::atEnd(), nullptr);
        track->insertWaveClip ("t", juce::File (material.trackFiles[t]), { TimeRange (TimePosition(), TimePosition::fromSeconds (180.0)), {} });
        track->getVolumePlugin()->setPan ((float) t / 16.0f - 0.5f);
    }
}

// The 16-track session's three minutes rendered at 48 kHz to "mix.wav".
Renderer::Parameters mixRenderParameters (Session& s)
{
    Renderer::Parameters p;
    p.edit = s.edit.get();
    p.time = TimeRange (TimePosition(), TimePosition::fromSeconds (180.0));
    p.sampleRateForAudio = 48000;
    p.destFile = s.folder.getChildFile ("mix.wav");
    return p;
}

// A benchmark whose material could not be made says why and measures nothing.
bool skippedWithout (const MixMaterial& material, benchmark::State& state)
{
    if (material.error.isEmpty())
        return false;

    state.SkipWithError (material.error.toRawUTF8());
    for (auto _ : state) {}
    return true;
}

// 16 distinct 24-bit stereo files of 3 minutes at 48 kHz rendered to a
// 24-bit file on the render thread alone.
void BM_Render16TracksOf3Minutes (benchmark::State& state)
{
    auto& material = MixMaterial::get (MixMaterial::distinct24);

    if (skippedWithout (material, state))
        return;

    Session s;
    addMixTracks (s, material);
    double cpu = 0;

    for (auto _ : state)
    {
        auto p = mixRenderParameters (s);
        auto before = processCpuSeconds();
        std::promise<juce::String> done;
        auto handle = EditRenderer::render (p, [&done] (juce::File, juce::String e) { done.set_value (e); });
        auto error = done.get_future().get();
        handle.reset();
        cpu += processCpuSeconds() - before;

        if (error.isNotEmpty())
            state.SkipWithError (error.toRawUTF8());
    }

    state.counters["audioSeconds"] = 180.0;
    state.counters["cpuSeconds"] = cpu / (double) state.iterations();
    state.counters["loadAverage"] = loadAverage();
}

// The render threads a benchmark argument asks for: 0 = the pool's default
// (the hardware's less one). One is the render thread alone.
int useRenderThreads (Session& s, Renderer::Parameters& p, int wanted)
{
    auto threads = wanted > 0 ? wanted : RenderWorkerPool::defaultThreadCount();
    s.engine.getRenderWorkerPool().setThreadCount (threads);
    p.allowMultipleThreads = threads > 1;
    return threads;
}

double renderSeconds (Renderer::Parameters& p, benchmark::State& state, double* cpuSeconds = nullptr)
{
    auto cpuBefore = processCpuSeconds();
    auto started = juce::Time::getMillisecondCounterHiRes();
    std::promise<juce::String> done;
    auto handle = EditRenderer::render (p, [&done] (juce::File, juce::String e) { done.set_value (e); });
    auto error = done.get_future().get();
    handle.reset();

    if (error.isNotEmpty())
        state.SkipWithError (error.toRawUTF8());

    auto wall = (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0;

    if (cpuSeconds != nullptr)
        *cpuSeconds += processCpuSeconds() - cpuBefore;

    return wall;
}

// The 16-track render on the first argument's threads (0 = all) of the
// second argument's material (0: 16 distinct 24-bit WAVs; 1: the formats
// users have), and in the same iterations, alternating: the render on one
// core (when the first ran on several), `sox -m` mixing the same files into
// a 24-bit file, and the read() floor of the files. Wall and CPU seconds of
// each; wallRatio and cpuRatio are sox's over the engine's, floorRatio the
// one-core render's CPU over the floor's, cpuOverOneCore the CPU of the
// threads over that of one core (what waiting and handing over cost).
void BM_RenderVersusSoxMix (benchmark::State& state)
{
    auto sox = juce::File ("/usr/bin/sox");
    auto& material = MixMaterial::get ((MixMaterial::Kind) state.range (1));

    if (! sox.existsAsFile() || material.error.isNotEmpty())
    {
        state.SkipWithError (sox.existsAsFile() ? material.error.toRawUTF8()
                                                : "sox is not installed (tools/install-deps.sh installs it); no comparison was made");
        for (auto _ : state) {}
        return;
    }

    Session s;
    addMixTracks (s, material);

    double engineSeconds = 0, engineCpuSeconds = 0, oneCoreSeconds = 0, oneCoreCpuSeconds = 0;
    double soxSeconds = 0, soxCpuSeconds = 0, floorSeconds = 0, floorCpuSeconds = 0;
    double load = 0;
    int threads = 1, iteration = 0;

    auto render = [&] (int wanted, double& wall, double& cpu)
    {
        auto p = mixRenderParameters (s);
        auto used = useRenderThreads (s, p, wanted);
        wall += renderSeconds (p, state, &cpu);
        return used;
    };

    for (auto _ : state)
    {
        load += loadAverage();

        // Which of the two renders goes first alternates, so a passing
        // disturbance or a warmer cache does not favour one.
        auto several = [&] { threads = render ((int) state.range (0), engineSeconds, engineCpuSeconds); };
        auto one = [&] { render (1, oneCoreSeconds, oneCoreCpuSeconds); };

        if (state.range (0) == 1)
            several();
        else if (iteration++ % 2 == 0)
            several(), one();
        else
            one(), several();

        juce::StringArray command { sox.getFullPathName(), "-m" };
        command.addArray (material.soxInputs);
        command.addArray ({ "-b", "24", s.folder.getChildFile ("sox.wav").getFullPathName() });

        auto childCpu = childrenCpuSeconds();
        soxSeconds += secondsOf ([&] {
            if (! runTool (command))
                state.SkipWithError ("sox -m failed");
        });
        soxCpuSeconds += childrenCpuSeconds() - childCpu;

        auto floor = readFloorOf (material.floorFiles);
        floorSeconds += floor.seconds;
        floorCpuSeconds += floor.cpuSeconds;
    }

    if (state.range (0) == 1)
    {
        oneCoreSeconds = engineSeconds;
        oneCoreCpuSeconds = engineCpuSeconds;
    }

    auto n = (double) state.iterations();
    state.counters["threads"] = threads;
    state.counters["engineSeconds"] = engineSeconds / n;
    state.counters["engineCpuSeconds"] = engineCpuSeconds / n;
    state.counters["oneCoreSeconds"] = oneCoreSeconds / n;
    state.counters["oneCoreCpuSeconds"] = oneCoreCpuSeconds / n;
    state.counters["soxSeconds"] = soxSeconds / n;
    state.counters["soxCpuSeconds"] = soxCpuSeconds / n;
    state.counters["readFloorSeconds"] = floorSeconds / n;
    state.counters["readFloorCpuSeconds"] = floorCpuSeconds / n;
    state.counters["wallRatio"] = soxSeconds / std::max (1.0e-9, engineSeconds);
    state.counters["cpuRatio"] = soxCpuSeconds / std::max (1.0e-9, engineCpuSeconds);
    state.counters["cpuOverOneCore"] = engineCpuSeconds / std::max (1.0e-9, oneCoreCpuSeconds);
    state.counters["floorRatio"] = oneCoreCpuSeconds / std::max (1.0e-9, floorCpuSeconds);
    state.counters["loadAverage"] = load / n;
}

// The 64-track session: noise on every track through a gain and a biquad.
void addGainAndBiquadTracks (Session& s, double seconds)
{
    auto source = writeNoise (s.folder.getChildFile ("source.wav"), 48000, seconds, 24);

    for (int t = 0; t < 64; ++t)
    {
        auto track = s.edit->insertNewAudioTrack (TrackInsertPoint::atEnd(), nullptr);
        track->insertWaveClip ("t", source, { TimeRange (TimePosition(), TimePosition::fromSeconds (seconds)), {} });
        track->getPluginList().insertPlugin (Plugin::create (BenchGainPlugin::xmlTypeName), 0);
        track->getPluginList().insertPlugin (Plugin::create (BenchBiquadPlugin::xmlTypeName), 1);
    }
}

// 64 tracks, each with a gain and a biquad, at 48 kHz / 128 frames on one thread.
void BM_RealTimeFactor64Tracks (benchmark::State& state)
{
    Session s;
    addGainAndBiquadTracks (s, 10.0);

    auto& transport = s.edit->getTransport();
    transport.setLoopRange (TimeRange (TimePosition(), TimePosition::fromSeconds (10.0)));
    transport.setLooping (true);
    transport.ensureContextAllocated();
    auto* context = transport.getCurrentPlaybackContext();
    context->setDeviceFormat (48000, 128);
    transport.play();

    std::vector<float> l (128), r (128);
    float* outs[] = { l.data(), r.data() };
    const int blocksPerIteration = 48000 * 10 / 128;   // 10 s of audio

    for (auto _ : state)
        for (int b = 0; b < blocksPerIteration; ++b)
            context->process ({ nullptr, 0, outs, 2, 128 });

    state.counters["audioSecondsPerIteration"] = 10.0;
    transport.stop();
}

// The 64-track session of the real-time factor above, 30 s rendered offline
// on the argument's threads (0 = all) and on the render thread alone, in one
// run. "parallelEfficiency" is the speed-up over the thread count.
// One render of this session takes well under a second, so a single timing
// swings with whatever else the cores do: each configuration is rendered
// several times, the two alternating so that a passing disturbance hits both,
// and the medians are compared.
double medianOf (std::vector<double> values)
{
    std::sort (values.begin(), values.end());
    auto n = values.size();
    return n == 0 ? 0.0 : (n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]));
}

void BM_Render64TracksPerThreadCount (benchmark::State& state)
{
    Session s;
    addGainAndBiquadTracks (s, 30.0);

    constexpr int rendersPerConfiguration = 7;
    std::vector<double> oneThread, severalThreads, oneThreadCpu, severalThreadsCpu;
    int threads = 1;

    for (auto _ : state)
    {
        for (int r = 0; r < rendersPerConfiguration; ++r)
        {
            Renderer::Parameters p;
            p.edit = s.edit.get();
            p.time = TimeRange (TimePosition(), TimePosition::fromSeconds (30.0));
            p.sampleRateForAudio = 48000;
            p.blockSizeForAudio = 128;
            double cpu = 0;
            useRenderThreads (s, p, 1);
            oneThread.push_back (renderSeconds (p, state, &cpu));
            oneThreadCpu.push_back (cpu);
            cpu = 0;
            threads = useRenderThreads (s, p, (int) state.range (0));
            severalThreads.push_back (renderSeconds (p, state, &cpu));
            severalThreadsCpu.push_back (cpu);
        }
    }

    auto one = medianOf (oneThread), several = medianOf (severalThreads);
    state.counters["threads"] = threads;
    state.counters["realTimeFactor"] = 30.0 / std::max (1.0e-9, several);
    state.counters["parallelEfficiency"] = one / std::max (1.0e-9, several) / threads;
    // CPU the threads spent over the one-thread render's: what the hand-over
    // and waiting cost, whatever else runs on the machine.
    state.counters["cpuOverOneThread"] = medianOf (severalThreadsCpu) / std::max (1.0e-9, medianOf (oneThreadCpu));
    // How far the single renders strayed: the slowest over the fastest of
    // the renders on several threads. Near 1 on quiet cores.
    state.counters["spread"] = *std::max_element (severalThreads.begin(), severalThreads.end())
                             / std::max (1.0e-9, *std::min_element (severalThreads.begin(), severalThreads.end()));
}
// The 16 distinct 24-bit files of BM_RenderVersusSoxMix rendered on the
// argument's threads (0 = all) and on one core, alternating, several times
// and nothing else: the sitting a profiler or a before/after comparison of
// the threads' CPU needs, without sox's seconds between the renders.
void BM_RenderMixThreadsAlone (benchmark::State& state)
{
    // Files kept from an earlier sitting (track0.wav ... track15.wav), so
    // that two builds render the same bytes.
    MixMaterial kept;

    if (auto folder = juce::SystemStats::getEnvironmentVariable ("TARNVELLE_BENCH_MIX_FOLDER", {}); folder.isNotEmpty())
        for (int t = 0; t < 16; ++t)
            kept.trackFiles.add (juce::File (folder).getChildFile ("track" + juce::String (t) + ".wav").getFullPathName());

    auto& material = kept.trackFiles.isEmpty() ? MixMaterial::get (MixMaterial::distinct24) : kept;

    if (skippedWithout (material, state))
        return;

    Session s;
    addMixTracks (s, material);
    constexpr int rendersPerConfiguration = 5;
    std::vector<double> several, severalCpu, one, oneCpu, ratios;
    double load = 0;
    int threads = 1;

    auto render = [&] (int wanted, std::vector<double>& walls, std::vector<double>& cpus)
    {
        auto p = mixRenderParameters (s);
        auto used = useRenderThreads (s, p, wanted);
        double cpu = 0;
        walls.push_back (renderSeconds (p, state, &cpu));
        cpus.push_back (cpu);

        // Where the renders are kept to be compared byte for byte with another build's.
        if (auto keep = juce::SystemStats::getEnvironmentVariable ("TARNVELLE_BENCH_KEEP_RENDERS", {}); keep.isNotEmpty())
            p.destFile.copyFileTo (juce::File (keep).getChildFile ("mix-" + juce::String (used) + "-threads.wav"));

        return used;
    };

    for (auto _ : state)
    {
        load += loadAverage();

        for (int r = 0; r < rendersPerConfiguration; ++r)
        {
            if (r % 2 == 0)
                threads = render ((int) state.range (0), several, severalCpu), render (1, one, oneCpu);
            else
                render (1, one, oneCpu), threads = render ((int) state.range (0), several, severalCpu);

            ratios.push_back (severalCpu.back() / std::max (1.0e-9, oneCpu.back()));
        }
    }

    state.counters["threads"] = threads;
    state.counters["engineSeconds"] = medianOf (several);
    state.counters["engineCpuSeconds"] = medianOf (severalCpu);
    state.counters["oneCoreCpuSeconds"] = medianOf (oneCpu);
    state.counters["cpuOverOneCore"] = medianOf (severalCpu) / std::max (1.0e-9, medianOf (oneCpu));
    state.counters["worstPairRatio"] = *std::max_element (ratios.begin(), ratios.end());
    state.counters["loadAverage"] = load / (double) state.iterations();
}
} // namespace

BENCHMARK (BM_Render16TracksOf3Minutes)->Unit (benchmark::kMillisecond)->Iterations (1);
BENCHMARK (BM_RenderVersusSoxMix)->Unit (benchmark::kMillisecond)->Iterations (3)->UseRealTime()
    ->Args ({ 1, 0 })->Args ({ 0, 0 })->Args ({ 1, 1 })->Args ({ 0, 1 })->Args ({ 2, 0 })->Args ({ 4, 0 });
BENCHMARK (BM_RenderMixThreadsAlone)->Unit (benchmark::kMillisecond)->Iterations (1)->UseRealTime()->Arg (0);
BENCHMARK (BM_Render64TracksPerThreadCount)->Unit (benchmark::kMillisecond)->Iterations (1)->Arg (1)->Arg (2)->Arg (3)->Arg (4)->Arg (0);
BENCHMARK (BM_RealTimeFactor64Tracks)->Unit (benchmark::kMillisecond)->Iterations (3);

BENCHMARK_MAIN();
