// Performance profiles: phases, journal, judgement, summary, local journals
// and slow-profile reports, on the profiler's test clock.
#include "MonitoringSupport.h"
#include "diagnostics/DiagnosticManager.h"
#include "diagnostics/OutputSinkSlots.h"
#include "monitoring/PerformanceProfiler.h"
#include "monitoring/StackSampler.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace
{
using Profiler = PerformanceProfiler;

// The profiler and the diagnostics manager are process-wide singletons, so state can carry over
// from one test to the next. SetUp and TearDown both end any running profile and wait for the
// writer, which lets a test finish without closing what it began.
struct ProfilerFixture : ::testing::Test
{
    Profiler& profiler = Profiler::instance();
    // Milliseconds, read by the profiler through the lambda set in SetUp. It moves only when a
    // test adds to it, so durations come out exact. The start at 1000 rather than 0 shows that
    // times are measured from begin: adding 2000 gives a total of 2000, not 3000.
    double clock = 1000.0;
    juce::File folder;

    void SetUp() override
    {
        folder = tarnvelle::test::initialiseTestDiagnostics();
        // A value inherited from the shell would override every limit and change the expected
        // judgements.
        unsetenv("TARNVELLE_PROFILE_UPLOAD_THRESHOLD_MS");
        profiler.setClockForTesting([this] { return clock; });
        // Nothing left running from an earlier test.
        profiler.end("completed", {});
        // Ending a profile may leave a journal with the writer, so the wait comes before the
        // folder is deleted. Otherwise a late file could appear in the next test's count.
        DiagnosticManager::instance().waitForWriter(5000);
        Profiler::profilesFolder().deleteRecursively();
    }

    void TearDown() override
    {
        profiler.end("completed", {});
        DiagnosticManager::instance().waitForWriter(5000);
        // The clock lambda holds this fixture's address, and the singleton outlives the fixture.
        // It has to be dropped before the fixture is destroyed.
        profiler.setClockForTesting({});
    }

    // Builds a finished profile by hand, so that judge and buildSummary can be tested without
    // running the clock. The counters stay unset unless a test fills them in.
    static Profiler::Snapshot snapshot(const juce::String& type, double totalMs, std::vector<Profiler::Phase> phases,
                                       std::vector<Profiler::Item> items = {}, const juce::String& outcome = "completed",
                                       const juce::String& detail = {})
    {
        Profiler::Snapshot s;
        s.profileType = type;
        s.outcome = outcome;
        s.detail = detail;
        s.totalMs = totalMs;
        s.phases = std::move(phases);
        s.items = std::move(items);
        s.context = juce::var(new juce::DynamicObject());
        return s;
    }

    // Start and end are milliseconds from the beginning of the profile. An empty parent makes a
    // top-level phase, and only those count towards judgement and unattributed time.
    static Profiler::Phase phase(const juce::String& name, double start, double end, const juce::String& parent = {})
    {
        Profiler::Phase p;
        p.name = name;
        p.parent = parent;
        p.startMs = start;
        p.endMs = end;
        return p;
    }

    juce::Array<juce::File> journals() const
    {
        // The search order of a folder is not fixed, so the files are sorted by path to give
        // getLast a stable meaning.
        auto files = Profiler::profilesFolder().findChildFiles(juce::File::findFiles, false, "*.log");
        files.sort();
        return files;
    }
};
} // namespace

