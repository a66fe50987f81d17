// The scanner with real scan workers: outcomes of misbehaving plug-ins,
// failure memory across runs, preparation decisions, cancel and stop, the
// cache and its first-scan marker, the journal, and the user's folders.
#include "ScanFixture.h"
#include "TestPluginPaths.h"
#include "tests/support/WallClockScale.h"

#include "plugins/scan/FailureMemory.h"
#include "plugins/scan/ScanCoordinator.h"
#include "plugins/scan/ScanWorkerProtocol.h"
#include "plugins/scan/SearchFolders.h"
#include "settings/AppSettings.h"
#include "tests/support/MessageLoop.h"

#include <iostream>

using namespace tarnvelle::test;
namespace plugins = tarnvelle::test::plugins;

namespace
{
// Counts the lines of text that begin with prefix, matching case. A caller that wants to count
// names joins them with newlines first, so "TestGain\nDragonfly A\nDragonfly B" with the prefix
// "Dragonfly" gives 2.
int countLines(const juce::String& text, const juce::String& prefix)
{
    juce::StringArray lines;
    lines.addLines(text);
    int n = 0;
    for (const auto& l : lines)
        n += l.startsWith(prefix) ? 1 : 0;
    return n;
}

// Builds the full bundle path that the scanner uses as a plug-in's id. The same string is looked
// up in the log, the failure reasons and the failure file, so it has to match theirs character for
// character.
juce::String vst3In(const juce::File& folder, const char* name)
{
    return folder.getChildFile(juce::String(name) + ".vst3").getFullPathName();
}
} // namespace

using PluginScannerTest = ScanFixture;

// Runs one scan over every kind of outcome, then edits the failure file on disk so that a second
// scanner sees the earlier failure as another run's. The steps build on each other: the counts
// near the end hold only after both scans have finished.
TEST_F(PluginScannerTest, WorkersTurnCrashesHangsAndEmptyFilesIntoRememberedOutcomes)
{
    // Stops here with a hint if the third-party plug-ins are absent, since the expected totals
    // below include them.
    ASSERT_TRUE(juce::File(plugins::lxvstFolder).isDirectory()) << plugins::missingFixtureHint;
    const auto folder = pluginFolder("mixed", { "TestGain", "TestCrashOnLoad", "TestHangOnLoad", "TestNoFactory" });
    // Long enough for a real plug-in to load on a busy machine; the hanging one waits it out.
    PluginScanner::perFileTimeoutMs() = tarnvelle::test::scaledMs(8000);

    auto scanner = makeScanner();
    scanner->setCustomSearchFolders({ plugins::lxvstFolder, folder.getFullPathName() });
    auto run = scan(*scanner, false, true);
    ASSERT_TRUE(run.started);
    ASSERT_TRUE(run.completed);

    const int total = scanner->filesTotal.load();
    EXPECT_EQ(total, 8); // four VST3 bundles and four reverbs
    EXPECT_EQ(run.result["cancelled"], juce::var(false));
    // A file counts as done whatever became of it, so the crash, the time-out and the empty bundle
    // are in this number too.
    EXPECT_EQ((int) run.result["filesDone"], total);
    // Each file is reported twice, so 8 files give 16 progress calls.
    EXPECT_EQ((int) run.progress.size(), 2 * total);

    const auto text = log(*scanner);
    EXPECT_TRUE(text.contains("outcome=ok id=" + vst3In(folder, "TestGain")));
    EXPECT_TRUE(text.contains("outcome=crashed id=" + vst3In(folder, "TestCrashOnLoad")));
    EXPECT_TRUE(text.contains("outcome=timeout id=" + vst3In(folder, "TestHangOnLoad")));
    EXPECT_TRUE(text.contains("outcome=no_types id=" + vst3In(folder, "TestNoFactory")));
    // The crashed file does not stay on JUCE's own blacklist, which is empty after the scan. The
    // scanner's failure file, read below, is what keeps the count of failed runs.
    EXPECT_TRUE(text.contains("clearedScanBlock=" + vst3In(folder, "TestCrashOnLoad")));
    // On Linux a VST3 bundle holds a shared library, which a search for VST2 files can also come
    // upon. Without this skip such libraries would be counted as plug-ins of their own and the
    // total would pass 8.
    EXPECT_TRUE(text.contains("skipInsideVst3Bundle=VST "));
    EXPECT_TRUE(engine->getPluginManager().knownPluginList.getBlacklistedFiles().isEmpty());

    juce::StringArray names;
    for (const auto& d : scanner->getPluginTypesSnapshot())
        names.add(d.name);
    EXPECT_TRUE(names.contains("TestGain"));
    // Joining with newlines puts each name on its own line, which is the form countLines needs.
    EXPECT_EQ(countLines(names.joinIntoString("\n"), "Dragonfly"), 4) << names.joinIntoString(", ").toStdString();
    // This is the wording for people; the failure file below stores the short code "crashed" for
    // the same event.
    EXPECT_EQ(scanner->getScanFailureReasons()[vst3In(folder, "TestCrashOnLoad")], "crashed the scan");

    auto xml = juce::parseXML(state / "plugin-scan-failures.xml");
    // parseXML gives null for a file that is absent or not well formed, so this has to hold before
    // the attributes are read.
    ASSERT_NE(xml, nullptr);
    EXPECT_EQ(xml->getStringAttribute("host"), "1.1.3|x64");
    auto* crashed = xml->getChildByAttribute("file", vst3In(folder, "TestCrashOnLoad"));
    ASSERT_NE(crashed, nullptr);
    EXPECT_EQ(crashed->getStringAttribute("reason"), "crashed");
    EXPECT_EQ(crashed->getIntAttribute("failedRuns"), 1);

    // Another process's run counts a second failure.
    for (auto* e : xml->getChildIterator())
        e->setAttribute("lastFailedRunId", "0123456789abcdef0123456789abcdef");
    xml->writeTo(state / "plugin-scan-failures.xml");
    // The first scanner is gone before the next is made, and the file was rewritten before that.
    // The count of 2 below is therefore the 1 stored in the file plus 1 for the new run.
    scanner.reset();
    scanner = makeScanner();
    scanner->setCustomSearchFolders({ folder.getFullPathName() });
    run = scan(*scanner, false, true);
    ASSERT_TRUE(run.completed);
    xml = juce::parseXML(state / "plugin-scan-failures.xml");
    EXPECT_EQ(xml->getChildByAttribute("file", vst3In(folder, "TestCrashOnLoad"))->getIntAttribute("failedRuns"), 2);

    // The boot-time preparation skips it now; "plugins.scan" tries it again
    // (and the empty bundle, but never the hang: see the next case).
    EXPECT_EQ(scanner->doPrepare(false, false), 0);
    EXPECT_TRUE(log(*scanner).contains("skipKnownFailed=VST3 " + vst3In(folder, "TestCrashOnLoad")));
    EXPECT_EQ(scanner->doPrepare(false, true), 2);
    // The skip logged by the preparation before this one is no longer in the text, so each
    // preparation starts its log afresh.
    EXPECT_FALSE(log(*scanner).contains("skipKnownFailed="));
    scanner.reset();
    // Counted after the scanner is destroyed, so that a child process still unreaped now is one it
    // left behind.
    EXPECT_EQ(countZombieChildren(), 0);
}

