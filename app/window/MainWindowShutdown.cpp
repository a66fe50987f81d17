// Quitting: the conversation with the page, then a teardown spread over main
// timer ticks so the closing notice keeps painting while background work
// stops, and so that a stuck worker cannot keep the process alive.
#include "app/window/MainWindow.h"
#include "app/webview/ResourceProvider.h"

#include "bridge/BridgeWorkerPools.h"
#include "diagnostics/DiagnosticManager.h"
#include "engine/BoundedPlayback.h"
#include "engine/EngineManager.h"
#include "engine/LiveStreamManager.h"
#include "engine/PreviewPlayer.h"
#include "engine/MeterFramePublisher.h"
#include "engine/MeterManager.h"
#include "instruments/SampleContentCommands.h"
#include "instruments/SampleInstrumentStore.h"
#include "plugins/inserts/InsertManager.h"
#include "plugins/scan/PluginScanner.h"
#include "render/BounceManager.h"
#include "render/LoudnessRenderer.h"
#include "render/MeasurementPluginGuard.h"
#include "recording/AuxiliaryInputCapture.h"
#include "recording/RecordingManager.h"
#include "services/FileSystemManager.h"
#include "timeline/RegionManager.h"
#include "windows/AutomationWindowRouter.h"
#include "windows/MidiEditorWindowRouter.h"
#include "windows/InsertTelemetryHub.h"
#include "windows/TarnvelleWindowChrome.h"

#include <iostream>

namespace
{
// The worker limit runs from the start of the wait stage in the staged teardown, and from the
// start of the loop in the synchronous one. The scan has its own, longer limit, which is handed to
// pollStopScan.
constexpr double workerLimitMs = 10000.0;
constexpr int scanStopLimitMs = 30000;
} // namespace

// Asks the page before quitting. quitPending stays set until confirmQuit or cancelQuit clears it,
// so repeated requests in between do not ask the page again.
void MainWindow::requestQuit()
{
    const bool picker = windowMode == 0;
    std::cout << "[Tarnvelle][lifecycle] requestQuit confirmed=" << (isQuitConfirmed() ? 1 : 0)
              << " pending=" << (quitPending ? 1 : 0) << " picker=" << (picker ? 1 : 0) << std::endl;
    if (isQuitConfirmed() || quitPending)
        return;

    DiagnosticManager::instance().setAppState("quitting", true);

    // The page cannot answer in picker mode (nothing to save) nor while its renderer restarts.
    if (picker || frontendRecovery.isRendererRecovering())
    {
        confirmQuit();
        return;
    }
    quitPending = true;
    pushToJS("appQuitRequested", juce::var());
}

// The point of no return: once quitConfirmed is set, cancelQuit no longer changes anything.
// Teardown then starts at once, on the page's acknowledgement or on the timeout, whichever applies
// first.
void MainWindow::confirmQuit()
{
    if (isQuitConfirmed())
        return;
    quitPending = false;
    quitConfirmed.store(true);
    closeMessageBox();
    // Set before the notice is pushed, because acknowledgeShutdownUiReady ignores an answer that
    // arrives in any other stage.
    shutdownStage = waitingForPage;

    // A hidden window has no notice to paint, so there is no acknowledgement to wait for.
    if (! isVisible())
    {
        startTeardown();
        return;
    }

    auto notice = std::make_unique<juce::DynamicObject>();
    notice->setProperty("title", "Closing Tarnvelle Pro");
    notice->setProperty("message", "Tearing down audio, plugins, and windows...");
    pushToJS("appShutdownRequested", juce::var(notice.release()));

    // The fallback for a page that does not answer within 1.5 seconds. The window may be gone by
    // then, hence the SafePointer, and an earlier acknowledgement has already moved the stage on,
    // so the teardown is not started a second time.
    juce::Timer::callAfterDelay(1500, [safe = juce::Component::SafePointer<MainWindow>(this)] {
        if (safe == nullptr || safe->shutdownStage != waitingForPage)
            return;
        std::cerr << "[Tarnvelle][shutdown] UI paint acknowledgement timed out; continuing with the main window visible"
                  << std::endl;
        safe->startTeardown();
    });
}

// Returns true even when no quit was pending or the quit is already confirmed, so the result does
// not tell whether anything was cancelled.
bool MainWindow::cancelQuit()
{
    if (! isQuitConfirmed() && quitPending)
    {
        quitPending = false;
        DiagnosticManager::instance().noteQuitCancelled();
        engineManager.getTransportFollower().evaluate();
    }
    return true;
}

void MainWindow::acknowledgeShutdownUiReady()
{
    if (shutdownStage != waitingForPage)
        return;
    std::cout << "[Tarnvelle][shutdown] React feedback painted" << std::endl;
    startTeardown();
}

