#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// Only what the window's own declarations name by value: the hooks it builds
// for the bridge envelope, the command domains and the page's recovery.
#include "app/webview/FrontendRecovery.h"
#include "app/window/WakeRecovery.h"
#include "bridge/BridgeEnvelope.h"
#include "bridge/ListTextCache.h"
#include "bridge/commands/AutomationCommands.h"
#include "bridge/commands/DeviceCommands.h"
#include "bridge/commands/InsertCommands.h"
#include "bridge/commands/MidiCommands.h"
#include "bridge/commands/MixCommands.h"
#include "bridge/commands/PluginCommands.h"
#include "bridge/commands/PreviewCommands.h"
#include "bridge/commands/TrackCommands.h"
#include "bridge/commands/TransportCommands.h"
#include "platform/CallGate.h"
#include "platform/FileChooserSlot.h"
#include "recording/LiveRegionList.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace juce
{
class AudioDeviceManager;
}

// The managers and the other members the window owns through its parts
// (app/window/MainWindowParts.h); a unit that touches one includes its header.
class AuthManager;
class BoundedPlayback;
class BounceManager;
class DeviceManager;
class EngineManager;
class FileSystemManager;
class InsertManager;
class InsertTelemetryHub;
namespace tarnvelle
{
class TarnvellePlugin;
}
class LatencyCalibrator;
class LiveStreamManager;
class LocalStorageMirror;
class LoudnessRenderer;
class MarkerManager;
class MeterFramePublisher;
class MeterManager;
class MidiDeviceChangeNotifier;
class PluginScanner;
class PreviewPlayer;
class RecordingManager;
class RegionManager;
class SendManager;
class StreamingPreviewPlayer;
class UpdateManager;

namespace tarnvelle
{
class BridgeWorkerPools;
class FileServiceCommands;
class HydrationPaintWait;
class MessageBoxSlot;
class ResourceProvider;
class SerialLane;
class SessionCommands;
struct StartupProject;
namespace automationwindow
{
class AutomationWindowHostImpl;
class AutomationWindowRouter;
} // namespace automationwindow
namespace bridge
{
class PushChannel;
class SnapshotStore;
} // namespace bridge
namespace commands
{
class WakeRecoveryState;
} // namespace commands
namespace measurementguard
{
class MeasurementPluginGuard;
} // namespace measurementguard
namespace temprender
{
class ScopedInUse;
} // namespace temprender
namespace midieditorwindow
{
class MidiEditorWindowHostImpl;
class MidiEditorWindowRouter;
} // namespace midieditorwindow
} // namespace tarnvelle

