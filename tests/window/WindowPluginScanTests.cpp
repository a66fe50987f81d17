// Plug-in scans as the main window composes them: a manual rescan that
// ends with problems is reported while the program runs.
#include "tests/window/WindowFixture.h"

#include "diagnostics/DiagnosticManager.h"
#include "engine/ScanWorkerOverride.h"
#include "plugins/scan/PluginScanner.h"
#include "tests/support/TempFolder.h"

#include <TestPluginPaths.h>

using tarnvelle::test::TempFolder;

// The folder holds one bundle whose scan is expected to fail, so the rescan starts normally, ends
// as completedWithProblems and queues a plugin_scan_abnormality report that the test polls for.
TEST_F(WindowFixture, AManualRescanWithProblemsIsReportedWhileTheProgramRuns)
{
    TempFolder diagnostics, plugins;
    auto& reports = DiagnosticManager::instance();
    reports.initialise(diagnostics.file());
    // The override is reached through a reference and outlives this test, so it is set before the
    // rescan begins and emptied again at the end.
    tarnvelle::scanWorkerOverrideForTests() = TARNVELLE_SCAN_TEST_WORKER;
    const auto empty = plugins.file().getChildFile("TestNoFactory.vst3");
    ASSERT_TRUE(juce::File(tarnvelle::test::plugins::vst3("TestNoFactory")).copyDirectoryTo(empty));
    auto& scanner = window->getPluginScanner();
    scanner.setCustomSearchFolders({ plugins.file().getFullPathName() });

    ASSERT_TRUE((bool) window->dispatchCommand("plugins.rescanAll", {}, {})["started"]);
    juce::var report;
    ASSERT_TRUE(tarnvelle::test::pumpUntil([&] {
        reports.waitForWriter(10);
        const auto queued = reports.getQueuedReports();
        // getArray() gives null when the value is not an array, which here simply counts as "no
        // report yet" and keeps the pump going.
        if (auto* list = queued.getArray())
            for (const auto& r : *list)
                if (r["incidentType"].toString() == "plugin_scan_abnormality")
                    report = r;
        // The report stays void until a match is stored, so isObject() doubles as the found flag.
        return report.isObject();
    }, 60000)) << "no report after the rescan";

    const auto log = report["details"]["scanDebugLog"].toString();
    // The line ending belongs to the pattern: it pins the state to the whole rest of the line.
    EXPECT_TRUE(log.contains("state=completedWithProblems\r\n")) << log;
    EXPECT_TRUE(log.contains("problem=pluginScanFailed elapsedMs=")) << log;
    EXPECT_TRUE(log.contains(" id=TestNoFactory.vst3\r\n")) << log;
    EXPECT_FALSE(log.contains(plugins.file().getFullPathName())) << "no folder reaches the report";
    EXPECT_EQ(report["details"]["recoveredAfterRestart"], juce::var(false));
    // Stored, the journal is no longer needed for the next start.
    EXPECT_TRUE(tarnvelle::test::pumpUntil([&] { return ! scanner.getJournalFile().exists(); }, 10000));
    tarnvelle::scanWorkerOverrideForTests() = {};
}