void MainWindow::startTeardown()
{
    // A true result ends the call here, so a second start cannot put the stage back to the first
    // one or restart the clock.
    if (beginTeardown())
        return;
    teardownStartMs = hiResNowMs();
    std::cout << "[Tarnvelle][shutdown] teardown started with main window visible" << std::endl;
    setShutdownStage(cancelAsyncWork, "cancel-async-work");
}

// Restarts the stage clock that the worker limit is measured against and puts the first waiting
// message 5 seconds ahead. teardownStartMs must be set beforehand, since the logged time is
// counted from it.
void MainWindow::setShutdownStage(ShutdownStage stage, const juce::String& name)
{
    shutdownStage = stage;
    stageStartMs = hiResNowMs();
    nextWaitLogMs = stageStartMs + 5000.0;
    const auto line = "[Tarnvelle][shutdown] stage=" + name + " elapsedMs=" + juce::String(stageStartMs - teardownStartMs);
    shutdownLog.add(line);
    std::cout << line << std::endl;
}

//==============================================================================
// The page ends a take before it answers a quit; a quit that goes on without
// it (the page hung, its renderer died) ends the take here, keeping it: its
// file is closed whole and stays in the session's audio files, where a killed
// run would leave it too, instead of being deleted with the edit.
void MainWindow::keepTakeUnderWay()
{
    // Stopping with false keeps the recorded file. This has to happen before
    // prepareForEditReplacement, which stops a take that is still active with true and so discards
    // it.
    if (recordingManager.isTakeActive())
        recordingManager.stopRecording(false);
}

// Queued jobs are dropped and running ones are merely asked to exit, so the pools may still be
// busy on return. Callers wait for workersIdle afterwards.
void MainWindow::removeQueuedJobsOfAllPools()
{
    for (auto* lane : { &bridgeWorkerPools.networkPool, &bridgeWorkerPools.longJobsPool, &bridgeWorkerPools.localIoPool,
                        &bridgeWorkerPools.requestFilesPool, &analysisPool, &tempoPool, &hydrateReadPool })
    {
        lane->removeQueuedJobs();
        lane->signalRunningJobShouldExit();
    }
}

// Starts the stopping of background work without waiting for it. The take is closed first, before
// the handlers, players and pools it may run alongside are shut down; the waiting is left to the
// waitForWorkers stage.
void MainWindow::runCancelAsyncWorkStage()
{
    keepTakeUnderWay();
    detachFrontendHandlers();
    webViewHost.layoutHold = false;
            webViewHost.resized();
    engineManager.stopActiveMidiPreview();
    previewPlayer.stop();
    liveStreamManager.closeAll();
    engineManager.virtualMidiAllNotesOff();
    fileSystemManager.cancelAllTransfers();
    removeQueuedJobsOfAllPools();
    tarnvelle::instruments::SampleInstrumentStore::shared().beginShutdown();
    engineManager.abandonSessionAudioPrepares();
    pluginScanner.beginStopScan();
}

int MainWindow::getNumWorkerJobs() const
{
    int jobs = 0;
    for (auto* lane : { &bridgeWorkerPools.localIoPool, &bridgeWorkerPools.networkPool, &bridgeWorkerPools.longJobsPool,
                        &bridgeWorkerPools.requestFilesPool, &analysisPool, &tempoPool, &hydrateReadPool })
        jobs += lane->getNumJobs();
    return jobs;
}

// Covers the pools and also the workers outside them: session device, loudness, bounce, sample
// store and parked stream fetchers. The plug-in scan is not part of the answer, so both teardown
// paths poll it separately.
bool MainWindow::workersIdle() const
{
    for (auto* lane : { &bridgeWorkerPools.localIoPool, &bridgeWorkerPools.networkPool, &bridgeWorkerPools.longJobsPool,
                        &bridgeWorkerPools.requestFilesPool, &analysisPool, &tempoPool, &hydrateReadPool })
        if (lane->getNumJobs() > 0)
            return false;
    return ! engineManager.isSessionDeviceWorkerRunning() && loudnessRenderer.isIdle() && bounceManager.isIdle()
           && ! tarnvelle::instruments::SampleInstrumentStore::shared().isBusy()
           && liveStreamManager.getNumParkedFetchers() == 0;
}

