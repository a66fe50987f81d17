/*
 * Builds the main window's managers, web view, bridge and command objects as one object, wired
 * together by their member initialisers. Nearly all the managers work on the one engineManager,
 * and the command objects combine those managers with hooks made by the window. Callbacks hold a
 * plain pointer to the window and reach other parts through it when they run. The window binds its
 * own references to these members only after the whole structure is built, so the functions called
 * on owner here must not use those references at once; they may only capture the window for later.
 */
#pragma once

#include "app/window/MainWindow.h"

#include "app/session/HydrationPaintWait.h"
#include "app/session/SessionCommands.h"
#include "app/webview/ResourceProvider.h"
#include "bridge/BridgeWorkerPools.h"
#include "bridge/InFlightRegistry.h"
#include "bridge/PushChannel.h"
#include "bridge/SnapshotStore.h"
#include "bridge/commands/PreviewCommands.h"
#include "bridge/commands/WakeRecoveryGate.h"
#include "engine/BoundedPlayback.h"
#include "engine/EngineManager.h"
#include "engine/LiveStreamManager.h"
#include "engine/LocalStorageMirror.h"
#include "engine/MeterFramePublisher.h"
#include "engine/MeterManager.h"
#include "engine/MidiDeviceChangeNotifier.h"
#include "engine/PreviewPlayer.h"
#include "engine/StreamingPreviewPlayer.h"
#include "engine/devices/DeviceManager.h"
#include "engine/devices/LatencyCalibrator.h"
#include "engine/routing/SendManager.h"
#include "platform/MessageBoxSlot.h"
#include "platform/SerialLane.h"
#include "plugins/inserts/InsertManager.h"
#include "plugins/scan/PluginScanner.h"
#include "recording/RecordingManager.h"
#include "render/BounceManager.h"
#include "render/LoudnessRenderer.h"
#include "render/MeasurementPluginGuard.h"
#include "services/AuthManager.h"
#include "services/FileServiceCommands.h"
#include "services/FileSystemManager.h"
#include "services/UpdateManager.h"
#include "timeline/MarkerManager.h"
#include "timeline/RegionManager.h"
#include "windows/AutomationWindowHost.h"
#include "windows/AutomationWindowRouter.h"
#include "windows/InsertTelemetryHub.h"
#include "windows/MidiEditorWindowHost.h"
#include "windows/MidiEditorWindowRouter.h"

// What the main window owns beyond its plain state, in the order it is built;
// members are destroyed in reverse, so the shutdown relies on this order. Only
// the unit that builds and destroys the window (MainWindowComposition.cpp)
// needs it; the others reach each part through the window's reference.
struct MainWindow::Parts
{
    explicit Parts(MainWindow& window) : owner(window) {}

    // Stays the first member: the initialisers below read it, and placed after them it would still
    // be unbound.
    MainWindow& owner;

    //==============================================================================
    // Managers, in the order they are built; no manager owns another.
    EngineManager engineManager;
    // Works on the engine that engineManager holds, so it must come after it and be destroyed
    // before it.
    PluginScanner pluginScanner { engineManager.getEngine() };
    RegionManager regionManager { engineManager };
    MarkerManager markerManager { engineManager };
    // The window's constructor gives this manager a pointer to regionManager and the reverse. This
    // one is destroyed first, so regionManager's destructor must not call through its pointer.
    RecordingManager recordingManager { engineManager };
    DeviceManager deviceManager { engineManager };
    SendManager sendManager { engineManager };
    InsertManager insertManager { engineManager, pluginScanner };
    // The callbacks do not check that the window is alive, so the hub must not be handed to an
    // owner that outlives it.
    InsertTelemetryHub insertTelemetryHub {
        [window = &owner](const juce::String& insertId) { return window->findTelemetryPlugin(insertId); },
        [window = &owner](const juce::String& key, const juce::var& payload) { window->deliverTelemetry(key, payload); },
        [window = &owner](const juce::String& key) { return window->isTelemetrySubscriberAlive(key); }
    };
    MeterManager meterManager { engineManager };
    BounceManager bounceManager { engineManager };
    // Its folder is the one that holds the scanner's pedal file, so pluginScanner must already
    // exist. The constructor body passes its address to loudnessRenderer, which is declared later
    // and therefore destroyed while the guard is still there.
    tarnvelle::measurementguard::MeasurementPluginGuard measurementPluginGuard {
        pluginScanner.getInstantiationPedalFile().getParentDirectory()
    };
    LoudnessRenderer loudnessRenderer { engineManager };
    BoundedPlayback boundedPlayback { engineManager };
    // The sample store's downloader and a clean-up job on the local I/O pool refer to this object.
    // The window's destructor removes the downloader, and the pool, declared below, is destroyed
    // earlier.
    FileSystemManager fileSystemManager;
    AuthManager authManager;
    LatencyCalibrator latencyCalibrator { engineManager };
    PreviewPlayer previewPlayer { engineManager };
    StreamingPreviewPlayer streamingPreviewPlayer { engineManager.getAudioDeviceManager() };
    // Built on streamingPreviewPlayer, so it must stay below it.
    LiveStreamManager liveStreamManager { streamingPreviewPlayer,
                                          [window = &owner](const juce::String& event, const juce::var& data) {
                                              window->pushLiveStreamEvent(event, data);
                                          } };
    // Its callbacks read the transport through engineManager, which is destroyed later.
    std::unique_ptr<MidiDeviceChangeNotifier> midiDeviceChangeNotifier; // created in the constructor body
    // The web view is built further down, so a state sent from this manager's own constructor
    // would come before there is a page.
    UpdateManager updateManager { [window = &owner](const juce::var& state) { window->pushToJS("updateState", state); } };

