// The main window's web view: its options, the resource provider, frontend
// loading and renderer recovery, the restarted notice, the prewarm view and
// native file drops.
#include "app/window/MainWindow.h"
#include "plugins/builtin/TarnvellePlugin.h"
#include "plugins/inserts/PluginEditorWindow.h"
#include "recording/RecordingManager.h"
#include "windows/PluginWindowContent.h"
#include "windows/PluginWindowWebView.h"
#include "windows/AutomationWindowHost.h"
#include "windows/AutomationWindowRouter.h"

#include "app/boot/StartupProject.h"
#include "app/webview/NativeFileDrop.h"
#include "app/webview/ResourceProvider.h"
#include "diagnostics/DiagnosticManager.h"
#include "diagnostics/LogLine.h"
#include "engine/EngineManager.h"
#include "engine/LocalStorageMirror.h"
#include "engine/MeterFramePublisher.h"
#include "monitoring/BootPhase.h"
#include "platform/AppFolders.h"
#include "timeline/RegionManager.h"
#include "platform/MessageBoxSlot.h"
#include "services/UpdateManager.h"

// Builds the main page's options in one chain. Its bridge calls carry an empty source key and a
// null window, whereas the pages set up by withBridgeForWindow pass their own key and window, so
// handleBridgeMessage can tell the callers apart.
tarnvelle::webview::WebView::Options MainWindow::createMainWebViewOptions()
{
    tarnvelle::bootphase::begin("WebView creation"); // ended when the constructor body sets the view up
    return tarnvelle::createWebBrowserOptions()
        .withNativeFileDropHandler([this](const juce::String& phase, const juce::StringArray& paths, int x, int y) {
            handleNativeFileDrag(phase, paths, x, y);
        })
        .withNativeIntegrationEnabled()
        .withResourceProvider([this](const juce::String& path) { return getResource(path); },
                              juce::String(tarnvelle::frontendDevelopmentOrigin))
        .withNativeFunction("tarnvelleBridge",
                            [this](const juce::Array<juce::var>& args, tarnvelle::webview::WebView::NativeFunctionCompletion done) {
                                // The completion is copied into the reply lambda, so the reply
                                // stays callable after this function has returned.
                                handleBridgeMessage(args, [done](const juce::var& reply) { done(reply); }, {}, nullptr);
                            })
        .withBackgroundColour(0xff1a1a1a)
        .withWebsiteDataFolder(tarnvelle::appfolders::configurationFolder().getChildFile("WebView"));
}

// A base that callers extend: withBridgeForWindow adds resources and the bridge,
// prewarmPluginWindowWebContent adds resources only.
tarnvelle::webview::WebView::Options MainWindow::secondaryWebBrowserOptions() const
{
    // Plug-in editor pages and the prewarm view start with the main page's
    // storage: their own is ephemeral.
    auto options = tarnvelle::createWebBrowserOptions().withEphemeralWebsiteData(true).withBackgroundColour(0xff191919);
    // The seed is a copy of the mirror taken when the options are built, so later changes to the
    // mirror do not reach a view already created from them. An empty mirror adds no script.
    if (! localStorageMirror.isEmpty())
        options = options.withUserScript(tarnvelle::localStorageSeedScript(localStorageMirror.toStringPairs()));
    return options;
}

// Unlike secondaryWebBrowserOptions, this does not mark the website data ephemeral, so it adds no
// storage seed either.
tarnvelle::webview::WebView::Options MainWindow::sharedDataWebBrowserOptions() const
{
    return tarnvelle::createWebBrowserOptions().withBackgroundColour(0xff191919).withSharedWebProcess();
}

// Second half of the setup that createMainWebViewOptions starts: it closes the boot phase,
// connects the lookups and the script sink, and puts the host component into the window.
void MainWindow::initialiseWebView()
{
    tarnvelle::bootphase::end("WebView creation");
    resourceProvider.setSnapshotLookup([this](const juce::String& path) { return findBridgeSnapshot(path); });
    // No large frame gives nullopt rather than an empty string, so the provider can tell "nothing
    // yet" from a frame.
    resourceProvider.setLatestMeterFrameLookup([this]() -> std::optional<juce::String> {
        juce::String text;
        if (meterFramePublisher.getLatestLargeFrame(text))
            return text;
        return std::nullopt;
    });
    // The sink is stored outside this method, so it checks the window on each call and drops the
    // script once the window is gone.
    setPushScriptSink([safe = juce::Component::SafePointer<MainWindow>(this)](const juce::String& script) {
        if (safe != nullptr)
            safe->webView.evaluateJavascript(script);
    });
    // Sends the same report as the reportTermination hook, but with an empty recovery text because
    // no recovery is attached to it.
    webView.unhandledTerminationReport = [](const juce::String& reason) {
        DiagnosticManager::instance().reportWebProcessTerminated(reason, "main_window", "");
    };
    // The size is set before the host becomes the content, because passing true below makes the
    // window fit its content. A window of 640 by 900 therefore gives a host of 800 by 900 and
    // grows to match. The window does not own the host and will not delete it.
    webViewHost.setSize(juce::jmax(800, getWidth()), juce::jmax(600, getHeight()));
    setContentNonOwned(&webViewHost, true);
}

