// The main window as composition root: the constructor body that wires the
// managers and shapes the window, and the two start-up sweeps.
#include "app/window/MainWindowParts.h"
#include "bridge/MidiWindowGates.h"

#include "audioengine/devices/DeviceManager.h"

#include "diagnostics/DiagnosticManager.h"
#include "diagnostics/LogLine.h"
#include "instruments/SampleContentCommands.h"
#include "monitoring/BootPhase.h"
#include "platform/AppFolders.h"
#include "platform/X11ErrorLog.h"
#include "plugins/scan/PluginFaultRecorder.h"
#include "recording/RecordingManager.h"
#include "render/TempRender.h"
#include "windows/TarnvelleWindowChrome.h"

#include <iostream>
#include <sys/stat.h>

MainWindow::MainWindow(const juce::String& name)
    : juce::DocumentWindow(name, juce::Colours::black, juce::DocumentWindow::allButtons, true),
      parts(std::make_unique<Parts>(*this)),
      engineManager(parts->engineManager),
      pluginScanner(parts->pluginScanner),
      regionManager(parts->regionManager),
      markerManager(parts->markerManager),
      recordingManager(parts->recordingManager),
      deviceManager(parts->deviceManager),
      sendManager(parts->sendManager),
      insertManager(parts->insertManager),
      insertTelemetryHub(parts->insertTelemetryHub),
      meterManager(parts->meterManager),
      bounceManager(parts->bounceManager),
      measurementPluginGuard(parts->measurementPluginGuard),
      loudnessRenderer(parts->loudnessRenderer),
      boundedPlayback(parts->boundedPlayback),
      fileSystemManager(parts->fileSystemManager),
      authManager(parts->authManager),
      latencyCalibrator(parts->latencyCalibrator),
      previewPlayer(parts->previewPlayer),
      streamingPreviewPlayer(parts->streamingPreviewPlayer),
      liveStreamManager(parts->liveStreamManager),
      midiDeviceChangeNotifier(parts->midiDeviceChangeNotifier),
      updateManager(parts->updateManager),
      resourceProvider(parts->resourceProvider),
      meterFramePublisher(parts->meterFramePublisher),
      webView(parts->webView),
      webViewHost(parts->webViewHost),
      prewarmView(parts->prewarmView),
      midiEditorWindowHost(parts->midiEditorWindowHost),
      midiEditorWindowRouter(parts->midiEditorWindowRouter),
      automationWindowHost(parts->automationWindowHost),
      automationWindowRouter(parts->automationWindowRouter),
      frontendRecovery(parts->frontendRecovery),
      messageBox(parts->messageBox),
      localStorageMirror(parts->localStorageMirror),
      hydrationPaintWait(parts->hydrationPaintWait),
      hydrationWatchdog(parts->hydrationWatchdog),
      bridgeSnapshots(parts->bridgeSnapshots),
      pushChannel(parts->pushChannel),
      inFlightRegistry(parts->inFlightRegistry),
      pendingReportTimer(parts->pendingReportTimer),
      bridgeEnvelope(parts->bridgeEnvelope),
      wakeRecovery(parts->wakeRecovery),
      wakeRecoveryDriver(parts->wakeRecoveryDriver),
      trackCommands(parts->trackCommands),
      transportCommands(parts->transportCommands),
      deviceCommands(parts->deviceCommands),
      pluginCommands(parts->pluginCommands),
      insertCommands(parts->insertCommands),
      previewCommands(parts->previewCommands),
      mixCommands(parts->mixCommands),
      automationCommands(parts->automationCommands),
      midiCommands(parts->midiCommands),
      fileServiceCommands(parts->fileServiceCommands),
      sessionCommands(parts->sessionCommands),
      bridgeWorkerPools(parts->bridgeWorkerPools),
      hydrateReadPool(parts->hydrateReadPool),
      analysisPool(parts->analysisPool),
      tempoPool(parts->tempoPool),
      localIoPool(&parts->bridgeWorkerPools.localIoPool)
{
    // The web view's boot sub-phase ends here; the view is hosted below.
    initialiseWebView();
    // An X error, a plug-in editor's included, is logged and the program goes on.
    tarnvelle::X11ErrorLog::install([](const juce::String& line) { tarnvelle::logEverywhere(line); });

    measurementPluginGuard.recoverFromPreviousRun();
    loudnessRenderer.setMeasurementGuard(&measurementPluginGuard);
    tarnvelle::pluginfault::install(pluginScanner.getStateFolder());
    // A manual rescan that ends with problems is reported while the program runs.
    pluginScanner.setReportSink([](const juce::String& kind, std::function<juce::var()> build, std::function<void(bool)> stored) {
        DiagnosticManager::instance().enqueueReportBuiltOnWriter(kind, std::move(build), std::move(stored));
    });

    recordingManager.setLoopPassTarget(&regionManager, [safe = juce::Component::SafePointer<MainWindow>(this)] {
        if (safe != nullptr && ! safe->hasTeardownStarted())
            safe->pushRegionListIfChanged(true);
    });
    regionManager.setRecordingManager(&recordingManager);
    regionManager.setMissingAudioChanged([safe = juce::Component::SafePointer<MainWindow>(this)] {
        if (safe != nullptr && ! safe->hasTeardownStarted())
            safe->pushRegionListIfChanged(false);
    });
    installEngineCallbacks();
    installMidiDeviceWatcher();

    std::cout << "[Tarnvelle][startup] webview constructed; MainWindow ctor body" << std::endl;

    // Borderless: the page draws the title bar, the buttons and the resize handles.
    setUsingNativeTitleBar(false);
    setTitleBarHeight(0);
    setTitleBarButtonsRequired(0, false);
    setDropShadowEnabled(false);
    setContentNonOwned(&webViewHost, true);
    setResizable(true, true);
    enterPickerWindowMode();
    applyInitialWindowBounds();

    // Leftovers of earlier runs: request files, temporary files and own renders.
    const auto requestFolder = tarnvelle::appfolders::configurationFolder().getChildFile("BridgeRequests");
    const auto requestCutOff = juce::Time::getCurrentTime() - juce::RelativeTime::seconds(60.0);
    localIoPool->addJob([requestFolder, requestCutOff] { sweepBridgeRequestFiles(requestFolder, requestCutOff); });
    // Every writer of this process records its temporary files in the journal
    // of the configuration folder, which the file service keeps. At start-up,
    // the temporary files that writers killed mid-way left: only those the
    // journal recorded, whose writers have gone.
    tarnvelle::TemporaryFileJournal::installForThisProcess(fileSystemManager.temporaryFileJournal());
    localIoPool->addJob([&files = fileSystemManager] { files.removeAbandonedTemporaries(); });
    localIoPool->addJob([] {
        sweepOwnRenderFiles(tarnvelle::temprender::directory(), juce::File::getSpecialLocation(juce::File::tempDirectory),
                            juce::Time::currentTimeMillis() - 3600000);
    });

    insertManager.setMainWindow(this);
    // The paint wait's bound runs on the window's clock, as the restore's logged times do.
    hydrationPaintWait.setClock([this] { return hiResNowMs(); });
    // A hide is always heard of (visibilityChanged); a minimise not always.
    hydrationPaintWait.setUnseenCheck([this] { return isMinimised(); });
    insertManager.onAutomationRequest = [this](const juce::var& request) { pushToJS("insertAutomationRequest", request); };
    insertManager.onPluginWindowKey = [this](const juce::var& key) { pushToJS("pluginWindowKey", key); };
    installPluginWindowFactories();
    // The MIDI editor and its tools: one host and one router for the window's life.
    {
        using namespace tarnvelle::midieditorwindow;
        auto pageUrl = [](const juce::String& surface) {
            return juce::URL(tarnvelle::webview::WebView::getResourceProviderRoot() + "plugin-window.html").withParameter("tarnvelleSurface", surface);
        };
        midiEditorWindowHost = std::make_unique<MidiEditorWindowHostImpl>();
        auto& host = *midiEditorWindowHost;
        host.owner = juce::Component::SafePointer<juce::Component>(this);
        host.onEditorWindowClosed = [this] {
            if (midiEditorWindowRouter != nullptr)
                midiEditorWindowRouter->windowClosedByUser();
        };
        host.onToolWindowClosed = [this](const juce::String& tool) {
            if (midiEditorWindowRouter != nullptr)
                midiEditorWindowRouter->toolWindowClosedByUser(tool);
        };
        host.onEditorBoundsChanged = [this](juce::Rectangle<int> bounds) {
            if (midiEditorWindowRouter != nullptr)
                midiEditorWindowRouter->windowBoundsChanged(bounds);
        };
        host.editorOptionsFactory = [this](juce::Component::SafePointer<juce::Component> window) {
            return withBridgeForWindow(sharedDataWebBrowserOptions(), editorBridgeSource(), window);
        };
        host.editorUrlFactory = [pageUrl](const juce::String& trackId) {
            return pageUrl("midi-editor").withParameter("trackId", trackId).toString(true);
        };
        host.toolOptionsFactory = [this](const juce::String& sourceKey, juce::Component::SafePointer<juce::Component> window) {
            return withBridgeForWindow(sharedDataWebBrowserOptions(), sourceKey, window);
        };
        host.toolUrlFactory = [pageUrl](const juce::String& tool, const juce::String& trackId) {
            return pageUrl("midi-tool").withParameter("tool", tool).withParameter("trackId", trackId).toString(true);
        };
        midiEditorWindowRouter = std::make_unique<MidiEditorWindowRouter>(
            host, [this](const juce::String& event, const juce::var& data) { pushToJS(event, data); },
            [this](const juce::var& context) { return storeBridgeSnapshotJson(juce::JSON::toString(context)); });
    }
    installAutomationWindow();

    // Sample content: installed instruments live under the configuration
    // folder, zones download through the file service, and every status
    // change reaches the page and, through the relay, the editor windows.
    auto& sampleStore = tarnvelle::instruments::SampleInstrumentStore::shared();
    sampleStore.setContentRoot(tarnvelle::instruments::SampleInstrumentStore::defaultContentRoot());
    sampleStore.setDownloader([&files = fileSystemManager](const juce::String& url, const juce::File& destination,
                                                           const std::function<void(juce::int64, juce::int64)>& progress)
                              { return files.downloadFile(url, destination.getFullPathName(), progress); });
    sampleStore.setStatusCallback([this](const juce::String& id, const tarnvelle::instruments::ContentStatus& status)
    {
        const auto object = tarnvelle::instruments::sampleContentStatusToVar(id, status);
        pushToJS("sampleContentStatus", object);
        if (auto& relay = tarnvelle::instruments::pluginWindowRelay())
            relay(object);
    });
    tarnvelle::instruments::pluginWindowRelay() = [this](const juce::var& status) { emitToEditorWindows("sampleContentStatus", status); };
}

