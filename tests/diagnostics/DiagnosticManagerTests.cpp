/*
 * Runs the process-wide DiagnosticManager against temporary folders and checks the files it
 * leaves: the run record, the logs and the queue of reports. A test normally calls initialise with
 * its own folder, triggers events or state changes, and then reads the files or the in-memory
 * snapshot. Some writes are finished when the call returns, while others go through a writer or
 * are answered on the message loop. Those tests wait with waitForWriter or run the loop until a
 * condition holds. Because all tests use the same instance, initialise has to come before what a
 * test wants recorded, and markCleanShutdown ends the run.
 */
#include "diagnostics/DiagnosticFiles.h"
#include "diagnostics/DiagnosticManager.h"
#include "tests/support/MessageLoop.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

using tarnvelle::test::TempFolder;

namespace
{
// A missing or unreadable record parses to a void var whose fields read as 0 or empty, so a
// polling test can call this before the file is ready.
juce::var runRecord(const juce::File& folder)
{
    return juce::JSON::parse(folder.getChildFile("current-run.json"));
}

// Drops everything up to and including the first space, the part in front of an event's own text.
// Tests can then compare the text exactly.
juce::String eventText(const juce::var& event)
{
    return event.toString().fromFirstOccurrenceOf(" ", false, false);
}

juce::var lastEvents(DiagnosticManager& diagnostics, int count)
{
    const auto all = diagnostics.recentEventsSnapshot();
    juce::Array<juce::var> tail;
    // The lower bound of 0 covers a history shorter than count, in which case the whole history is
    // returned.
    for (int i = std::max(0, all.size() - count); i < all.size(); ++i)
        tail.add(eventText(all[i]));
    return tail;
}
} // namespace

TEST(DiagnosticManager, RunRecordFromStartToCleanShutdown)
{
    TempFolder dir;
    auto& diagnostics = DiagnosticManager::instance();
    diagnostics.setAppState("idle", true); // nothing before initialise
    diagnostics.initialise(dir.file());
    EXPECT_TRUE(diagnostics.isInitialised());
    EXPECT_FALSE(diagnostics.previousRunEndedUnexpectedly());
    EXPECT_TRUE(dir.file().getChildFile("report-queue").isDirectory());

    auto record = runRecord(dir.file());
    // The order is checked as well as the names, so adding or moving a field in the record means
    // changing this list too.
    const juce::StringArray keys { "runId", "developmentBuild", "cleanShutdown", "lastAction", "lastActionDetails", "startedAt",
                                   "appVersion", "osBootedAtUnixMs", "processId", "processStartedAtUnixMs", "appState",
                                   "lastHeartbeatAt", "recentEvents", "memorySamples", "lastUpdatedAt" };
    auto& props = record.getDynamicObject()->getProperties();
    // ASSERT keeps the loop below from asking for names past the end when the sizes differ.
    ASSERT_EQ(props.size(), keys.size());
    for (int i = 0; i < keys.size(); ++i)
        EXPECT_EQ(props.getName(i).toString(), keys[i]);
    EXPECT_EQ(record["appState"], juce::var("booting"));
    EXPECT_EQ(record["lastAction"], juce::var("app.starting"));
    // Starting up already takes one memory sample, so even a very short run has a figure to judge.
    EXPECT_EQ(record["memorySamples"].size(), 1);
    EXPECT_GT((double) record["memorySamples"][0]["rssMb"], 0.0);
    EXPECT_EQ(dir.file().getChildFile("current-run.json").loadFileAsString().indexOfChar('\n'), -1); // one line

    // "quitting" is on disk when the call returns.
    diagnostics.setAppState("quitting", true);
    // Read without waiting, because quitting may end the process before a delayed write would run.
    EXPECT_EQ(runRecord(dir.file())["appState"], juce::var("quitting"));

    diagnostics.markCleanShutdown();
    // The second call must do nothing; the log checks below would find a repeated line.
    diagnostics.markCleanShutdown();
    record = runRecord(dir.file());
    EXPECT_TRUE((bool) record["cleanShutdown"]);
    EXPECT_EQ(record["lastAction"], juce::var("app.clean_shutdown"));
    // Both global sinks must be released at shutdown, so later breadcrumbs and trace lines no
    // longer reach a finished run.
    EXPECT_FALSE(tarnvelle::breadcrumbSinkSlot().isSet());
    EXPECT_EQ(tarnvelle::traceLineSinkSlot().load(), nullptr);
    const auto log = dir.file().getChildFile("diagnostic.log").loadFileAsString();
    // The first and last match being the same means at most one line. The next check rules out
    // that there is none, since both would then be -1.
    EXPECT_EQ(log.indexOf("app.clean_shutdown run="), log.lastIndexOf("app.clean_shutdown run="));
    EXPECT_NE(log.indexOf("app.clean_shutdown run="), -1);
}

