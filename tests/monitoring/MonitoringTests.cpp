/*
 * Drives the profiler, launch probes, stack sampler and dropout monitor through their public calls
 * and checks the summaries and callbacks that come back. The profiler and the monitor are shared
 * instances reached through instance(), while launch collections and samplers are started by the
 * test that uses them. Tests with a worker thread run the message loop until a condition holds or
 * a time limit passes, then check the condition again, so that a timeout shows up as a failed
 * check.
 */
#include "diagnostics/OutputSinkSlots.h"
#include "tests/support/JsonValues.h"
#include "monitoring/AudioDropoutMonitor.h"
#include "monitoring/LaunchProbe.h"
#include "monitoring/PerformanceProfiler.h"
#include "monitoring/StackSampler.h"
#include "tests/support/MessageLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace
{
// Counts the profileEnded() calls, so that a test can tell one notification from none or two, and
// returns a fixed summary to look for in the profile's "background" part.
struct FakeCollection : tarnvelle::BackgroundCollection
{
    int ended = 0;
    juce::var summary() const override { return "collected"; }
    void profileEnded() override { ++ended; }
};
} // namespace

TEST(PerformanceProfiler, PhasesContextItemsAndSummary)
{
    auto& profiler = PerformanceProfiler::instance();
    // Time moves only where the test adds to this variable, which makes the durations exact: 10 +
    // 5 + 20 + 1 gives the total of 36 ms.
    double clock = 100.0;
    profiler.setClockForTests([&clock] { return clock; });

    // Context added before begin() must be dropped, not kept for the next profile; the summary is
    // checked for its absence below.
    profiler.addContext("ignored", 1); // no profile yet
    EXPECT_FALSE(profiler.isActive());
    profiler.begin("app_boot", juce::var());
    EXPECT_TRUE(profiler.isActive());
    EXPECT_NE(tarnvelle::logLineSinkSlot().load(), nullptr);

    auto collection = std::make_shared<FakeCollection>();
    profiler.attachBackgroundCollection(collection, "launchProbe");
    profiler.phaseBegin("main window construction", {});
    clock += 10;
    profiler.phaseBegin("plug-in scanner construction", "main window construction");
    clock += 5;
    profiler.phaseEnd("plug-in scanner construction", {});
    clock += 20;
    profiler.phaseEnd("main window construction", tarnvelle::test::jsonObject({ { "waitedMs", 3 } }));
    profiler.addContext("pluginsToScan", 9);
    profiler.item("plug-in scan", "Bad.vst3", 0, "skipped_known_bad");
    profiler.recordCompletedPhase("timed elsewhere", 7.5, {});
    // Calls the sink through its slot, as a log writer would. This one line accounts for the
    // journalLines count of 1, and the slot must be null again after end().
    tarnvelle::logLineSinkSlot().load()("[thread message] 00:00.000 - a line");
    clock += 1;
    profiler.end("completed", {});

    EXPECT_FALSE(profiler.isActive());
    EXPECT_EQ(tarnvelle::logLineSinkSlot().load(), nullptr);
    EXPECT_EQ(collection->ended, 1);

    const auto summary = profiler.lastSummary();
    EXPECT_EQ(summary["type"], juce::var("app_boot"));
    EXPECT_EQ(summary["outcome"], juce::var("completed"));
    EXPECT_DOUBLE_EQ((double) summary["totalMs"], 36.0);
    EXPECT_EQ((int) summary["context"]["pluginsToScan"], 9);
    EXPECT_FALSE(summary["context"].hasProperty("ignored"));

    const auto* phases = summary["phases"].getArray();
    // Two phases were begun and ended, and recordCompletedPhase() adds the third. The outer phase
    // ends last yet comes first, so the order is that of beginning, not of ending.
    ASSERT_EQ(phases->size(), 3);
    EXPECT_EQ((*phases)[0]["name"], juce::var("main window construction"));
    // The outer phase includes the time of the nested one: 10 + 5 + 20 = 35 ms, of which 5 ms also
    // count for the child.
    EXPECT_DOUBLE_EQ((double) (*phases)[0]["durationMs"], 35.0);
    EXPECT_EQ((int) (*phases)[0]["details"]["waitedMs"], 3);
    EXPECT_EQ((*phases)[1]["parent"], juce::var("main window construction"));
    EXPECT_DOUBLE_EQ((double) (*phases)[1]["durationMs"], 5.0);
    EXPECT_EQ(summary["items"].getArray()->size(), 1);
    EXPECT_EQ(summary["background"]["launchProbe"], juce::var("collected"));
    EXPECT_EQ((int) summary["journalLines"], 1);

    // The journal file lies in the diagnostics folder's "profiles".
    const auto files = PerformanceProfiler::journalFolder().findChildFiles(juce::File::findFiles, false, "app_boot-*-*.log");
    // The test needs a folder without older app_boot journals, since one left by an earlier run
    // would match the pattern too and break the count.
    ASSERT_EQ(files.size(), 1);
    EXPECT_TRUE(files[0].loadFileAsString().startsWith("# Tarnvelle Pro performance profile\r\n"));
}