MainWindow::~MainWindow()
{
    TarnvelleWindowChrome::prepareWindowForTeardown(*this); // no stale fallback for a later window at this address
    // Nothing may reach the window while its members go: no more ticks, no
    // more resource calls from the web views' thread, and pending bounce
    // requests are answered now rather than from the manager's destructor.
    stopTimer();
    beginTeardown();
    resourceCalls.shut();
    // Install jobs download through this window's file service: stop them
    // and let them end before the service goes.
    fileSystemManager.cancelAllTransfers();
    auto& sampleStore = tarnvelle::instruments::SampleInstrumentStore::shared();
    sampleStore.beginShutdown();
    sampleStore.setStatusCallback({});
    tarnvelle::instruments::pluginWindowRelay() = nullptr;
    sampleStore.setDownloader({});
    for (int waited = 0; waited < 1500 && sampleStore.isBusy(); ++waited)
        juce::Thread::sleep(10);
    if (! bounceManager.isIdle())
        bounceManager.cancelActiveRenderAsync();
}

// MIDI inputs that come or go while the transport runs are reported to the
// page; the first list read is the baseline.
void MainWindow::installMidiDeviceWatcher()
{
    midiDeviceChangeNotifier = std::make_unique<MidiDeviceChangeNotifier>(); // replaces any earlier watcher
    midiDeviceChangeNotifier->setTransportActivityFunction([this] {
        using Activity = MidiDeviceChangeNotifier::TransportActivity;
        auto* edit = engineManager.getEdit();
        if (edit == nullptr)
            return Activity::none;
        auto& transport = edit->getTransport();
        return transport.isRecording() ? Activity::recording : transport.isPlaying() ? Activity::playing : Activity::none;
    });
    midiDeviceChangeNotifier->setChangeCallback([this](const MidiDeviceChangeNotifier::Change& change) {
        pushToJS("inputDevicesChanged", MidiDeviceChangeNotifier::toEventData(change));
    });
    auto source = [this] { return engineManager.getEngine().getDeviceManager().getAvailableMidiInputDevices(); };
    midiDeviceChangeNotifier->handleDeviceList(source());
    midiDeviceChangeNotifier->startWatching(source);
}