// A time-out is held more strictly than other failures. The empty bundle is tried again whenever
// known failures are retried or everything is rescanned, while the hang stays out until
// unblockPlugin names it.
TEST_F(PluginScannerTest, AFirstScansFailuresAreListedWhenItEndsAndAHangIsNotTriedAgainUntilRetried)
{
    const auto folder = pluginFolder("failing", { "TestGain", "TestHangOnLoad", "TestNoFactory" });
    PluginScanner::perFileTimeoutMs() = tarnvelle::test::scaledMs(8000);
    auto scanner = makeScanner();
    scanner->setCustomSearchFolders({ folder.getFullPathName() });
    const auto hang = vst3In(folder, "TestHangOnLoad"), empty = vst3In(folder, "TestNoFactory");

    // The scan the user starts ("plugins.scan" retries known failures).
    auto run = scan(*scanner, false, true);
    ASSERT_TRUE(run.completed);
    ASSERT_TRUE(log(*scanner).contains("outcome=timeout id=" + hang));
    // The rows the plug-in manager is answered with, as "plugins.getBlocked" asks for them.
    std::map<juce::String, juce::String> listed;
    bool answered = false;
    scanner->requestBlockedPluginRows([&](std::vector<PluginScanner::BlockedPluginRow> rows) {
        for (const auto& row : rows)
            listed[row.id] = row.reason;
        answered = true;
    });
    // The rows are delivered through a callback, so the message loop has to turn until it has run.
    // The callback writes to locals of this test by reference, which is why the wait comes before
    // anything reads them.
    ASSERT_TRUE(tarnvelle::test::runMessageLoopUntil([&] { return answered; }));
    EXPECT_EQ(listed[hang], "timeout") << "listed when the scan that failed it ends";
    EXPECT_EQ(listed[empty], "no_types");
    // Uses count because operator[] on a map would insert an empty entry for a missing key.
    EXPECT_EQ(listed.count(vst3In(folder, "TestGain")), 0u);
    EXPECT_TRUE(scanner->getBlockedPluginsFromSnapshot().contains(hang));

    // Every later scan, even one that retries known failures, leaves the hang out.
    EXPECT_EQ(scanner->doPrepare(false, true), 1); // the empty bundle is tried again
    EXPECT_TRUE(log(*scanner).contains("skipTimedOut=VST3 " + hang));
    // The two files are TestGain, which a full rescan takes again although it is known, and the
    // empty bundle.
    EXPECT_EQ(scanner->doPrepare(true, false), 2); // a full rescan too
    EXPECT_TRUE(log(*scanner).contains("skipTimedOut=VST3 " + hang));

    // Until the user retries it.
    scanner->unblockPlugin(hang);
    // Now the hang is back beside the empty bundle, which makes 2 where the same call gave 1
    // before.
    EXPECT_EQ(scanner->doPrepare(false, true), 2);
    EXPECT_FALSE(log(*scanner).contains("skipTimedOut="));
    scanner.reset();
    EXPECT_EQ(countZombieChildren(), 0);
}

// Calls findTypesForFile directly in this process, with no scanner or worker, and counts instances
// by the lines the test plug-in writes to its own log.
TEST_F(PluginScannerTest, AVst2FileIsDescribedWithOneInstanceOfItsPlugIn)
{
    // Its effect name is its file's, so its product string is asked for too:
    // of the instance that describes it, not of a second one.
    const auto log = state / "plugin.log";
    // Has to be set before the plug-in is loaded, and is unset right after the call because the
    // environment is shared by every test in the process.
    setenv(plugins::logVariable, log.getFullPathName().toRawUTF8(), 1);
    juce::VSTPluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    tarnvelle::pluginscan::findTypesForFile(format, found, plugins::vst("TestGain"));
    unsetenv(plugins::logVariable);
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0]->name, "TestGain");
    EXPECT_EQ(found[0]->descriptiveName, "TestGain");
    int constructed = 0;
    for (const auto& line : juce::StringArray::fromLines(log.loadFileAsString()))
        constructed += line.endsWith(" construct") ? 1 : 0;
    EXPECT_EQ(constructed, 1) << log.loadFileAsString();
}