TEST(PerformanceProfiler, ANewProfileSupersedesTheRunningOne)
{
    auto& profiler = PerformanceProfiler::instance();
    profiler.setWritesJournalFiles(false);
    profiler.begin("app_boot", tarnvelle::test::jsonObject({ { "a", 1 } }));
    profiler.phaseBegin("never closed", {});
    // Beginning a profile while another runs closes the old one first. Its summary is available at
    // once, and the phase left open stays in it, marked as not completed.
    profiler.begin("hydration", {});
    EXPECT_EQ(profiler.lastSummary()["outcome"], juce::var("superseded"));
    EXPECT_EQ((bool) (*profiler.lastSummary()["phases"].getArray())[0]["completed"], false);
    profiler.end("timeout", "frontend did not report ready within 15s");
    EXPECT_EQ(profiler.lastSummary()["type"], juce::var("hydration"));
    EXPECT_EQ(profiler.lastSummary()["detail"], juce::var("frontend did not report ready within 15s"));
    profiler.end("completed", {}); // nothing running: no effect
    EXPECT_EQ(profiler.lastSummary()["type"], juce::var("hydration"));
}

TEST(PerformanceProfiler, ThresholdOverrideFromTheEnvironment)
{
    const char* name = "TARNVELLE_PROFILE_UPLOAD_THRESHOLD_MS";
    // A value no case sets, so that the check after unsetenv shows that a missing variable leaves
    // the argument untouched.
    double value = -99;
    unsetenv(name);
    EXPECT_FALSE(thresholdOverride(value));
    EXPECT_EQ(value, -99);
    setenv(name, " ", 1);
    EXPECT_FALSE(thresholdOverride(value));
    setenv(name, "1500", 1);
    EXPECT_TRUE(thresholdOverride(value));
    EXPECT_EQ(value, 1500);
    // A negative number is parsed and stored, yet the answer is false. Callers must therefore go
    // by the return value and not by whether the argument changed.
    setenv(name, "-2", 1);
    EXPECT_FALSE(thresholdOverride(value));
    EXPECT_EQ(value, -2);
    unsetenv(name);
    EXPECT_DOUBLE_EQ(PerformanceProfiler::kAppBootThresholds.totalMs, 8000);
    EXPECT_DOUBLE_EQ(PerformanceProfiler::kAppBootThresholds.phaseMs, 3000);
    EXPECT_DOUBLE_EQ(PerformanceProfiler::kAppBootThresholds.itemMs, 5000);
}

TEST(LaunchProbe, CheapProbesAtOnceExpensiveOnesAfterTheDelay)
{
    std::atomic<int> cheapRuns { 0 }, expensiveRuns { 0 };
    tarnvelle::launchprobe::Probes probes;
    probes.probes.push_back({ "cheap", false, [&] { ++cheapRuns; return juce::var(1); } });
    probes.probes.push_back({ "expensive", true, [&] { ++expensiveRuns; return juce::var(2); } });

    // The 800 ms delay leaves time to see the cheap probe run and check that the expensive count
    // is still 0. With a much shorter delay both could have run before that check.
    auto collection = tarnvelle::launchprobe::LaunchCollection::start(probes, 800.0);
    tarnvelle::test::runMessageLoopUntil([&] { return cheapRuns.load() == 1; }, 2000);
    EXPECT_EQ(cheapRuns.load(), 1);
    EXPECT_EQ(expensiveRuns.load(), 0);
    tarnvelle::test::runMessageLoopUntil([&] { return expensiveRuns.load() == 1; }, 5000);
    EXPECT_EQ(expensiveRuns.load(), 1);
    EXPECT_TRUE(collection->stop(1000));
    EXPECT_EQ(collection->summary()["probes"].getArray()->size(), 2);
}

