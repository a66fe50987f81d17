// The telemetry hub's tick for 8 built-in inserts with every kind at
// 384 kHz, beside the 16 bare 32,768-point transforms it needs (goal: under
// 16 ms, half the tick period), and one change-watch pass over four editors
// holding 2 MB of state each (goal: under the 16 ms main timer period).
#include "audioengine/engine/Engine.h"
#include "audioengine/model/Edit.h"
#include "audioengine/plugins/PluginCache.h"
#include "audioengine/plugins/PluginManager.h"
#include "plugins/builtin/TarnvellePlugin.h"
#include "plugins/builtin/TarnvellePlugins.h"
#include "plugins/inserts/InsertManager.h"
#include "windows/InsertTelemetryHub.h"
#include "windows/PluginEditorChangeWatch.h"

#include <benchmark/benchmark.h>

#include <random>

namespace
{
constexpr double rate = 384000.0;
constexpr int inserts = 8;

// The JUCE initialiser has to stay the first member: members are destroyed in reverse order, so it
// outlasts the engine, the edit and the plugins.
struct Material
{
    juce::ScopedJuceInitialiser_GUI juce;
    audioengine::Engine engine;
    std::unique_ptr<audioengine::Edit> edit;
    juce::ReferenceCountedArray<audioengine::Plugin> plugins;

    Material()
    {
        tarnvelle::registerTarnvellePlugins(engine);
        edit = audioengine::Edit::createEmptyEdit(engine);
        for (int i = 0; i < inserts; ++i)
        {
            auto plugin = edit->getPluginCache().createNewPlugin(audioengine::Plugin::create("UTILITY"));
            plugin->initialise({ {}, rate, 512 });
            plugins.add(plugin);
        }
    }
    // Gives up the plugin references before the edit whose cache made them. The body runs before
    // any member is destroyed, so the engine still exists for both steps.
    ~Material()
    {
        plugins.clear();
        edit.reset();
    }
    // Null when the insert is not a TarnvellePlugin. fill() uses the result unchecked, so the
    // constructor may add only plugins that pass this cast.
    tarnvelle::TarnvellePlugin* plugin(int i) { return dynamic_cast<tarnvelle::TarnvellePlugin*>(plugins[i].get()); }

    // What the audio thread would have written in 33 ms at 384 kHz.
    void fill()
    {
        // The fixed seed gives each call the same noise sequence, which keeps runs comparable.
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
        for (int i = 0; i < inserts; ++i)
        {
            auto* rings = plugin(i)->getTelemetryRings();
            for (auto* fifo : { &rings->postFifo, &rings->preFifo })
            {
                // 384000 samples a second times 0.033 s is 12672. A ring with less room takes only
                // what fits, so unread samples are not overwritten.
                const int n = std::min(12672, fifo->getFreeSpace());
                int s1, z1, s2, z2;
                fifo->prepareToWrite(n, s1, z1, s2, z2);
                for (int k = 0; k < z1; ++k)
                    rings->postLeft[(size_t) (s1 + k)] = rings->postRight[(size_t) (s1 + k)] = rings->preMono[(size_t) (s1 + k)] = noise(rng);
                fifo->finishedWrite(z1 + z2);
            }
            plugin(i)->inputPeakReading.store(0.5f);
            plugin(i)->outputPeakReading.store(0.5f);
            plugin(i)->gainReductionReading.store(3.0f);
        }
    }

    static Material& get()
    {
        // Built on the first call and kept until the process ends, so repeated runs of the
        // benchmark function share one engine and its eight plugins.
        static Material m;
        return m;
    }
};

void TelemetryTickEightInsertsEveryKind384k(benchmark::State& state)
{
    auto& m = Material::get();
    // The first callback turns a subscription id back into an index, so "3" finds plugin 3. The
    // second stands where payloads would be sent and only keeps the compiler from dropping the
    // work that built them.
    InsertTelemetryHub hub(
        [&m](const juce::String& id) { return m.plugin(id.getIntValue()); }, [](const juce::String&, const juce::var& payload) {
            benchmark::DoNotOptimize(payload);
        },
        [](const juce::String&) { return true; });
    for (int i = 0; i < inserts; ++i)
        hub.subscribe(juce::String(i), 31u, "");
    hub.tick(0.0); // plans and histories are made on the first tick
    double now = 0.0;
    for (auto _ : state)
    {
        // Making the noise is left out of the measured time; only the tick itself counts.
        state.PauseTiming();
        m.fill();
        state.ResumeTiming();
        // The clock moves on by the same 33 ms that fill() supplies samples for: 33, 66, 99 and so
        // on.
        hub.tick(now += 33.0);
    }
    hub.clearSubscriptions();
}
BENCHMARK(TelemetryTickEightInsertsEveryKind384k)->Unit(benchmark::kMillisecond);

void SixteenBareTransformsOf32768Points(benchmark::State& state)
{
    // The argument is an order, not a size: 2 to the power 15 is 32768 points. JUCE's real-only
    // transform works in place and needs room for twice that many floats, hence the 65536 below.
    juce::dsp::FFT fft(15);
    std::vector<float> buffer(65536);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    for (auto _ : state)
    {
        for (int i = 0; i < 16; ++i)
        {
            // The previous transform left its spectrum in the buffer, so the input half is written
            // anew each time.
            for (int k = 0; k < 32768; ++k)
                buffer[(size_t) k] = noise(rng);
            fft.performRealOnlyForwardTransform(buffer.data(), true);
            benchmark::DoNotOptimize(buffer.data());
        }
    }
}
BENCHMARK(SixteenBareTransformsOf32768Points)->Unit(benchmark::kMillisecond);

// The watch's pass: each editor's 2 MB state and 64 parameter values hashed and judged.
void ChangeWatchPassFourEditorsTwoMegabytes(benchmark::State& state)
{
    std::vector<juce::MemoryBlock> states;
    // One generator runs through all four blocks, so their contents differ from each other but
    // repeat from run to run.
    std::mt19937 rng(7);
    for (int i = 0; i < 4; ++i)
    {
        juce::MemoryBlock block(2 * 1024 * 1024);
        for (size_t k = 0; k < block.getSize(); ++k)
            block[k] = (char) (rng() & 0xff);
        states.push_back(std::move(block));
    }
    // This array owns the parameters, while the next one holds bare pointers to them for hashing
    // and must not be used after it is gone.
    juce::OwnedArray<juce::AudioParameterFloat> owned;
    juce::Array<juce::AudioProcessorParameter*> parameters;
    for (int i = 0; i < 64; ++i)
        parameters.add(owned.add(new juce::AudioParameterFloat(juce::ParameterID("p" + juce::String(i), 1), "p", 0.0f, 1.0f, 0.5f)));
    tarnvelle::PluginEditorChangeWatch watch;
    for (int i = 0; i < 4; ++i)
        watch.editors[juce::String(i)] = {};
    double now = 0.0;
    for (auto _ : state)
    {
        now += 250.0;
        int i = 0;
        // The counter pairs states with editors in the map's own order. There must be at least as
        // many states as editors, or the index runs past the end.
        for (auto& [id, editor] : watch.editors)
        {
            const auto hash = InsertManager::hashPluginState(states[(size_t) i++], parameters);
            benchmark::DoNotOptimize(watch.judge(id, editor, { hash, true, now - 100.0 }, now, "check"));
        }
    }
}
BENCHMARK(ChangeWatchPassFourEditorsTwoMegabytes)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
