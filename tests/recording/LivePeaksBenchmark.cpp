// Live peaks: the collector's block against a plain minimum and maximum loop
// over the same buffer (goal: at most 1.5x its time), and the live region list
// of 16 recording audio tracks ten minutes into a take (goal: mean under 2 ms,
// worst under 8 ms per push).
#include "audioengine/devices/DeviceManager.h"
#include "audioengine/devices/PacedAudioDeviceType.h"
#include "engine/EngineManager.h"
#include "recording/LivePeakCollector.h"
#include "recording/LiveRegionList.h"
#include "recording/RecordingManager.h"

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>

namespace
{
struct StereoBlock
{
    StereoBlock()
    {
        juce::Random random(7);
        for (int i = 0; i < 512; ++i)
        {
            left[(size_t) i] = random.nextFloat() * 2.0f - 1.0f;
            right[(size_t) i] = random.nextFloat() * 2.0f - 1.0f;
        }
        view.channels = pointers;
        view.numChannels = 2;
        view.numFrames = 512;
    }

    std::array<float, 512> left {}, right {};
    const float* pointers[2] { left.data(), right.data() };
    audioengine::InputBufferView view;
};

void BM_CollectorBlock(benchmark::State& state)
{
    StereoBlock block;
    LivePeakCollector collector;
    collector.requestReset(882);
    for (auto _ : state)
    {
        collector.acceptInputBuffer(block.view);
        // Stay below the bucket limit: a full collector skips its stores.
        if (collector.publishedCount() > LivePeakCollector::maxBuckets - 8)
            collector.requestReset(882);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 512);
}
BENCHMARK(BM_CollectorBlock);

void BM_PlainMinMaxBlock(benchmark::State& state)
{
    StereoBlock block;
    float minL = 0, maxL = 0, minR = 0, maxR = 0;
    for (auto _ : state)
    {
        const float* l = block.view.channels[0];
        const float* r = block.view.channels[1];
        for (int i = 0; i < 512; ++i)
        {
            minL = std::min(minL, l[i]);
            maxL = std::max(maxL, l[i]);
            minR = std::min(minR, r[i]);
            maxR = std::max(maxR, r[i]);
        }
        benchmark::DoNotOptimize(minL);
        benchmark::DoNotOptimize(maxL);
        benchmark::DoNotOptimize(minR);
        benchmark::DoNotOptimize(maxR);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 512);
}
BENCHMARK(BM_PlainMinMaxBlock);

// 16 armed audio tracks recording on a stepped test device; the collectors
// are fed directly, as the device thread would, without writing takes.
struct SixteenTrackTake
{
    SixteenTrackTake()
    {
        audioengine::PacedAudioDeviceType::Options options;
        options.outputNames = { "Out" };
        options.inputNames = { "In" };
        options.rates = { 48000.0 };
        options.bufferSizes = { 512 };
        options.typeName = "Paced Bench";
        audioengine::DeviceManager::addExtraDeviceTypeFactory(
            [options] { return std::make_unique<audioengine::PacedAudioDeviceType>(options); });

        manager = std::make_unique<EngineManager>();
        manager->createNewEdit();
        manager->setChosenDriverTypeSetting("Paced Bench");
        manager->prepareSessionAudioDevicesAsync("In", "Out", 48000.0, [](const juce::var&) {});
        for (int i = 0; i < 16; ++i)
        {
            const auto id = manager->createTrack("audio", "T" + juce::String(i), 1000, {}, {}, {}, 2)["id"].toString();
            manager->setTrackArm(id, true);
        }
        recorder = std::make_unique<RecordingManager>(*manager);
        ok = recorder->startRecording(20.0);
    }

    ~SixteenTrackTake()
    {
        recorder.reset();
        manager->prepareToShutdown();
        manager.reset();
        audioengine::DeviceManager::clearExtraDeviceTypeFactories();
    }

    void feed(int buckets)
    {
        for (auto id : recorder->getArmedTrackIds())
            if (auto* collector = recorder->getPeakCollector(id))
                for (int i = 0; i < buckets * 960 / 512; ++i)
                    collector->acceptInputBuffer(block.view);
    }

    StereoBlock block;
    std::unique_ptr<EngineManager> manager;
    std::unique_ptr<RecordingManager> recorder;
    bool ok = false;
};

void BM_LiveRegionPushTenMinutesIn(benchmark::State& state)
{
    juce::ScopedJuceInitialiser_GUI gui;
    SixteenTrackTake take;
    if (! take.ok)
    {
        state.SkipWithError("the take did not start");
        return;
    }

    // Ten minutes of 20 ms buckets, already sent.
    LiveRegionList list;
    take.feed(30000);
    list.build(*take.recorder, *take.manager);

    double worstMs = 0.0, totalMs = 0.0;
    for (auto _ : state)
    {
        state.PauseTiming();
        take.feed(4);   // what arrives between two pushes, 64 ms apart
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        const auto live = list.build(*take.recorder, *take.manager);
        const auto text = "{\"seq\":1,\"full\":" + LiveRegionList::splice("[]", live) + "}";
        benchmark::DoNotOptimize(text.length());
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        worstMs = std::max(worstMs, ms);
        totalMs += ms;
    }
    state.counters["meanMs"] = totalMs / (double) std::max<benchmark::IterationCount>(1, state.iterations());
    state.counters["worstMs"] = worstMs;
}
BENCHMARK(BM_LiveRegionPushTenMinutesIn)->Iterations(500)->Unit(benchmark::kMicrosecond);
} // namespace

BENCHMARK_MAIN();