// When no worker can give an answer, the outcome says so and the plug-in is not blamed. The bundle
// used here crashes on load, yet nothing is remembered against it.
TEST_F(PluginScannerTest, AWorkerDyingBeforeTheRetrysReadyGivesNoWorkerAnswer)
{
    const auto folder = pluginFolder("crash", { "TestCrashOnLoad" });
    const auto countFile = state / "workers.txt";
    // Both variables are set before the scan starts because a child process inherits the
    // environment as it is when it is launched.
    setenv("TARNVELLE_SCAN_WORKER_COUNT_FILE", countFile.getFullPathName().toRawUTF8(), 1);
    setenv("TARNVELLE_SCAN_WORKER_DIE_BEFORE_READY", "2", 1);
    auto scanner = makeScanner();
    scanner->setCustomSearchFolders({ folder.getFullPathName() });
    auto run = scan(*scanner, false, true);
    // Unset before the first assertion that could leave the test early, or later tests would run
    // their workers with these settings.
    unsetenv("TARNVELLE_SCAN_WORKER_COUNT_FILE");
    unsetenv("TARNVELLE_SCAN_WORKER_DIE_BEFORE_READY");
    ASSERT_TRUE(run.completed);
    EXPECT_EQ(engine->getPluginManager().workerScanOutcome.load(), 3);
    EXPECT_TRUE(log(*scanner).contains("outcome=worker_unavailable id=" + vst3In(folder, "TestCrashOnLoad")));
    // A remembered failure would make later preparations skip a plug-in that was never really
    // tried.
    EXPECT_FALSE(scanner->getFailureMemory().find(vst3In(folder, "TestCrashOnLoad")).has_value());
    scanner.reset();
    EXPECT_EQ(countZombieChildren(), 0);
}

// Covers the numbering of progress calls, and the refusal of a second scan while the first is
// still under way.
TEST_F(PluginScannerTest, ProgressComesTwicePerFileAndARunningScanRefusesAnother)
{
    const auto folder = pluginFolder("two", { "TestGain", "TestLatency" });
    auto scanner = makeScanner();
    scanner->setCustomSearchFolders({ folder.getFullPathName() });

    ScanRun run;
    // The arguments are the progress callback, the completion callback, whether to rescan
    // everything, and whether to retry known failures. The callbacks write to run by reference, so
    // the test waits for completion before it goes on.
    ASSERT_TRUE(scanner->startIncrementalScanAsync(
        [&run](const juce::String& name, int c, int t) { run.progress.push_back({ name, c, t }); },
        [&run] { run.completed = true; }, false, true));
    // Called before the message loop has turned again, while the first scan is in progress. Empty
    // callbacks are allowed.
    EXPECT_FALSE(scanner->startIncrementalScanAsync({}, {}, true, false));
    ASSERT_TRUE(runMessageLoopUntil([&run] { return run.completed; }, 60000));

    ASSERT_EQ(run.progress.size(), 4u);
    // Both calls for a file carry the same one-based position, so two files give 1 of 2 twice,
    // then 2 of 2 twice.
    const std::vector<std::pair<int, int>> expected { { 1, 2 }, { 1, 2 }, { 2, 2 }, { 2, 2 } };
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(std::make_pair(run.progress[i].current, run.progress[i].total), expected[i]) << i;
    EXPECT_EQ(run.progress[0].name, run.progress[1].name);
    EXPECT_EQ(scanner->getScannedPlugins().size(), 2);
    // The progress property is absent once the scan has ended, not left at its last value.
    EXPECT_FALSE(scanner->getScanStatus().hasProperty("progress"));
}

// First lists TestGain with an ordinary scan, then starts a full rescan that gets stuck in a
// hanging plug-in before it reaches TestGain. Cancelling there must bring back the entry the
// rescan had set aside and must not hold the hang against its plug-in.
TEST_F(PluginScannerTest, ACancelledFullRescanKeepsWhatItDidNotReach)
{
    const auto gain = pluginFolder("a", { "TestGain" });
    const auto hang = pluginFolder("b", { "TestHangOnLoad" });
    auto scanner = makeScanner();
    // With nothing running, a cancel is answered with no_scan and has no effect on the scans
    // below.
    EXPECT_EQ(scanner->cancelScanForUser(), PluginScanner::UserCancelResult::no_scan);

    scanner->setCustomSearchFolders({ gain.getFullPathName() });
    ASSERT_TRUE(scan(*scanner, false, true).completed);
    ASSERT_EQ(scanner->getPluginTypesSnapshot().size(), 1);

    // The later folder is attempted first: the hang holds the rescan there.
    scanner->setCustomSearchFolders({ gain.getFullPathName(), hang.getFullPathName() });
    ScanRun run;
    ASSERT_TRUE(scanner->startIncrementalScanAsync({}, [&run] { run.completed = true; }, true, false));
    // Once the log names the hanging file, the rescan is known to be held there with TestGain
    // still ahead of it. Cancelling earlier could catch it in another state.
    ASSERT_TRUE(waitForLog(*scanner, " id=" + vst3In(hang, "TestHangOnLoad")));
    EXPECT_EQ(scanner->getPluginTypesSnapshot().size(), 1); // set aside, still listed
    // A full rescan asked for by the user keeps its journal on disk while it runs.
    EXPECT_TRUE(scanner->getJournalFile().existsAsFile());
    EXPECT_EQ(scanner->cancelScanForUser(), PluginScanner::UserCancelResult::cancelling);
    // A repeated cancel gets the same answer for as long as the scan has not ended.
    EXPECT_EQ(scanner->cancelScanForUser(), PluginScanner::UserCancelResult::cancelling);
    ASSERT_TRUE(runMessageLoopUntil([&run] { return run.completed; }, 30000));

    EXPECT_EQ(scanner->getLastScanResult()["cancelled"], juce::var(true));
    const auto text = log(*scanner);
    EXPECT_TRUE(text.contains("outcome=cancelled id=" + vst3In(hang, "TestHangOnLoad")));
    // The one restored entry is TestGain; the hanging plug-in was never listed.
    EXPECT_TRUE(text.contains("restoredUnscannedAfterCancel=1"));
    EXPECT_EQ(scanner->getPluginTypesSnapshot().size(), 1);
    // The engine's own list is checked as well as the snapshot, since the two are separate and
    // publishing one does not prove the other.
    EXPECT_EQ(engine->getPluginManager().knownPluginList.getNumTypes(), 1);
    // A cancelled attempt says nothing about the plug-in, so it is not remembered as a failure.
    EXPECT_FALSE(scanner->getFailureMemory().find(vst3In(hang, "TestHangOnLoad")).has_value());
    scanner.reset();
    EXPECT_EQ(countZombieChildren(), 0);
}