TEST_F(ProfilerFixture, JudgementTable)
{
    struct Case
    {
        const char* what;
        Profiler::Snapshot snapshot;
        double judgedTotalMs;
        juce::StringArray trippedBy;
    };
    // In the first case the splash phase lasts 37000 - 2000 = 35000 ms and is taken off the total,
    // leaving 40000 - 35000 = 5000 to be judged. That is under the boot's 8000 ms, so only the
    // phase trips, against its own limit of 30000. Comparisons are strict, and limits depend on
    // the type: a 6000 ms phase is held to 5000 in session_hydration, while other phases here are
    // held to 3000.
    const std::vector<Case> cases = {
        { "a long splash scan is judged apart from the boot",
          snapshot("app_boot", 40000, { phase("plug-in scan (splash)", 2000, 37000) }), 5000,
          { "phase \"plug-in scan (splash)\" 35000ms > 30000ms" } },
        { "a phase of exactly its limit does not trip", snapshot("app_boot", 4000, { phase("window", 0, 3000) }), 4000, {} },
        { "a nested phase is never judged",
          snapshot("session_hydration", 9000, { phase("outer", 0, 6000), phase("inner", 0, 6000, "outer") }), 9000,
          { "phase \"outer\" 6000ms > 5000ms" } },
        { "scan items do not trip the boot", snapshot("app_boot", 1000, {}, { { "plug-in scan", "Slow.vst3", 6000, "ok" } }), 1000, {} },
        { "scan items trip other profiles", snapshot("custom", 1000, {}, { { "plug-in scan", "Slow.vst3", 6000, "ok" } }), 1000,
          { "plug-in scan \"Slow.vst3\" 6000ms > 5000ms" } },
        { "the total goes first", snapshot("custom", 9000, { phase("p", 0, 3500) }, {}, "timeout", "frontend did not report ready within 15s"),
          9000,
          { "total 9000ms > 8000ms", "phase \"p\" 3500ms > 3000ms", "outcome timeout (frontend did not report ready within 15s)" } },
        { "superseded without a detail", snapshot("custom", 10, {}, {}, "superseded"), 10, { "outcome superseded" } },
        // The start opened a session: the boot is judged by its time alone.
        { "a quick boot superseded by the session it opens", snapshot("app_boot", 2000, {}, {}, "superseded", "a new session_hydration profile began"),
          2000, {} },
        { "a slow boot superseded by its session", snapshot("app_boot", 9000, {}, {}, "superseded", "a new session_hydration profile began"),
          9000, { "total 9000ms > 8000ms" } },
    };
    for (const auto& c : cases)
    {
        const auto j = Profiler::judge(c.snapshot);
        EXPECT_DOUBLE_EQ(j.judgedTotalMs, c.judgedTotalMs) << c.what;
        // The whole list is compared, so the order of the reasons (total, phases, outcome) and
        // their exact wording are part of the contract.
        EXPECT_EQ(j.trippedBy, c.trippedBy) << c.what;
    }
}

TEST_F(ProfilerFixture, TheEnvironmentOverridesEveryLimit)
{
    // The phase takes 50 and leaves 100 - 50 = 50 for the total, so both meet the same number. A
    // limit of 50 trips neither, because equal is not above, and 49.5 trips both. With a blank or
    // negative value the built-in limits stay, and 50 ms is far below them.
    const auto s = snapshot("app_boot", 100, { phase("plug-in scan (splash)", 0, 50) });
    struct Case
    {
        const char* value;
        int tripped;
    };
    // 0 and text trip on everything above 0; a negative value changes nothing.
    // The splash phase (50) and the judged total (100 - 50) against the limit.
    const Case cases[] = { { "0", 2 }, { "abc", 2 }, { "-5", 0 }, { "  ", 0 }, { "50", 0 }, { "49.5", 2 } };
    for (const auto& c : cases)
    {
        // The value changes on each pass within one process, so judge has to read the variable at
        // every call and not keep the first value it saw.
        tarnvelle::test::ScopedEnvironment env("TARNVELLE_PROFILE_UPLOAD_THRESHOLD_MS", c.value);
        EXPECT_EQ(Profiler::judge(s).trippedBy.size(), c.tripped) << c.value;
    }
}