    //==============================================================================
    // The main web view (MainWindowWebView.cpp); the constructor body calls initialiseWebView.
    tarnvelle::ResourceProvider resourceProvider;
    MeterFramePublisher meterFramePublisher { 16128 };
    // The window makes the options while this structure is half built. Only the members above
    // exist then; callbacks in the options may touch later ones only when they run.
    FrontendWebView webView { owner.createMainWebViewOptions() };
    // The window shows this host as non-owned content, so it is destroyed here and not by the
    // window's content handling.
    WebViewHost webViewHost { webView };
    std::unique_ptr<tarnvelle::webview::WebView> prewarmView;
    // The MIDI editor and automation windows, created in the constructor body.
    std::unique_ptr<tarnvelle::midieditorwindow::MidiEditorWindowHostImpl> midiEditorWindowHost;
    // Built with a reference to the host, so it is declared after it and destroyed first. The
    // host's callbacks test it for null because the host is created and wired before the router
    // exists.
    std::unique_ptr<tarnvelle::midieditorwindow::MidiEditorWindowRouter> midiEditorWindowRouter;
    std::unique_ptr<tarnvelle::automationwindow::AutomationWindowHostImpl> automationWindowHost;
    // Keeps the order of the MIDI pair: the router goes before its host.
    std::unique_ptr<tarnvelle::automationwindow::AutomationWindowRouter> automationWindowRouter;
    tarnvelle::FrontendRecovery frontendRecovery { webView, owner.makeFrontendRecoveryHooks() };
    tarnvelle::MessageBoxSlot messageBox; // at most one at a time
    LocalStorageMirror localStorageMirror;

    // The hydration's paint wait and watchdog (the session domain drives them).
    tarnvelle::HydrationPaintWait hydrationPaintWait { [window = &owner] { window->flushHydrationPaintPresentation(); },
                                                       500 };
    // The window passes this on to sessionCommands, which is built further down, so the timer must
    // not fire before construction ends.
    HydrationWatchdogTimer hydrationWatchdog { [window = &owner] { window->hydrationWatchdogFired(); } };

    //==============================================================================
    // Bridge core (MainWindowBridge.cpp). The envelope must outlive the lanes:
    // lanes are destroyed first and wait for their running jobs.
    tarnvelle::bridge::SnapshotStore bridgeSnapshots;
    // The teardown state is asked for at each call, not fixed when the channel is built.
    tarnvelle::bridge::PushChannel pushChannel { bridgeSnapshots,
                                                 [window = &owner] { return window->hasTeardownStarted(); } };
    tarnvelle::bridge::InFlightRegistry inFlightRegistry {
        juce::File::getSpecialLocation(juce::File::userHomeDirectory).getFullPathName(),
        tarnvelle::bridge::Platform::linuxDesktop
    };
    PendingReportTimer pendingReportTimer { [window = &owner] { return window->bridgePendingReports(); } };
    tarnvelle::bridge::BridgeEnvelope bridgeEnvelope { owner.makeBridgeEnvelopeHooks(), inFlightRegistry,
                                                       owner.currentBridgeRequestId };

    //==============================================================================
    // Command dispatch (MainWindowDispatch*.cpp).
    tarnvelle::commands::WakeRecoveryState wakeRecovery;
    // Works on the state object declared just above, which must therefore exist first and go last.
    tarnvelle::WakeRecovery wakeRecoveryDriver { wakeRecovery, owner.makeWakeRecoveryHooks() };
    // Here and below, the hooks are made while later command objects do not exist yet. A hook may
    // use those only when it is called, not while it is being made.
    tarnvelle::commands::TrackCommands trackCommands { engineManager, owner.makeTrackCommandHooks() };
    tarnvelle::commands::TransportCommands transportCommands { engineManager, owner.makeTransportCommandHooks() };
    tarnvelle::commands::DeviceCommands deviceCommands { engineManager, deviceManager, latencyCalibrator,
                                                         owner.makeDeviceCommandHooks() };
    tarnvelle::commands::PluginCommands pluginCommands { pluginScanner, owner.makePluginCommandHooks() };
    tarnvelle::commands::InsertCommands insertCommands { insertManager, engineManager, owner.makeInsertCommandHooks() };
    tarnvelle::commands::PreviewCommands previewCommands { previewPlayer, streamingPreviewPlayer, liveStreamManager,
                                                           owner.makePreviewCommandHooks() };
    tarnvelle::commands::MixCommands mixCommands { engineManager, sendManager, owner.makeMixCommandHooks() };
    tarnvelle::commands::AutomationCommands automationCommands { engineManager, owner.makeAutomationCommandHooks() };
    tarnvelle::commands::MidiCommands midiCommands { engineManager, owner.makeMidiCommandHooks() };
    tarnvelle::FileServiceCommands fileServiceCommands { fileSystemManager };
    // Takes the whole window instead of hooks. It comes after the other command objects, but the
    // pools below do not exist yet while its constructor runs.
    tarnvelle::SessionCommands sessionCommands { owner };

    // The pools come last: they are destroyed first, so their jobs end before any manager goes.
    tarnvelle::BridgeWorkerPools bridgeWorkerPools;
    // The lanes are destroyed from the bottom up, before bridgeWorkerPools. During shutdown a job
    // here must not post to analysisPool or tempoPool, which have already gone.
    tarnvelle::SerialLane hydrateReadPool { "TV Hydrate Read" };
    tarnvelle::SerialLane analysisPool { "TV Analysis" };
    tarnvelle::SerialLane tempoPool { "Tarnvelle Tempo" };

    // A copy would have members that still refer to the managers of the original.
    JUCE_DECLARE_NON_COPYABLE(Parts)
};