TEST_F(PluginScannerTest, TheStartUpScanIsNotCancellableAndAStopEndsIt)
{
    const auto hang = pluginFolder("b", { "TestHangOnLoad" });
    auto scanner = makeScanner();
    scanner->setCustomSearchFolders({ hang.getFullPathName() });
    // The callback is what the scanner runs while it waits for the preparation. Its condition is
    // never true, so each call turns the message loop for about 2 ms and returns. The result is
    // the number of files to scan.
    ASSERT_EQ(scanner->prepareIncrementalScanOffMessageThread(false, [] { runMessageLoopUntil([] { return false; }, 2); }), 1);
    bool completed = false;
    // Scans what the preparation above collected, so the two calls have to come in this order.
    scanner->runPreparedScan({}, [&completed] { completed = true; }, {});
    ASSERT_TRUE(waitForLog(*scanner, "pluginAttemptStarted index=1"));
    EXPECT_EQ(scanner->cancelScanForUser(), PluginScanner::UserCancelResult::not_cancellable);
    EXPECT_FALSE((bool) scanner->getScanStatus()["cancellable"]);

    scanner->beginStopScan();
    // The argument is the time in milliseconds after which a stop gives up on the thread. The
    // largest int puts that out of reach, so a true result here means the scan thread really
    // ended.
    ASSERT_TRUE(runMessageLoopUntil([&] { return scanner->pollStopScan(2147483647); }, 30000));
    EXPECT_FALSE(scanner->scanInProgress.load());
    // Turns the loop a little longer, so that a completion already queued would arrive before the
    // next line looks for it.
    runMessageLoopUntil([] { return false; }, 50);
    EXPECT_FALSE(completed); // a stop silences the completion
}

// A start that fails must undo what it had begun. It asks for a full rescan, the kind that writes
// a journal, so a file left behind would show. The last scan proves that no leftover state refuses
// a new start.
TEST_F(PluginScannerTest, AFailedThreadStartLeavesTheScannerIdle)
{
    auto scanner = makeScanner();
    scanner->setThreadStartFailsForTests(true);
    EXPECT_FALSE(scanner->startIncrementalScanAsync({}, {}, true, false));
    EXPECT_FALSE((bool) scanner->getScanStatus()["scanning"]);
    EXPECT_FALSE(scanner->getJournalFile().exists());
    scanner->setThreadStartFailsForTests(false);
    EXPECT_TRUE(scan(*scanner, false, true).completed);
}

TEST_F(PluginScannerTest, AFirstScanSavedPartWayIsMarkedIncomplete)
{
    const auto hang = pluginFolder("a", { "TestHangOnLoad" });
    const auto gain = pluginFolder("b", { "TestGain" });
    auto scanner = makeScanner();
    // Atomic because the scanner may read the clock from its scan thread while the test sets it
    // here.
    std::atomic<double> now { 1000.0 };
    scanner->setClockForTests([&now] { return now.load(); });
    // The later folder is attempted first, so TestGain is attempt 1 and the hang is attempt 2.
    // That way one type has been found when the save falls due, and the scan then stays put until
    // it is cancelled.
    scanner->setCustomSearchFolders({ hang.getFullPathName(), gain.getFullPathName() });

    ScanRun run;
    ASSERT_TRUE(scanner->startIncrementalScanAsync({}, [&run] { run.completed = true; }, false, true));
    // The clock stays at 1000 until the preparation has logged its total. Moving it to 20000 then
    // makes 19000 pass for the scanner without any real waiting.
    ASSERT_TRUE(waitForLog(*scanner, "totalToScan=2"));
    now = 20000.0; // the first attempt's end is a save due
    // When attempt 2 has started, attempt 1 and the save at its end are over, so the log can be
    // checked for it.
    ASSERT_TRUE(waitForLog(*scanner, "pluginAttemptStarted index=2"));
    EXPECT_TRUE(log(*scanner).contains("progressSaved types=1"));
    EXPECT_EQ(scanner->cancelScanForUser(), PluginScanner::UserCancelResult::cancelling);
    ASSERT_TRUE(runMessageLoopUntil([&run] { return run.completed; }, 30000));

    EXPECT_TRUE(scanner->getCacheFile().existsAsFile());
    juce::MemoryBlock marker;
    ASSERT_TRUE(scanner->getFirstScanMarkerFile().loadFileAsData(marker));
    EXPECT_EQ(marker.toString(), "A first plug-in scan was saved part-way; it is not finished.\r\n");
    // The cache file exists, but the marker beside it says the first scan never finished, so the
    // scanner does not count it as a usable cache.
    EXPECT_FALSE(scanner->hasPluginCache());
}