TEST_F(ProfilerFixture, PhasesLinesAndStretches)
{
    tarnvelle::test::CoutCapture out;
    profiler.begin("custom", juce::var(42)); // not an object: replaced by an empty one
    EXPECT_EQ(DiagnosticManager::instance().getAppState(), "custom");
    const auto first = profiler.currentStretch();
    EXPECT_EQ(first.phase, "(before the first phase)");

    clock += 2000;
    // The caller's duration is taken as given, even though 5000 ms is longer than the 2000 ms the
    // profile has run. Only totalMs comes from the clock.
    profiler.recordCompletedPhase("n", 5000, {});
    EXPECT_EQ(out.count("[profile] phase \"n\" durationMs=5000.0 totalMs=2000.0\n"), 1);

    // The same name is begun twice at one clock reading, with "inner" opened under it. Whichever
    // "x" the first end closes, its duration is 250 ms. The second end of "x" comes after "inner"
    // is closed, and only then is the between-phases label expected.
    profiler.phaseBegin("x", {});
    profiler.phaseBegin("x", {});
    profiler.phaseBegin("inner", "x");
    auto stretch = profiler.currentStretch();
    EXPECT_EQ(stretch.phase, "inner");
    EXPECT_EQ(stretch.topLevelPhase, "x");
    // Ids grow from one stretch to the next, so two readings can be told apart even where the
    // phase names are equal.
    EXPECT_GT(stretch.stretchId, first.stretchId);

    clock += 250;
    const auto details = juce::JSON::parse("{\"a\":1}");
    profiler.phaseEnd("x", details);
    EXPECT_EQ(out.count("[profile] phase end \"x\" durationMs=250.0 totalMs=2250.0 details=" + juce::JSON::toString(details, true)
                        + "\n"),
              1);
    // Ending a name that was never begun prints no line. The phases still open are ended normally
    // afterwards.
    profiler.phaseEnd("nothing open", {});
    EXPECT_EQ(out.count("nothing open"), 0);
    profiler.phaseEnd("inner", {});
    clock += 10;
    profiler.phaseEnd("x", {});
    EXPECT_EQ(profiler.currentStretch().phase, "(between phases, after \"x\")");

    profiler.addContext("k", 1);
    profiler.item("plug-in instantiate", "Synth", 12.25, "ok");
    // 12.25 is held exactly in binary, so rounding to one decimal is a true tie, and the expected
    // text is 12.2 rather than 12.3.
    EXPECT_EQ(out.count("[profile] item kind=plug-in instantiate durationMs=12.2 status=ok name=Synth"), 1);
}

TEST_F(ProfilerFixture, JournalHeadThenTailWithinBudgets)
{
    profiler.begin("custom", {});
    const auto headBefore = profiler.getJournalState().headBytes; // the begin line came through no sink here
    EXPECT_EQ(headBefore, 0u);

    // "+0ms " and a line feed frame every line: 6 bytes each beside the text.
    const std::string block(994, 'h'); // 1000 bytes per line
    // 255 lines of 994 + 6 bytes make 255,000, and the next line of 794 + 6 brings the head to
    // 255,800. The clock stands still, so the "+0ms " prefix keeps its length.
    for (int i = 0; i < 255; ++i)
        Profiler::logSinkTrampoline(block);
    Profiler::logSinkTrampoline(std::string(794, 'h')); // head now at 255,800
    ASSERT_EQ(profiler.getJournalState().headBytes, 255800u);

    // This line would take the head to 256,100 bytes, which is over its budget, so it opens the
    // tail. From then on every line goes to the tail, even one of 11 bytes that the head could
    // still hold. Reopening the head would put lines out of order.
    Profiler::logSinkTrampoline(std::string(294, 't')); // 300 bytes: does not fit
    Profiler::logSinkTrampoline("small");                // would fit, but the head is closed
    auto state = profiler.getJournalState();
    EXPECT_EQ(state.headLines, 256u);
    EXPECT_EQ(state.tailLines, 2u);

    for (int i = 0; i < 160; ++i)
        Profiler::logSinkTrampoline(block);
    state = profiler.getJournalState();
    EXPECT_LE(state.tailBytes, Profiler::kJournalTailBytes);
    // The tail was offered 2 + 160 lines, and each one is either still held or counted as dropped.
    // More than two drops means that full blocks were pushed out as well as the two short lines.
    EXPECT_EQ(state.linesDropped, 2 + 160 - (int) state.tailLines);
    EXPECT_GT(state.linesDropped, 2);
}

