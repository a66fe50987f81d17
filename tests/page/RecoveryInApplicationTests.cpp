// What a musician meets when the run goes wrong, in the real application on
// the virtual display with diagnostics started as the program starts them: a
// quit a signal asked for and the user cancelled leaves nothing that would
// tell the next start the run ended by that signal, nor a run that calls
// itself quitting.
#include "app/boot/TerminationSignals.h"
#include "app/window/MainWindow.h"
#include "diagnostics/DiagnosticManager.h"

#include "tests/support/ChildRole.h"
#include "tests/webview/WebViewTestSupport.h"
#include "ApplicationUnderTest.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

using namespace tarnvelle;
using namespace tarnvelle::test;

namespace
{
juce::File diagnosticsFolder()
{
    return DiagnosticManager::defaultFolder();
}

juce::String runRecordAppState()
{
    return juce::JSON::parse(diagnosticsFolder().getChildFile("current-run.json"))["appState"].toString();
}

juce::StringArray queuedIncidentTypes()
{
    juce::StringArray types;
    for (const auto& file : diagnosticsFolder().getChildFile("report-queue").findChildFiles(juce::File::findFiles, false, "*.json"))
        types.add(juce::JSON::parse(file)["incidentType"].toString());
    return types;
}

// A SIGTERM as a logout sends it; the page asks, and the user cancels.
void signalAndCancel(MainWindow& window, webview::WebView& view)
{
    std::raise(SIGTERM);
    ASSERT_TRUE(pageSays(view, "document.querySelector('[data-testid=quit-dialog]').hidden===false", 30000)) << "the page asks first";
    EXPECT_TRUE(diagnosticsFolder().getChildFile("termination-signal.txt").existsAsFile()) << "in case the quit never finishes";
    evaluateAndWait(view, "document.querySelector('[data-testid=quit-cancel]').click()");
    ASSERT_TRUE(pumpUntil([&] { return ! window.isQuitPending(); }, 30000));
}
} // namespace

// Run by RecoveryInApplication on its HOME: diagnostics on their own folder,
// with the signal handlers the program installs, around the application.
TARNVELLE_CHILD_ROLE(QuitCancelledAfterASignal)
{
    ASSERT_NE(std::getenv("TARNVELLE_RECOVERY_HOME"), nullptr);
    setenv("HOME", std::getenv("TARNVELLE_RECOVERY_HOME"), 1);
    DiagnosticManager::instance().initialise(juce::File()); // the default folder, with the handlers
    auto window = openApplication();
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    installTerminationQuit([&window] { window->requestQuit(); });
    ASSERT_TRUE(addAudioTrackFromPage(view, 1)) << "an unsaved change, so that the quit asks";

    signalAndCancel(*window, view);
    EXPECT_FALSE(diagnosticsFolder().getChildFile("termination-signal.txt").exists()) << "the signal did not end the run";
    EXPECT_TRUE(pumpUntil([] { return runRecordAppState() == "idle"; }, 30000)) << runRecordAppState();

    // The run goes on as any other: its renderer's death is reported.
    view.terminateWebProcess();
    EXPECT_TRUE(pumpUntil([] { return queuedIncidentTypes().contains("webkit_renderer_terminated"); }, 30000))
        << queuedIncidentTypes().joinIntoString(",");
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'", 60000));
    juce::ModalComponentManager::getInstance()->cancelAllModalComponents();

    // The next signal asks again instead of ending the run at once.
    signalAndCancel(*window, view);
    EXPECT_FALSE(diagnosticsFolder().getChildFile("termination-signal.txt").exists());
    removeTerminationQuit();
    window.reset();
}

TEST(RecoveryInApplication, AQuitASignalAskedForAndTheUserCancelledLeavesARunThatGoesOn)
{
    setenv("TARNVELLE_RECOVERY_HOME", juce::File::getSpecialLocation(juce::File::userHomeDirectory).getFullPathName().toRawUTF8(), 1);
    const int status = ChildRole::run("QuitCancelledAfterASignal", 180000);
    unsetenv("TARNVELLE_RECOVERY_HOME");
    ASSERT_EQ(status, 0);
    // What the next start reads: no record of a signal, a run that was not quitting.
    EXPECT_FALSE(diagnosticsFolder().getChildFile("termination-signal.txt").exists());
    EXPECT_EQ(runRecordAppState(), "idle");
}