// The constructor checks the stored cache: one that cannot be parsed is deleted, and entries whose
// bundle has gone from disk are dropped.
TEST_F(PluginScannerTest, ConstructionDropsADamagedCacheAndGoneBundles)
{
    state.write("plugin-cache.xml", "this is not xml <");
    auto scanner = makeScanner();
    EXPECT_FALSE((state / "plugin-cache.xml").exists());
    EXPECT_FALSE(scanner->hasPluginCache());
    scanner.reset();

    const auto folder = pluginFolder("c", { "TestGain", "TestLatency" });
    scanner = makeScanner();
    scanner->setCustomSearchFolders({ folder.getFullPathName() });
    ASSERT_TRUE(scan(*scanner, false, true).completed);
    EXPECT_TRUE(scanner->hasPluginCache());
    scanner.reset();
    // The engine's list outlives the scanner. Clearing it means that the types seen below were
    // read from the cache file and are not left over from the scan.
    engine->getPluginManager().knownPluginList.clear();

    // A VST3 plug-in is a directory here, so a plain file delete would not remove it.
    folder.getChildFile("TestLatency.vst3").deleteRecursively();
    scanner = makeScanner();
    const auto types = scanner->getPluginTypesSnapshot();
    ASSERT_EQ(types.size(), 1);
    EXPECT_EQ(types[0].name, "TestGain");
    scanner->setCustomSearchFolders({ folder.getFullPathName() });

    // Unchanged, nothing needs a worker; a manual rescan without problems
    // leaves no journal behind.
    EXPECT_EQ(scanner->doPrepare(false, false), 0);
    EXPECT_TRUE(log(*scanner).contains("skipUpToDate=VST3 " + vst3In(folder, "TestGain")));
    ASSERT_TRUE(scan(*scanner, true, false).completed);
    EXPECT_FALSE(scanner->getJournalFile().exists());
}

// Follows the journal of a rescan that met a problem: it stays on disk after the scan, is handed
// to the report sink, and is removed only when the sink's completion is told that the report was
// stored.
TEST_F(PluginScannerTest, AManualRescanWithAnEmptyFileLeavesAJournalUntilReported)
{
    const auto folder = pluginFolder("n", { "TestNoFactory" });
    auto scanner = makeScanner();
    scanner->setCustomSearchFolders({ folder.getFullPathName() });
    std::function<void(bool)> storeCompletion;
    juce::var payload;
    scanner->setReportSink([&](const juce::String& kind, std::function<juce::var()> build, std::function<void(bool)> done) {
        EXPECT_EQ(kind, "plugin_scan_abnormality");
        payload = build();
        // Kept and not called, so the test can later answer first with failure and then with
        // success.
        storeCompletion = done;
    });
    ASSERT_TRUE(scan(*scanner, true, false).completed);

    const auto journal = scanner->getJournalFile().loadFileAsString();
    EXPECT_TRUE(journal.contains("state=completedWithProblems\r\n"));
    EXPECT_TRUE(journal.contains("problemCount=1\r\n"));
    EXPECT_TRUE(journal.contains("problem=pluginScanFailed elapsedMs="));
    EXPECT_EQ(payload["journalFileName"].toString(), "manual-plugin-rescan-in-progress.log");
    // The report names the plug-in file, not the folders it is in.
    const auto file = vst3In(folder, "TestNoFactory");
    EXPECT_TRUE(journal.contains(" id=" + file + "\r\n"));
    // Apart from the shortened path the report repeats the journal exactly, which is why replacing
    // that one string is enough to compare them.
    EXPECT_EQ(payload["scanDebugLog"].toString(), journal.replace(file, "TestNoFactory.vst3"));
    ASSERT_TRUE(storeCompletion != nullptr);
    // A report that could not be stored leaves the journal in place; the second call, with true,
    // deletes it.
    storeCompletion(false);
    EXPECT_TRUE(scanner->getJournalFile().exists());
    storeCompletion(true);
    EXPECT_FALSE(scanner->getJournalFile().exists());
}

