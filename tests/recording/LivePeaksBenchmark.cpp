// Live peaks: the collector's block against a plain minimum and maximum loop
// over the same buffer (goal: at most 1.5x its time), and the live region list
// of 16 recording audio tracks ten minutes into a take (goal: mean under 2 ms,
// worst under 8 ms per push), with its p99 and, for the worst push, its CPU
// time and context switches, which tell work from waiting and descheduling.
#include "audioengine/devices/DeviceManager.h"
#include "audioengine/devices/PacedAudioDeviceType.h"
#include "engine/EngineManager.h"
#include "recording/LivePeakCollector.h"
#include "recording/LiveRegionList.h"
#include "recording/RecordingManager.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <numeric>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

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

    // Wall and thread CPU time of every push: a worst case whose CPU time is
    // small was time the thread spent waiting or descheduled, not working.
    const auto cpuMs = [] {
        timespec t {};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return (double) t.tv_sec * 1000.0 + (double) t.tv_nsec / 1.0e6;
    };
    // Context switches of this thread: voluntary ones are waits (a lock, a
    // page from disk), involuntary ones the scheduler taking the CPU away.
    const auto switches = [] {
        rusage usage {};
        getrusage(RUSAGE_THREAD, &usage);
        return std::pair<long, long> { usage.ru_nvcsw, usage.ru_nivcsw };
    };
    // Page faults and kernel time of this thread: CPU time spent in the
    // kernel on first touches of memory, not in the push's own work.
    struct KernelShare
    {
        long minorFaults = 0;
        double systemMs = 0;
    };
    const auto kernelShare = [] {
        rusage usage {};
        getrusage(RUSAGE_THREAD, &usage);
        return KernelShare { usage.ru_minflt, (double) usage.ru_stime.tv_sec * 1000.0 + (double) usage.ru_stime.tv_usec / 1000.0 };
    };
    std::vector<KernelShare> kernel;
    kernel.reserve(600);
    // Time the host took the virtual processors away (steal), over all of
    // them, in ms: a guest thread's CPU clock can run on through it, so a
    // heavy push during steal need not have done more work.
    const auto stealMs = [] {
        std::ifstream stat("/proc/stat");
        std::string label;
        long long field = 0, steal = 0;
        stat >> label;
        for (int i = 0; i < 8 && stat >> field; ++i)
            steal = field;
        return label == "cpu" ? (double) steal * 1000.0 / (double) sysconf(_SC_CLK_TCK) : 0.0;
    };
    const double stealBefore = stealMs();
    std::vector<double> wall, cpu;
    std::vector<std::pair<long, long>> switched;
    wall.reserve(600);
    cpu.reserve(600);
    switched.reserve(600);
    for (auto _ : state)
    {
        state.PauseTiming();
        take.feed(4);   // what arrives between two pushes, 64 ms apart
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = cpuMs();
        const auto switchesBefore = switches();
        const auto kernelBefore = kernelShare();
        const auto live = list.build(*take.recorder, *take.manager);
        const auto text = "{\"seq\":1,\"full\":" + LiveRegionList::splice("[]", live) + "}";
        benchmark::DoNotOptimize(text.length());
        cpu.push_back(cpuMs() - cpuStart);
        const auto switchesAfter = switches();
        const auto kernelAfter = kernelShare();
        kernel.push_back({ kernelAfter.minorFaults - kernelBefore.minorFaults, kernelAfter.systemMs - kernelBefore.systemMs });
        switched.emplace_back(switchesAfter.first - switchesBefore.first, switchesAfter.second - switchesBefore.second);
        wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["hostStealMsInLoop"] = stealMs() - stealBefore;
    if (wall.empty())
        return;
    const auto worst = (size_t) (std::max_element(wall.begin(), wall.end()) - wall.begin());
    const auto percentile = [](std::vector<double> v, double p) {
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, (size_t) std::ceil(p * (double) v.size()) - 1)];
    };
    state.counters["meanMs"] = std::accumulate(wall.begin(), wall.end(), 0.0) / (double) wall.size();
    state.counters["p99Ms"] = percentile(wall, 0.99);
    state.counters["worstMs"] = wall[worst];
    state.counters["worstPushCpuMs"] = cpu[worst];
    state.counters["worstPushWaits"] = (double) switched[worst].first;
    state.counters["worstPushPreemptions"] = (double) switched[worst].second;
    state.counters["p99CpuMs"] = percentile(cpu, 0.99);
    const auto worstCpu = (size_t) (std::max_element(cpu.begin(), cpu.end()) - cpu.begin());
    state.counters["worstCpuMs"] = cpu[worstCpu];
    state.counters["worstCpuPushFaults"] = (double) kernel[worstCpu].minorFaults;
    state.counters["worstCpuPushSystemMs"] = kernel[worstCpu].systemMs;
    long faults = 0;
    for (const auto& k : kernel)
        faults += k.minorFaults;
    state.counters["faultsPerPush"] = (double) faults / (double) kernel.size();
}
BENCHMARK(BM_LiveRegionPushTenMinutesIn)->Iterations(500)->Unit(benchmark::kMicrosecond);
} // namespace

BENCHMARK_MAIN();
