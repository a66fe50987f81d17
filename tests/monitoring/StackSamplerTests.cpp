// The message-thread stack sampler and its summary.
#include "MonitoringSupport.h"
#include "diagnostics/DiagnosticManager.h"
#include "monitoring/PerformanceProfiler.h"
#include "monitoring/StackSampler.h"
#include "tests/support/WallClockScale.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace tarnvelle::stacksampler;
using tarnvelle::stackcapture::RawStack;

// Checks the stack sampler in two ways. The first test samples the real current thread while it is
// held inside the function below; the others start the sampler with a stretch source, a capture
// function and a line printer of their own, so that the stacks it sees are known in advance. A
// test that waits for samples polls a counter in results(), then stops the sampler and compares
// the summary with the printed lines. The function below has C linkage and is never inlined, so
// its plain name can be looked for in the sampled frames. Tests that use the PerformanceProfiler
// share one instance, so each ends its profile before it finishes.
extern "C" __attribute__((noinline)) void monitoringTestBlockTheWatchedThread(const std::function<bool()>* done)
{
    // The empty asm emits no instruction but tells the compiler that memory may have changed, so
    // nothing is assumed to stay the same from one round to the next.
    while (! (*done)())
        asm volatile("" ::: "memory");
}

namespace
{
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 30000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(tarnvelle::test::scaledMs(timeoutMs));
    while (! condition())
    {
        // The deadline is looked at only after the condition has failed, so the condition is asked
        // at least once and once more after the last sleep.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Frame addresses lie 16 apart: a count of 3 gives 0x100, 0x110 and 0x120, which the printed line
// is compared with. Equal arguments give equal stacks, which is how a repeated stack is made. The
// count is not checked against the room in raw.frames.
RawStack okStack(int count, std::uint64_t base = 0x100)
{
    RawStack raw;
    raw.status = "ok";
    raw.count = count;
    raw.stoppedUs = 12;
    for (int i = 0; i < count; ++i)
        raw.frames[i] = base + (std::uint64_t) i * 16;
    return raw;
}

// A stretch that never ends: same id, time moving on with every question.
struct EndlessStretch
{
    std::atomic<double> nowMs { 0 };
    std::atomic<int> phase { 0 };
    StretchView operator()()
    {
        StretchView s;
        s.active = true;
        s.stretchId = 1;
        // fetch_add returns the value before the addition, so 10 is added again to get the time
        // just stored: 10 on the first question, 20 on the second.
        s.nowMs = nowMs.fetch_add(10.0) + 10.0;
        s.phase = s.topLevelPhase = "phase " + juce::String(phase.load());
        return s;
    }
};

// Collects printed lines under a lock, so a test can copy them while the sampler may still be
// printing. The printer keeps a pointer to this object, which therefore has to outlive the
// sampler; the tests declare it first.
struct Lines
{
    std::mutex lock;
    juce::StringArray lines;
    // Read without the lock, so it is set before the sampler starts.
    std::function<void(const juce::String&)> extra;
    LinePrinter printer()
    {
        // The lock is released before extra runs; an extra that called copy() would otherwise wait
        // for itself.
        return [this](const juce::String& line) {
            {
                std::lock_guard<std::mutex> guard(lock);
                lines.add(line);
            }
            if (extra)
                extra(line);
        };
    }
    juce::StringArray copy()
    {
        std::lock_guard<std::mutex> guard(lock);
        return lines;
    }
};

// With no threshold and no interval to wait for, only the two caps limit how many samples are
// taken.
Config fastConfig(int perPhase, int perProfile)
{
    Config c;
    c.thresholdMs = 0;
    c.intervalMs = 0;
    c.maxSamplesPerPhase = perPhase;
    c.maxSamplesPerProfile = perProfile;
    return c;
}
} // namespace

TEST(StackSampler, ASlowStretchIsSampledAfterTheThresholdThenEveryInterval)
{
    tarnvelle::test::initialiseTestDiagnostics();
    auto& profiler = PerformanceProfiler::instance();
    profiler.setClockForTesting({});
    profiler.begin("sampling", {});
    profiler.phaseBegin("busy", {});

    Config config;
    config.thresholdMs = 200;
    config.intervalMs = 100;
    tarnvelle::test::CoutCapture out;
    auto sampler = StackSampler::startForCurrentThread(config);
    profiler.attachBackgroundCollection(sampler, "stackSamples");

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Runs inside the blocked function on the watched thread itself. The deadline ends the loop
    // even if no sample ever arrives, and the assertion on the count then fails instead of the
    // test hanging.
    const std::function<bool()> done = [&] {
        return (int) sampler->results()["sampleCount"] >= 3 || std::chrono::steady_clock::now() > deadline;
    };
    monitoringTestBlockTheWatchedThread(&done);
    profiler.phaseEnd("busy", {});
    profiler.end("completed", {});
    EXPECT_TRUE(sampler->stop(500));
    DiagnosticManager::instance().waitForWriter(5000);

    const auto results = sampler->results();
    ASSERT_GE((int) results["sampleCount"], 3);
    EXPECT_EQ(results["phases"][0]["phase"].toString(), "busy");
#if ! defined(__SANITIZE_THREAD__) && ! defined(__SANITIZE_ADDRESS__)
    // ThreadSanitizer holds a sampling signal until the thread reaches one of
    // its hooks, here deep inside the loop's own call to results(): the
    // sample's frames end before the blocked function. AddressSanitizer's
    // allocation and sleep wrappers keep no frame pointers, so a sample taken
    // inside them ends there too.
    EXPECT_TRUE(results["phases"][0]["dominantFrame"].toString().contains("monitoringTestBlockTheWatchedThread")
                || results["phases"][0]["topFrames"].toString().contains("monitoringTestBlockTheWatchedThread")
                || juce::JSON::toString(results).contains("monitoringTestBlockTheWatchedThread"))
        << juce::JSON::toString(results);
#endif

    // Parse the printed lines: the first sample waits for the threshold, the
    // next ones for the interval.
    juce::Array<double> at, stretch;
    for (const auto& line : juce::StringArray::fromLines(out.text()))
        if (line.startsWith("[profile][stack] sample "))
        {
            EXPECT_TRUE(line.contains(" phase=\"busy\"")) << line;
            // Takes the number between the marker and the next "ms": " at=+350.2ms" gives 350.2.
            at.add(line.fromFirstOccurrenceOf(" at=+", false, false).upToFirstOccurrenceOf("ms", false, false).getDoubleValue());
            stretch.add(line.fromFirstOccurrenceOf(" stretch=", false, false).upToFirstOccurrenceOf("ms", false, false).getDoubleValue());
        }
    // Must stop the test here, since stretch[0] is read next.
    ASSERT_GE(at.size(), 3);
    EXPECT_GE(stretch[0], 200.0);
    for (int i = 1; i < at.size(); ++i)
        EXPECT_GE(at[i] - at[i - 1], 100.0);
    EXPECT_EQ(out.count("[profile][stack] module \""), (int) results["modules"].size());
}

TEST(StackSampler, LinesSameStacksLongStacksAndThePhaseCap)
{
    EndlessStretch stretch;
    std::atomic<int> calls { 0 };
    Lines lines;
    // Capture 1 gives three frames, 2 fails, 3 repeats the first and 4 gives sixty frames. The
    // failed one counts towards the phase cap of 4 too, so the fifth attempt is the first to be
    // skipped.
    auto sampler = StackSampler::startWith(
        fastConfig(4, 40), std::ref(stretch),
        [&calls] {
            switch (++calls)
            {
                case 1: return okStack(3);
                case 2:
                {
                    RawStack failed;
                    failed.status = "no_response";
                    return failed;
                }
                case 3: return okStack(3);
                default: return okStack(60);
            }
        },
        lines.printer());
    ASSERT_TRUE(waitUntil([&] { return (int) sampler->results()["skippedByPhaseCap"] >= 1; }));
    EXPECT_TRUE(sampler->stop(500));

    const auto printed = lines.copy();
    // Four lines for four samples: skipping by the phase cap prints nothing.
    ASSERT_EQ(printed.size(), 4);
    EXPECT_TRUE(printed[0].contains(" frames=3 (innermost first): ?0x100 | ?0x110 | ?0x120")) << printed[0];
    EXPECT_TRUE(printed[1].endsWith(" status=no_response (no frames)")) << printed[1];
    EXPECT_TRUE(printed[2].endsWith(" same stack as sample 1")) << printed[2];
    EXPECT_TRUE(printed[3].contains(" frames=60 (innermost first, first 48): ")) << printed[3];
    EXPECT_EQ(juce::StringArray::fromTokens(printed[3].fromFirstOccurrenceOf("):", false, false), "|", "").size(), 48);

    const auto results = sampler->results();
    EXPECT_EQ(results["status"].toString(), "sampled");
    EXPECT_EQ((int) results["sampleCount"], 4);
    EXPECT_EQ((int) results["failedCount"], 1);
    EXPECT_EQ((int) results["stoppedUsMax"], 12);
    // The three-frame and the sixty-frame stack; the failed capture adds none. The first of them
    // leads with two hits, from samples 1 and 3.
    EXPECT_EQ((int) results["phases"][0]["distinctStacks"], 2);
    EXPECT_EQ((int) results["phases"][0]["topStacks"][0]["hits"], 2);
}

TEST(StackSampler, TheProfileCapPrintsItsNoticeOnce)
{
    EndlessStretch stretch;
    Lines lines;
    auto sampler = StackSampler::startWith(fastConfig(100, 3), std::ref(stretch), [] { return okStack(2); }, lines.printer());
    // Waiting for several skips gives a repeated notice the chance to show up: three samples and
    // one notice make exactly four lines.
    ASSERT_TRUE(waitUntil([&] { return (int) sampler->results()["skippedByProfileCap"] >= 5; }));
    EXPECT_TRUE(sampler->stop(500));
    const auto printed = lines.copy();
    EXPECT_EQ(printed.size(), 4);
    EXPECT_EQ(printed[3], "[profile][stack] per-profile cap of 3 samples reached; no more samples");
    EXPECT_EQ(sampler->results()["status"].toString(), "capped");
}

TEST(StackSampler, NinePhasesListEightAndCoreModulesAreSkippedForTheDominantFrame)
{
    EndlessStretch stretch;
    Lines lines;
    // Each printed sample moves the stretch on to a new phase, so nine samples with a cap of one
    // per phase fall into nine phases. The prefix keeps the cap notice from advancing it as well.
    lines.extra = [&stretch](const juce::String& line) {
        if (line.startsWith("[profile][stack] sample "))
            stretch.phase += 1;
    };
    auto sampler = StackSampler::startWith(fastConfig(1, 9), std::ref(stretch), [] { return okStack(2); }, lines.printer());
    ASSERT_TRUE(waitUntil([&] { return (int) sampler->results()["sampleCount"] >= 9; }));
    EXPECT_TRUE(sampler->stop(500));
    const auto results = sampler->results();
    EXPECT_EQ(results["phases"].size(), 8);
    EXPECT_EQ((int) results["phasesNotListed"], 1);
    EXPECT_EQ(results["phases"][0]["phase"].toString(), "phase 0"); // ties go to the earlier first sample

    tarnvelle::stackcapture::Frame core, app;
    core.module = "libc.so.6";
    core.symbol = "poll";
    app.module = "Tarnvelle Pro";
    app.symbol = "MainWindow::paint";
    Sample sample;
    sample.status = "ok";
    sample.phase = sample.topLevelPhase = "p";
    // Innermost first: poll in libc is the leaf, called from the application's paint.
    sample.frames = { core, app };
    Sample insideCore = sample;
    insideCore.frames = { core };
    const auto summary = summarise({ sample, insideCore }, {}, Config {}, Tally {}, "sampled");
    // The second sample has only the libc frame and names no other candidate, while poll is the
    // leaf of both samples and so gets two hits.
    EXPECT_EQ(summary["phases"][0]["dominantFrame"].toString(), "Tarnvelle Pro!MainWindow::paint");
    EXPECT_EQ(summary["phases"][0]["leafFrame"].toString(), "libc.so.6!poll");
    EXPECT_EQ((int) summary["phases"][0]["leafFrameHits"], 2);
    EXPECT_EQ(summary["modules"][0]["buildId"].toString(), "");
}

TEST(StackSampler, ACaptureAcrossAPhaseBoundaryIsDiscarded)
{
    tarnvelle::test::initialiseTestDiagnostics();
    auto& profiler = PerformanceProfiler::instance();
    profiler.setClockForTesting({});
    profiler.begin("discarding", {});
    profiler.phaseBegin("first", {});
    std::atomic<int> calls { 0 };
    Lines lines;
    Config config = fastConfig(15, 40);
    config.intervalMs = 5;
    auto sampler = StackSampler::startWith(
        config, &profilerStretch,
        [&] {
            // The first capture begins a new phase while it is under way, so the phase differs
            // before and after it. Later captures stay within "second".
            if (++calls == 1)
                PerformanceProfiler::instance().phaseBegin("second", {});
            return okStack(2);
        },
        lines.printer());
    ASSERT_TRUE(waitUntil([&] { return (int) sampler->results()["sampleCount"] >= 1; }));
    profiler.end("completed", {});
    EXPECT_TRUE(sampler->stop(500));
    DiagnosticManager::instance().waitForWriter(5000);

    const auto results = sampler->results();
    EXPECT_EQ((int) results["discardedCount"], 1);
    EXPECT_EQ(results["phases"][0]["phase"].toString(), "second");
    // The discarded capture uses up no number: the first line printed is sample 1, already in the
    // second phase.
    EXPECT_TRUE(lines.copy()[0].startsWith("[profile][stack] sample 1 phase=\"second\""));
}

TEST(StackSampler, AProfileWithoutSlowStretchesReportsNoOverrun)
{
    EndlessStretch stretch;
    Config config;
    // The stretch's clock gains only 10 ms per question, so a threshold of a billion milliseconds
    // is never reached and no sample is taken.
    config.thresholdMs = 1e9;
    Lines lines;
    auto sampler = StackSampler::startWith(config, std::ref(stretch), [] { return okStack(1); }, lines.printer());
    EXPECT_EQ(sampler->results()["status"].toString(), "watching");
    // Ending the profile is what turns "watching" into the final "no_overrun".
    sampler->profileEnded();
    EXPECT_TRUE(sampler->stop(500)); // the long wait ends at once
    const auto results = sampler->results();
    EXPECT_EQ(results["status"].toString(), "no_overrun");
    EXPECT_EQ((int) results["sampleCount"], 0);
    // Without samples the stop times read -1, which cannot be taken for a measured stop of 0
    // microseconds.
    EXPECT_EQ((int) results["stoppedUsMax"], -1);
    EXPECT_EQ((int) results["stoppedUsMean"], -1);
    EXPECT_EQ(results["phases"].size(), 0);
    EXPECT_EQ(results["modules"].size(), 0);
    EXPECT_EQ((int) results["phasesNotListed"], 0);
}