TEST(LaunchProbe, StopDuringTheDelaySkipsExpensiveProbesAndAStuckProbeIsLeftRunning)
{
    std::atomic<int> expensiveRuns { 0 };
    tarnvelle::launchprobe::Probes quick;
    quick.probes.push_back({ "expensive", true, [&] { ++expensiveRuns; return juce::var(); } });
    // The delay of 60 s is far longer than the 1 s given to stop(), so a true answer shows that
    // stopping wakes the worker instead of waiting the delay out.
    auto first = tarnvelle::launchprobe::LaunchCollection::start(quick, 60000.0);
    EXPECT_TRUE(first->stop(1000));
    EXPECT_EQ(expensiveRuns.load(), 0);

    // The stuck probe returns only after its collection was destroyed; the
    // worker must then drop the result without touching anything that went
    // with the collection (the sanitizer builds catch a write into it). The
    // probe's closure lives in the state the worker co-owns, so it expires
    // exactly when the worker has let go of that state.
    auto entered = std::make_shared<std::atomic<bool>>(false);
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto closureToken = std::make_shared<int>(0);
    const std::weak_ptr<int> workerState = closureToken;
    tarnvelle::launchprobe::Probes stuck;
    stuck.probes.push_back({ "stuck", false, [entered, release, closureToken] {
                               entered->store(true);
                               while (! release->load())
                                   std::this_thread::sleep_for(std::chrono::milliseconds(1));
                               return juce::var("late");
                           } });
    // Shared and captured by value like the two flags above, so that a worker still running after
    // the test body would not write to a dead local.
    auto laterRuns = std::make_shared<std::atomic<int>>(0);
    stuck.probes.push_back({ "afterTheStuckOne", false, [laterRuns] { ++*laterRuns; return juce::var(); } });
    // Gives up the test's own reference. While it was held, the token could not expire, and the
    // wait for the worker to let go would run into its time limit.
    closureToken.reset();

    auto second = tarnvelle::launchprobe::LaunchCollection::start(std::move(stuck), 0.0);
    tarnvelle::test::runMessageLoopUntil([&] { return entered->load(); }, 5000);
    EXPECT_TRUE(entered->load());
    // The probe polls a flag that is still false, so it cannot finish within 50 ms. stop() gives
    // up with false, and the unfinished probe has no entry in the summary.
    EXPECT_FALSE(second->stop(50));
    EXPECT_EQ(second->summary()["probes"].getArray()->size(), 0);

    second.reset();
    EXPECT_FALSE(workerState.expired()); // left running, still holding its state
    release->store(true);
    tarnvelle::test::runMessageLoopUntil([&] { return workerState.expired(); }, 5000);
    EXPECT_TRUE(workerState.expired());
    // Once released, the worker must end without starting the next probe in its list, because its
    // collection has been stopped.
    EXPECT_EQ(laterRuns->load(), 0);
}

TEST(LaunchProbe, RealProbesDescribeTheVolumesOfTheFolders)
{
    auto folders = [] {
        return tarnvelle::launchprobe::LabelledFolders { { "temp", juce::File::getSpecialLocation(juce::File::tempDirectory) },
                                                         { "missing", juce::File("/nonexistent/tarnvelle/folder") } };
    };
    auto collection = tarnvelle::launchprobe::LaunchCollection::start(tarnvelle::launchprobe::realProbes(folders, 15000), 0.0);
    tarnvelle::test::runMessageLoopUntil([&] { return (bool) collection->summary()["finished"]; }, 5000);
    const auto summary = collection->summary();
    // Must be an ASSERT: the lines below index into the probe list, which may still be empty if
    // the worker has not finished.
    ASSERT_TRUE((bool) summary["finished"]);
    const auto volumes = (*summary["probes"].getArray())[0]["value"];
    ASSERT_EQ(volumes.getArray()->size(), 2);
    EXPECT_GT((juce::int64) volumes[0]["totalBytes"], 0);
    EXPECT_FALSE((bool) volumes[1]["exists"]);
    EXPECT_GT((juce::int64) volumes[1]["totalBytes"], 0); // the nearest existing ancestor's volume
}

