// How the next start reads a previous run: each start runs in a child
// process of its own, since diagnostics start once per process.
#include "diagnostics/DiagnosticManager.h"
#include "diagnostics/NativeTraceLog.h"
#include "platform/ProcessIdentity.h"
#include "tests/diagnostics/ChildProcess.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <unistd.h>

using tarnvelle::test::TempFolder;
using tarnvelle::test::runInChild;

namespace
{
// Reads the queue straight from disk, not through the manager, so looking at the reports starts no
// diagnostics in the test process. Sorting gives a stable order, which a directory scan doesn't
// promise. A missing folder gives an empty array.
juce::Array<juce::var> queuedReports(const juce::File& folder)
{
    juce::Array<juce::var> reports;
    auto files = folder.getChildFile("report-queue").findChildFiles(juce::File::findFiles, false, "*.json");
    files.sort();
    for (auto& file : files)
        reports.add(juce::JSON::parse(file));
    return reports;
}

// The next start, in test mode on the folder.
void nextStart(const juce::File& folder)
{
    // A failed ASSERT leaves only this helper; the calling test runs on to its own checks of the
    // queue. The lambda holds the folder by reference, which works because the call waits for the
    // child's result.
    ASSERT_EQ(runInChild([&] {
        DiagnosticManager::instance().initialise(folder);
        return 0;
    }), 0);
}

juce::String iso(juce::int64 ms)
{
    return juce::Time(ms).toISO8601(true);
}

// Makes the current-run.json that an unfinished run leaves behind. The defaults describe a run
// that died idle, so a test sets only what it is about. The start, heartbeat and update times all
// derive from lastSignMs, so the caller has to set it.
struct PreviousRecord
{
    juce::String appState = "idle";
    juce::int64 lastSignMs = 0;
    // Zero means that no boot time was recorded; json() then leaves the property out.
    juce::int64 osBootMs = 0;
    juce::Array<juce::var> events;
    juce::Array<double> rss;

    juce::String json() const
    {
        auto* o = new juce::DynamicObject();
        o->setProperty("runId", "prev");
        o->setProperty("cleanShutdown", false);
        o->setProperty("appState", appState);
        o->setProperty("appVersion", "1.1.2");
        o->setProperty("startedAt", iso(lastSignMs - 7200000));
        if (osBootMs != 0)
            o->setProperty("osBootedAtUnixMs", osBootMs);
        o->setProperty("lastHeartbeatAt", iso(lastSignMs));
        o->setProperty("lastUpdatedAt", iso(lastSignMs));
        o->setProperty("recentEvents", events);
        juce::Array<juce::var> samples;
        for (auto value : rss)
            samples.add(juce::JSON::parse("{\"at\":\"x\",\"rssMb\":" + juce::String(value) + ",\"threads\":9}"));
        o->setProperty("memorySamples", samples);
        return juce::JSON::toString(juce::var(o), true);
    }
};
} // namespace

