/*
 * Runs a background thread that watches how long another thread stays in one stretch and, past the
 * threshold, captures, symbolises, stores and prints its stack at a set pace. The loop in run()
 * gets its stretch, capture and output through function objects, and leaves samples, modules and
 * counts in a shared block under a mutex, from which results() builds the summary. profileEnded()
 * and stop() set flags there and wake the loop; stop() also joins or detaches the thread. The loop
 * ends for good once the stretch source reports nothing active, so a sampler is not reused for a
 * later profile.
 */
#include "monitoring/StackSampler.h"

#include "monitoring/PerformanceProfiler.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <set>

namespace tarnvelle::stacksampler
{
// Owned jointly by the sampler object and its thread, so a detached thread can still use it after
// the sampler is gone. The mutex guards every member except the two atomics, which are also read
// without it.
struct StackSampler::Shared
{
    std::mutex mutex;
    std::condition_variable wake;
    bool ended = false;
    std::atomic<bool> stopRequested { false };
    // Set as the last step of run(), or by startWith() when no thread could be started; stop()
    // polls it.
    std::atomic<bool> finished { false };
    juce::String status { "watching" };
    std::vector<Sample> samples;
    stackcapture::ModuleTable modules;
    Tally tally;
};

namespace
{
juce::String number(double value)
{
    char text[64];
    std::snprintf(text, sizeof(text), "%g", value);
    return text;
}

juce::String listedFrame(const stackcapture::Frame& frame)
{
    if (frame.module.isEmpty())
        return "?" + stackcapture::hex(frame.addr);
    auto text = frame.module + "+" + stackcapture::hex(frame.offset);
    if (frame.symbol.isNotEmpty())
        text << " (" << frame.symbol << "+" << stackcapture::hex(frame.symbolOffset) << ")";
    return text;
}

// Builds one log line, leaving out what does not apply: a negative stoppedUs, an empty parent, or
// the frames when the capture failed or repeats an earlier sample. Sample numbers start at 1, so a
// sameAs of 0 means no match.
juce::String sampleLine(const Sample& sample, int sameAs, int rawCount)
{
    juce::String line;
    line << "[profile][stack] sample " << sample.index << " phase=\"" << sample.phase << "\"";
    if (sample.parent.isNotEmpty())
        line << " parent=\"" << sample.parent << "\"";
    line << " at=+" << number(sample.atMs) << "ms stretch=" << number(sample.stretchMs) << "ms";
    if (sample.stoppedUs >= 0)
        line << " stoppedUs=" << number(sample.stoppedUs);
    if (sample.status != "ok")
        return line << " status=" << sample.status << " (no frames)";
    if (sameAs > 0)
        return line << " same stack as sample " << sameAs;
    const int count = (int) sample.frames.size();
    juce::ignoreUnused(rawCount);
    // The full count is printed even when the list is cut: 60 frames give "frames=60 (innermost
    // first, first 48):".
    line << " frames=" << count << " (innermost first" << (count > 48 ? juce::String(", first 48") : juce::String()) << "):";
    for (int i = 0; i < juce::jmin(count, 48); ++i)
        line << (i == 0 ? " " : " | ") << listedFrame(sample.frames[(size_t) i]);
    return line;
}
} // namespace

StretchView profilerStretch()
{
    const auto s = PerformanceProfiler::instance().currentStretch();
    // Positional initialisation: the order here must match the field order of StretchView, where
    // several neighbours share a type and a swap would still compile.
    return { s.active, s.profileType, s.stretchId, s.nowMs, s.stretchStartMs, s.phase, s.parent, s.topLevelPhase };
}

StackSampler::StackSampler(const Config& c, std::shared_ptr<Shared> s) : config(c), shared(std::move(s)) {}

StackSampler::~StackSampler()
{
    stop(0);
}

std::shared_ptr<StackSampler> StackSampler::startForCurrentThread(const Config& config)
{
    // Taken here, on the calling thread; inside the lambda it would name the sampler thread, which
    // is the one that runs the capture.
    auto target = stackcapture::currentThreadTarget();
    return startWith(config, &profilerStretch, [target] { return stackcapture::capture(target); },
                     [](const juce::String& line) { std::cout << line << std::endl; });
}

std::shared_ptr<StackSampler> StackSampler::startWith(const Config& config, StretchProvider provider, CaptureFunction captureFn,
                                                      LinePrinter printer)
{
    auto shared = std::make_shared<Shared>();
    std::shared_ptr<StackSampler> sampler(new StackSampler(config, shared));
    try
    {
        sampler->thread = std::make_unique<std::thread>(&StackSampler::run, shared, config, std::move(provider), std::move(captureFn),
                                                        std::move(printer));
    }
    catch (...)
    {
        // The sampler is still returned, so callers need no null check: results() reports
        // "not_started" and stop() returns true at once.
        std::lock_guard<std::mutex> guard(shared->mutex);
        shared->status = "not_started";
        shared->finished = true;
    }
    return sampler;
}

bool StackSampler::stop(int waitMs)
{
    // The flags are set before the wake, and ended under the mutex, so the loop cannot miss the
    // change between testing its condition and going to sleep.
    shared->stopRequested = true;
    {
        std::lock_guard<std::mutex> guard(shared->mutex);
        shared->ended = true;
    }
    shared->wake.notify_all();

    // Serialises callers that would join or detach the same thread. A second call finds it no
    // longer joinable and just reports whether it has finished.
    std::lock_guard<std::mutex> guard(stopMutex);
    if (thread == nullptr || ! thread->joinable())
        return shared->finished.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(juce::jmax(0, waitMs));
    // Polls because std::thread has no timed join. With waitMs 0, as from the destructor, the loop
    // body never runs and an unfinished thread is detached straight away.
    while (! shared->finished.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (shared->finished.load())
    {
        thread->join();
        return true;
    }
    thread->detach();
    return false;
}

void StackSampler::profileEnded()
{
    {
        std::lock_guard<std::mutex> guard(shared->mutex);
        shared->ended = true;
    }
    shared->wake.notify_all();
}

juce::var StackSampler::results() const
{
    std::lock_guard<std::mutex> guard(shared->mutex);
    auto status = shared->status;
    // "watching" means that nothing went wrong, so the outcome is worked out here; "not_started"
    // and "failed" pass through unchanged.
    if (status == "watching")
    {
        if (shared->samples.empty())
            status = shared->ended ? "no_overrun" : "watching";
        else
            status = shared->tally.skippedByProfileCap > 0 ? "capped" : "sampled";
    }
    return summarise(shared->samples, shared->modules, config, shared->tally, status);
}

void StackSampler::run(std::shared_ptr<Shared> shared, Config config, StretchProvider provider, CaptureFunction captureFn,
                       LinePrinter print)
{
    try
    {
        // These locals belong to the sampler thread alone, so symbolising needs no lock; only
        // finished results are copied into the shared block.
        stackcapture::ObjectCache cache;
        stackcapture::ModuleTable modules;
        std::map<juce::String, int> storedPerPhase;
        std::map<juce::String, std::pair<int, std::vector<std::uint64_t>>> lastStacks;
        std::set<juce::String> printedModules;
        bool haveLast = false, capNoticePrinted = false;
        std::uint64_t lastStretchId = 0;
        double lastSampleMs = 0;
        int stored = 0;
        const double pause = juce::jmax(0.0, juce::jmin(config.thresholdMs, config.intervalMs));

        // Sleeps until the time is up or the profile ends, and returns false when the loop should
        // end. The extra microsecond makes up for the cast cutting off fractions, so a wait does
        // not end just short of its mark and a zero wait still sleeps.
        auto timedWait = [&shared](double ms) {
            const auto wait = std::chrono::microseconds((ms > 0 ? (std::int64_t) (ms * 1000.0) : 0) + 1);
            const auto deadline = std::chrono::steady_clock::now() + wait;
            std::unique_lock<std::mutex> guard(shared->mutex);
            shared->wake.wait_until(guard, deadline, [&] { return shared->ended || shared->stopRequested.load(); });
            return ! (shared->ended || shared->stopRequested.load());
        };

        for (;;)
        {
            {
                std::lock_guard<std::mutex> guard(shared->mutex);
                if (shared->ended || shared->stopRequested.load())
                    break;
            }
            const auto stretch = provider();
            if (! stretch.active)
                break;
            const auto inStretch = stretch.nowMs - stretch.stretchStartMs;
            if (inStretch < config.thresholdMs)
            {
                // With a threshold of 2000 and 500 ms spent, this waits 1500 ms and then reads the
                // stretch afresh, since a phase boundary may have started a new one meanwhile.
                if (! timedWait(config.thresholdMs - inStretch))
                    break;
                continue;
            }
            // Matters when the interval is longer than the pause. With interval 5000, threshold
            // 2000 and a sample at 10000, the pass at 12000 waits 2000 ms and the one at 14000
            // waits 1000 ms. Capping at the threshold keeps a new stretch from going unnoticed for
            // long.
            if (haveLast && stretch.stretchId == lastStretchId && lastSampleMs + config.intervalMs > stretch.nowMs)
            {
                if (! timedWait(juce::jmin(config.thresholdMs, lastSampleMs + config.intervalMs - stretch.nowMs)))
                    break;
                continue;
            }

            // Tested before the phase cap, so a pass that meets both counts as a profile skip,
            // which is what turns the final status into "capped".
            if (stored >= config.maxSamplesPerProfile)
            {
                std::lock_guard<std::mutex> guard(shared->mutex);
                shared->tally.skippedByProfileCap += 1;
                if (! capNoticePrinted)
                {
                    capNoticePrinted = true;
                    print("[profile][stack] per-profile cap of " + juce::String(config.maxSamplesPerProfile)
                          + " samples reached; no more samples");
                }
            }
            else if (storedPerPhase[stretch.phase] >= config.maxSamplesPerPhase)
            {
                // The loop goes on, because a later phase may still have room.
                std::lock_guard<std::mutex> guard(shared->mutex);
                shared->tally.skippedByPhaseCap += 1;
            }
            else
            {
                const auto raw = captureFn();
                // Asks again after the capture: if the stretch changed meanwhile, the frames may
                // belong to the next phase, so they are dropped and only counted.
                const auto after = provider();
                if (! after.active || after.stretchId != stretch.stretchId)
                {
                    {
                        std::lock_guard<std::mutex> guard(shared->mutex);
                        shared->tally.discardedCount += 1;
                    }
                    haveLast = true;
                    lastStretchId = stretch.stretchId;
                    lastSampleMs = stretch.nowMs;
                    continue;
                }

                Sample sample;
                sample.atMs = stretch.nowMs;
                sample.stretchMs = inStretch;
                sample.phase = stretch.phase;
                sample.parent = stretch.parent;
                sample.topLevelPhase = stretch.topLevelPhase;
                sample.status = raw.status;
                sample.stoppedUs = raw.stoppedUs;
                const bool ok = std::strcmp(raw.status, "ok") == 0 && raw.count > 0;
                std::vector<std::uint64_t> addresses;
                if (ok)
                {
                    sample.frames = stackcapture::symbolise(raw, cache, modules);
                    addresses.assign(raw.frames, raw.frames + juce::jmin(raw.count, stackcapture::kMaxFrames));
                }
                {
                    std::lock_guard<std::mutex> guard(shared->mutex);
                    // Tested under the same lock that profileEnded() takes, so no sample is added
                    // to the list once the profile has ended.
                    if (shared->ended || shared->stopRequested.load())
                        break;
                    stored += 1;
                    sample.index = stored;
                    storedPerPhase[sample.phase] += 1;
                    if (! ok)
                        shared->tally.failedCount += 1;
                    shared->samples.push_back(sample);
                    // Copied together with the sample, so results() never sees a sample whose
                    // modules are not there yet.
                    shared->modules = modules;
                }

                int sameAs = 0;
                if (ok)
                {
                    // Compares raw addresses with the previous sample of the same phase only. The
                    // entry is then replaced, so three equal stacks print as 1, "same as 1", "same
                    // as 2".
                    auto found = lastStacks.find(sample.phase);
                    if (found != lastStacks.end() && found->second.second == addresses)
                        sameAs = found->second.first;
                    lastStacks[sample.phase] = { sample.index, std::move(addresses) };
                }
                // Each module name is printed once, ahead of the first sample line that can refer
                // to it.
                for (const auto& [name, module] : modules)
                    if (printedModules.insert(name).second)
                        print("[profile][stack] module \"" + name + "\" buildId=" + module.buildId
                              + (module.debugFile.isNotEmpty() ? " debugFile=" + module.debugFile : juce::String()));
                print(sampleLine(sample, sameAs, raw.count));
            }

            if (! timedWait(pause))
                break;
            // Set for skipped passes too, so a capped stretch is counted at the sampling pace.
            haveLast = true;
            lastStretchId = stretch.stretchId;
            lastSampleMs = stretch.nowMs;
        }
    }
    catch (...)
    {
        // An exception leaving a thread function would terminate the program, so even a failure to
        // record the status is swallowed.
        try
        {
            std::lock_guard<std::mutex> guard(shared->mutex);
            shared->status = "failed";
        }
        catch (...)
        {
        }
    }
    shared->finished = true;
}
} // namespace tarnvelle::stacksampler