// Shared by the main view, the prewarm view and the bridged windows. The pass is a local held
// until the return, so the whole lookup runs under it; when the gate refuses, the provider is not
// touched and the request gets no resource.
std::optional<tarnvelle::webview::Resource> MainWindow::getResource(const juce::String& path) const
{
    const tarnvelle::CallGate::Pass pass(resourceCalls);
    if (! pass)
        return std::nullopt;
    return resourceProvider.getResource(path);
}

juce::String MainWindow::getMimeForExtension(const juce::String& extension)
{
    return tarnvelle::ResourceProvider::getMimeForExtension(extension);
}

void MainWindow::handleNativeFileDrag(const juce::String& phase, const juce::StringArray& paths, int clientX, int clientY)
{
    tarnvelle::handleNativeFileDrop(phase, paths, clientX, clientY, resourceProvider.selectedMidiFiles(),
                                    [this](const juce::String& event, const juce::var& payload) { pushToJS(event, payload); });
}

// Gives FrontendRecovery its access to the window. Hooks that capture a plain this may only be
// called while the window exists; requestQuit and scheduleFirstUpdateCheck hold a SafePointer
// instead and do nothing once it is gone.
tarnvelle::FrontendRecovery::Hooks MainWindow::makeFrontendRecoveryHooks()
{
    tarnvelle::FrontendRecovery::Hooks hooks;
    hooks.resetInFlightRequests = [this] {
        accessInFlightRegistry([](tarnvelle::bridge::InFlightRegistry& registry) { registry.reset(); });
    };
    hooks.reportTermination = [](const juce::String& reason, const juce::String& recovery) {
        DiagnosticManager::instance().reportWebProcessTerminated(reason, "main_window", recovery);
    };
    hooks.teardownStarted = [this] { return hasTeardownStarted(); };
    hooks.cancelRegionJobs = [this] { regionManager.cancelAllRegionJobs(); };
    hooks.quitConfirmed = [this] { return isQuitConfirmed(); };
    hooks.quitPending = [this] { return isQuitPending(); };
    hooks.confirmQuit = [this] { confirmQuit(); };
    hooks.stopTransport = [this] {
        // The page that drove playback is gone: stop, and tell the reloaded
        // page. A take still becomes its regions.
        if (recordingManager.isTakeActive())
            finalizeRecordingStop();
        // Comes after an active take has been finalized and before the push below, so that the
        // push reads the transport as the stop left it.
        engineManager.stop();
        pushTransportStateIfChanged();
    };
    hooks.requestQuit = [safe = juce::Component::SafePointer<MainWindow>(this)] {
        if (safe != nullptr)
            safe->requestQuit();
    };
    hooks.showRestartedNotice = [this] { showFrontendRestartedNotice(); };
    hooks.askAfterRepeatedDeaths = [this](std::function<void(int)> onResult) { askAfterRepeatedRendererDeaths(std::move(onResult)); };
    hooks.log = [](const juce::String& line) { tarnvelle::logEverywhere(line); };
    // The check runs 1.5 seconds after the hook is called. The window can close or begin shutting
    // down in that time, so both are tested when the delay ends and not when it starts.
    hooks.scheduleFirstUpdateCheck = [safe = juce::Component::SafePointer<MainWindow>(this)] {
        juce::Timer::callAfterDelay(1500, [safe] {
            if (safe != nullptr && ! safe->isShuttingDown())
                safe->updateManager.automaticCheck();
        });
    };
    return hooks;
}

// The startup project's path is given to the resource provider before the load begins, so it is in
// place for the page's first requests. With no project, or one with an empty path, the provider is
// left as it was.
void MainWindow::loadFrontend()
{
    if (auto* project = getStartupProject(); project != nullptr && project->path.isNotEmpty())
        resourceProvider.setStartupProjectPath(project->path);
    frontendRecovery.loadFrontend();
}