// Bounce, loudness and sample store work is not named in this text, though each can keep
// workersIdle false. A line with zero jobs everywhere can therefore still belong to a real wait.
juce::String MainWindow::busyWorkersText(bool withWorkers) const
{
    auto text = "ioJobs=" + juce::String(bridgeWorkerPools.localIoPool.getNumJobs())
                + " networkJobs=" + juce::String(bridgeWorkerPools.networkPool.getNumJobs())
                + " longJobs=" + juce::String(bridgeWorkerPools.longJobsPool.getNumJobs())
                + " requestFileJobs=" + juce::String(bridgeWorkerPools.requestFilesPool.getNumJobs())
                + " analysisJobs=" + juce::String(analysisPool.getNumJobs())
                + " tempoJobs=" + juce::String(tempoPool.getNumJobs())
                + " hydrationReadJobs=" + juce::String(hydrateReadPool.getNumJobs());
    if (withWorkers)
        text << " sessionDeviceWorker=" << (engineManager.isSessionDeviceWorkerRunning() ? "running" : "done")
             << " liveStreamFetchers=" << (liveStreamManager.getNumParkedFetchers() > 0 ? "running" : "done");
    return text;
}

// Called from the timer once teardown has begun. One call runs one stage and selects the next,
// which returns control to the message loop in between; waitForWorkers alone stays in place over
// several ticks.
void MainWindow::advanceShutdownTeardown()
{
    switch (shutdownStage)
    {
        case cancelAsyncWork:
            runCancelAsyncWorkStage();
            setShutdownStage(cancelBounce, "cancel-bounce");
            break;

        case cancelBounce:
            loudnessRenderer.cancel(true);
            bounceManager.cancelActiveRenderAsync();
            setShutdownStage(closePluginWindows, "close-plugin-windows");
            break;

        case closePluginWindows:
            insertManager.closeAllEditorWindows();
            if (automationWindowRouter != nullptr)
                automationWindowRouter->closeAndNotify();
            if (midiEditorWindowRouter != nullptr)
                midiEditorWindowRouter->closeAndNotify();
            releasePrewarmView();
            setShutdownStage(waitForWorkers, "wait-for-workers");
            break;

        case waitForWorkers:
        {
            // Repeated on every tick of this stage, so that jobs or transfers queued after the
            // first cancellation are caught as well.
            fileSystemManager.cancelAllTransfers();
            removeQueuedJobsOfAllPools();
            liveStreamManager.destroyExitedFetchers();
            const bool idle = workersIdle();
            // Polled before the test below rather than inside it, so the scan's stop advances on
            // each tick even while other workers are busy.
            const bool scanStopped = pluginScanner.pollStopScan(scanStopLimitMs);
            if (idle && scanStopped)
            {
                measurementPluginGuard.clearMarkerIfUnused();
                setShutdownStage(releaseEngine, "release-engine");
                break;
            }

            const double now = hiResNowMs();
            // Giving up on workers waits for the scan to stop first. If the scan stops after 3
            // seconds, stuck workers end the wait at 10; if it stops after 12, the wait ends on
            // that same tick, because 12000 ms is already past the limit.
            if (! idle && scanStopped && now - stageStartMs >= workerLimitMs)
            {
                const auto line = "[Tarnvelle][shutdown] workers still busy after " + juce::String(juce::roundToInt(now - stageStartMs))
                                  + " ms; ending the process " + busyWorkersText(true);
                shutdownLog.add(line);
                std::cout << line << std::endl;
                // Set although the engine was not released: it makes prepareToClose skip its own
                // teardown, which would otherwise wait for the same stuck workers again.
                engineReleased = true;
                exitWithBusyWorkers = true;
                setShutdownStage(finalizeWindow, "finalize-window");
                break;
            }
            if (now >= nextWaitLogMs)
            {
                std::cout << "[Tarnvelle][shutdown] waiting " << busyWorkersText(false)
                          << " pluginScan=" << (scanStopped ? "stopped" : "stopping")
                          << " elapsedMs=" << (now - teardownStartMs) << std::endl;
                nextWaitLogMs = now + 5000.0;
            }
            break;
        }

        case releaseEngine:
            // A false result means the bounce render could not be stopped. The engine is then left
            // as it is, because the render worker is still running, and the process is ended with
            // the busy flag set.
            if (prepareForEditReplacement())
            {
                engineManager.prepareToShutdown();
            }
            else
            {
                std::cout << "[Tarnvelle][shutdown] bounce render worker still running; ending the process" << std::endl;
                exitWithBusyWorkers = true;
            }
            engineReleased = true;
            setShutdownStage(finalizeWindow, "finalize-window");
            break;

        case finalizeWindow:
            // engineReleased is true by now, so this does just the closing steps. The complete
            // stage is set before quitApplication, so a further call to this method finds nothing
            // left to do.
            prepareToClose();
            setShutdownStage(complete, "complete");
            if (quitApplication != nullptr)
                quitApplication();
            break;

        case none:
        case waitingForPage:
        case complete:
            break;
    }
}