TEST(PreviousRun, HowTheRunEndedDecidesTheReport)
{
    // The times in the table hang on the real boot time of this machine, so the test ends here if
    // it isn't known.
    const auto boot = tarnvelle::processidentity::osBootTimeUnixMs();
    ASSERT_GT(boot, 0);
    const auto lastSign = boot - 120000; // seen two minutes before this boot

    // One case: edit changes a default record before it is written. An empty evidence also matches
    // a report without that property, since a missing value reads as an empty text.
    struct Row
    {
        const char* name;
        std::function<void(PreviousRecord&)> edit;
        const char* incidentType;
        const char* exitClassification;
        const char* evidence;
    };
    // The memory rows differ in shape as well as size: 1000, 1500, 2400 climbs and counts as a
    // likely kill, while 2300, 2350, 2400 ends just as high but barely rises and gets its own
    // class. A single sample of 2048 is not yet high.
    const Row rows[] = {
        { "booting", [](PreviousRecord& r) { r.appState = "booting"; }, "abnormal_process_exit", "died_during_boot", "" },
        { "hydrating", [](PreviousRecord& r) { r.appState = "hydrating_session"; }, "abnormal_process_exit", "died_during_session_load", "" },
        { "quitting", [](PreviousRecord& r) { r.appState = "quitting"; }, "abnormal_process_exit", "died_during_shutdown", "" },
        { "growing memory", [](PreviousRecord& r) { r.rss = { 1000, 1500, 2400 }; }, "abnormal_process_exit", "likely_oom_kill", "" },
        { "high flat memory", [](PreviousRecord& r) { r.rss = { 2300, 2350, 2400 }; }, "abnormal_process_exit", "high_flat_memory", "" },
        { "peak 2048", [](PreviousRecord& r) { r.rss = { 2048 }; }, "abnormal_process_exit", "died_while_running", "" },
        { "idle 31 minutes before a reboot",
          [&](PreviousRecord& r) {
              // A recorded boot one day before the present one tells the next start that the
              // machine has restarted since the run.
              r.osBootMs = boot - 86400000;
              r.events.add(iso(lastSign - 31 * 60000) + " state idle");
          },
          "os_session_ended", "os_session_ended", "idle_then_os_restart" },
        { "idle 29 minutes before a reboot",
          [&](PreviousRecord& r) {
              r.osBootMs = boot - 86400000;
              // The idle spell must be long enough to blame the restart: 31 minutes between the
              // state event and the last sign are, 29 are not, and the run counts as having died.
              r.events.add(iso(lastSign - 29 * 60000) + " state idle");
          },
          "abnormal_process_exit", "died_while_running", "" },
        { "quit, then the session ended",
          [&](PreviousRecord& r) {
              r.appState = "quitting";
              r.osBootMs = boot - 86400000;
              // The state quitting alone gives died_during_shutdown, as in the row further up.
              // With a restart and these events the same state becomes an ended session, and the
              // renderer's exit five seconds later doesn't prevent that.
              r.events.add(iso(lastSign - 10000) + " state quitting");
              r.events.add(iso(lastSign - 5000) + " renderer exited while quitting (not reported): gone surface=main_window");
          },
          "os_session_ended", "os_session_ended", "quit_then_os_restart" },
    };

    for (auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        // A new folder for each row, so the single report expected below can only come from this
        // row's record.
        TempFolder dir;
        PreviousRecord record;
        record.lastSignMs = lastSign;
        row.edit(record);
        dir.write("current-run.json", record.json());
        nextStart(dir.file());
        const auto reports = queuedReports(dir.file());
        ASSERT_EQ(reports.size(), 1);
        EXPECT_EQ(reports[0]["incidentType"].toString(), row.incidentType);
        EXPECT_EQ(reports[0]["details"]["exitClassification"].toString(), row.exitClassification);
        EXPECT_EQ(reports[0]["details"]["osSessionEndEvidence"].toString(), row.evidence);
        EXPECT_EQ(reports[0]["previousRunId"].toString(), "prev");
        EXPECT_EQ(reports[0]["details"]["previousRunAppVersion"].toString(), "1.1.2");
        EXPECT_EQ(reports[0]["appState"].toString(), record.appState);
    }
}

TEST(PreviousRun, BootTimesDecideWhetherTheMachineRestarted)
{
    const auto boot = tarnvelle::processidentity::osBootTimeUnixMs();
    // Boot times up to 60,000 ms apart count as the same boot; one millisecond more counts as a
    // restart. The gap of 0 stands for no recorded boot time, not for equal ones: osBootMs stays
    // 0, the property is left out and the answer is unknown.
    for (auto [gap, expected] : { std::pair<juce::int64, const char*> { 60000, "no" }, { 60001, "yes" }, { 0, "unknown" } })
    {
        TempFolder dir;
        PreviousRecord record;
        record.lastSignMs = boot - 3600000;
        record.osBootMs = gap == 0 ? 0 : boot - gap;
        dir.write("current-run.json", record.json());
        nextStart(dir.file());
        const auto reports = queuedReports(dir.file());
        ASSERT_EQ(reports.size(), 1);
        EXPECT_EQ(reports[0]["details"]["osRestartedSinceRun"].toString(), expected) << gap;
    }
}