// Only the preparation runs here, and no plug-in is loaded. Empty bundle folders and bare file
// headers are therefore enough to drive each skip rule.
TEST_F(PluginScannerTest, PreparationSkipsWhatCanNeverLoadAndThinsWaveShells)
{
    auto folder = plugins / "prep";
    for (auto name : { "WaveShell1-VST3 14.12", "WaveShell1-VST3 14.8", "WaveShell1-VST3 15.0", "tarnvelle fx designer" })
        folder.getChildFile(juce::String(name) + ".vst3/Contents/x86_64-linux").createDirectory();
    // Makes a 64-byte file header: the ELF magic, the class in byte 4, a 1 in byte 5 and the low
    // byte of the machine number at offset 18, all else zero. The scanner reports elf(183, 2) as
    // built for another processor and elf(3, 1) as 32-bit.
    auto elf = [](int machine, int cls) {
        juce::MemoryBlock b(64, true);
        b[0] = 0x7f; b[1] = 'E'; b[2] = 'L'; b[3] = 'F'; b[4] = (char) cls; b[5] = 1;
        b[18] = (char) machine;
        return b;
    };
    auto arm = folder.getChildFile("Arm.vst3/Contents/aarch64-linux/Arm.so");
    arm.getParentDirectory().createDirectory();
    arm.replaceWithData(elf(183, 2).getData(), 64);
    auto old = folder.getChildFile("Old.vst3/Contents/i386-linux/Old.so");
    old.getParentDirectory().createDirectory();
    old.replaceWithData(elf(3, 1).getData(), 64);
    folder.getChildFile("Declares.vst3/Contents/Resources/moduleinfo.json")
        .replaceWithText("{ // old ids\n \"Classes\": [ { \"CID\": \"565354abcdefabcdefabcdefabcdef01\", \"Category\": \"Audio Module Class\" }, ],\n"
                         " /* none */ }");
    folder.getChildFile("Declares.vst3/Contents/Resources/moduleinfo.json").getParentDirectory().createDirectory();
    // The text has comments and a trailing comma, both outside strict JSON, so the reader must
    // accept them for the declared id to be found below.
    folder.getChildFile("Declares.vst3/Contents/Resources/moduleinfo.json")
        .replaceWithText("{ // old ids\n \"Classes\": [ { \"CID\": \"565354abcdefabcdefabcdefabcdef01\", \"Category\": \"Audio Module Class\" }, ],\n"
                         " /* none */ }");

    auto scanner = makeScanner();
    scanner->setCustomSearchFolders({ folder.getFullPathName() });
    const int total = scanner->doPrepare(false, false);
    const auto text = log(*scanner);
    EXPECT_TRUE(text.contains("skipArchitecture=VST3 other_processor " + folder.getChildFile("Arm.vst3").getFullPathName()));
    EXPECT_TRUE(text.contains("skip32Bit=VST3 " + folder.getChildFile("Old.vst3").getFullPathName()));
    EXPECT_TRUE(text.contains("skipBundledEquivalent=VST3 " + folder.getChildFile("tarnvelle fx designer.vst3").getFullPathName()));
    EXPECT_TRUE(text.contains("formatNeedScan=VST3 count=3")) << text;
    EXPECT_TRUE(text.contains("totalToScan=" + juce::String(total)));
    // Seven bundles were made. Arm, Old, the designer bundle and WaveShell 14.8 drop out, which
    // leaves 3. Of the shells only the newest of each major version stays, with the minor number
    // compared as a number: 12 beats 8, although "14.8" sorts after "14.12" as text.
    EXPECT_EQ(total, 3); // WaveShell 14.12 and 15.0, and Declares
    EXPECT_FALSE(text.contains("14.8.vst3\npluginAttempt"));

    juce::StringArray files, names, reasons;
    scanner->getArchitectureSkipped(files, names, reasons);
    // Only skips due to the binary's architecture are listed here, not the bundled equivalent or
    // the older shell.
    EXPECT_EQ(reasons, (juce::StringArray { "other_processor", "32_bit" }));

    auto compat = juce::parseXML(state / "plugin-compat.xml");
    ASSERT_NE(compat, nullptr);
    auto* declares = compat->getChildByAttribute("file", folder.getChildFile("Declares.vst3").getFullPathName());
    ASSERT_NE(declares, nullptr);
    // The id is written in lower case in the module info and stored in upper case.
    EXPECT_EQ(declares->getChildByName("OLD")->getStringAttribute("id"), "565354ABCDEFABCDEFABCDEFABCDEF01");
    auto* plain = compat->getChildByAttribute("file", folder.getChildFile("WaveShell1-VST3 15.0.vst3").getFullPathName());
    ASSERT_NE(plain, nullptr);
    // A bundle that declares nothing still gets an entry, without children.
    EXPECT_EQ(plain->getNumChildElements(), 0);
    EXPECT_EQ(scanner->getDeclaredReplacements()->size(), 7u); // every bundle found, declaring or not
}

// The debug text names what is blocked: crash-blocked plug-ins, and binaries
// skipped as 32-bit or built for another processor. A plug-in's name or file
// name cannot add or break a line of it.
TEST_F(PluginScannerTest, TheDebugLogListsEveryBlockOnOneLineEach)
{
    auto folder = plugins / "skip";
    auto elf = [](int machine, int cls) {
        juce::MemoryBlock b(64, true);
        b[0] = 0x7f; b[1] = 'E'; b[2] = 'L'; b[3] = 'F'; b[4] = (char) cls; b[5] = 1;
        b[18] = (char) machine;
        return b;
    };
    // Linux allows any character but a slash and the null in a file name. This one holds a quote,
    // a newline followed by a forged log line, and a carriage return.
    const juce::String hostile = "Old\"\nscanBlocked=injected\r";
    auto old = folder.getChildFile(hostile + ".vst3").getChildFile("Contents/i386-linux").getChildFile(hostile + ".so");
    old.getParentDirectory().createDirectory();
    old.replaceWithData(elf(3, 1).getData(), 64);
    auto arm = folder.getChildFile("Arm.vst3/Contents/aarch64-linux/Arm.so");
    arm.getParentDirectory().createDirectory();
    arm.replaceWithData(elf(183, 2).getData(), 64);
    // Written before the scanner is made. The path in it is the one the debug text must later list
    // as instantiationBlocked.
    state.write("plugin-instantiate-pedal.txt", "/crashed/Crash.vst3");

    auto scanner = makeScanner();
    juce::PluginDescription named;
    named.pluginFormatName = "VST3";
    named.fileOrIdentifier = "/p/Named.vst3";
    // The name tries to add a false count on a line of its own, carries a control character and is
    // over 10000 characters long.
    named.name = "Named\ninstantiationBlockedCount=9\x7f" + juce::String::repeatedString("n", 10000);
    engine->getPluginManager().knownPluginList.addType(named);
    // The type was added straight to the engine's list, so the snapshot has to be published again
    // to include it.
    scanner->publishPluginSnapshot();
    scanner->setCustomSearchFolders({ folder.getFullPathName() });
    EXPECT_EQ(scanner->doPrepare(false, false), 0);

    juce::StringArray lines;
    // Splits at newlines only and treats no character as a quote. A stray carriage return thus
    // stays inside its line, where the last loop finds it, and the quote in the file name cannot
    // join two lines.
    lines.addTokens(scanner->getRescanDebugLog(), "\n", {});
    // Newline and carriage return each become one space, so the path keeps its length and fits on
    // one line.
    const auto oldBundle = folder.getChildFile(hostile + ".vst3").getFullPathName().replaceCharacters("\n\r", "  ");
    auto linesStartingWith = [&lines](const juce::String& prefix) {
        juce::StringArray found;
        for (const auto& line : lines)
            if (line.startsWith(prefix))
                found.add(line);
        return found;
    };
    // Exactly one line may match: had the newline in the plug-in's name survived, a second one
    // with the value 9 would be found.
    EXPECT_EQ(linesStartingWith("instantiationBlockedCount="), juce::StringArray("instantiationBlockedCount=1"));
    EXPECT_EQ(linesStartingWith("instantiationBlocked="), juce::StringArray("instantiationBlocked=/crashed/Crash.vst3"));
    EXPECT_EQ(linesStartingWith("scanBlockedCount="), juce::StringArray("scanBlockedCount=2"));
    auto blocked = linesStartingWith("scanBlocked=");
    // Sorted because the order in which a folder's entries are found is not fixed.
    blocked.sort(false);
    EXPECT_EQ(blocked, juce::StringArray("scanBlocked=" + folder.getChildFile("Arm.vst3").getFullPathName(), "scanBlocked=" + oldBundle));
    EXPECT_EQ(linesStartingWith("knownPlugin ").size(), 1);
    for (const auto& line : lines)
        EXPECT_FALSE(line.containsAnyOf("\r\x7f")) << line.substring(0, 200);
}

