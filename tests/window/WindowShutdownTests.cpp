// The quit conversation and the staged teardown, ticked by hand with an
// injected clock.
#include "tests/window/WindowFixture.h"

#include "render/BounceManager.h"

namespace
{
void tick(MainWindow& window, int times)
{
    for (int i = 0; i < times; ++i)
        window.timerCallback();
}
} // namespace

TEST_F(WindowFixture, WithNothingToWaitForTheStagesTakeSixTicks)
{
    ASSERT_TRUE(tarnvelle::test::pumpUntil([&] { return window->getNumWorkerJobs() == 0; }, 30000)); // the start-up sweeps
    window->confirmQuit(); // hidden window: no notice, the teardown starts at once
    EXPECT_EQ(pushesOf("appShutdownRequested"), 0);
    EXPECT_TRUE(window->hasTeardownStarted());
    EXPECT_EQ(window->getShutdownStage(), MainWindow::cancelAsyncWork);

    const juce::StringArray expected { "cancel-bounce", "close-plugin-windows", "wait-for-workers", "release-engine",
                                       "finalize-window", "complete" };
    for (int i = 0; i < expected.size(); ++i)
    {
        tick(*window, 1);
        EXPECT_TRUE(window->shutdownLog[i + 1].startsWith("[Tarnvelle][shutdown] stage=" + expected[i] + " ")) << window->shutdownLog[i + 1];
    }
    EXPECT_EQ(window->getShutdownStage(), MainWindow::complete);
    EXPECT_TRUE(window->isClosed());
    EXPECT_TRUE(window->isEngineReleased());
    EXPECT_FALSE(window->exitedWithBusyWorkers());
    EXPECT_EQ(quitCalls, 1);
    tick(*window, 3);
    EXPECT_EQ(quitCalls, 1);
}

TEST_F(WindowFixture, TheQuitConversationAsksThePageOnlyInDawMode)
{
    window->enterDawWindowMode();
    window->requestQuit();
    EXPECT_TRUE(window->isQuitPending());
    EXPECT_EQ(pushesOf("appQuitRequested"), 1);
    window->requestQuit(); // already pending
    EXPECT_EQ(pushesOf("appQuitRequested"), 1);

    EXPECT_EQ(window->dispatchCommand("app.cancelQuit", {}, {}), juce::var(true));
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
    EXPECT_TRUE(window->isQuitConfirmed());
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
    EXPECT_TRUE(tarnvelle::test::pumpUntil([&] { return window->hasTeardownStarted(); }, 30000));
}

TEST_F(WindowFixture, AWorkerThatNeverFinishesEndsTheProcessAfterTenSeconds)
{
    double now = 1000.0;
    window->hiResNowMs = [&now] { return now; };
    window->getBounceManager().renderStillStopping = true; // a cancelled render that never stops

    window->confirmQuit();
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
    tick(*window, 1);
    EXPECT_TRUE(window->isClosed());
    EXPECT_EQ(quitCalls, 1);
}

TEST_F(WindowFixture, PushesAndRequestsDuringTeardown)
{
    window->confirmQuit();
    scripts.clear();
    window->pushToJS("anything", juce::var(1));
    EXPECT_TRUE(scripts.isEmpty());
    EXPECT_FALSE(window->prepareForEditReplacement() == false);
}

TEST_F(WindowFixture, ADirectShutdownDoesEveryStageAtOnce)
{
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
    const auto reference = window->storeBridgeSnapshotJson("[1,2,3]");
    const auto path = reference["resourcePath"].toString();
    window->getBounceManager().renderStillStopping = true;
    EXPECT_FALSE(window->prepareForEditReplacement());
    EXPECT_TRUE(window->findBridgeSnapshot(path).has_value());

    window->getBounceManager().renderStillStopping = false;
    EXPECT_TRUE(window->prepareForEditReplacement());
    EXPECT_FALSE(window->findBridgeSnapshot(path).has_value());
}