TEST(PreviousRun, EvidenceFilesAndJournalsAreReportedAndConsumed)
{
    TempFolder dir;
    // A clean run with a stale crash text still reports the crash.
    dir.write("current-run.json", "{\"runId\":\"prev\",\"cleanShutdown\":true,\"appState\":\"quitting\"}");
    dir.write("native-crash.txt", "Captured at: x\r\n\r\nframes");
    dir.write("plugin-instantiate-pedal.txt", "/usr/lib/vst3/Crashy.vst3");
    nextStart(dir.file());
    auto reports = queuedReports(dir.file());
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(reports[0]["incidentType"].toString(), "native_process_crash");
    EXPECT_TRUE(reports[0]["nativeStack"].toString().startsWith("Captured at: "));
    EXPECT_EQ(reports[0]["details"]["pluginInstantiatePedal"].toString(), "Crashy.vst3");
    // Removing the text keeps the following start from reporting the same crash again.
    EXPECT_FALSE(dir.file().getChildFile("native-crash.txt").exists());
    EXPECT_TRUE(dir.file().getChildFile("plugin-instantiate-pedal.txt").exists()); // its owner clears it

    // A SIGKILL record is not valid: the start falls through to the died test.
    TempFolder second;
    second.write("current-run.json", "{\"runId\":\"prev\",\"cleanShutdown\":false,\"appState\":\"idle\"}");
    second.write("termination-signal.txt", "signal=SIGKILL\nsignalNumber=9\n\n");
    nextStart(second.file());
    reports = queuedReports(second.file());
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(reports[0]["incidentType"].toString(), "abnormal_process_exit");
    // Even a record that counts for nothing is removed, or later starts would read it again.
    EXPECT_FALSE(second.file().getChildFile("termination-signal.txt").exists());

    // A rescan journal with a problem: its own report, and no died report.
    TempFolder third;
    third.write("current-run.json", "{\"runId\":\"prev\",\"cleanShutdown\":false,\"appState\":\"scanning_plugins\"}");
    third.write("manual-plugin-rescan-in-progress.log", "schemaVersion=3\r\nstate=scanning\r\nproblem=X timed out\r\n");
    nextStart(third.file());
    reports = queuedReports(third.file());
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(reports[0]["incidentType"].toString(), "plugin_scan_abnormality");
    EXPECT_TRUE((bool) reports[0]["details"]["recoveredAfterRestart"]);
    EXPECT_FALSE(third.file().getChildFile("manual-plugin-rescan-in-progress.log").exists());

    // Malformed evidence of every kind: no crash, the died report only.
    TempFolder fourth;
    // The fields have the wrong JSON types. The text "no" in cleanShutdown must not pass for a
    // clean end, or no died report would follow.
    fourth.write("current-run.json", "{\"runId\":[1,2],\"cleanShutdown\":\"no\",\"appState\":{},\"recentEvents\":\"x\",\"memorySamples\":[1,\"a\",null]}");
    fourth.write("last-plugin-action.json", juce::String::repeatedString("\x01\xff", 1000));
    fourth.write("plugin-editor-pedal.txt", "\t\n\tname only\nid\tName\n");
    fourth.write("plugin-measurement-pedal.json", "[1,2]");
    nextStart(fourth.file());
    reports = queuedReports(fourth.file());
    ASSERT_EQ(reports.size(), 1);
    // Lines are trimmed first: "\tname only" names the identifier "name only".
    EXPECT_EQ(reports[0]["details"]["pluginEditorPedal"].size(), 2);
}

TEST(PreviousRun, RestoredEventsStayWithinTheirByteBudget)
{
    TempFolder dir;
    PreviousRecord record;
    record.lastSignMs = juce::Time::currentTimeMillis() - 3600000;
    // 400 events of 200 bytes are 80,000 bytes. The 245 that survive come to 49,000, so bytes and
    // not a round number of entries set the limit.
    for (int i = 0; i < 400; ++i)
        record.events.add(juce::String::repeatedString("e", 200));
    dir.write("current-run.json", record.json());
    ASSERT_EQ(runInChild([&] {
        auto& diagnostics = DiagnosticManager::instance();
        diagnostics.initialise(dir.file());
        const auto previous = diagnostics.breadcrumbsForUpload()["previousRun"];
        // The child is a separate process, so it hands its verdict back as a result: 0 when both
        // checks hold, 1 otherwise.
        return previous["events"].size() == 245 && previous["exitClassification"].toString() == "died_while_running" ? 0 : 1;
    }), 0);
}

TEST(PreviousRun, ALiveSecondInstanceReportsNothingAndTouchesNoEvidence)
{
    TempFolder dir;
    // The test process plays the running instance, since it stays alive while the child starts.
    const auto parentPid = (int) getpid();
    auto* o = new juce::DynamicObject();
    o->setProperty("runId", "live");
    o->setProperty("cleanShutdown", false);
    o->setProperty("appState", "idle");
    o->setProperty("processId", parentPid);
    // A pid can be given to another process later; the start time ties the record to this very
    // one.
    o->setProperty("processStartedAtUnixMs", tarnvelle::processidentity::processStartTimeUnixMs(parentPid));
    o->setProperty("lastUpdatedAt", juce::Time::getCurrentTime().toISO8601(true));
    const auto record = juce::JSON::toString(juce::var(o), true);
    dir.write("current-run.json", record);
    dir.write("last-plugin-action.json", "{}");

    ASSERT_EQ(runInChild([&] {
        auto& diagnostics = DiagnosticManager::instance();
        diagnostics.initialise(dir.file());
        const auto events = diagnostics.recentEventsSnapshot();
        bool noted = false;
        for (auto& e : *events.getArray())
            noted = noted || e.toString().endsWith("another live process owns current-run.json; its run was not reported");
        return diagnostics.isSecondInstance() && noted ? 0 : 1;
    }), 0);
    EXPECT_EQ(queuedReports(dir.file()).size(), 0);
    EXPECT_EQ(dir.file().getChildFile("current-run.json").loadFileAsString(), record);
    // The second instance keeps its own record under this name, because current-run.json still
    // belongs to the live one.
    EXPECT_TRUE(dir.file().getChildFile("current-run-concurrent.json").existsAsFile());
    EXPECT_TRUE(dir.file().getChildFile("last-plugin-action.json").existsAsFile());
    EXPECT_FALSE(dir.file().getChildFile("native-trace.log").exists());
}
