#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "bridge/BridgeEnvelope.h"
#include "bridge/BridgeWorkerPools.h"
#include "bridge/InFlightRegistry.h"
#include "bridge/PushChannel.h"
#include "bridge/SnapshotStore.h"
#include "platform/SerialLane.h"
#include "app/StartupProject.h"
#include "plugins/scan/PluginScanner.h"
#include "app/FrontendRecovery.h"
#include "app/FrontendWebView.h"
#include "app/ResourceProvider.h"
#include "platform/MessageBoxSlot.h"

namespace juce
{
class AudioDeviceManager;
}

#include <atomic>
#include <functional>
#include <optional>

// The composition root: owns every manager and the main web view.
class MainWindow : public juce::DocumentWindow,
                   private juce::Timer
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
    void startMainTimer() { startTimer(16); }

    // Boot and shutdown steps. MainWindowBoot.cpp holds replaceable default
    // bodies until the web view, the engine and the staged shutdown bring theirs.
    void prepareForEditReplacement();
    void loadFrontend();
    void prewarmPluginWindowWebContent();
    void revealBootCloakedWindow(const juce::String& reason);
    juce::AudioDeviceManager* getAudioDeviceManagerForPreScan();
    std::function<void(const juce::String&, int, int)> backgroundScanProgressReporter();
    std::function<void()> backgroundScanCompletionReporter();
    void requestQuit();
    void prepareToClose();
    bool exitedWithBusyWorkers() const noexcept { return exitWithBusyWorkers; }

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
    FrontendWebView& getMainWebView() noexcept { return webView; }
    WebViewHost& getWebViewHost() noexcept { return webViewHost; }

private:
    void timerCallback() override;

    // Boot members (MainWindowBoot.cpp); the scanner comes first among the managers.
    PluginScanner pluginScanner;
    tarnvelle::StartupProject* startupProject = nullptr;
    bool exitWithBusyWorkers = false;

    //==============================================================================
    // Bridge core members (MainWindowBridge.cpp). The envelope must outlive
    // the lanes: lanes are destroyed first and wait for their running jobs.
    tarnvelle::bridge::BridgeEnvelope::Hooks makeBridgeEnvelopeHooks();
    void accessInFlightRegistry(std::function<void(tarnvelle::bridge::InFlightRegistry&)> function);
    bool deferBridgeCallWhileExternalEditorCallIsActive(std::function<void()> function);

    std::atomic<bool> teardownStarted { false };
    tarnvelle::bridge::SnapshotStore bridgeSnapshots;
    tarnvelle::bridge::PushChannel pushChannel { bridgeSnapshots, [this] { return hasTeardownStarted(); } };
    tarnvelle::bridge::InFlightRegistry inFlightRegistry {
        juce::File::getSpecialLocation(juce::File::userHomeDirectory).getFullPathName(),
        tarnvelle::bridge::Platform::linuxDesktop
    };
    PendingReportTimer pendingReportTimer { [this] { return bridgePendingReports(); } };
    tarnvelle::bridge::BridgeEnvelope bridgeEnvelope { makeBridgeEnvelopeHooks(), inFlightRegistry,
                                                       currentBridgeRequestId };
    tarnvelle::BridgeWorkerPools bridgeWorkerPools;
    tarnvelle::SerialLane hydrateReadPool { "TV Hydrate Read" };
    tarnvelle::SerialLane analysisPool { "TV Analysis" };
    tarnvelle::SerialLane tempoPool { "Tarnvelle Tempo" };
    // The asynchronous dispatcher reaches the local-IO lane through this.
    tarnvelle::SerialLane* localIoPool = &bridgeWorkerPools.localIoPool;

    //==============================================================================
    // Web view members (MainWindowWebView.cpp); the constructor body calls initialiseWebView.
    tarnvelle::webview::WebView::Options createMainWebViewOptions();
    tarnvelle::FrontendRecovery::Hooks makeFrontendRecoveryHooks();
    void initialiseWebView();
    void showMessageBox(const juce::String& title, const juce::String& message, const juce::StringArray& buttons,
                        std::function<void(int)> onResult);

    tarnvelle::ResourceProvider resourceProvider;
    FrontendWebView webView { createMainWebViewOptions() };
    WebViewHost webViewHost { webView };
    std::unique_ptr<tarnvelle::webview::WebView> prewarmView;
    tarnvelle::FrontendRecovery frontendRecovery { webView, makeFrontendRecoveryHooks() };
    tarnvelle::MessageBoxSlot messageBox; // at most one at a time

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(MainWindow)
};