TEST_F(ProfilerFixture, EndWritesTheSummaryAndOnlyThreeJournalsPerType)
{
    // Four profiles of one type are written to an emptied folder, where three may stay. Waiting
    // for the writer on each pass puts every journal on disk before the next profile begins.
    for (int i = 0; i < 4; ++i)
    {
        profiler.begin("app_boot", {});
        clock += 100;
        profiler.end("completed", {});
        DiagnosticManager::instance().waitForWriter(5000);
        if (i == 0)
            ASSERT_EQ(journals().size(), 1);
    }
    const auto files = journals();
    ASSERT_EQ(files.size(), 3);
    const auto text = files.getLast().loadFileAsString();
    EXPECT_TRUE(text.startsWith("# Tarnvelle Pro performance profile\r\n{"));
    EXPECT_TRUE(text.contains("\r\n\r\n# Journal\r\n"));
    EXPECT_EQ(DiagnosticManager::instance().getAppState(), "idle");

    // Hostile types keep to the profiles folder and never delete other types.
    for (const char* type : { "../../x", "*" })
    {
        // Characters unfit for a file name become underscores: "../../x" turns into "______x" and
        // "*" into "_". Used unchanged in a search pattern, "*" would match the journals of every
        // type when old ones are pruned.
        profiler.begin(type, {});
        profiler.end("completed", {});
        DiagnosticManager::instance().waitForWriter(5000);
    }
    const auto all = journals();
    // Three app_boot journals are left from the loop above, plus one for each hostile type. A
    // smaller number would mean that one type had pruned another's files.
    ASSERT_EQ(all.size(), 5);
    int hostile = 0;
    for (const auto& file : all)
        hostile += file.getFileName().startsWith("______x-") || file.getFileName().startsWith("_-") ? 1 : 0;
    EXPECT_EQ(hostile, 2);
    // An empty type still needs a usable file name, and a long one is cut to 64 characters.
    EXPECT_EQ(Profiler::fileStemOfType(""), "profile");
    EXPECT_EQ(Profiler::fileStemOfType(juce::String::repeatedString("a", 100)).length(), 64);
}

TEST_F(ProfilerFixture, SummaryShapes)
{
    // The top-level phases cover 1000 + 500 of 2600 ms, leaving 1100 unattributed in two gaps:
    // 1000 to 1500 and 2000 to 2600. The second is the larger at 600 ms. The nested phase spans
    // the whole profile, but it neither fills the gaps nor counts as the slowest phase.
    auto s = snapshot("custom", 2600, { phase("first", 0, 1000), phase("second", 1500, 2000), phase("nested", 0, 2600, "first") });
    s.detail = juce::String::repeatedString("d", 2500);
    tarnvelle::launchprobe::Counters b, e;
    b.userCpuMs = 100, e.userCpuMs = 150.04;
    // A counter that runs backwards gives -1 instead of a negative time. The combined CPU figure
    // is then -1 too, since a sum with an invalid part would mislead.
    b.kernelCpuMs = 10, e.kernelCpuMs = 5; // backwards: invalid
    b.bytesRead = 0, e.bytesRead = 1048576 * 3;
    b.systemSampleValid = e.systemSampleValid = true;
    // Busy time is the share of the ticks that passed: (35 - 10) / (200 - 100) is 25 percent.
    b.totalTicks = 100, e.totalTicks = 200, b.busyTicks = 10, e.busyTicks = 35;
    s.countersAtBegin = std::make_shared<const tarnvelle::launchprobe::Counters>(b);
    s.countersAtEnd = std::make_shared<const tarnvelle::launchprobe::Counters>(e);
    juce::StringArray tripped;
    // One entry more than the 40 the summary keeps. Together with the 2500-character detail, cut
    // to 2000, this exercises the bounds that boundsDropped records.
    for (int i = 0; i < 41; ++i)
        tripped.add("entry " + juce::String(i));

    const auto summary = Profiler::buildSummary(s, Profiler::kAppBootThresholds, 2600, tripped);
    EXPECT_DOUBLE_EQ((double) summary["unattributedMs"], 1100.0);
    EXPECT_DOUBLE_EQ((double) summary["largestUnattributedGap"]["startMs"], 2000.0);
    EXPECT_DOUBLE_EQ((double) summary["largestUnattributedGap"]["durationMs"], 600.0);
    EXPECT_EQ(summary["largestUnattributedGap"]["afterPhase"].toString(), "second");
    EXPECT_EQ(summary["slowestPhase"].toString(), "first");
    EXPECT_EQ(summary["trippedBy"].size(), 40);
    EXPECT_EQ(summary["outcomeDetail"].toString(),
              juce::String::repeatedString("d", 2000) + "\n[trimmed: newest 500 characters dropped]");
    EXPECT_TRUE(summary.hasProperty("boundsDropped"));
    const auto machine = summary["machine"];
    // The difference is 50.04, and the summary rounds it to one decimal.
    EXPECT_DOUBLE_EQ((double) machine["processUserCpuMs"], 50.0);
    EXPECT_DOUBLE_EQ((double) machine["processKernelCpuMs"], -1.0);
    EXPECT_DOUBLE_EQ((double) machine["processCpuMs"], -1.0);
    EXPECT_DOUBLE_EQ((double) machine["processDiskReadMB"], 3.0);
    EXPECT_DOUBLE_EQ((double) machine["systemCpuBusyPercent"], 25.0);
    // The memory counters were left at their defaults, so the figure is reported as unknown (-1)
    // and not as zero.
    EXPECT_EQ((int) machine["memoryTotalMB"], -1);
    EXPECT_FALSE(summary["phases"][0].hasProperty("parent"));
    EXPECT_EQ(summary["phases"][2]["parent"].toString(), "first");

    // Without phases the whole profile is one gap, and 1234.56 is rounded to 1234.6. No bound is
    // exceeded, so boundsDropped is absent altogether rather than empty.
    const auto empty = Profiler::buildSummary(snapshot("custom", 1234.56, {}), Profiler::kAppBootThresholds, 0, {});
    EXPECT_EQ(empty["slowestPhase"].toString(), "");
    EXPECT_DOUBLE_EQ((double) empty["unattributedMs"], 1234.6);
    EXPECT_DOUBLE_EQ((double) empty["largestUnattributedGap"]["durationMs"], 1234.6);
    EXPECT_FALSE(empty.hasProperty("boundsDropped"));
}