// The composition root: owns every manager and the main web view.
class MainWindow : public juce::DocumentWindow,
                   public juce::Timer
{
public:
    explicit MainWindow(const juce::String& name);
    ~MainWindow() override;

    void closeButtonPressed() override;

    //==============================================================================
    // What the boot needs of the window (TarnvelleProApplication, MainWindowBoot.cpp)

    // The application's record of the session it was asked to open.
    void setStartupProject(tarnvelle::StartupProject* project) noexcept { startupProject = project; }
    tarnvelle::StartupProject* getStartupProject() const noexcept { return startupProject; }

    // Set by the page ("app.frontendReady"); the boot waits for it.
    std::atomic<bool> frontendReady { false };
    // Set once a quit is confirmed; a boot still running is abandoned.
    std::atomic<bool> quitConfirmed { false };
    bool isQuitConfirmed() const noexcept { return quitConfirmed.load(); }
    // Set while the splash shows; the page's "app.setSplashStatus" calls it.
    std::function<void(const juce::String&)> splashStatusCallback;

    PluginScanner& getPluginScanner() noexcept { return pluginScanner; }
    EngineManager& getEngineManager() noexcept { return engineManager; }
    InsertManager& getInsertManager() noexcept { return insertManager; }
    BounceManager& getBounceManager() noexcept { return bounceManager; }
    RecordingManager& getRecordingManager() noexcept { return recordingManager; }
    PreviewPlayer& getPreviewPlayer() noexcept { return previewPlayer; }
    StreamingPreviewPlayer& getStreamingPreviewPlayer() noexcept { return streamingPreviewPlayer; }
    LiveStreamManager& getLiveStreamManager() noexcept { return liveStreamManager; }
    UpdateManager& getUpdateManager() noexcept { return updateManager; }
    void startMainTimer() { startTimer(16); }

    // Boot steps (MainWindowBoot.cpp).
    void loadFrontend();
    void prewarmPluginWindowWebContent();
    void revealBootCloakedWindow(const juce::String& reason);
    juce::AudioDeviceManager* getAudioDeviceManagerForPreScan();
    std::function<void(const juce::String&, int, int)> backgroundScanProgressReporter();
    std::function<void()> backgroundScanCompletionReporter();
    // Runs the start-up scan's prepared work behind the page, with the two reporters.
    void runPreparedPluginScanInBackground();
    // The engine's first edit, after the per-edit state was reset.
    bool createInitialEdit();

    //==============================================================================
    // Quit and staged shutdown (MainWindowShutdown.cpp)
    enum ShutdownStage : int
    {
        none = 0,
        waitingForPage = 1,
        cancelAsyncWork = 2,
        cancelBounce = 3,
        closePluginWindows = 4,
        waitForWorkers = 5,
        releaseEngine = 6,
        finalizeWindow = 7,
        complete = 8
    };

    void requestQuit();
    void confirmQuit();
    // "app.cancelQuit": answers true; a confirmed quit stays confirmed.
    bool cancelQuit();
    void acknowledgeShutdownUiReady();
    void advanceShutdownTeardown();
    void setShutdownStage(ShutdownStage stage, const juce::String& name);
    ShutdownStage getShutdownStage() const noexcept { return shutdownStage; }
    bool isQuitPending() const noexcept { return quitPending; }
    void prepareToClose();
    bool prepareForEditReplacement();
    bool exitedWithBusyWorkers() const noexcept { return exitWithBusyWorkers; }
    bool isEngineReleased() const noexcept { return engineReleased; }
    bool isClosed() const noexcept { return closed; }
    // Jobs queued or running on the six worker pools.
    int getNumWorkerJobs() const;

    // Clocks of the shutdown and the timer, replaceable by tests.
    std::function<double()> hiResNowMs = [] { return juce::Time::getMillisecondCounterHiRes(); };
    // The bulk-edit clock: the monotonic counter the dispatcher stamps activity with.
    std::function<juce::int64()> wallNowMs = [] { return engineBulkEditClockMs(); };
    // What the finalised window does to end the application; tests replace it.
    std::function<void()> quitApplication = [] {
        if (auto* app = juce::JUCEApplicationBase::getInstance())
            app->quit();
    };
    // Why the shutdown would end the process (for the log and the tests).
    juce::StringArray shutdownLog;

    //==============================================================================
    // Start-up sweeps (MainWindowComposition.cpp), on the IO lane.
    static int sweepBridgeRequestFiles(const juce::File& folder, juce::Time cutOff);
    static int sweepOwnRenderFiles(const juce::File& renderFolder, const juce::File& systemTemp, juce::int64 cutOffMs);
    static bool isBridgeRequestFileName(const juce::String& name);
    static bool isOwnBounceFileName(const juce::String& name);

    //==============================================================================
    // State pushes (MainWindowStatePushes.cpp)
    void pushTransportStateIfChanged();
    juce::var getAuthoritativeTransportState();
    void pushTrackListIfChanged();
    void pushRegionListIfChanged(bool includeLive);
    // Forgets which live peaks were pushed, so the next take starts from its first bucket.
    void resetLivePeaksSent() { liveRegions.reset(); }
    void pushMarkerListIfChanged();
    void pushInsertListIfChanged();
    void pushSendListIfChanged();
    void pushWindowChromeStateIfChanged(bool force);
    // "previewState" of the live stream when one is shown, else of the file
    // preview (MainWindowPreviewState.cpp); a preview that reached its end is stopped once.
    void pushPreviewStateIfChanged(bool force);
    // Whether the timer's preview step has anything to watch.
    bool previewNeedsWatching() const;
    void pushRegionJobProgress(const juce::String& jobId, const juce::String& state, double fraction);
    static void pushRegionJobProgressFromWorker(juce::Component::SafePointer<MainWindow> window, const juce::String& jobId,
                                                const juce::String& state, double fraction);
    void afterAutomationHandback();
    // Hydration holds every list push; its end clears the texts so that each list goes once.
    void setHydrationInProgress(bool inProgress) noexcept { hydrationInProgress = inProgress; }
    bool isHydrationInProgress() const noexcept { return hydrationInProgress; }
    void clearListPushTexts();

    //==============================================================================
    // Window chrome (MainWindowChrome.cpp)
    void applyInitialWindowBounds();
    void updateRestoreBoundsFallback();
    void toggleFullscreen();
    void toggleMaximize();
    void enterPickerWindowMode();
    void enterDawWindowMode();
    // Answers the zone it started, 0 when the edge was unknown.
    int beginWindowResize(const juce::String& edge);
    static juce::Rectangle<int> pageRectToWebViewArea(juce::Rectangle<int> rect, juce::Point<int> pageSize,
                                                      juce::Point<int> viewSize);
    static int resizeZoneForEdge(const juce::String& edge);
    bool isFullscreenMode() const noexcept { return fullscreenMode; }
    int getWindowMode() const noexcept { return windowMode; }
    void visibilityChanged() override;
    // On X11 a minimised window is hidden; either way a held paint wait ends.
    void minimisationStateChanged(bool isNowMinimised) override;
    void releasePaintWaitIfUnseen();
    juce::BorderSize<int> getBorderThickness() override { return {}; }

    // Timer state of the heartbeat (MainWindowTimer.cpp).
    int hydratedEditGeneration = -1;
    bool activationPassActive = false;
    // The timer's placeholder retry while a scan runs: when it last ran and
    // the size of the plug-in list it saw then.
    double lastPlaceholderRetryMs = 0.0;
    int placeholderRetryListSize = -1;

    //==============================================================================
    // Bridge core (MainWindowBridge.cpp)

    // Entry of every page call: args of the native function, its completion,
    // the caller's source key and its window (null for the main page).
    void handleBridgeMessage(const juce::Array<juce::var>& args, std::function<void(const juce::var&)> completion,
                             const juce::String& source, juce::Component::SafePointer<juce::Component> sourceWindow);
    void dispatchAfterExternalEditorCall(const juce::String& method, const juce::var& params, const juce::String& id,
                                         std::function<void(const juce::var&)> completion, const juce::String& source,
                                         juce::Component::SafePointer<juce::Component> sourceWindow);

    // Asynchronous dispatcher: true when it took the request.
    bool tryDispatchAsync(const juce::String& method, const juce::var& params,
                          std::function<void(const juce::var&)> completion, const juce::String& source);
    // Synchronous dispatcher; runs on a lane for offloaded methods.
    juce::var dispatchCommand(const juce::String& method, const juce::var& params, const juce::String& source);
    // Region and clip commands ("regions." and "clips."; MainWindowRegions.cpp).
    juce::var dispatchRegions(const juce::String& method, const juce::var& params);
    // Track and transport commands (MainWindowDispatchDomains.cpp).
    juce::var dispatchTracks(const juce::String& method, const juce::var& params);
    juce::var dispatchTransport(const juce::String& method, const juce::var& params);
    // The dispatchers' bulk-edit rule: a request that keeps an open bulk edit
    // refreshes its activity time, any other ends it (on the message thread;
    // on a lane only the activity is noted, the main timer ends idle holds).
    void applyBulkEditRule(const juce::String& method);
    // The audio device's wake recovery (phase and page acknowledgement).
    tarnvelle::commands::WakeRecoveryState& getWakeRecovery() noexcept { return wakeRecovery; }
    // The clocks that tell a wake: the wall clock runs on while the system
    // sleeps, the monotonic one does not. Replaceable by tests.
    std::function<double()> wakeMonotonicMs = [] { return juce::Time::getMillisecondCounterHiRes(); };
    std::function<juce::int64()> wakeWallMs = [] { return juce::Time::currentTimeMillis(); };
    tarnvelle::WakeRecovery::Hooks makeWakeRecoveryHooks();
    tarnvelle::commands::TransportCommands& getTransportCommands() noexcept { return transportCommands; }
    // The shutdown flag: set once the quit is confirmed; results of deferred
    // work are dropped from then on.
    bool isShuttingDown() const noexcept { return quitConfirmed.load() || hasTeardownStarted(); }

    juce::var prepareBridgeResult(const juce::String& method, const juce::var& result);
    juce::var storeBridgeSnapshotJson(const juce::String& text);
    juce::var storeBridgeSnapshot(const juce::var& value);
    // The stored text of a snapshot path ("tarnvelle/bridge-snapshots/...").
    std::optional<juce::String> findBridgeSnapshot(const juce::String& resourcePath) const;
    // Forgets every snapshot (before the edit is replaced); sequences continue.
    void clearBridgeSnapshots();

    void pushToJS(const juce::String& event, const juce::var& data);
    // Where push scripts go: the main web view's evaluate-JavaScript.
    void setPushScriptSink(std::function<void(const juce::String& script)> sink);

    // Manager callbacks that only push (installed on the managers by the composition).
    void pushLiveStreamEvent(const juce::String& event, const juce::var& payload);
    void pushRecordingNotice(const juce::String& code, const juce::String& title, const juce::String& message);

    // Ends the running take and finalises it (MainWindowRecording.cpp); the
    // second form does nothing without an active take.
    void finalizeRecordingStop();
    void finalizeRecordingStopIfTakeActive();
    void pushMidiInputWarning(const juce::String& trackIdText, const juce::String& code, const juce::String& message);

    static bool isOffloadableBridgeMethod(const juce::String& method);
    static juce::String laneNameOf(const juce::String& method);

    // The pending-report timer's function; answers whether it keeps running.
    bool bridgePendingReports();

    // The teardown-started flag: set once when the staged teardown begins.
    bool hasTeardownStarted() const noexcept { return teardownStarted.load(); }
    // Sets the flag; answers whether it was already set.
    bool beginTeardown() noexcept { return teardownStarted.exchange(true); }

    // The id of the main-page request being dispatched on the message thread.
    juce::String currentBridgeRequestId;

    // A framework timer holding one function; stops when it answers false.
    class PendingReportTimer : public juce::Timer
    {
    public:
        explicit PendingReportTimer(std::function<bool()> fn) : function(std::move(fn)) {}
        ~PendingReportTimer() override { stopTimer(); }
        void timerCallback() override
        {
            if (function == nullptr || ! function())
                stopTimer();
        }

    private:
        std::function<bool()> function;
    };

    //==============================================================================
    // Main web view, resource provider and frontend loading (MainWindowWebView.cpp)
    using FrontendWebView = tarnvelle::FrontendWebView;
    using WebViewHost = tarnvelle::WebViewHost;

    // Every web view of the window loads through this (any thread).
    std::optional<tarnvelle::webview::Resource> getResource(const juce::String& path) const;
    static juce::String getMimeForExtension(const juce::String& extension);
    void handleNativeFileDrag(const juce::String& phase, const juce::StringArray& paths, int clientX, int clientY);
    // Options of plug-in editor web views and of the prewarm view.
    tarnvelle::webview::WebView::Options secondaryWebBrowserOptions() const;
    // Options of the MIDI editor and tool windows' web views: the main page's
    // website data and web process, so that they open without starting a web
    // content process of their own (seconds on a busy machine).
    tarnvelle::webview::WebView::Options sharedDataWebBrowserOptions() const;
    void showFrontendRestartedNotice();
    void askAfterRepeatedRendererDeaths(std::function<void(int)> onResult);
    // Keyboard focus to the embedded page; posted whenever the window becomes active.
    void focusWebContent();
    void activeWindowStatusChanged() override;
    // Options of a secondary window's web view: the base options plus native
    // integration, the resource provider and the bridge function tagged with
    // that window's source key.
    tarnvelle::webview::WebView::Options withBridgeForWindow(tarnvelle::webview::WebView::Options base, const juce::String& sourceKey,
                                                             juce::Component::SafePointer<juce::Component> sourceWindow);
    // Shutdown: the prewarm view goes, the message box closes, the web-view handlers are removed.
    void releasePrewarmView();
    void closeMessageBox();
    void detachFrontendHandlers() { frontendRecovery.detachHandlers(); }

    tarnvelle::ResourceProvider& getResourceProvider() noexcept { return resourceProvider; }
    // Where every file dialog opens; tests put their own dialogs in.
    tarnvelle::FileChooserSlot& getChooserSlot() noexcept { return chooserSlot; }
    // Lays the web view host out again after 100 ms when n is above 0.
    void applyWebViewBackgroundFix(int n);
    FrontendWebView& getMainWebView() noexcept { return webView; }
    WebViewHost& getWebViewHost() noexcept { return webViewHost; }

    void timerCallback() override;

private:
    // EngineManager::bulkEditClockMs, out of line so that this header needs no engine.
    static juce::int64 engineBulkEditClockMs();

    tarnvelle::StartupProject* startupProject = nullptr;
    void installEngineCallbacks();
    void installMidiDeviceWatcher();

    //==============================================================================
    // Web view members (MainWindowWebView.cpp); the constructor body calls initialiseWebView.
    tarnvelle::webview::WebView::Options createMainWebViewOptions();
    // The options, address and owner of the insert manager's editor windows.
    void installPluginWindowFactories();
    // The automation window's host and router, wired to each other.
    void installAutomationWindow();
    // Events every open plug-in editor window gets besides the main page.
    void emitToEditorWindows(const juce::String& event, const juce::var& data);
    // The telemetry hub's three functions: built-in plug-ins only; the main
    // page under the empty key, an editor window under its insert id.
    tarnvelle::TarnvellePlugin* findTelemetryPlugin(const juce::String& insertId);
    void deliverTelemetry(const juce::String& subscriberKey, const juce::var& payload);
    bool isTelemetrySubscriberAlive(const juce::String& subscriberKey) const;
public:
    // Runs the engine's automation hand-backs as changes the program makes to
    // the inserts with open native editors, so the change watch does not take
    // them for edits. The engine session calls it around its hand-backs once
    // it commits them.
    void runAutomationHandbacksAsHostSet(const std::function<void()>& work);
private:
    tarnvelle::FrontendRecovery::Hooks makeFrontendRecoveryHooks();
    void initialiseWebView();
    void showMessageBox(const juce::String& title, const juce::String& message, const juce::StringArray& buttons,
                        std::function<void(int)> onResult);

    //==============================================================================
    // State pushes: the last text of each state pushed to the page.
    juce::String lastTransportText, lastLiveRegionText, lastMarkerListText, lastInsertListText,
        lastWindowChromeText;
    // The live regions of a take and the peak buckets already pushed.
    LiveRegionList liveRegions;
    tarnvelle::bridge::ListTextCache trackListTexts; // per-track texts of the track list push
    std::vector<std::string> trackItemTexts; // scratch for the track texts, reused between pushes
    // The page starts without sends, so an empty list is not pushed until it had some.
    juce::String lastSendListText { "[]" };
    bool pluginWindowTransportHasLast = false;
    juce::String pluginWindowTransportLastText;
    double pluginWindowTransportLastPosition = 0.0, pluginWindowTransportLastTime = 0.0;
    bool hydrationInProgress = false;
    juce::String lastPreviewText;
    bool previewWasPlaying = false;

    // Checks on a running hydration; it only has work while one runs.
    class HydrationWatchdogTimer : public juce::Timer
    {
    public:
        explicit HydrationWatchdogTimer(std::function<void()> watchdogFunction) : watchdog(std::move(watchdogFunction)) {}
        void timerCallback() override
        {
            if (watchdog)
                watchdog();
        }

    private:
        std::function<void()> watchdog;
    };

    void flushHydrationPaintPresentation();
    void hydrationWatchdogFired();

    // Window chrome and the heartbeat's counters.
    int windowMode = 0; // 0 picker, 1 DAW
    bool fullscreenMode = false;
    int bounceCounter = 0, transportCounter = 0, liveRegionCounter = 0, meterCounter = 0, previewCounter = 0;
    int sessionAudioCounter = 0;
    bool selectionEndSignalled = false;
    juce::uint32 midiReadPosition = 0;

    // Quit and shutdown.
    bool quitPending = false;
    ShutdownStage shutdownStage = none;
    double teardownStartMs = 0.0, stageStartMs = 0.0, nextWaitLogMs = 0.0;
    bool engineReleased = false;
    bool exitWithBusyWorkers = false;
    bool closed = false;
    void startTeardown();
    bool workersIdle() const;
    juce::String busyWorkersText(bool withWorkers) const;
    void removeQueuedJobsOfAllPools();
    void performRemainingTeardownSynchronously();
    void runCancelAsyncWorkStage();
    void keepTakeUnderWay();

    //==============================================================================
    // Bridge core (MainWindowBridge.cpp).
    tarnvelle::bridge::BridgeEnvelope::Hooks makeBridgeEnvelopeHooks();
    void accessInFlightRegistry(std::function<void(tarnvelle::bridge::InFlightRegistry&)> function);
    bool deferBridgeCallWhileExternalEditorCallIsActive(std::function<void()> function);
    // The app domain's methods that reach the window itself; empty when the method is not one of them.
    std::optional<juce::var> dispatchAppCommand(const juce::String& method, const juce::var& params,
                                                const juce::String& source);
    void setInAppOverlaysFromPage(const juce::var& params);
    bool inAppModalOpen = false;
    // The file choosers and the save dialog (MainWindowChoosers.cpp): the
    // three that answer at once and push later, and the two import choosers
    // answered when their dialog closes.
    std::optional<juce::var> dispatchChooserCommand(const juce::String& method, const juce::var& params);
    bool tryDispatchChooser(const juce::String& method, const juce::var& params,
                            std::function<void(const juce::var&)>& completion);
    // The save dialog's write on its lane; pushes "fileSaved" when done.
    void queueSaveWrite(const juce::File& target, const juce::String& base64, const juce::String& sourcePath,
                        const juce::String& saveRequestId, std::shared_ptr<tarnvelle::temprender::ScopedInUse> hold,
                        const juce::String& bridgeRequestId);
    // Account, link, reveal and update methods; empty when the method is not one of them.
    std::optional<juce::var> dispatchAccountCommand(const juce::String& method, const juce::var& params);

    std::atomic<bool> teardownStarted { false };
    // The web views' resource thread reaches the parts through getResource:
    // the destructor shuts it out, and waits for a call under way, before any
    // part goes (their own views are unregistered only as the parts go).
    mutable tarnvelle::CallGate resourceCalls;

    //==============================================================================
    // Command dispatch (MainWindowDispatch*.cpp).
    tarnvelle::commands::TrackCommands::Hooks makeTrackCommandHooks();
    tarnvelle::commands::TransportCommands::Hooks makeTransportCommandHooks();
    tarnvelle::commands::DeviceCommands::Hooks makeDeviceCommandHooks();
    tarnvelle::commands::PluginCommands::Hooks makePluginCommandHooks();
    tarnvelle::commands::InsertCommands::Hooks makeInsertCommandHooks();
    // "inserts.getAll" and "inserts.getById" asking for external plug-in state.
    bool tryDispatchExternalStateSave(const juce::String& method, const juce::var& params,
                                      std::function<void(const juce::var&)> completion);
    tarnvelle::commands::PreviewCommands::Hooks makePreviewCommandHooks();
    tarnvelle::commands::MixCommands::Hooks makeMixCommandHooks();
    tarnvelle::commands::AutomationCommands::Hooks makeAutomationCommandHooks();
    tarnvelle::commands::MidiCommands::Hooks makeMidiCommandHooks();
    juce::var routeWindowCommand(const juce::String& method, const juce::var& params, const juce::String& source,
                                 bool& handled);
    juce::var routeDomain(const juce::String& method, const juce::var& params, const juce::String& source);
    bool dispatchRequestResource(const juce::var& params, std::function<void(const juce::var&)> completion,
                                 const juce::String& source);
    void redispatchCarriedRequest(const juce::var& request, std::function<void(const juce::var&)> completion,
                                  const juce::String& source);
    // Region, peaks and analysis jobs (MainWindowRegionJobs.cpp) and the tempo
    // jobs (MainWindowTempoJobs.cpp): true when the method was one of them.
    bool tryDispatchRegionJob(const juce::String& method, const juce::var& params,
                              std::function<void(const juce::var&)>& completion);
    bool tryDispatchTempoJob(const juce::String& method, const juce::var& params,
                             std::function<void(const juce::var&)>& completion);
    // "clips.import": the file's content checked on the local-IO lane, the
    // pool entry made on the message thread; a file that changed meanwhile is
    // checked again (attempt counts from 1).
    void importClipBesideTheMessageThread(const juce::String& clipId, const juce::String& filePath,
                                          std::function<void(const juce::var&)> completion, int attempt);
    // Queues a job on a lane, registered in flight under the current request.
    void queueLaneJob(tarnvelle::SerialLane& lane, const juce::String& laneName, std::function<void()> job);
    // Recording commands (MainWindowRecording.cpp); empty when the method is not one of them.
    std::optional<juce::var> dispatchRecording(const juce::String& method, const juce::var& params);
    void startFinalPeaksJob(const std::map<juce::String, juce::File>& files, double intervalMs, int generation);
    // Marker commands (MainWindowMarkers.cpp).
    juce::var dispatchMarkers(const juce::String& method, const juce::var& params);

    // The session domain drives the hydration state kept above.
    friend class tarnvelle::SessionCommands;

    //==============================================================================
    // Everything above is plain state. The managers, the web view, the bridge
    // core, the command domains and the worker pools are the parts
    // (MainWindowParts.h): built after that state in their fixed order and
    // destroyed before it, the pools first so that their jobs end before any
    // manager goes. Each part is reached through a reference of its own name.
    struct Parts;
    std::unique_ptr<Parts> parts;

    EngineManager& engineManager;
    PluginScanner& pluginScanner;
    RegionManager& regionManager;
    MarkerManager& markerManager;
    RecordingManager& recordingManager;
    DeviceManager& deviceManager;
    SendManager& sendManager;
    InsertManager& insertManager;
    InsertTelemetryHub& insertTelemetryHub;
    MeterManager& meterManager;
    BounceManager& bounceManager;
    tarnvelle::measurementguard::MeasurementPluginGuard& measurementPluginGuard;
    LoudnessRenderer& loudnessRenderer;
    BoundedPlayback& boundedPlayback;
    FileSystemManager& fileSystemManager;
    AuthManager& authManager;
    LatencyCalibrator& latencyCalibrator;
    PreviewPlayer& previewPlayer;
    StreamingPreviewPlayer& streamingPreviewPlayer;
    LiveStreamManager& liveStreamManager;
    std::unique_ptr<MidiDeviceChangeNotifier>& midiDeviceChangeNotifier; // created in the constructor body
    UpdateManager& updateManager;

    tarnvelle::ResourceProvider& resourceProvider;
    MeterFramePublisher& meterFramePublisher;
    FrontendWebView& webView;
    WebViewHost& webViewHost;
    std::unique_ptr<tarnvelle::webview::WebView>& prewarmView;
    // The MIDI editor and automation windows, created in the constructor body.
    std::unique_ptr<tarnvelle::midieditorwindow::MidiEditorWindowHostImpl>& midiEditorWindowHost;
    std::unique_ptr<tarnvelle::midieditorwindow::MidiEditorWindowRouter>& midiEditorWindowRouter;
    std::unique_ptr<tarnvelle::automationwindow::AutomationWindowHostImpl>& automationWindowHost;
    std::unique_ptr<tarnvelle::automationwindow::AutomationWindowRouter>& automationWindowRouter;
    tarnvelle::FrontendRecovery& frontendRecovery;
    tarnvelle::MessageBoxSlot& messageBox; // at most one at a time
    LocalStorageMirror& localStorageMirror; // the main page's storage, for plug-in window pages

    tarnvelle::HydrationPaintWait& hydrationPaintWait;
    HydrationWatchdogTimer& hydrationWatchdog;

    tarnvelle::bridge::SnapshotStore& bridgeSnapshots;
    tarnvelle::bridge::PushChannel& pushChannel;
    tarnvelle::bridge::InFlightRegistry& inFlightRegistry;
    PendingReportTimer& pendingReportTimer;
    tarnvelle::bridge::BridgeEnvelope& bridgeEnvelope;

    tarnvelle::commands::WakeRecoveryState& wakeRecovery;
    tarnvelle::WakeRecovery& wakeRecoveryDriver;
    tarnvelle::commands::TrackCommands& trackCommands;
    tarnvelle::commands::TransportCommands& transportCommands;
    tarnvelle::commands::DeviceCommands& deviceCommands;
    tarnvelle::commands::PluginCommands& pluginCommands;
    tarnvelle::commands::InsertCommands& insertCommands;
    tarnvelle::commands::PreviewCommands& previewCommands;
    tarnvelle::commands::MixCommands& mixCommands;
    tarnvelle::commands::AutomationCommands& automationCommands;
    tarnvelle::commands::MidiCommands& midiCommands;
    // The one open file dialog (the plug-in folder chooser among them).
    tarnvelle::FileChooserSlot chooserSlot;
    tarnvelle::FileServiceCommands& fileServiceCommands;
    tarnvelle::SessionCommands& sessionCommands;

    tarnvelle::BridgeWorkerPools& bridgeWorkerPools;
    tarnvelle::SerialLane& hydrateReadPool;
    tarnvelle::SerialLane& analysisPool;
    tarnvelle::SerialLane& tempoPool;
    // The asynchronous dispatcher reaches the local-IO lane through this.
    tarnvelle::SerialLane* localIoPool;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(MainWindow)
};