// Covers adding and removing folders, the limit of 32, and the clean-up of the stored list when a
// scanner is made.
TEST_F(PluginScannerTest, UserFoldersAreAddedAndRemovedByTheirRules)
{
    auto scanner = makeScanner();
    const auto p = plugins / "p";
    p.createDirectory();
    EXPECT_EQ(tarnvelle::pluginscan::addFolderForScanner(*scanner, p.getFullPathName() + "/"), "added");
    // The trailing slash was dropped when the folder was added, so the same path without it counts
    // as a repeat.
    EXPECT_EQ(tarnvelle::pluginscan::addFolderForScanner(*scanner, p.getFullPathName()), "already_listed");
    EXPECT_EQ(tarnvelle::pluginscan::addFolderForScanner(*scanner, (plugins / "missing").getFullPathName()), "not_a_folder");
    EXPECT_EQ(tarnvelle::pluginscan::addFolderForScanner(*scanner, "relative/p"), "not_a_folder");

    auto state = tarnvelle::pluginscan::pluginFoldersState(*scanner);
    ASSERT_EQ(state["folders"].size(), 1);
    EXPECT_EQ(state["folders"][0]["path"].toString(), p.getFullPathName());
    EXPECT_EQ(state["formats"].size(), 2);

    auto removed = tarnvelle::pluginscan::removeFolderForScanner(*scanner, p.getFullPathName() + "/");
    EXPECT_TRUE((bool) removed["removed"]);
    EXPECT_EQ(removed["folders"].size(), 0);
    // Removing the last folder takes the key out of the settings instead of storing an empty list.
    EXPECT_FALSE(tarnvelle::settings::openAppSettings()->containsKey(tarnvelle::settings::keys::pluginSearchFolders));
    EXPECT_FALSE((bool) tarnvelle::pluginscan::removeFolderForScanner(*scanner, p.getFullPathName())["removed"]);
    // Holds the folder once: the second removal above found nothing to remove and added nothing.
    EXPECT_EQ(scanner->takeRemovedSearchFolders(), juce::StringArray { p.getFullPathName() });

    juce::StringArray many;
    for (int i = 0; i < 32; ++i)
    {
        auto f = plugins / ("f" + juce::String(i));
        f.createDirectory();
        many.add(f.getFullPathName());
    }
    scanner->setCustomSearchFolders(many);
    // The list already holds 32 folders. This one exists and is not listed, so the limit alone
    // refuses it.
    EXPECT_EQ(tarnvelle::pluginscan::addFolderForScanner(*scanner, p.getFullPathName()), "too_many");

    // Stored lines beyond 32, relative and repeated ones are dropped at start.
    auto settings = tarnvelle::settings::openAppSettings();
    // Stores a relative path, the first folder twice more (once with a slash), all 32 folders and
    // two extra ones. Dropping the relative line and the repeats leaves the 32 in their order, and
    // the extras fall beyond the limit.
    settings->setValue(tarnvelle::settings::keys::pluginSearchFolders,
                       "relative\n" + many[0] + "\n" + many[0] + "/\n" + many.joinIntoString("\n") + "\n/extra/a\n/extra/b");
    settings->save();
    auto next = makeScanner();
    EXPECT_EQ(next->getCustomSearchFolders(), many);
}

// A thread stuck in a plug-in is never killed: the stop gives up on it after
// its time-out and says so. Run in a child process, which the hang outlives.
TEST_F(PluginScannerTest, AStopAbandonsAThreadStuckInAnInProcessScan)
{
    // In this style the child process starts the test program anew and runs this test, where the
    // default style only forks. Forking a process that already has other threads could copy locks
    // that nobody in the child would release.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The wait is counted from the first poll, at 1000. At 30999 only 29999 ms have passed and the
    // poll must still say no; at 31000 the full 30000 have passed and it gives up. The child
    // leaves through _Exit, which runs no destructors, as the scanner's could wait for the stuck
    // thread. The parent then checks the exit code and the message on the error stream.
    EXPECT_EXIT(
        {
            const auto hang = pluginFolder("h", { "TestHangOnLoad" });
            auto scanner = makeScanner();
            engine->getPluginManager().workerScanOutcome = 0;
            engine->getPropertyStorage().setProperty("useSeparateProcessForScanning", false);
            std::atomic<double> now { 0.0 };
            scanner->setClockForTests([&now] { return now.load(); });
            scanner->setCustomSearchFolders({ hang.getFullPathName() });
            ScanRun run;
            scanner->startIncrementalScanAsync({}, {}, false, true);
            waitForLog(*scanner, "pluginAttemptStarted index=1");
            now = 1000.0;
            bool early = scanner->pollStopScan(30000);
            now = 30999.0;
            early = early || scanner->pollStopScan(30000);
            now = 31000.0;
            const bool done = scanner->pollStopScan(30000);
            std::cerr << "early=" << early << " done=" << done << std::endl;
            std::_Exit(early || ! done ? 1 : 0);
        },
        ::testing::ExitedWithCode(0),
        "scan thread failed to exit after 30s; leaking it \\(never kill a thread holding pluginListLock\\)");
}

