// What monitoring costs the threads it watches: the target's pause per stack
// capture against a backtrace() of the same depth on that thread, one dropout
// poll with a full ring, and the caller's share of ending a full profile.
#include "diagnostics/DiagnosticManager.h"
#include "monitoring/AudioDropoutMonitor.h"
#include "monitoring/PerformanceProfiler.h"
#include "monitoring/StackCapture.h"
#include "monitoring/StackSampler.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <execinfo.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

namespace
{
using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[(size_t) std::min<double>((double) values.size() - 1, p * (double) (values.size() - 1) + 0.5)];
}

// The CPUs this process may use, in ascending order.
std::vector<int> allowedCpus()
{
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &set))
                cpus.push_back(cpu);
    return cpus;
}

double threadCpuMs()
{
    timespec t {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double) t.tv_sec * 1000.0 + (double) t.tv_nsec / 1e6;
}

// -1 leaves the thread where the scheduler puts it.
void pinCallingThread(int cpu)
{
    if (cpu < 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

// The target spins at a fixed depth and records the longest gap between two
// of its clock readings while each capture is in flight: that gap is its pause.
struct Target
{
    std::atomic<bool> stop { false }, ready { false }, measuring { false };
    std::atomic<double> longestGapUs { 0 };
    std::shared_ptr<tarnvelle::stackcapture::Target> handle;
    std::vector<double> anchorUs;
    std::thread thread;

    __attribute__((noinline)) void descend(int depth)
    {
        if (depth > 0)
        {
            descend(depth - 1);
            asm volatile("" ::: "memory");
            return;
        }
        // The anchor: backtrace() at this depth, on this thread.
        void* frames[128];
        for (int i = 0; i < 200; ++i)
        {
            const auto t0 = Clock::now();
            benchmark::DoNotOptimize(backtrace(frames, 128));
            anchorUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        handle = tarnvelle::stackcapture::currentThreadTarget();
        ready = true;
        auto last = Clock::now();
        while (! stop.load(std::memory_order_relaxed))
        {
            const auto now = Clock::now();
            if (measuring.load(std::memory_order_relaxed))
            {
                const auto gap = std::chrono::duration<double, std::micro>(now - last).count();
                if (gap > longestGapUs.load(std::memory_order_relaxed))
                    longestGapUs.store(gap, std::memory_order_relaxed);
            }
            last = now;
        }
    }

    explicit Target(int cpu)
    {
        thread = std::thread([this, cpu] {
            pinCallingThread(cpu);
            descend(38);
        });
        while (! ready)
            std::this_thread::yield();
    }

    ~Target()
    {
        stop = true;
        thread.join();
    }
};

// The pause is meant with the target and the capturer on two cores: when the
// scheduler puts both on one core (other processes on the pinned pair), the
// target's pause also holds the capturer's wake-up and two context switches,
// about twice the figure. Given two or more CPUs, the target takes the last
// and the capturer the first; given one, both share it.
void BM_CapturePauseOfA40FrameStack(benchmark::State& state)
{
    const auto cpus = allowedCpus();
    const bool twoCores = cpus.size() >= 2;
    cpu_set_t previous;
    const bool restore = twoCores && pthread_getaffinity_np(pthread_self(), sizeof(previous), &previous) == 0;
    if (twoCores)
        pinCallingThread(cpus.front());
    Target target(twoCores ? cpus.back() : -1);
    std::vector<double> pauses;
    int frames = 0;
    for (auto _ : state)
    {
        target.longestGapUs = 0;
        target.measuring = true;
        const auto raw = tarnvelle::stackcapture::capture(target.handle);
        target.measuring = false;
        frames = raw.count;
        pauses.push_back(target.longestGapUs.load());
        state.SetIterationTime(target.longestGapUs.load() / 1e6);
    }
    state.counters["frames"] = frames;
    state.counters["pauseMedianUs"] = percentile(pauses, 0.5);
    state.counters["pauseP99Us"] = percentile(pauses, 0.99);
    state.counters["backtraceMedianUs"] = percentile(target.anchorUs, 0.5);
    state.counters["pauseOverBacktrace"] = percentile(pauses, 0.5) / std::max(1e-3, percentile(target.anchorUs, 0.5));
    state.counters["separateCores"] = twoCores ? 1 : 0;
    if (restore)
        pthread_setaffinity_np(pthread_self(), sizeof(previous), &previous);
}
BENCHMARK(BM_CapturePauseOfA40FrameStack)->UseManualTime()->Iterations(500)->Unit(benchmark::kMicrosecond);

void BM_DropoutPollWithAFullRing(benchmark::State& state)
{
    AudioDropoutMonitor monitor;
    AudioDropoutMonitor::Sample sample;
    sample.backend = "ALSA";
    sample.outputDeviceName = "hw:0";
    sample.sampleRate = 48000;
    sample.inputBufferSize = sample.outputBufferSize = sample.callbackBufferSize = 512;
    sample.deviceCountsXruns = true;
    sample.transport = AudioDropoutMonitor::Transport::playing;
    double now = 0;
    monitor.noteDeviceStart(now);
    for (int i = 0; i < 400; ++i)
        monitor.recordSample(sample, now += 100);
    std::vector<double> times;
    for (auto _ : state)
    {
        const auto t0 = Clock::now();
        monitor.recordSample(sample, now += 100);
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    state.counters["records"] = monitor.getRecordCount();
    state.counters["worstUs"] = *std::max_element(times.begin(), times.end());
}
BENCHMARK(BM_DropoutPollWithAFullRing)->Unit(benchmark::kMicrosecond);

void BM_ProfileEndOnTheCaller(benchmark::State& state)
{
    static const auto folder = [] {
        auto f = juce::File::getSpecialLocation(juce::File::tempDirectory).getChildFile("bench-diagnostics");
        f.createDirectory();
        DiagnosticManager::instance().initialise(f);
        return f;
    }();
    auto& profiler = PerformanceProfiler::instance();
    const std::string line(200, 'j');
    // Per end, so that one slow end among the twenty shows as such.
    std::vector<double> cpuMs, wallMs, setupMs;
    for (auto _ : state)
    {
        state.PauseTiming();
        const auto setupStart = Clock::now();
        profiler.begin("bench", {});
        for (int i = 0; i < 2200; ++i)
            PerformanceProfiler::logSinkTrampoline(line);
        // A 1 ms pause fills the 40 samples quickly and, as in the product
        // (whose pause is at least 50 ms), leaves the capped sampler asleep
        // between passes: with no pause it would spin on its mutex, and
        // profileEnded() would wait for it.
        tarnvelle::stacksampler::Config config;
        config.thresholdMs = 1;
        config.intervalMs = 1;
        config.maxSamplesPerProfile = 40;
        config.maxSamplesPerPhase = 40;
        // The printer tells when the 40th sample is stored (a sample is stored
        // before its line is printed). Asking results() in a loop instead
        // holds the sampler's mutex most of the time while it summarises, and
        // with the two threads on two idle cores the sampler then hardly ever
        // gets it back: set-ups of tens of seconds.
        std::mutex printedLock;
        std::condition_variable printedSample;
        int samplesPrinted = 0;
        auto sampler = tarnvelle::stacksampler::StackSampler::startWith(
            config, [started = Clock::now()] {
                tarnvelle::stacksampler::StretchView s;
                s.nowMs = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
                s.active = true;
                s.stretchId = 1;
                s.phase = s.topLevelPhase = "p";
                return s;
            },
            [] {
                tarnvelle::stackcapture::RawStack raw;
                raw.status = "ok";
                raw.count = 40;
                for (int i = 0; i < 40; ++i)
                    raw.frames[i] = 0x1000 + (std::uint64_t) i;
                return raw;
            },
            [&](const juce::String& line) {
                if (! line.startsWith("[profile][stack] sample "))
                    return;
                {
                    std::lock_guard<std::mutex> guard(printedLock);
                    samplesPrinted += 1;
                }
                printedSample.notify_all();
            });
        {
            std::unique_lock<std::mutex> guard(printedLock);
            printedSample.wait(guard, [&] { return samplesPrinted >= 40; });
        }
        setupMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - setupStart).count());
        profiler.attachBackgroundCollection(sampler, "stackSamples");
        state.ResumeTiming();

        const auto cpu0 = threadCpuMs();
        const auto wall0 = Clock::now();
        profiler.end("completed", {});
        wallMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - wall0).count());
        cpuMs.push_back(threadCpuMs() - cpu0);

        state.PauseTiming();
        sampler->stop(500);
        DiagnosticManager::instance().waitForWriter(10000);
        state.ResumeTiming();
    }
    state.counters["cpuMedianMs"] = percentile(cpuMs, 0.5);
    state.counters["cpuMaxMs"] = *std::max_element(cpuMs.begin(), cpuMs.end());
    state.counters["wallMedianMs"] = percentile(wallMs, 0.5);
    state.counters["wallMaxMs"] = *std::max_element(wallMs.begin(), wallMs.end());
    state.counters["setupMaxMs"] = *std::max_element(setupMs.begin(), setupMs.end());
}
BENCHMARK(BM_ProfileEndOnTheCaller)->Unit(benchmark::kMillisecond)->Iterations(20);
} // namespace

BENCHMARK_MAIN();