TEST_F(ProfilerFixture, ASlowStartUpIsReportedOncePerVersionAndJournalledEveryTime)
{
    tarnvelle::test::CoutCapture out;
    auto& diagnostics = DiagnosticManager::instance();
    const auto slowBootReports = [&] {
        int n = 0;
        const auto reports = diagnostics.getQueuedReports();
        for (const auto& report : *reports.getArray())
            n += report["incidentType"] == juce::var("slow_app_boot") ? 1 : 0;
        return n;
    };
    // 9000 ms is above the boot's limit of 8000. The reports are counted only after the writer has
    // been waited for and the answers delivered, because a report is not complete when end
    // returns.
    const auto slowBoot = [&] {
        profiler.begin("app_boot", {});
        clock += 9000;
        profiler.end("completed", {});
        diagnostics.waitForWriter(10000);
        diagnostics.deliverAsyncReportAnswers();
    };
    // The queue belongs to the process and may already hold such reports, so the test compares
    // differences and not absolute counts.
    const auto before = slowBootReports();
    if (profiler.getSlowReportsThisRun() >= Profiler::kMaxSlowReportsPerRun)
        GTEST_SKIP() << "this process used its slow reports in an earlier test";

    // Three slow launches: one report waits in the queue, every launch keeps its journal.
    for (int launch = 0; launch < 3; ++launch)
        slowBoot();
    EXPECT_EQ(slowBootReports() - before, 1);
    // All three launches are judged slow. The first is reported, and the other two are held back
    // by the marker, which contains the application's version.
    EXPECT_EQ(out.count("slow=YES"), 3);
    EXPECT_EQ(out.count("[profile]   upload skipped: a slow start-up of this version was already reported\n"), 2);
    EXPECT_EQ(journals().size(), 3);
    EXPECT_EQ(Profiler::slowStartUpMarker().loadFileAsString(), Profiler::applicationVersion());

    // A marker left by another version does not hold the report back.
    Profiler::slowStartUpMarker().replaceWithText("0.9.0");
    // The report above may have used the last one allowed in this run. The cap would then hold
    // this launch back whatever the marker says.
    if (profiler.getSlowReportsThisRun() < Profiler::kMaxSlowReportsPerRun)
    {
        slowBoot();
        EXPECT_EQ(slowBootReports() - before, 2);
    }
}