// Turns a plain list of labels into numbered buttons with keys. Callers choose the order of the
// labels with the answers in mind, since the position alone decides the number.
void MainWindow::showMessageBox(const juce::String& title, const juce::String& message, const juce::StringArray& buttons,
                                std::function<void(int)> onResult)
{
    // The first button answers 1, the last 0 (as a dismissed box does).
    std::vector<tarnvelle::MessageBoxSlot::Button> list;
    for (int i = 0; i < buttons.size(); ++i)
    {
        const bool last = i == buttons.size() - 1;
        // Three buttons answer 1, 2 and 0, two answer 1 and 0, and a single one answers 1 because
        // the zero needs more than one button. Escape goes to the last button and Return to the
        // first; a single button counts as the last and gets Escape, and those in between get no
        // key.
        list.push_back({ buttons[i], last && buttons.size() > 1 ? 0 : i + 1,
                         last ? juce::KeyPress(juce::KeyPress::escapeKey) : (i == 0 ? juce::KeyPress(juce::KeyPress::returnKey) : juce::KeyPress()) });
    }
    messageBox.show(title, message, juce::MessageBoxIconType::WarningIcon, list, std::move(onResult));
}

// Nothing depends on the answer, so the callback is empty.
void MainWindow::showFrontendRestartedNotice()
{
    showMessageBox("Tarnvelle's interface was restarted",
                   "The Tarnvelle interface stopped unexpectedly and has been reloaded. Playback and recording were stopped. "
                   "Changes made since your last save may not have been kept, so check your session after reopening it.",
                   { "OK" }, {});
}

// Reload answers 1 and Quit answers 0. Escape and a dismissed box also give 0, so onResult cannot
// tell them from Quit.
void MainWindow::askAfterRepeatedRendererDeaths(std::function<void(int)> onResult)
{
    showMessageBox("Tarnvelle's interface keeps stopping",
                   "The Tarnvelle interface stopped unexpectedly several times in a row. You can try reloading it again, "
                   "or quit and reopen Tarnvelle Pro.",
                   { "Reload", "Quit" }, std::move(onResult));
}

// Loads the plug-in window page once in a hidden view. Further calls do nothing until
// releasePrewarmView has run, and none is created after teardown has started.
void MainWindow::prewarmPluginWindowWebContent()
{
    if (prewarmView != nullptr || hasTeardownStarted())
        return;

    // Native integration is on, but tarnvelleBridge is not registered, so this page cannot send
    // requests through it.
    auto options = secondaryWebBrowserOptions()
                       .withNativeIntegrationEnabled()
                       .withResourceProvider([this](const juce::String& path) { return getResource(path); },
                                             juce::String(tarnvelle::frontendDevelopmentOrigin));
    prewarmView = std::make_unique<tarnvelle::webview::WebView>(std::move(options));
    prewarmView->setInterceptsMouseClicks(false, false);
    // addChildComponent, unlike addAndMakeVisible, leaves the view invisible; together with the
    // single pixel and the ignored clicks it stays out of the main page's way.
    webViewHost.addChildComponent(*prewarmView);
    prewarmView->setBounds(0, 0, 1, 1);

    // The insert id is a placeholder and names no real insert; the surface parameter marks the
    // load as a prewarm.
    const auto url = juce::URL(tarnvelle::webview::WebView::getResourceProviderRoot() + "plugin-window.html")
                         .withParameter("tarnvelleSurface", "prewarm")
                         .withParameter("insertId", "__plugin-window-prewarm__");
    prewarmView->goToURL(url.toString(true));
}

void MainWindow::releasePrewarmView()
{
    prewarmView.reset();
}

void MainWindow::closeMessageBox()
{
    messageBox.close();
}

void MainWindow::focusWebContent()
{
    webView.grabWebFocus();
}

// Moves keyboard focus into the page when the window becomes active, and does nothing when it
// becomes inactive.
void MainWindow::activeWindowStatusChanged()
{
    juce::DocumentWindow::activeWindowStatusChanged();
    if (! isActiveWindow())
        return;
    // Keystrokes reach the page without a click.
    juce::MessageManager::callAsync([safe = juce::Component::SafePointer<MainWindow>(this)] {
        // The message runs later than the activation that posted it. If the user has switched to
        // another window by then, taking focus would be wrong, so the state is tested again along
        // with the window's existence.
        if (safe == nullptr || safe->hasTeardownStarted() || ! safe->isActiveWindow())
            return;
        safe->focusWebContent();
    });
}