// The workers are told through the environment to send noise among their messages. The scan must
// still complete and list TestGain exactly once.
TEST_F(PluginScannerTest, MalformedAndStaleWorkerMessagesAreIgnored)
{
    const auto folder = pluginFolder("g", { "TestGain" });
    setenv("TARNVELLE_SCAN_WORKER_NOISE", "1", 1);
    auto scanner = makeScanner();
    scanner->setCustomSearchFolders({ folder.getFullPathName() });
    const auto run = scan(*scanner, false, true);
    unsetenv("TARNVELLE_SCAN_WORKER_NOISE");
    ASSERT_TRUE(run.completed);
    const auto types = scanner->getPluginTypesSnapshot();
    ASSERT_EQ(types.size(), 1);
    EXPECT_EQ(types[0].name, "TestGain");
}

// If the wall clock leaps while a worker is being waited for, the time-out proves nothing about
// the plug-in. The attempt is logged as interrupted, not as timeout, and is not remembered.
TEST_F(PluginScannerTest, AClockJumpDuringAWaitMakesTheFailureAnInterruption)
{
    const auto folder = pluginFolder("h", { "TestHangOnLoad" });
    PluginScanner::perFileTimeoutMs() = 1000;
    auto& clocks = tarnvelle::pluginscan::ScanClocks::current();
    const auto system = tarnvelle::pluginscan::ScanClocks::system();
    std::atomic<int> calls { 0 };
    // Only the first reading is true; each later one is 60000 ms ahead, which makes a single jump.
    // The lambda calls its own copy of the system clocks, because a call through clocks would
    // reach this same lambda and never end.
    clocks.wallMs = [&calls, system] { return system.wallMs() + (++calls > 1 ? 60000 : 0); };

    auto scanner = makeScanner();
    scanner->setCustomSearchFolders({ folder.getFullPathName() });
    const auto run = scan(*scanner, false, true);
    // The clocks are shared by the whole process, so they are put back before an assertion can end
    // the test.
    clocks = system;
    ASSERT_TRUE(run.completed);
    EXPECT_TRUE(log(*scanner).contains("outcome=interrupted id=" + vst3In(folder, "TestHangOnLoad")));
    EXPECT_FALSE(scanner->getFailureMemory().find(vst3In(folder, "TestHangOnLoad")).has_value());
}

// Two libraries that yield no plug-in are told apart: one is tried and its missing dependency is
// named as the reason, the other is passed over in preparation and never counted as a failure.
TEST_F(PluginScannerTest, AMissingLibraryIsNamedAndALibraryWithoutEntryPointIsSkipped)
{
    // ZynReverb needs libmxml.so.1, which this test's processes cannot find;
    // LSP's core library lies beside its plug-ins and is no plug-in itself.
    const juce::File zyn(plugins::zynVst("ZynReverb"));
    const juce::File core(plugins::lspFolder() + "/lsp-plugins-vst2-1.2.5.so");
    ASSERT_TRUE(zyn.existsAsFile() && core.existsAsFile()) << plugins::missingFixtureHint;
    auto folder = this->plugins.file().getChildFile("thirdparty");
    folder.createDirectory();
    ASSERT_TRUE(zyn.copyFileTo(folder.getChildFile(zyn.getFileName())));
    ASSERT_TRUE(core.copyFileTo(folder.getChildFile(core.getFileName())));
    const auto zynCopy = folder.getChildFile(zyn.getFileName()).getFullPathName();
    const auto coreCopy = folder.getChildFile(core.getFileName()).getFullPathName();

    auto scanner = makeScanner();
    scanner->setCustomSearchFolders({ folder.getFullPathName() });
    ASSERT_TRUE(scan(*scanner, false, true).completed);

    const auto text = log(*scanner);
    EXPECT_TRUE(text.contains("skipNoEntryPoint=VST " + coreCopy)) << text;
    // An attempt would log the path after "id=", so its absence shows that the library was skipped
    // before any attempt.
    EXPECT_FALSE(text.contains("id=" + coreCopy));
    EXPECT_TRUE(text.contains("loadError=needs libmxml.so.1, which is not installed format=VST id=" + zynCopy)) << text;
    EXPECT_EQ(scanner->getScanFailureReasons()[zynCopy], "needs libmxml.so.1, which is not installed");
    // Uses count on the map so that a missing entry is not created by looking for it.
    EXPECT_FALSE(scanner->getScanFailureReasons().count(coreCopy) > 0);
}

TEST_F(PluginScannerTest, AVst2PlugInInTheUsersLinuxVstFolderIsFoundWithNoFolderAdded)
{
    // Where Debian's VST2 packages (and a user's own copies) put them: ~/.lxvst, in the test's own home.
    const auto lxvst = juce::File("~/.lxvst");
    ASSERT_TRUE(lxvst.createDirectory());
    ASSERT_TRUE(juce::File(plugins::dragonflyRoomReverb()).copyFileTo(lxvst.getChildFile("DragonflyRoomReverb-vst.so"))) << plugins::missingFixtureHint;

    auto scanner = makeScanner();
    // With no folder of the user's own set, a plug-in found below must come from the default
    // search places.
    ASSERT_TRUE(scanner->getCustomSearchFolders().isEmpty());
    auto run = scan(*scanner, false, true);
    ASSERT_TRUE(run.started);
    ASSERT_TRUE(run.completed);
    juce::StringArray found;
    for (const auto& d : scanner->getPluginTypesSnapshot())
        found.add(d.fileOrIdentifier);
    EXPECT_TRUE(found.contains(lxvst.getChildFile("DragonflyRoomReverb-vst.so").getFullPathName())) << found.joinIntoString(", ");
}