TEST_F(ProfilerFixture, SlowProfilesAreReportedAtMostFivePerRun)
{
    tarnvelle::test::CoutCapture out;
    const auto reportsBefore = DiagnosticManager::instance().getQueuedReports().size();
    // Earlier profiles of this process may have used some of the five.
    const auto already = profiler.getSlowReportsThisRun();
    // Uses up what is left of the cap: if one report was sent earlier, four more follow. This type
    // has no once-per-version marker, so each slow profile is reported.
    for (int i = already; i < Profiler::kMaxSlowReportsPerRun; ++i)
    {
        profiler.begin("slowtype", {});
        profiler.phaseBegin("open at the end", {});
        clock += 9000;
        profiler.end("completed", {});
    }
    DiagnosticManager::instance().waitForWriter(10000);
    DiagnosticManager::instance().deliverAsyncReportAnswers();
    EXPECT_EQ(out.count("[profile]   upload skipped"), 0);

    // One slow profile beyond the cap. It is still judged and printed as slow, which is why the
    // count of "slow=YES" is one higher than the number of reports.
    profiler.begin("slowtype", {});
    clock += 9000;
    profiler.end("completed", {});
    DiagnosticManager::instance().waitForWriter(10000);
    EXPECT_EQ(out.count("[profile]   upload skipped: per-run cap of 5 reached\n"), 1);
    EXPECT_EQ(out.count("slow=YES"), Profiler::kMaxSlowReportsPerRun - already + 1);

    const auto reports = DiagnosticManager::instance().getQueuedReports();
    int slow = 0;
    for (const auto& report : *reports.getArray())
        if (report["incidentType"] == juce::var("slow_slowtype"))
        {
            ++slow;
            const auto details = report["details"];
            EXPECT_EQ(details["summary"]["profileType"].toString(), "slowtype");
            EXPECT_TRUE(details["profileJournal"].toString().isNotEmpty() || details.hasProperty("profileJournal"));
            // The phase still open at the end was closed at the total.
            EXPECT_DOUBLE_EQ((double) details["summary"]["phases"][0]["durationMs"], 9000.0);
        }
    EXPECT_GE(slow, Profiler::kMaxSlowReportsPerRun - already);
    EXPECT_EQ(reports.size() - reportsBefore, Profiler::kMaxSlowReportsPerRun - already);
}

TEST_F(ProfilerFixture, BeginsDuringTheSamplersCapNoticeDoNotDeadlock)
{
    // The notice is printed under the sampler's lock and its line reaches the
    // profiler's sink, as the line prefixer would pass it on.
    auto run = std::async(std::launch::async, [this] {
        // This test depends on threads really overlapping, so the profiler goes back to its own
        // clock.
        profiler.setClockForTesting({});
        for (int i = 0; i < 20; ++i)
        {
            profiler.begin("loop", {});
            tarnvelle::stacksampler::Config config;
            // With no threshold, a 1 ms interval and no samples allowed, the sampler meets its cap
            // almost at once and prints the notice.
            config.thresholdMs = 0;
            config.intervalMs = 1;
            config.maxSamplesPerProfile = 0;
            auto sampler = tarnvelle::stacksampler::StackSampler::startWith(
                config, &tarnvelle::stacksampler::profilerStretch, [] { return tarnvelle::stackcapture::RawStack {}; },
                [](const juce::String& line) {
                    // Holding the notice for 2 ms, while the loop goes on after 1 ms, makes the
                    // next begin likely to arrive in the middle of it. The notice then calls into
                    // the profiler while the profiler is replacing the profile that owns this
                    // sampler.
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    Profiler::logSinkTrampoline(line.toStdString());
                });
            profiler.attachBackgroundCollection(sampler, "stackSamples");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        profiler.end("completed", {});
    });
    ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}