juce::int64 MainWindow::engineBulkEditClockMs()
{
    return EngineManager::bulkEditClockMs();
}

// The engine manager's callback slots. A stop while a take is active
// finalises the take; otherwise it only refreshes the transport.
void MainWindow::installEngineCallbacks()
{
    const juce::Component::SafePointer<MainWindow> safe(this);
    auto transportStopped = [safe] {
        if (safe == nullptr || safe->hasTeardownStarted())
            return;
        if (safe->recordingManager.isTakeActive())
            safe->finalizeRecordingStop();
        else
            safe->pushTransportStateIfChanged();
    };
    engineManager.recordingStopHooks[0] = transportStopped;
    engineManager.recordingStopHooks[1] = transportStopped;
    engineManager.onRecordingInterruptedBySeek = [safe] {
        if (safe != nullptr && ! safe->hasTeardownStarted())
            safe->finalizeRecordingStopIfTakeActive();
    };
    // Automation hand-backs write plug-in parameters as the host, so an open
    // editor does not take them for the user's own changes.
    engineManager.runUnderHostEdit = [this](std::function<void()> write) { runAutomationHandbacksAsHostSet(write); };

    auto trackListChanged = [safe] {
        juce::MessageManager::callAsync([safe] {
            if (safe != nullptr && ! safe->hasTeardownStarted())
                safe->pushTrackListIfChanged();
        });
    };
    engineManager.trackListChangedHooks[0] = trackListChanged;
    engineManager.trackListChangedHooks[1] = trackListChanged;

    engineManager.onNotice = [this](const juce::String& code, const juce::String& title, const juce::String& message) {
        pushRecordingNotice(code, title, message);
    };
    engineManager.getAudioInputHealth().noticeCallback = [this](const AudioInputHealth::Notice& notice) {
        pushRecordingNotice(notice.code, notice.title, notice.message);
    };
    engineManager.onMidiInputWarning = [this](const juce::String& trackId, const juce::String& code, const juce::String& message) {
        pushMidiInputWarning(trackId, code, message);
    };
}