// Formatted texts are kept per thread for the last two instants: whatever the
// order instants are asked in, each text is the framework's own.
TEST(DiagnosticFiles, IsoTextsAreTheFrameworksWhateverTheOrderOfInstants)
{
    const juce::int64 now = juce::Time::currentTimeMillis(), start = now - 3723456;
    // The list mixes repeats, returns to earlier instants, neighbours one millisecond apart and
    // times before 1970. With only two texts kept, a third instant pushes one out, so asking for
    // it again must rebuild it correctly. The final entry is 180 days back, where the local UTC
    // offset can differ.
    const juce::int64 instants[] = { now,   now,       start, now,       start, start + 1, start, now,  0,    -1,
                                     -1001, 951782400000, now, 951782400000, start + 1, now + 999, now, now - 15552000000 };
    for (const auto ms : instants)
        EXPECT_EQ(tarnvelle::diagnosticfiles::isoTextOf(ms), juce::Time(ms).toISO8601(true)) << ms;

    // The two clock readings enclose the call, so the parsed text must lie between them even if
    // the clock ticks over during the test.
    const auto before = juce::Time::currentTimeMillis();
    const auto text = tarnvelle::diagnosticfiles::isoNow();
    const auto after = juce::Time::currentTimeMillis();
    const auto parsed = juce::Time::fromISO8601(text).toMilliseconds();
    EXPECT_GE(parsed, before);
    EXPECT_LE(parsed, after);
    // Formatting the parsed instant must give the same text, which shows that no precision is lost
    // at the millisecond level.
    EXPECT_EQ(text, juce::Time(parsed).toISO8601(true));
}

TEST(DiagnosticManager, EventsAreCutAtTheirLimitsAndBridgeCallsFold)
{
    TempFolder dir;
    auto& diagnostics = DiagnosticManager::instance();
    diagnostics.initialise(dir.file());

    // 240 characters is the longest text kept whole. With one more, the first 240 remain and the
    // marker is added after them, so a stored event can be longer than 240.
    const auto exact = juce::String::repeatedString("e", 240);
    diagnostics.noteEvent(exact);
    diagnostics.noteEvent(exact + "f");
    EXPECT_EQ(lastEvents(diagnostics, 2)[0].toString(), exact);
    EXPECT_EQ(lastEvents(diagnostics, 2)[1].toString(), exact + "\n[truncated]");

    // Only the newest 300 events are kept. Of the 301 added here, event 0 is pushed out along with
    // everything older, and event 1 becomes the first.
    for (int i = 0; i < 301; ++i)
        diagnostics.noteEvent("event " + juce::String(i));
    EXPECT_EQ(diagnostics.recentEventsSnapshot().size(), 300);
    EXPECT_EQ(eventText(diagnostics.recentEventsSnapshot()[0]), "event 1");

    // Repeated calls of one method become a single event with a counter, so a client that polls
    // does not push useful events out of the history.
    for (int i = 0; i < 5; ++i)
        diagnostics.noteBridgeCall("tracks.getAll");
    EXPECT_EQ(lastEvents(diagnostics, 1)[0].toString(), "bridge tracks.getAll x5");

    diagnostics.noteEvent("break");
    diagnostics.noteBridgeCall("a.one");
    diagnostics.noteBridgeCall("b.two");
    diagnostics.noteBridgeCall("a.one"); // within 3 s of its note: dropped
    // Neither this method nor app.log is noted as a bridge call, since no event for them may
    // follow b.two.
    diagnostics.noteBridgeCall("diagnostics.breadcrumb");
    diagnostics.noteBridgeCall("app.log");
    // Three events are enough to prove what was dropped: if any of the last three calls had added
    // an event, "break" would no longer be first.
    const auto tail = lastEvents(diagnostics, 3);
    EXPECT_EQ(tail[0].toString(), "break");
    EXPECT_EQ(tail[1].toString(), "bridge a.one");
    EXPECT_EQ(tail[2].toString(), "bridge b.two");

    // An action name is cut at 160 characters, sooner than a plain event at 240. The bare number
    // passed as details does not appear in the text.
    diagnostics.recordBreadcrumb(juce::String::repeatedString("a", 161), juce::var(7));
    EXPECT_EQ(lastEvents(diagnostics, 1)[0].toString(), "action " + juce::String::repeatedString("a", 160) + "\n[truncated]");
}

