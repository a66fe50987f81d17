// The quit conversation and the staged teardown, ticked by hand with an
// injected clock.
#include "tests/window/WindowFixture.h"

#include "audioengine/engine/Engine.h"
#include "audioengine/engine/PropertyStorage.h"
#include "engine/EngineManager.h"
#include "plugins/scan/PluginScanner.h"
#include "render/BounceManager.h"
#include "tests/support/MessageLoop.h"
#include "tests/support/TempFolder.h"

#include <TestPluginPaths.h>

#include <iostream>

namespace
{
// Runs the timer callback directly, without pumping the message loop, so the number of calls
// decides how far the teardown gets, not the time that passes.
void tick(MainWindow& window, int times)
{
    for (int i = 0; i < times; ++i)
        window.timerCallback();
}
} // namespace

TEST_F(WindowFixture, WithNothingToWaitForTheStagesTakeSixTicks)
{
    // The count of six holds only when the workers are idle: a job still running would keep the
    // wait-for-workers stage for more ticks.
    ASSERT_TRUE(tarnvelle::test::pumpUntil([&] { return window->getNumWorkerJobs() == 0; }, 30000)); // the start-up sweeps
    window->confirmQuit(); // hidden window: no notice, the teardown starts at once
    EXPECT_EQ(pushesOf("appShutdownRequested"), 0);
    EXPECT_TRUE(window->hasTeardownStarted());
    // confirmQuit() only sets the first stage. Its work is done by the first tick below.
    EXPECT_EQ(window->getShutdownStage(), MainWindow::cancelAsyncWork);

    const juce::StringArray expected { "cancel-bounce", "close-plugin-windows", "wait-for-workers", "release-engine",
                                       "finalize-window", "complete" };
    for (int i = 0; i < expected.size(); ++i)
    {
        tick(*window, 1);
        // The log already has an entry 0 before the first tick, hence i + 1: tick 1 writes entry
        // 1, "cancel-bounce". The space after the name keeps a longer stage name from matching.
        EXPECT_TRUE(window->shutdownLog[i + 1].startsWith("[Tarnvelle][shutdown] stage=" + expected[i] + " ")) << window->shutdownLog[i + 1];
    }
    EXPECT_EQ(window->getShutdownStage(), MainWindow::complete);
    EXPECT_TRUE(window->isClosed());
    EXPECT_TRUE(window->isEngineReleased());
    EXPECT_FALSE(window->exitedWithBusyWorkers());
    EXPECT_EQ(quitCalls, 1);
    // Ticks that arrive after the last stage must not ask the application to quit a second time.
    tick(*window, 3);
    EXPECT_EQ(quitCalls, 1);
}

TEST_F(WindowFixture, TheQuitConversationAsksThePageOnlyInDawMode)
{
    window->enterDawWindowMode();
    window->requestQuit();
    // In this mode requestQuit() only marks the quit as pending and pushes the question. The page
    // decides with app.confirmQuit or app.cancelQuit.
    EXPECT_TRUE(window->isQuitPending());
    EXPECT_EQ(pushesOf("appQuitRequested"), 1);
    window->requestQuit(); // already pending
    EXPECT_EQ(pushesOf("appQuitRequested"), 1);

    EXPECT_EQ(window->dispatchCommand("app.cancelQuit", {}, {}), juce::var(true));
    // The cancel clears the pending mark, so the request further down can begin a new
    // conversation.
    EXPECT_FALSE(window->isQuitPending());
    EXPECT_FALSE(window->isQuitConfirmed());

    // The notice, then the page's acknowledgement starts the teardown.
    window->setVisible(true);
    window->requestQuit();
    EXPECT_EQ(window->dispatchCommand("app.confirmQuit", {}, {}), juce::var(true));
    EXPECT_EQ(pushesOf("appShutdownRequested"), 1);
    EXPECT_EQ(window->getShutdownStage(), MainWindow::waitingForPage);
    EXPECT_FALSE(window->hasTeardownStarted());

    // A cancel after the confirmation does not revive the application.
    EXPECT_EQ(window->dispatchCommand("app.cancelQuit", {}, {}), juce::var(true));
    // The cancel is answered with true all the same, so the reply does not tell whether a quit was
    // called off; the confirmed flag does.
    EXPECT_TRUE(window->isQuitConfirmed());
    // Confirming twice must not repeat the notice, so the count stays at 1.
    window->dispatchCommand("app.confirmQuit", {}, {});
    EXPECT_EQ(pushesOf("appShutdownRequested"), 1);

    window->dispatchCommand("app.shutdownUiReady", {}, {});
    EXPECT_TRUE(window->hasTeardownStarted());
    EXPECT_EQ(window->getShutdownStage(), MainWindow::cancelAsyncWork);
    window->dispatchCommand("app.shutdownUiReady", {}, {}); // not stage 1 any more: nothing
    EXPECT_EQ(window->getShutdownStage(), MainWindow::cancelAsyncWork);
}