TEST(StackSampler, RecordsABusyMessageThreadAndStops)
{
    tarnvelle::stacksampler::Config config;
    config.thresholdMs = 60;
    config.intervalMs = 50;
    // Has to be called on the thread to be watched, here the one that runs the message loop and
    // later sleeps.
    auto sampler = tarnvelle::stacksampler::StackSampler::startForCurrentThread(config);
    EXPECT_DOUBLE_EQ(sampler->getConfig().thresholdMs, 60);

    tarnvelle::test::runMessageLoopFor(100);
    // Sleeping keeps the loop from running for 400 ms. That is 340 ms beyond the 60 ms threshold,
    // more than six intervals of 50 ms, while the check asks for a single sample, which leaves
    // room for a slow machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(400)); // the message thread is busy
    tarnvelle::test::runMessageLoopFor(50);

    EXPECT_GE(sampler->summary()["samples"].getArray()->size(), 1);
    EXPECT_TRUE(sampler->stop(1000));
}

TEST(AudioDropoutMonitor, ReportsOnlyWhenEnabledAndTakesTheBaselineFlagOnce)
{
    auto& monitor = AudioDropoutMonitor::instance();
    int sinkCalls = 0;
    bool lastQueued = true;

    // The completion must be called even when there is no sink to take the report. As lastQueued
    // starts as true, a false value proves that the call was made.
    monitor.submitReport(tarnvelle::test::jsonObject({ { "kind", "xrun" } }), [&](bool queued) { lastQueued = queued; });
    EXPECT_FALSE(lastQueued); // nothing installed

    // With a sink in place but reporting disabled, the sink must not be reached, and the
    // completion still answers false.
    monitor.setReportingEnabledTest([] { return false; });
    monitor.setReportSink([&](const juce::var&, std::function<void(bool)> done) {
        ++sinkCalls;
        done(true);
    });
    monitor.submitReport(tarnvelle::test::jsonObject({}), [&](bool queued) { lastQueued = queued; });
    EXPECT_EQ(sinkCalls, 0);
    EXPECT_FALSE(lastQueued);

    monitor.setReportingEnabledTest([] { return true; });
    monitor.submitReport(tarnvelle::test::jsonObject({}), [&](bool queued) { lastQueued = queued; });
    // The sink calls done(true) without testing it. An empty std::function would throw there, so
    // the monitor has to hand over a callable one even when the submitter gave none.
    monitor.submitReport(tarnvelle::test::jsonObject({})); // without completion
    EXPECT_EQ(sinkCalls, 2);
    EXPECT_TRUE(lastQueued);

    AudioDropoutMonitor::Transport noticed = AudioDropoutMonitor::Transport::stopped;
    monitor.setDropoutNotice([&](AudioDropoutMonitor::Transport t) { noticed = t; });
    monitor.noticeDropouts(AudioDropoutMonitor::Transport::recording);
    EXPECT_EQ(noticed, AudioDropoutMonitor::Transport::recording);
    monitor.clearDropoutNotice();
    // Uses another transport than the first notice: if the cleared callback still ran, noticed
    // would change from recording to playing.
    monitor.noticeDropouts(AudioDropoutMonitor::Transport::playing);
    EXPECT_EQ(noticed, AudioDropoutMonitor::Transport::recording);

    // Taking the flag also clears it, so one request gives one true answer, and the next call
    // gives false again.
    EXPECT_FALSE(monitor.takeBaselineRestart());
    monitor.requestBaselineRestart();
    EXPECT_TRUE(monitor.takeBaselineRestart());
    EXPECT_FALSE(monitor.takeBaselineRestart());
}