TEST(DiagnosticManager, CoalescedRunRecordWritesEndWithTheNewestState)
{
    TempFolder dir;
    auto& diagnostics = DiagnosticManager::instance();
    diagnostics.initialise(dir.file());

    // Non-blocking, so the reading loop below ends once the queue is empty instead of waiting for
    // another change.
    const int watch = inotify_init1(IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    // The watch starts after initialise, so the record already written by then is not counted.
    inotify_add_watch(watch, dir.file().getFullPathName().toRawUTF8(), IN_MOVED_TO | IN_CLOSE_WRITE);
    for (int i = 1; i <= 10; ++i)
    {
        auto* state = new juce::DynamicObject();
        state->setProperty("n", i);
        // The var takes a reference to the new object and so controls its lifetime; nothing here
        // needs to delete it.
        diagnostics.persistRunMarkerState(juce::var(state), DiagnosticManager::MarkerWrite::coalesced);
    }
    // The final state must arrive however many earlier ones were merged away, so the test waits
    // for 10 and not for a number of writes.
    EXPECT_TRUE(tarnvelle::test::runMessageLoopUntil([&] { return (int) runRecord(dir.file())["n"] == 10; }, 30000));

    int writes = 0;
    char buffer[8192];
    for (ssize_t got; (got = read(watch, buffer, sizeof(buffer))) > 0;)
        for (char* p = buffer; p < buffer + got;)
        {
            auto* event = reinterpret_cast<inotify_event*>(p);
            // A record write ends with a file being moved onto the final name, so each such move
            // counts as one write. The close events that are also watched are ignored.
            if ((event->mask & IN_MOVED_TO) != 0 && juce::String(event->name) == "current-run.json")
                ++writes;
            p += sizeof(inotify_event) + event->len;
        }
    close(watch);
    EXPECT_GE(writes, 1);
    // Ten states with fewer than ten writes means that at least two of them shared one.
    EXPECT_LT(writes, 10);

    // An immediate write wins over a pending coalesced one.
    auto* older = new juce::DynamicObject();
    older->setProperty("n", 11);
    diagnostics.persistRunMarkerState(juce::var(older), DiagnosticManager::MarkerWrite::coalesced);
    auto* newer = new juce::DynamicObject();
    newer->setProperty("n", 12);
    diagnostics.persistRunMarkerState(juce::var(newer), DiagnosticManager::MarkerWrite::immediate);
    // Gives the older pending write time to appear. Were it not dropped, it would put 11 back over
    // the 12.
    juce::Thread::sleep(50);
    EXPECT_EQ((int) runRecord(dir.file())["n"], 12);
}

TEST(DiagnosticManager, PluginIdentifiersAreReducedToTheirLastComponent)
{
    // Covers a trailing slash, a URL with a query, Windows separators, a home path and outer
    // spaces. Texts without a slash or backslash, such as urn:abc, keep their full form, so a
    // colon does not split them.
    const std::pair<const char*, const char*> cases[] = {
        { "/usr/lib/vst3/Example.vst3/", "Example.vst3" }, { "file:///opt/plugins/Example.so?x=1", "Example.so" },
        { "VST3-Example-1a2b3c", "VST3-Example-1a2b3c" },  { "C:\\Plugins\\X.dll", "X.dll" },
        { "~/lib/Y.so", "Y.so" },                          { "urn:abc", "urn:abc" },
        { "  padded  ", "padded" },
    };
    for (auto& [input, expected] : cases)
        EXPECT_EQ(DiagnosticManager::diagnosticPluginIdentifier(input), expected) << input;

    // An insert that is not external has no file to name, so its plugin type serves as the
    // identifier and the format reads "built-in".
    const auto builtIn = DiagnosticManager::pluginBreadcrumbDetailsForInsert(juce::JSON::parse("{\"isExternal\":false,\"pluginType\":\"COMPRESSOR\"}"), "i1");
    EXPECT_EQ(builtIn["pluginFormat"].toString(), "built-in");
    EXPECT_EQ(builtIn["pluginIdentifier"].toString(), "COMPRESSOR");
    EXPECT_EQ(builtIn["insertId"].toString(), "i1");

    juce::Array<juce::var> plugins { juce::JSON::parse("{\"name\":\"A\",\"format\":\"VST3\",\"identifier\":\"/p/A.vst3\"}"),
                                     juce::JSON::parse("{\"name\":\"B\",\"format\":\"VST3\",\"identifier\":\"/p/B.vst3\"}") };
    // Several plugins are joined with commas in the flat fields, each identifier reduced to its
    // last component first. The full list stays available under plugins.
    const auto copy = DiagnosticManager::measurementCopyBreadcrumbDetails(plugins);
    EXPECT_EQ(copy["pluginName"].toString(), "A, B");
    EXPECT_EQ(copy["pluginIdentifier"].toString(), "A.vst3, B.vst3");
    EXPECT_EQ(copy["plugins"].size(), 2);
}

TEST(DiagnosticManager, LiveReportsAreQueuedAsSingleLinesAndAnsweredOnTheMessageThread)
{
    auto& diagnostics = DiagnosticManager::instance();
    // Both flags start with the opposite of what is expected, so the checks pass only if the
    // callback really ran.
    bool answered = false, queued = true;
    // Nothing can be queued before initialise. The caller still gets its answer, and gets it
    // before the call returns, so no one is left waiting.
    EXPECT_FALSE(diagnostics.enqueueLiveReport("slow_audio_device", {}, [&](bool q) { answered = true; queued = q; }, false));
    EXPECT_TRUE(answered);
    EXPECT_FALSE(queued);

    TempFolder dir;
    diagnostics.initialise(dir.file());
    // The folder is new, so there is no earlier run to hand over.
    EXPECT_TRUE(diagnostics.breadcrumbsForUpload()["previousRun"].isVoid());
    EXPECT_TRUE(diagnostics.getDebugContext().endsWith("queuedReportCount=not listed yet"));
    answered = false;
    // The details come from a function instead of a finished value. One of them contains a line
    // break, which must be escaped for the stored report to stay on one line.
    EXPECT_TRUE(diagnostics.enqueueLiveReport("slow_audio_device", [] {
        auto* o = new juce::DynamicObject();
        o->setProperty("dropouts", 5);
        o->setProperty("note", "line one\nline two");
        return juce::var(o);
    }, [&](bool q) { answered = true; queued = q; }, false));
    EXPECT_TRUE(diagnostics.enqueueReport("frontend_diagnostic", {}, {}));
    // The answer is delivered through the message loop, so it cannot arrive until the test runs
    // that loop.
    tarnvelle::test::runMessageLoopUntil([&] { return answered; }, 3000);
    EXPECT_TRUE(queued);
    // The answer covers only the first report, so the writer must also finish before the files are
    // counted.
    ASSERT_TRUE(diagnostics.waitForWriter(3000));

    const auto files = dir.file().getChildFile("report-queue").findChildFiles(juce::File::findFiles, false, "*.json");
    ASSERT_EQ(files.size(), 2);
    const auto reports = diagnostics.getQueuedReports();
    ASSERT_EQ(reports.size(), 2);
    const auto text = files[0].loadFileAsString();
    EXPECT_TRUE(text.endsWith("}\n"));
    EXPECT_FALSE(text.containsChar('\r'));
    // The closing line break is trimmed first, so any other one would have to lie inside the
    // report.
    EXPECT_EQ(text.trimEnd().indexOfChar('\n'), -1);
    // The order of the two reports is not relied on, so the live one is picked out by its type.
    const auto report = reports[0]["incidentType"].toString() == "slow_audio_device" ? reports[0] : reports[1];
    EXPECT_EQ((int) report["schemaVersion"], 3);
    EXPECT_EQ(report["reportId"].toString().length(), 32);
    EXPECT_EQ((int) report["details"]["dropouts"], 5);
    EXPECT_EQ(report["appState"].toString(), "booting");
    EXPECT_TRUE(report["recentEvents"].isArray());
    EXPECT_TRUE(report["diagnosticLogTail"].toString().contains("app.starting run="));

    // After the clean shutdown a report is written before the call returns.
    diagnostics.markCleanShutdown();
    // No message loop runs after the call, so the flag can only turn true if the callback ran
    // inside it.
    bool inline_ = false;
    diagnostics.enqueueReport("frontend_diagnostic", {}, [&](bool ok) { inline_ = ok; });
    EXPECT_TRUE(inline_);
}

TEST(DiagnosticManager, RendererDeathsAreReportedExceptWhileQuitting)
{
    TempFolder dir;
    auto& diagnostics = DiagnosticManager::instance();
    diagnostics.initialise(dir.file());
    // A true result means the death was taken as a report. It still has to pass through the writer
    // before it can be listed.
    EXPECT_TRUE(diagnostics.reportWebProcessTerminated("crashed", "main_window", "reloaded"));
    ASSERT_TRUE(diagnostics.waitForWriter(2000));
    const auto reports = diagnostics.getQueuedReports();
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(reports[0]["details"]["toolkit"], juce::var("WebKitGTK"));

    diagnostics.setAppState("quitting", true);
    // The renderer going away is expected while quitting, so the result is false and only a log
    // line remains.
    EXPECT_FALSE(diagnostics.reportWebProcessTerminated("crashed", "main_window", "none_shutting_down"));
    // The log line may be written later, so the loop runs until it appears. A timeout is not
    // checked here because the next line fails in that case.
    tarnvelle::test::runMessageLoopUntil([&] { return dir.file().getChildFile("diagnostic.log").loadFileAsString().contains("renderer exited"); }, 2000);
    EXPECT_TRUE(dir.file().getChildFile("diagnostic.log").loadFileAsString().contains("renderer exited while quitting (not reported): crashed"));
}

TEST(DiagnosticManager, TraceLogReceivesOutputLinesUntilShutdown)
{
    TempFolder dir;
    // Written before initialise, which must move the old trace aside instead of adding to it or
    // losing it.
    dir.write("native-trace.log", "earlier run\n");
    auto& diagnostics = DiagnosticManager::instance();
    diagnostics.initialise(dir.file());
    EXPECT_EQ(dir.file().getChildFile("native-trace.last-run.log").loadFileAsString(), "earlier run\n");
    auto sink = tarnvelle::traceLineSinkSlot().load();
    ASSERT_NE(sink, nullptr);
    const std::string prefix = "[thread message] 01:02.003 - ", line = "hello";
    // The sink takes pointers with lengths, in two parts, and adds the line break itself.
    sink(prefix.data(), prefix.size(), line.data(), line.size());
    // Only the line part is cut, to 4096 characters; the prefix is kept whole in front of it.
    const std::string longLine(10000, 'x');
    sink(prefix.data(), prefix.size(), longLine.data(), longLine.size());
    diagnostics.markCleanShutdown();
    // Read straight after the shutdown, so markCleanShutdown must have put all pending trace lines
    // on disk before it returned.
    EXPECT_EQ(dir.file().getChildFile("native-trace.log").loadFileAsString(),
              "[thread message] 01:02.003 - hello\n" + juce::String(prefix) + juce::String::repeatedString("x", 4096) + "\n");
}

TEST(DiagnosticManager, AReportIsWrittenOnceAndALegacyIdBecomesFresh)
{
    TempFolder dir;
    // A report left in the older single-file form. Its id contains path parts, and since ids
    // become part of file names it must not be used as it stands.
    dir.write("pending-report.json", "{\"reportId\":\"../../x\",\"incidentType\":\"old\",\"occurredAt\":\"2026-01-01T10:00:00.000Z\"}");
    auto& diagnostics = DiagnosticManager::instance();
    diagnostics.initialise(dir.file());
    EXPECT_FALSE(dir.file().getChildFile("pending-report.json").exists());
    const auto queued = dir.file().getChildFile("report-queue").findChildFiles(juce::File::findFiles, false, "*.json");
    ASSERT_EQ(queued.size(), 1);
    const auto migrated = juce::JSON::parse(queued[0]);
    EXPECT_NE(migrated["reportId"].toString(), "../../x");
    // The file name and the stored id must agree, so the replacement id has to be in both places.
    EXPECT_TRUE(queued[0].getFileName().endsWith("-" + migrated["reportId"].toString() + ".json"));
    EXPECT_FALSE(dir.file().getChildFile("x").exists());

    const auto report = juce::JSON::parse("{\"reportId\":\"same\",\"occurredAt\":\"2026-01-01T10:00:00.000Z\"}");
    // Writing the same report twice succeeds both times but leaves one file, so a caller may
    // repeat a write without making a duplicate.
    EXPECT_TRUE(diagnostics.writeQueuedReport(report, true));
    EXPECT_TRUE(diagnostics.writeQueuedReport(report, true));
    EXPECT_EQ(dir.file().getChildFile("report-queue").findChildFiles(juce::File::findFiles, false, "*-same.json").size(), 1);
    EXPECT_FALSE(diagnostics.writeQueuedReport(juce::var("not an object"), false));
}

TEST(DiagnosticManager, MemoryTrendsAndExitStatesAreClassified)
{
    // Builds the sample list in the form the run record stores it, with one rssMb value per entry.
    auto samples = [](std::initializer_list<double> values) {
        juce::Array<juce::var> list;
        for (auto v : values)
            list.add(juce::JSON::parse("{\"rssMb\": " + juce::String(v) + "}"));
        return juce::var(list);
    };
    double peak = 0;
    // Both this series and the next peak at 2400, but here memory more than doubled from 1000,
    // while the next rises by only 100. The growth separates a likely kill from high but steady
    // use.
    EXPECT_EQ(DiagnosticManager::classifyMemoryTrend(samples({ 1000, 1500, 2400 }), peak), "likely_oom_kill");
    EXPECT_EQ(peak, 2400);
    EXPECT_EQ(DiagnosticManager::classifyMemoryTrend(samples({ 2300, 2350, 2400 }), peak), "high_flat_memory");
    // A single sample cannot show growth, so a high enough value decides by itself; 3000 does and
    // 2048 does not.
    EXPECT_EQ(DiagnosticManager::classifyMemoryTrend(samples({ 3000 }), peak), "likely_oom_kill");
    EXPECT_EQ(DiagnosticManager::classifyMemoryTrend(samples({ 2048 }), peak), "");
    EXPECT_EQ(DiagnosticManager::classifyMemoryTrend(juce::var("garbage"), peak), "");
    // Input that is not a list sets the peak to -1, so the value from an earlier call is not left
    // behind.
    EXPECT_EQ(peak, -1);

    EXPECT_EQ(DiagnosticManager::classifyExitState("booting"), "died_during_boot");
    EXPECT_EQ(DiagnosticManager::classifyExitState("scanning_plugins"), "died_during_boot");
    EXPECT_EQ(DiagnosticManager::classifyExitState("hydrating_session"), "died_during_session_load");
    EXPECT_EQ(DiagnosticManager::classifyExitState("quitting"), "died_during_shutdown");
    // A state name that is not recognised counts as running, so a new state needs no entry here
    // unless it belongs to start, loading or shutdown.
    EXPECT_EQ(DiagnosticManager::classifyExitState("slow_x"), "died_while_running");
}

TEST(DiagnosticManager, AReportThatCannotBeWrittenLeavesOneLine)
{
    TempFolder dir;
    auto& diagnostics = DiagnosticManager::instance();
    diagnostics.initialise(dir.file());
    // The queue folder turned into a file: nothing can be written there.
    dir.file().getChildFile("report-queue").deleteRecursively();
    dir.write("report-queue", "in the way");
    // ok starts as true, so only a callback that reports the failure can make the check pass.
    bool answered = false, ok = true;
    diagnostics.enqueueLiveReport("webkit_renderer_terminated", {}, [&](bool written) { answered = true; ok = written; }, false);
    tarnvelle::test::runMessageLoopUntil([&] { return answered; }, 3000);
    EXPECT_FALSE(ok);
    tarnvelle::test::runMessageLoopUntil([&] { return dir.file().getChildFile("diagnostic.log").loadFileAsString().contains("failed to persist"); }, 2000);
    const auto log = dir.file().getChildFile("diagnostic.log").loadFileAsString();
    // First and last match being equal allows at most one line, and the check against -1 below
    // requires it to be there.
    EXPECT_EQ(log.indexOf("failed to persist diagnostic report webkit_renderer_terminated\n"),
              log.lastIndexOf("failed to persist diagnostic report webkit_renderer_terminated\n"));
    EXPECT_NE(log.indexOf("failed to persist diagnostic report webkit_renderer_terminated\n"), -1);
    EXPECT_EQ(diagnostics.getQueuedReports().size(), 0);
}

TEST(DiagnosticManager, ADeletedFolderStopsTheRecordWritesWithoutBeingRecreated)
{
    TempFolder dir;
    // A subfolder is used so that it can be deleted while the temporary folder around it stays in
    // place.
    const auto folder = dir.file().getChildFile("Diagnostics");
    auto& diagnostics = DiagnosticManager::instance();
    diagnostics.initialise(folder);
    ASSERT_TRUE(folder.getChildFile("current-run.json").existsAsFile());

    folder.deleteRecursively();
    // The calls from here on try the different ways to the disk: an immediate record, events, a
    // plugin action, a coalesced record and a log line. None of them may bring the folder back.
    diagnostics.setAppState("quitting", true);
    diagnostics.noteEvent("after the folder went");
    diagnostics.notePluginAction("instantiate", DiagnosticManager::pluginBreadcrumbDetails("Gain", "VST3", "/p/Gain.vst3", {}));
    diagnostics.persistRunMarkerState(diagnostics.currentRunState(), DiagnosticManager::MarkerWrite::coalesced);
    diagnostics.appendDiagnosticLine("a line with nowhere to go");
    diagnostics.waitForWriter(2000);
    // The loop runs for a while so that delayed writes get their chance to recreate the folder
    // before the check.
    tarnvelle::test::runMessageLoopFor(300);
    // The shutdown would normally write the record and the log too, so it is included before the
    // folder is checked.
    diagnostics.markCleanShutdown();
    EXPECT_FALSE(folder.exists());
    EXPECT_EQ(diagnostics.getAppState(), "quitting") << "the run goes on in memory";
}
