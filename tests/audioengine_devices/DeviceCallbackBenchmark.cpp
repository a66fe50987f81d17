// The engine callback's mean and worst time per block: 64 stereo tracks of
// audio with a gain insert, at 48 kHz and 128 frames on the stepped test
// device. The counters sit beside the block's time budget (2.667 ms).
#include "audioengine/devices/DeviceManager.h"
#include "audioengine/devices/PacedAudioDeviceType.h"
#include "audioengine/devices/WaveInputDevice.h"
#include "audioengine/engine/Engine.h"
#include "audioengine/model/Edit.h"
#include "audioengine/model/EditUtilities.h"
#include "audioengine/playback/TransportControl.h"
#include "audioengine/plugins/BuiltInPluginType.h"
#include "audioengine/plugins/builtin/VolumeAndPanPlugin.h"

#include "tests/audioengine_playback/BenchmarkMaterial.h"

#include <benchmark/benchmark.h>

using namespace audioengine;
using namespace audioengine::bench;

namespace
{
void BM_EngineCallback64TracksAt48kHz128Frames (benchmark::State& state)
{
    juce::ScopedJuceInitialiser_GUI juceInit;
    // Used for its unique path only: a directory is made there instead of a file.
    juce::TemporaryFile folderHolder;
    auto folder = folderHolder.getFile();
    folder.createDirectory();

    {
        // This scope ends the edit and the engine before the folder holding the source file is
        // deleted. The edit is declared after the engine, so it is destroyed first.
        Engine engine;
        engine.getAudioFileFormatManager().registerBasicFormats();
        registerBuiltInPluginType<BenchGainPlugin> (engine);
        auto edit = Edit::createEmptyEdit (engine);
        auto source = writeNoise (folder.getChildFile ("source.wav"), 48000, 30.0);

        for (int t = 0; t < 64; ++t)
        {
            auto track = edit->insertNewAudioTrack (TrackInsertPoint::atEnd(), nullptr);
            track->insertWaveClip ("t", source, { TimeRange (TimePosition(), TimePosition::fromSeconds (30.0)), {} });
            track->getPluginList().insertPlugin (juce::ValueTree ("PLUGIN").setProperty ("type", BenchGainPlugin::xmlTypeName, nullptr), 0, nullptr);
            // Spreads the pans from -0.5 on track 0 to about 0.484 on track 63, so the tracks do
            // not all share one pan setting.
            track->getVolumePlugin()->setPan ((float) t / 64.0f - 0.5f);
        }

        auto& devices = engine.getDeviceManager();
        // The device type and the stored setup that names it have to be in place before
        // initialise() opens a device.
        devices.getAudioDeviceManager().addAudioDeviceType (std::make_unique<PacedAudioDeviceType> (PacedAudioDeviceType::Options {}));
        juce::XmlElement setup ("DEVICESETUP");
        setup.setAttribute ("deviceType", PacedAudioDeviceType::typeName);
        setup.setAttribute ("audioOutputDeviceName", "Paced Output");
        setup.setAttribute ("audioDeviceRate", 48000);
        setup.setAttribute ("audioDeviceBufferSize", 128);
        engine.getPropertyStorage().setXmlProperty ("audio_device_setup", setup);
        auto error = devices.initialise (0, 2);
        auto* device = dynamic_cast<PacedAudioDevice*> (devices.getAudioDeviceManager().getCurrentAudioDevice());

        if (device == nullptr)
        {
            state.SkipWithError (("No paced device: " + error).toRawUTF8());
            // After SkipWithError() this loop runs no passes; it only completes the library's
            // expected use of the state.
            for (auto _ : state) {}
            return;
        }

        auto& transport = edit->getTransport();
        // The loop spans the whole 30 s of the clips, so every track keeps sounding however long
        // the run is.
        transport.setLoopRange (TimeRange (TimePosition(), TimePosition::fromSeconds (30.0)));
        transport.setLooping (true);
        transport.play();
        device->step (100);   // warm the caches and the read-ahead
        // The sums below treat each reading as covering the blocks since the previous one, so this
        // discarded reading keeps the 100 warm-up blocks out of the results.
        devices.getCallbackStats();

        double meanSum = 0, worst = 0;
        std::int64_t blocks = 0;

        for (auto _ : state)
        {
            // 375 blocks of 128 frames are 48,000 frames.
            device->step (375);   // one second of audio
            auto s = devices.getCallbackStats();
            // Each mean is weighted by its block count, so the final division gives the mean over
            // all blocks and not a mean of means.
            meanSum += s.meanSeconds * (double) s.count;
            blocks += s.count;
            worst = std::max (worst, s.maxSeconds);
        }

        state.counters["meanBlockMs"] = blocks > 0 ? 1000.0 * meanSum / (double) blocks : 0.0;
        state.counters["worstBlockMs"] = 1000.0 * worst;
        state.counters["budgetMs"] = 1000.0 * 128.0 / 48000.0;
        // Playback stops and the device closes while the edit and engine still exist, so no
        // callback can reach them during destruction.
        transport.stop (false, true);
        devices.closeDevices();
    }

    folder.deleteRecursively();
}
// Ten passes of 375 blocks put 3,750 blocks into the mean and worst figures.
BENCHMARK (BM_EngineCallback64TracksAt48kHz128Frames)->Unit (benchmark::kMillisecond)->Iterations (10);

// What an input hands each block to: two consumers (a recorder and a live-peak
// collector) among an input's 128 slots, as one armed track takes them.
void BM_InputConsumerSlotsTwoOf128 (benchmark::State& state)
{
    struct Counter { int calls = 0; };
    RealtimeSlots<Counter, WaveInputDevice::maxConsumers> slots;
    Counter a, b;
    // The slots are handed the addresses of a and b, so both counters have to outlive their use in
    // the loop.
    slots.add (&a);
    slots.add (&b);

    for (auto _ : state)
    {
        slots.forEach ([] (Counter& c) { ++c.calls; });
        // Makes the compiler treat memory as read here, so it cannot fold the increments of many
        // passes into one.
        benchmark::ClobberMemory();
    }

    benchmark::DoNotOptimize (a.calls + b.calls);
}
BENCHMARK (BM_InputConsumerSlotsTwoOf128);
} // namespace
BENCHMARK_MAIN();
