#include "diagnostics/DiagnosticManager.h"
#include "tests/support/MessageLoop.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

using tarnvelle::test::TempFolder;

namespace
{
juce::var runRecord(const juce::File& folder)
{
    return juce::JSON::parse(folder.getChildFile("current-run.json"));
}
} // namespace

TEST(DiagnosticManager, RunRecordFromStartToCleanShutdown)
{
    TempFolder dir;
    auto& diagnostics = DiagnosticManager::instance();
    diagnostics.initialise(dir.file());
    EXPECT_TRUE(diagnostics.isInitialised());
    EXPECT_FALSE(diagnostics.previousRunEndedUnexpectedly());
    EXPECT_TRUE(dir.file().getChildFile("report-queue").isDirectory());

    auto record = runRecord(dir.file());
    EXPECT_FALSE((bool) record["cleanShutdown"]);
    EXPECT_EQ(record["appState"], juce::var("booting"));
    EXPECT_TRUE(dir.file().getChildFile("current-run.json").loadFileAsString().contains("\r\n"));

    diagnostics.setAppState("quitting", true);
    EXPECT_EQ(runRecord(dir.file())["appState"], juce::var("quitting")); // written synchronously
    EXPECT_TRUE(diagnostics.getBreadcrumbs()[diagnostics.getBreadcrumbs().size() - 1].endsWith("state quitting"));

    diagnostics.markCleanShutdown();
    EXPECT_TRUE((bool) runRecord(dir.file())["cleanShutdown"]);
    EXPECT_FALSE(tarnvelle::breadcrumbSinkSlot().isSet());
    EXPECT_EQ(tarnvelle::traceLineSinkSlot().load(), nullptr);
}

TEST(DiagnosticManager, PreviousRunWithoutCleanShutdownOrWithAMalformedRecordCountsAsUnexpected)
{
    TempFolder dir;
    dir.write("current-run.json", "{\"cleanShutdown\": fal");
    auto& diagnostics = DiagnosticManager::instance();
    diagnostics.initialise(dir.file());
    EXPECT_TRUE(diagnostics.previousRunEndedUnexpectedly());
    EXPECT_TRUE(dir.file().getChildFile("previous-run.json").existsAsFile());
    EXPECT_TRUE(dir.file().getChildFile("diagnostic.log").loadFileAsString().contains("previous run did not shut down cleanly"));
}

TEST(DiagnosticManager, APreviousRecordTooDeepToReadCountsAsUnexpected)
{
    TempFolder dir;
    const auto deep = juce::String::repeatedString("[", 100000) + juce::String::repeatedString("]", 100000);
    dir.write("current-run.json", "{\"cleanShutdown\": true, \"appState\": " + deep + "}");
    auto& diagnostics = DiagnosticManager::instance();
    diagnostics.initialise(dir.file());
    EXPECT_TRUE(diagnostics.isInitialised());
    EXPECT_TRUE(diagnostics.previousRunEndedUnexpectedly());
}

TEST(DiagnosticManager, AppStateIgnoresEmptyAndUnchangedStates)
{
    TempFolder dir;
    auto& diagnostics = DiagnosticManager::instance();
    diagnostics.initialise(dir.file());
    const auto before = diagnostics.getBreadcrumbs().size();
    diagnostics.setAppState("idle", false);
    diagnostics.setAppState("idle", false);
    diagnostics.setAppState("", false);
    EXPECT_EQ(diagnostics.getAppState(), "idle");
    EXPECT_EQ(diagnostics.getBreadcrumbs().size(), before + 1);

    EXPECT_TRUE(tarnvelle::breadcrumbSinkSlot().write("engine: dropout notice"));
    EXPECT_TRUE(diagnostics.getBreadcrumbs()[diagnostics.getBreadcrumbs().size() - 1].endsWith("engine: dropout notice"));
}

TEST(DiagnosticManager, LiveReportsAreQueuedAsSingleLinesAndAnsweredOnTheMessageThread)
{
    auto& diagnostics = DiagnosticManager::instance();
    bool answered = false, queued = true;
    EXPECT_FALSE(diagnostics.enqueueLiveReport("slow_audio_device", {}, [&](bool q) { answered = true; queued = q; }, false));
    EXPECT_TRUE(answered);
    EXPECT_FALSE(queued);

    TempFolder dir;
    diagnostics.initialise(dir.file());
    answered = false;
    EXPECT_TRUE(diagnostics.enqueueLiveReport("slow_audio_device", [] {
        auto* o = new juce::DynamicObject();
        o->setProperty("dropouts", 5);
        o->setProperty("note", "line one\nline two");
        return juce::var(o);
    }, [&](bool q) { answered = true; queued = q; }, false));
    tarnvelle::test::runMessageLoopUntil([&] { return answered; }, 3000);
    EXPECT_TRUE(queued);

    const auto files = dir.file().getChildFile("report-queue").findChildFiles(juce::File::findFiles, false, "*.json");
    ASSERT_EQ(files.size(), 1);
    const auto text = files[0].loadFileAsString();
    EXPECT_TRUE(text.endsWith("}\n"));
    EXPECT_FALSE(text.containsChar('\r'));
    EXPECT_EQ(text.trimEnd().indexOfChar('\n'), -1);
    const auto report = juce::JSON::parse(text);
    EXPECT_EQ(report["incidentType"], juce::var("slow_audio_device"));
    EXPECT_EQ((int) report["details"]["dropouts"], 5);
}

TEST(DiagnosticManager, RendererDeathsAreReportedExceptWhileQuitting)
{
    TempFolder dir;
    auto& diagnostics = DiagnosticManager::instance();
    diagnostics.initialise(dir.file());
    EXPECT_TRUE(diagnostics.reportWebProcessTerminated("crashed", "main_window", "reloaded"));
    ASSERT_TRUE(diagnostics.waitForWriter(2000));
    const auto files = dir.file().getChildFile("report-queue").findChildFiles(juce::File::findFiles, false, "webkit_renderer_terminated-*.json");
    ASSERT_EQ(files.size(), 1);
    EXPECT_EQ(juce::JSON::parse(files[0])["details"]["toolkit"], juce::var("WebKitGTK"));

    diagnostics.setAppState("quitting", true);
    EXPECT_FALSE(diagnostics.reportWebProcessTerminated("crashed", "main_window", "none_shutting_down"));
    EXPECT_TRUE(dir.file().getChildFile("diagnostic.log").loadFileAsString().contains("renderer exited while quitting (not reported): "));
}

TEST(DiagnosticManager, TraceLogReceivesOutputLinesUntilShutdown)
{
    TempFolder dir;
    auto& diagnostics = DiagnosticManager::instance();
    diagnostics.initialise(dir.file());
    auto sink = tarnvelle::traceLineSinkSlot().load();
    ASSERT_NE(sink, nullptr);
    const std::string prefix = "[thread message] 01:02.003 - ", line = "hello";
    sink(prefix.data(), prefix.size(), line.data(), line.size());
    diagnostics.markCleanShutdown();
    EXPECT_EQ(dir.file().getChildFile("native-trace.log").loadFileAsString(), "[thread message] 01:02.003 - hello\n");
}