// Adds resources and the bridge to the given options. The source key and window travel with each
// call: editor windows use their insert id, the automation window a fixed key.
tarnvelle::webview::WebView::Options MainWindow::withBridgeForWindow(tarnvelle::webview::WebView::Options base,
                                                                     const juce::String& sourceKey,
                                                                     juce::Component::SafePointer<juce::Component> sourceWindow)
{
    // Copied into the bridge function, so a call that arrives after the main window is gone finds
    // null and is ignored.
    auto safeThis = juce::Component::SafePointer<MainWindow>(this);
    return base.withNativeIntegrationEnabled()
        .withResourceProvider([this](const juce::String& path) { return getResource(path); },
                              juce::String(tarnvelle::frontendDevelopmentOrigin))
        .withNativeFunction("tarnvelleBridge", [safeThis, sourceKey, sourceWindow](const juce::Array<juce::var>& args,
                                                                                    tarnvelle::webview::WebView::NativeFunctionCompletion done) {
            if (safeThis != nullptr)
                safeThis->handleBridgeMessage(args, [done](const juce::var& reply) { done(reply); }, sourceKey, sourceWindow);
        });
}

void MainWindow::installPluginWindowFactories()
{
    // Each editor window's page calls the bridge with its insert id as the source.
    insertManager.pluginWindowOptionsFactory = [this](const juce::String& insertId, juce::Component::SafePointer<juce::Component> window) {
        // The options are built anew on each call, so each editor window is seeded with the
        // storage mirror as it stands then.
        return withBridgeForWindow(secondaryWebBrowserOptions(), insertId, window);
    };
    insertManager.pluginWindowUrlFactory = [](const juce::String& surface, const juce::String& insertId) {
        return juce::URL(tarnvelle::webview::WebView::getResourceProviderRoot() + "plugin-window.html")
            .withParameter("tarnvelleSurface", surface)
            .withParameter("insertId", insertId)
            .toString(true);
    };
    insertManager.pluginWindowOwner = juce::Component::SafePointer<juce::Component>(this);
}

// Reaches editor windows only; the main page is served by pushToJS. An entry whose window is null
// is skipped.
void MainWindow::emitToEditorWindows(const juce::String& event, const juce::var& data)
{
    for (const auto& [insertId, window] : insertManager.getEditorWindows())
        if (window != nullptr)
            window->emitEvent(event, data);
}

// Null both when no plug-in has this id and when the one found is not a TarnvellePlugin, since
// dynamic_cast passes null through.
tarnvelle::TarnvellePlugin* MainWindow::findTelemetryPlugin(const juce::String& insertId)
{
    return dynamic_cast<tarnvelle::TarnvellePlugin*>(insertManager.findPluginById(insertId));
}

// An empty key stands for the main page, any other for the editor window of that insert. If that
// window does not exist, the payload is dropped.
void MainWindow::deliverTelemetry(const juce::String& subscriberKey, const juce::var& payload)
{
    if (subscriberKey.isEmpty())
        pushToJS("insertTelemetry", payload);
    else if (auto* window = insertManager.getEditorWindow(subscriberKey))
        window->emitEvent("insertTelemetry", payload);
}

// Uses the same key convention as deliverTelemetry: the main page always counts as alive, an
// editor only while its window is open.
bool MainWindow::isTelemetrySubscriberAlive(const juce::String& subscriberKey) const
{
    return subscriberKey.isEmpty() || insertManager.hasOpenEditorWindow(subscriberKey);
}

// The host is created first because the router takes a reference to it, so the host must outlive
// the router.
void MainWindow::installAutomationWindow()
{
    using namespace tarnvelle::automationwindow;
    const auto url = juce::URL(tarnvelle::webview::WebView::getResourceProviderRoot() + "plugin-window.html")
                         .withParameter("tarnvelleSurface", "automation")
                         .toString(true);
    automationWindowHost = std::make_unique<AutomationWindowHostImpl>(
        juce::Component::SafePointer<juce::Component>(this), url,
        [this](juce::Component::SafePointer<juce::Component> window) {
            return withBridgeForWindow(secondaryWebBrowserOptions(), "#automation-window", window);
        },
        [this] {
            // The router does not exist yet while the host is being built, so both callbacks look
            // it up when they run and ignore events that come before it.
            if (automationWindowRouter != nullptr)
                automationWindowRouter->windowClosedByUser();
        },
        [this](bool isKey) {
            if (automationWindowRouter != nullptr)
                automationWindowRouter->keyWindowChanged(isKey);
        });
    automationWindowRouter = std::make_unique<AutomationWindowRouter>(
        *automationWindowHost, [this](const juce::String& event, const juce::var& data) { pushToJS(event, data); });
}

void MainWindow::runAutomationHandbacksAsHostSet(const std::function<void()>& work)
{
    insertManager.runHostSet(insertManager.getWatchedEditorInsertIds(), work);
}