// The page presents what it has painted so a hydration step can wait on it.
void MainWindow::flushHydrationPaintPresentation()
{
    webViewHost.repaint();
}

// The session domain keeps the hydration's deadline.
void MainWindow::hydrationWatchdogFired()
{
    sessionCommands.hydrationWatchdogFired();
}

bool MainWindow::createInitialEdit()
{
    if (! prepareForEditReplacement())
        return false;
    engineManager.createNewEdit();
    return engineManager.getEdit() != nullptr;
}

//==============================================================================
bool MainWindow::isBridgeRequestFileName(const juce::String& name)
{
    if (name.length() != 45 || ! name.startsWith("request-") || ! name.endsWith(".json"))
        return false;
    for (int i = 8; i < 40; ++i)
        if (! juce::CharacterFunctions::isLetterOrDigit(name[i]) || juce::CharacterFunctions::getHexDigitValue(name[i]) < 0)
            return false;
    return true;
}

bool MainWindow::isOwnBounceFileName(const juce::String& name)
{
    if (! name.startsWith("tarnvelle_bounce_") || ! name.endsWith(".wav"))
        return false;
    const auto digits = name.substring(17, name.length() - 4);
    return digits.isNotEmpty() && digits.containsOnly("0123456789");
}

namespace
{
// A regular file that is not a symbolic link (lstat, so a link to a file does not count).
bool isPlainFile(const juce::File& file)
{
    struct stat info {};
    return ::lstat(file.getFullPathName().toRawUTF8(), &info) == 0 && S_ISREG(info.st_mode);
}
} // namespace

int MainWindow::sweepBridgeRequestFiles(const juce::File& folder, juce::Time cutOff)
{
    if (! folder.isDirectory())
        return 0;
    int deleted = 0;
    for (const auto& entry : juce::RangedDirectoryIterator(folder, false, "*", juce::File::findFiles))
    {
        const auto file = entry.getFile();
        if (isBridgeRequestFileName(file.getFileName()) && isPlainFile(file)
            && file.getLastModificationTime() < cutOff && file.deleteFile())
            ++deleted;
    }
    return deleted;
}

int MainWindow::sweepOwnRenderFiles(const juce::File& renderFolder, const juce::File& systemTemp, juce::int64 cutOffMs)
{
    int deleted = 0;
    auto sweep = [&](const juce::File& folder, auto accepts) {
        if (! folder.isDirectory())
            return;
        for (const auto& entry : juce::RangedDirectoryIterator(folder, false, "*.wav", juce::File::findFiles))
        {
            const auto file = entry.getFile();
            if (! accepts(file.getFileName()) || file.isSymbolicLink() || ! isPlainFile(file))
                continue;
            // Whole seconds, as the file system reports them.
            if ((file.getLastModificationTime().toMilliseconds() / 1000) * 1000 < cutOffMs && file.deleteFile())
                ++deleted;
        }
    };
    sweep(renderFolder, [](const juce::String& name) { return tarnvelle::temprender::isOwnRenderName(name); });
    sweep(systemTemp, [](const juce::String& name) { return isOwnBounceFileName(name); });
    return deleted;
}