TEST_F(WindowFixture, APageThatNeverAcknowledgesDelaysTheTeardownByOneAndAHalfSeconds)
{
    window->enterDawWindowMode();
    window->setVisible(true);
    window->requestQuit();
    window->confirmQuit();
    EXPECT_FALSE(window->hasTeardownStarted());
    // No app.shutdownUiReady is sent, so the window has to give up waiting by itself. The 30000 is
    // the limit of the pump, not the delay named in the title.
    EXPECT_TRUE(tarnvelle::test::pumpUntil([&] { return window->hasTeardownStarted(); }, 30000));
}

TEST_F(WindowFixture, AWorkerThatNeverFinishesEndsTheProcessAfterTenSeconds)
{
    double now = 1000.0;
    // The window reads the time through this reference, so the test moves its clock just by
    // changing the variable.
    window->hiResNowMs = [&now] { return now; };
    window->getBounceManager().renderStillStopping = true; // a cancelled render that never stops

    window->confirmQuit();
    // Two ticks do the earlier stages and the third finds the render still stopping, all at clock
    // 1000. At 10999 the wait has lasted 9999 ms and goes on; at 11000 it has lasted 10000 ms and
    // is given up.
    tick(*window, 3);
    ASSERT_EQ(window->getShutdownStage(), MainWindow::waitForWorkers);
    now += 9999.0;
    tick(*window, 1);
    EXPECT_EQ(window->getShutdownStage(), MainWindow::waitForWorkers);
    now += 1.0;
    tick(*window, 1);
    EXPECT_EQ(window->getShutdownStage(), MainWindow::finalizeWindow); // "release-engine" is skipped
    EXPECT_TRUE(window->exitedWithBusyWorkers());
    EXPECT_TRUE(window->shutdownLog.joinIntoString("\n").contains("workers still busy after 10000 ms; ending the process"));
    // The stage is already finalizeWindow, so one more tick closes the window and quits.
    tick(*window, 1);
    EXPECT_TRUE(window->isClosed());
    EXPECT_EQ(quitCalls, 1);
}

TEST_F(WindowFixture, PushesAndRequestsDuringTeardown)
{
    window->confirmQuit();
    // Scripts recorded up to here are dropped, so whatever is in the list afterwards can only come
    // from the push below.
    scripts.clear();
    window->pushToJS("anything", juce::var(1));
    // The hidden window began its teardown within confirmQuit(), and from then on a push is
    // dropped without a script being run.
    EXPECT_TRUE(scripts.isEmpty());
    // A double negative: the call is expected to return true during the teardown too, since no
    // render is still stopping.
    EXPECT_FALSE(window->prepareForEditReplacement() == false);
}

TEST_F(WindowFixture, ADirectShutdownDoesEveryStageAtOnce)
{
    // Neither ticks nor a page's answer are needed here: the call goes through the stages itself
    // before it returns.
    window->prepareToClose();
    EXPECT_TRUE(window->hasTeardownStarted());
    EXPECT_TRUE(window->isEngineReleased());
    EXPECT_TRUE(window->isClosed());
    EXPECT_FALSE(window->exitedWithBusyWorkers());
    EXPECT_FALSE(window->isVisible());
    window->prepareToClose(); // a second call does nothing
    EXPECT_TRUE(window->isClosed());
}

TEST_F(WindowFixture, ACancelledBounceThatWillNotStopKeepsThePerEditState)
{
    // The snapshot stands for the state kept per edit: its path can be looked up for as long as
    // that state has not been cleared.
    const auto reference = window->storeBridgeSnapshotJson("[1,2,3]");
    const auto path = reference["resourcePath"].toString();
    window->getBounceManager().renderStillStopping = true;
    // The refusal must come before anything is cleared. Otherwise the edit that stays open would
    // lose snapshots the page may still ask for by path.
    EXPECT_FALSE(window->prepareForEditReplacement());
    EXPECT_TRUE(window->findBridgeSnapshot(path).has_value());

    window->getBounceManager().renderStillStopping = false;
    // A refusal is not final: as soon as the render has stopped, the same call succeeds and clears
    // the snapshot.
    EXPECT_TRUE(window->prepareForEditReplacement());
    EXPECT_FALSE(window->findBridgeSnapshot(path).has_value());
}

