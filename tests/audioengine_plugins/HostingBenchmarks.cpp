// The cost of hosting: 64 tracks each with a gain plug-in, played at 48 kHz in
// blocks of 128 on one thread, hosted (VST3, VST2, and the in-test format
// without a library boundary) against the same session with the engine's
// own gain, both in the same run. Counters: the real-time factor of each
// session, the hosted cost per plug-in per block and the ratio of times.
#include "TestPluginFormat.h"

#include "audioengine/engine/Engine.h"
#include "audioengine/model/Edit.h"
#include "audioengine/model/TrackInsertPoint.h"
#include "audioengine/model/AudioTrack.h"
#include "audioengine/playback/EditPlaybackContext.h"
#include "audioengine/playback/TransportControl.h"
#include "audioengine/plugins/BuiltInPluginType.h"
#include "audioengine/plugins/PluginManager.h"
#include "audioengine/plugins/external/ExternalPlugin.h"

#include "TestPluginPaths.h"
#include "tests/audioengine_playback/BenchmarkMaterial.h"

#include <benchmark/benchmark.h>

using namespace audioengine;
using namespace audioengine::bench;

namespace
{
constexpr int numTracks = 64, blockSize = 128;
constexpr double sampleRate = 48000.0;

// One engine with one edit, already playing at the fixed format once constructed. The two kinds of
// session differ in the plug-in on their tracks and nothing else, so the difference in time is the
// cost of hosting.
struct Session
{
    explicit Session (const juce::File& noise, const std::optional<juce::PluginDescription>& hosted)
    {
        engine.getAudioFileFormatManager().registerBasicFormats();
        engine.getPluginManager().pluginFormatManager.addFormat (new test::TestPluginFormat());
        registerBuiltInPluginType<BenchGainPlugin> (engine);
        edit = Edit::createEmptyEdit (engine);

        for (int i = 0; i < numTracks; ++i)
        {
            auto t = edit->insertNewAudioTrack (TrackInsertPoint::atEnd(), nullptr);
            t->insertWaveClip ("noise", noise, { { TimePosition(), TimePosition::fromSeconds (60.0) }, {} });
            // Without a description the state is for the engine's own gain. Both kinds then go
            // through the same insertion at the front of the track.
            auto state = hosted.has_value() ? ExternalPlugin::create (engine, *hosted) : Plugin::create (BenchGainPlugin::xmlTypeName);
            auto p = t->getPluginList().insertPlugin (state, 0);

            // Keeps a load error for the caller to look at, since a session whose plug-ins have no
            // instance would time an empty chain. The built-in gain fails the cast and leaves the
            // error empty.
            if (auto* external = dynamic_cast<ExternalPlugin*> (p.get()); external != nullptr && external->getAudioPluginInstance() == nullptr)
                error = external->getLoadError();
        }

        auto& transport = edit->getTransport();
        // The context must exist before it can be fetched and given its format, and the format is
        // set before play so that the first timed block already has it.
        transport.ensureContextAllocated();
        context = transport.getCurrentPlaybackContext();
        context->setDeviceFormat (sampleRate, blockSize);
        transport.play();
    }

    ~Session()
    {
        // Playback stops before the edit goes, and the edit goes while the engine it was made with
        // still exists.
        edit->getTransport().stop();
        edit.reset();
    }

    // Seconds of wall time for this many blocks.
    double run (int blocks)
    {
        // Blocks are processed back to back on the calling thread with no device, so the result is
        // pure processing time. Each block overwrites the same two buffers.
        float* outs[] = { left.data(), right.data() };
        auto start = juce::Time::getHighResolutionTicks();

        for (int b = 0; b < blocks; ++b)
            context->process ({ nullptr, 0, outs, 2, blockSize });

        return juce::Time::highResolutionTicksToSeconds (juce::Time::getHighResolutionTicks() - start);
    }