//==============================================================================
void MainWindow::performRemainingTeardownSynchronously()
{
    // The blocking counterpart of the staged teardown, for a shutdown in which the timer stages
    // did not run. It expects the cancellations to have been requested already, as prepareToClose
    // does, and polls about every 5 ms until the work ends or the limit passes.
    const double start = hiResNowMs();
    for (;;)
    {
        const bool renderersBusy = ! bounceManager.isIdle() || ! loudnessRenderer.isIdle();
        // This loop blocks the message thread, so messages are dispatched by hand for a moment.
        // Without that, the renderers would never be seen as idle.
        if (renderersBusy && juce::MessageManager::getInstance()->isThisTheMessageThread())
            juce::MessageManager::getInstance()->runDispatchLoopUntil(1); // their completion messages must arrive

        liveStreamManager.destroyExitedFetchers();
        if (workersIdle() && pluginScanner.pollStopScan(scanStopLimitMs))
        {
            webViewHost.layoutHold = false;
            webViewHost.resized();
            stopTimer();
            engineManager.virtualMidiAllNotesOff();
            insertManager.closeAllEditorWindows();
            releasePrewarmView();
            if (prepareForEditReplacement())
            {
                engineManager.prepareToShutdown();
            }
            else
            {
                std::cout << "[Tarnvelle][shutdown] render worker still running; ending the process" << std::endl;
                exitWithBusyWorkers = true;
            }
            engineReleased = true;
            return;
        }

        // Tested after the idle check, so work that finishes just as the time runs out still gets
        // the full release. The limit covers the scan here too, whatever longer time pollStopScan
        // was given.
        if (hiResNowMs() - start >= workerLimitMs)
        {
            const auto line = "[Tarnvelle][shutdown] workers still busy after " + juce::String(juce::roundToInt(hiResNowMs() - start))
                              + " ms; ending the process " + busyWorkersText(false)
                              + " pluginScan=" + (pluginScanner.isScanThreadRunning() ? "stopping" : "stopped");
            shutdownLog.add(line);
            std::cout << line << std::endl;
            engineReleased = true;
            exitWithBusyWorkers = true;
            return;
        }
        juce::Thread::sleep(5);
    }
}

// Can be called more than once: closed makes later calls return at once. After a staged teardown
// engineReleased skips the middle block, and the closing steps below run on both paths.
void MainWindow::prepareToClose()
{
    if (closed)
        return;

    if (! engineReleased)
    {
        // The staged teardown did not run (the framework shut the application down directly).
        beginTeardown();
        keepTakeUnderWay();
        detachFrontendHandlers();
        fileSystemManager.cancelAllTransfers();
        removeQueuedJobsOfAllPools();
        tarnvelle::instruments::SampleInstrumentStore::shared().beginShutdown();
        engineManager.abandonSessionAudioPrepares();
        pluginScanner.beginStopScan();
        loudnessRenderer.cancel(true);
        bounceManager.cancelActiveRenderAsync();
        engineManager.stopActiveMidiPreview();
        previewPlayer.stop();
        liveStreamManager.closeAll();
        performRemainingTeardownSynchronously();
    }

    auto& sampleStore = tarnvelle::instruments::SampleInstrumentStore::shared();
    sampleStore.beginShutdown();
    // The store is shared and not owned by this window, so its status callback and downloader are
    // emptied before the window goes.
    sampleStore.setStatusCallback({});
    tarnvelle::instruments::pluginWindowRelay() = nullptr;
    sampleStore.setDownloader({});
    TarnvelleWindowChrome::prepareWindowForTeardown(*this);
    setVisible(false);
    stopTimer();
    closed = true;
}

//==============================================================================
bool MainWindow::prepareForEditReplacement()
{
    // The only step that can fail comes first, so on false nothing after it has been touched and
    // the old edit is still whole. Callers must check the result before they go on to release the
    // engine.
    if (! bounceManager.cancelActiveRender())
        return false;
    bounceManager.liftSessionReplacementHold();

    boundedPlayback.cancel();
    // A take (or one still waiting for its first note) belongs to the old
    // edit; an input capture started for it is thrown away with it.
    if (recordingManager.isTakeActive())
        recordingManager.stopRecording(true);
    // Runs outside the take check, so a capture is also discarded when no take is active.
    recordingManager.getAuxiliaryCapture().finish(true);
    recordingManager.finalisationMarked = false;
    recordingManager.clearRecentMidi();
    loudnessRenderer.cancel(true);
    // Telemetry subscriptions and editor windows go before the inserts are reset, so neither is
    // left attached to inserts of the old edit.
    insertTelemetryHub.clearSubscriptions();
    insertManager.closeAllEditorWindows();
    if (automationWindowRouter != nullptr)
        automationWindowRouter->closeAndNotify();
    if (midiEditorWindowRouter != nullptr)
        midiEditorWindowRouter->closeAndNotify();
    insertManager.resetForEditReplacement();
    resourceProvider.clearParameterSchemas();
    regionManager.prepareForEditReplacement();
    meterManager.releaseAllClients();
    meterFramePublisher.reset();
    clearBridgeSnapshots();
    return true;
}