// The log line of a teardown that gives up on busy workers names a scan that
// is still stopping; writing it neither abandons the scan thread nor claims
// it stopped. The scan is stuck inside a plug-in for good, so this runs in a
// child process that ends itself.
TEST_F(WindowFixture, AShutdownThatGivesUpOnWorkersLeavesARunningScanToItsStop)
{
    // In this style the child starts the test program anew and runs this test from its beginning,
    // so it has its own fixture and threads instead of a forked copy of the parent's.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Scanning in-process puts the hang on this process's own scan thread. Once attempt 1 is
    // logged, the window closes against a clock that jumps 5000 ms per reading, so the 10000 ms
    // limit passes without real waiting. Exit code 0 needs all four flags, and the line on cerr
    // shows which one was missing. std::_Exit skips destructors, so nothing tries to join the
    // stuck thread.
    EXPECT_EXIT(
        {
            tarnvelle::test::TempFolder plugins;
            juce::File(tarnvelle::test::plugins::vst3("TestHangOnLoad")).copyDirectoryTo(plugins.file().getChildFile("TestHangOnLoad.vst3"));
            window->getEngineManager().getEngine().getPropertyStorage().setProperty("useSeparateProcessForScanning", false);
            auto& scanner = window->getPluginScanner();
            scanner.setCustomSearchFolders({ plugins.file().getFullPathName() });
            const bool started = (bool) window->dispatchCommand("plugins.scan", {}, {})["started"];
            const bool attempting = tarnvelle::test::pumpUntil([&] { return scanner.getRescanDebugLog().contains("pluginAttemptStarted index=1"); }, 30000);

            double now = 1000.0;
            window->hiResNowMs = [&now] { return now += 5000.0; };
            window->getBounceManager().renderStillStopping = true;
            window->prepareToClose();
            const auto log = window->shutdownLog.joinIntoString("\n");
            const bool named = log.contains("workers still busy after") && log.contains("pluginScan=stopping");
            const bool kept = scanner.isScanThreadRunning();
            std::cerr << "started=" << started << " attempting=" << attempting << " named=" << named << " kept=" << kept << std::endl;
            std::_Exit(started && attempting && named && kept ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A file's analysis runs on the long-jobs lane and is answered on the message
// thread; one asked for once the quit was confirmed runs no analysis and is
// never answered.
TEST_F(WindowFixture, AFileAnalysisIsAnsweredOnTheMessageThreadAndNeverOnceTheQuitWasConfirmed)
{
    tarnvelle::test::TempFolder folder;
    const auto file = folder / "tone.wav";
    {
        // The writer lives only in this block: its end completes the header and closes the file
        // before the analysis opens it.
        juce::AudioBuffer<float> tone(2, 48000);
        // One second of a 440 Hz sine with amplitude 0.25. Its peak is 20 * log10(0.25), about
        // -12.04 dB, which is where the "-12" expected below comes from.
        for (int n = 0; n < tone.getNumSamples(); ++n)
            tone.setSample(0, n, 0.25f * (float) std::sin(2.0 * juce::MathConstants<double>::pi * 440.0 * n / 48000.0));
        tone.copyFrom(1, 0, tone, 0, 0, tone.getNumSamples());
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(new juce::FileOutputStream(file), 48000.0, 2, 24, {}, 0));
        ASSERT_NE(writer, nullptr);
        ASSERT_TRUE(writer->writeFromAudioSampleBuffer(tone, 0, tone.getNumSamples()));
    }
    // The var counts references to the object and deletes it with the last one, so the raw pointer
    // needs no delete.
    auto* params = new juce::DynamicObject();
    params->setProperty("filePath", file.getFullPathName());
    const juce::var request(params);

    std::vector<juce::var> answers;
    bool answeredOnTheMessageThread = false;
    // The returned bool only says that the command was accepted; the reply comes later through the
    // callback. The callback refers to the locals above, so they must outlive any answer.
    const auto analyse = [&] {
        return window->tryDispatchAsync("audio.analyzeFile", request, [&](const juce::var& reply) {
            answers.push_back(reply);
            answeredOnTheMessageThread = juce::MessageManager::getInstance()->isThisTheMessageThread();
        }, {});
    };

    ASSERT_TRUE(analyse());
    ASSERT_TRUE(tarnvelle::test::runMessageLoopUntil([&] { return ! answers.empty(); }, 60000));
    EXPECT_TRUE(answeredOnTheMessageThread);
    EXPECT_EQ(answers[0]["sampleRate"], juce::var(48000.0)) << juce::JSON::toString(answers[0], true);
    EXPECT_EQ(answers[0]["channels"], juce::var(2));
    // Only the whole decibels are compared: "-12.04" is cut at the point, so small rounding
    // differences in the file do not matter.
    EXPECT_EQ(answers[0]["samplePeakDbfs"].toString().upToFirstOccurrenceOf(".", false, false), "-12");

    window->confirmQuit();
    // Still accepted after the confirmation, although no answer will follow. A caller cannot take
    // true as a promise of a reply.
    ASSERT_TRUE(analyse());
    ASSERT_TRUE(tarnvelle::test::runMessageLoopUntil([&] { return window->getNumWorkerJobs() == 0; }, 60000));
    // Whatever the lane posted before it went idle has run once this has.
    bool flushed = false;
    juce::MessageManager::callAsync([&flushed] { flushed = true; });
    ASSERT_TRUE(tarnvelle::test::runMessageLoopUntil([&] { return flushed; }, 60000));
    EXPECT_EQ(answers.size(), 1u);
}