    Engine engine;
    std::unique_ptr<Edit> edit;
    EditPlaybackContext* context = nullptr;
    juce::String error;
    std::vector<float> left = std::vector<float> (blockSize), right = std::vector<float> (blockSize);
};

juce::File noiseFile()
{
    // Static, so the minute of noise is written once and shared by the benchmarks in this process.
    // The temporary file is deleted when the program ends.
    static juce::TemporaryFile file (".wav");
    if (! file.getFile().existsAsFile())
        writeNoise (file.getFile(), sampleRate, 60.0);
    return file.getFile();
}

void compareWithBuiltIn (benchmark::State& state, const juce::PluginDescription& hostedGain)
{
    juce::ScopedJuceInitialiser_GUI juce;
    auto noise = noiseFile();
    Session builtIn (noise, std::nullopt), hosted (noise, hostedGain);

    if (hosted.error.isNotEmpty())
    {
        // Reported as an error and left before the timing loop, so that no figures appear for
        // plug-ins that did not load.
        state.SkipWithError (hosted.error.toRawUTF8());
        return;
    }

    // Two seconds of audio per iteration and session, interleaved.
    const int blocks = (int) (2.0 * sampleRate / blockSize);
    double builtInSeconds = 0, hostedSeconds = 0;
    // An untimed pass over both sessions first, so that first-use costs such as cold caches stay
    // out of the sums.
    builtIn.run (blocks);
    hosted.run (blocks);

    for (auto _ : state)
    {
        // Taking turns within an iteration spreads a change in the machine's speed over both sums
        // and keeps it out of their ratio.
        builtInSeconds += builtIn.run (blocks);
        hostedSeconds += hosted.run (blocks);
    }

    auto audioSeconds = 2.0 * (double) state.iterations();
    auto totalBlocks = (double) blocks * (double) state.iterations();
    state.counters["rtf_builtin"] = audioSeconds / builtInSeconds;
    state.counters["rtf_hosted"] = audioSeconds / hostedSeconds;
    // Two seconds are 750 blocks, which with 64 tracks makes 48000 plug-in blocks per iteration.
    // If the hosted session took 4.8 ms longer for them, this would give 100 ns. It is the cost
    // beyond the built-in gain, not the whole cost of the plug-in.
    state.counters["hosted_ns_per_plugin_block"] = (hostedSeconds - builtInSeconds) * 1.0e9 / (totalBlocks * numTracks);
    state.counters["time_ratio"] = hostedSeconds / builtInSeconds;   // goal: at most 4
}

// As a scan describes it (a VST3 is found by its class id).
juce::PluginDescription describeFile (const std::string& path, const char* format)
{
    juce::AudioPluginFormatManager formats;
    formats.addDefaultFormats();
    juce::OwnedArray<juce::PluginDescription> found;

    for (auto* f : formats.getFormats())
        if (f->getName() == format)
            f->findAllTypesForFile (found, path);

    if (found.isEmpty())
    {
        juce::PluginDescription missing;
        // A bare path still makes a plug-in, whose failure to load then reaches the benchmark's
        // error through the session. The scan needs no error route of its own.
        missing.fileOrIdentifier = path;
        return missing;
    }

    return *found.getFirst();
}

void HostedGainVST3 (benchmark::State& state) { compareWithBuiltIn (state, describeFile (tarnvelle::test::plugins::vst3 ("TestGain"), "VST3")); }
void HostedGainVST2 (benchmark::State& state) { compareWithBuiltIn (state, describeFile (tarnvelle::test::plugins::vst ("TestGain"), "VST")); }
// The in-test format describes its plug-in directly, with no file to scan.
void HostedGainInTestFormat (benchmark::State& state) { compareWithBuiltIn (state, test::TestPluginFormat::describe ("test:gain")); }
} // namespace

BENCHMARK (HostedGainVST3)->Unit (benchmark::kMillisecond)->MinTime (2.0);
BENCHMARK (HostedGainVST2)->Unit (benchmark::kMillisecond)->MinTime (2.0);
BENCHMARK (HostedGainInTestFormat)->Unit (benchmark::kMillisecond)->MinTime (2.0);

BENCHMARK_MAIN();
