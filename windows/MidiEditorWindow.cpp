/*
 * Runs the life of a floating window whose content is one web page. It is built transparent,
 * start() loads the page and makes the window visible at alpha 0, and reveal() then gives it
 * opacity, front order and focus. Later moves and resizes are gathered by one timer into a single
 * bounds report, and a dead web process leads to a reload or a close request. Once
 * prepareForClose() has set `closing`, reveals, pushes, bounds reports and close requests do
 * nothing. Deferred work holds a SafePointer, because the window may be deleted before it runs.
 */
#include "windows/MidiEditorWindow.h"

#include "diagnostics/DiagnosticManager.h"
#include "diagnostics/LogLine.h"
#include "windows/TarnvelleWindowChrome.h"

namespace tarnvelle::midieditorwindow
{
// Ownership leaves the unique_ptr here and passes to the queued call. A host that deletes the
// window earlier through `pending` turns the lambda's pointer null, so the window is not deleted
// twice.
void MidiEditorWindow::deleteSoon(std::unique_ptr<MidiEditorWindow> closing,
                                  juce::Array<juce::Component::SafePointer<juce::Component>>& pending)
{
    if (closing == nullptr)
        return;
    closing->prepareForClose();
    // Entries of windows already deleted read as null; they are swept on each call, since nothing
    // removes them when a window dies.
    pending.removeIf([](const auto& entry) { return entry == nullptr; });
    pending.minimiseStorageOverheads();
    auto* raw = closing.release();
    pending.add(juce::Component::SafePointer<juce::Component>(raw));
    juce::MessageManager::callAsync([safe = juce::Component::SafePointer<MidiEditorWindow>(raw)] {
        if (auto* gone = safe.getComponent())
        {
            TarnvelleWindowChrome::prepareWindowForTeardown(*gone);
            gone->hideReturningFocusToOwner();
            delete gone;
        }
    });
}

void MidiEditorWindow::WebView::webProcessTerminated(const juce::String& reason)
{
    tarnvelle::logLine("midi-editor-window", "web process terminated: " + reason);
    if (onWebProcessTerminated != nullptr)
        onWebProcessTerminated(reason);
}

MidiEditorWindow::MidiEditorWindow(const juce::String& title, const juce::String& url, const OptionsFactory& optionsFactory,
                                   juce::Rectangle<int> bounds, juce::Component::SafePointer<juce::Component> ownerWindow,
                                   juce::Point<int> minimumSize, bool resizable, const juce::String& tag, Layer layerToUse)
    : FloatingPluginWindow(title, juce::Colour(backgroundArgb), ownerWindow, layerToUse), pageUrl(url), surfaceTag(tag)
{
    setAlpha(0.0f);
    auto* view = new WebView(optionsFactory(juce::Component::SafePointer<juce::Component>(this)));
    view->onWebProcessTerminated = [safe = juce::Component::SafePointer<MidiEditorWindow>(this)](const juce::String& reason) {
        if (safe != nullptr)
            safe->handleWebProcessTerminated(reason);
    };
    webView = view;
    setUsingNativeTitleBar(false);
    setTitleBarHeight(0);
    setResizable(resizable, false);
    setResizeLimits(minimumSize.x, minimumSize.y, 10000, 10000);
    // The window owns the view from here on; `webView` is only a shortcut to it.
    setContentOwned(view, false);
    setBounds(bounds);
    setAlpha(0.0f);
    wallClockMs = [] { return juce::Time::currentTimeMillis(); };
    reportWebProcessDeath = [this](const juce::String& reason, const juce::String& recovery) {
        DiagnosticManager::instance().reportWebProcessTerminated(reason, surfaceTag, recovery);
    };
}

MidiEditorWindow::~MidiEditorWindow()
{
    stopTimer();
    // Deletes the web view, so the shortcut has to be cleared with it.
    clearContentComponent();
    webView = nullptr;
}

void MidiEditorWindow::loadPage()
{
    // Counts attempts, including those that find no address to load.
    ++pageLoads;
    if (webView != nullptr && pageUrl.isNotEmpty())
        webView->goToURL(pageUrl);
}

void MidiEditorWindow::start()
{
    if (webView != nullptr)
        loadPage();
    setVisible(true);
}

// May be called again: the alpha changes once, later calls bring the window forward and focus it
// if asked. With belowOwner set it stops before either.
void MidiEditorWindow::reveal(bool focus)
{
    if (closing)
        return;
    if (! revealed)
    {
        setAlpha(1.0f);
        revealed = true;
    }
    if (! isVisible())
        setVisible(true);
    applyFloatingLayer();
    if (belowOwner)
        return;
    TarnvelleWindowChrome::orderFrontWithoutActivating(*this, owner.getComponent());
    if (focus)
    {
        toFront(true);
        if (webView != nullptr)
            webView->grabWebFocus();
        giveWebViewFocusAfterActivation();
    }
}

// A window can become active some time after toFront(), so the same attempt runs on the next
// message and after 100, 250, 500 and 1000 ms. Each one checks the state anew and does nothing
// while the window is inactive.
void MidiEditorWindow::giveWebViewFocusAfterActivation()
{
    auto attempt = [safe = juce::Component::SafePointer<MidiEditorWindow>(this)] {
        if (safe == nullptr || safe->closing || ! safe->isActiveWindow() || safe->webView == nullptr)
            return;
        // Given away and taken again, the page would see a blur, which lets
        // go of the keys it handed to the main page while they are held.
        if (safe->webView->pageHasXFocus())
            return;
        safe->webView->grabWebFocus();
    };
    juce::MessageManager::callAsync(attempt);
    for (int delay : { 100, 250, 500, 1000 })
        juce::Timer::callAfterDelay(delay, attempt);
}

void MidiEditorWindow::prepareForClose()
{
    closing = true;
    // A bounds report still waiting on the timer is dropped.
    stopTimer();
    onCloseRequested = nullptr;
    onBoundsChanged = nullptr;
}

void MidiEditorWindow::emitEvent(const juce::String& event, const juce::var& data)
{
    if (closing || webView == nullptr)
        return;
    auto message = std::make_unique<juce::DynamicObject>();
    message->setProperty("event", event);
    message->setProperty("data", data);
    const auto text = juce::JSON::toString(juce::var(message.release()));
    // The limit covers the whole JSON text, wrapper included. A larger message is dropped, not
    // split.
    if (text.getNumBytesAsUTF8() > 16384)
        return;
    const auto script = "if(window.__tarnvelle_push__) window.__tarnvelle_push__(" + text + ");";
    if (pushScriptSink != nullptr)
        pushScriptSink(script);
    else
        webView->evaluateJavascript(script);
}

void MidiEditorWindow::handleWebProcessTerminated(const juce::String& reason)
{
    const auto now = wallClockMs != nullptr ? wallClockMs() : juce::Time::currentTimeMillis();
    webProcessDeaths.push_back(now);
    // Deaths are added in time order, so the expired ones stand at the front. Deaths at 0, 30 and
    // 60 s each reload the page; a fourth at 90 s makes 4 > 3 and asks to close, while at 130 s
    // the first has expired and the page is reloaded.
    while (! webProcessDeaths.empty() && now - webProcessDeaths.front() > 120000)
        webProcessDeaths.pop_front();
    const bool tooMany = webProcessDeaths.size() > 3;
    if (reportWebProcessDeath != nullptr)
        reportWebProcessDeath(reason, tooMany ? "closed_window" : "reloaded");
    if (tooMany)
        closeButtonPressed();
    else if (webView != nullptr && pageUrl.isNotEmpty())
        loadPage();
}

void MidiEditorWindow::resized()
{
    FloatingPluginWindow::resized();
    // Changes before the reveal, such as the constructor's own setBounds(), are not reported.
    if (revealed && ! closing)
        startTimer(250);
}

void MidiEditorWindow::moved()
{
    FloatingPluginWindow::moved();
    if (revealed && ! closing)
        startTimer(250);
}

void MidiEditorWindow::activeWindowStatusChanged()
{
    FloatingPluginWindow::activeWindowStatusChanged();
    if (isActiveWindow() && revealed && ! closing)
        giveWebViewFocusAfterActivation();
}

juce::BorderSize<int> MidiEditorWindow::getBorderThickness()
{
    return isResizable() ? juce::BorderSize<int>(6) : juce::BorderSize<int>();
}

// Only asks; the host's callback does the closing. The conditions are tested again a message
// later, as the host may have closed the window meanwhile.
void MidiEditorWindow::closeButtonPressed()
{
    if (closing)
        return;
    juce::MessageManager::callAsync([safe = juce::Component::SafePointer<MidiEditorWindow>(this)] {
        if (safe == nullptr || safe->closing || safe->onCloseRequested == nullptr)
            return;
        // A copy: the host empties the window's callbacks while this one runs.
        auto callback = safe->onCloseRequested;
        callback();
    });
}

void MidiEditorWindow::timerCallback()
{
    // JUCE timers repeat, so stopping makes this one-shot; a move made inside the callback can
    // start it again.
    stopTimer();
    if (! closing && onBoundsChanged != nullptr)
        onBoundsChanged(getBounds());
}
} // namespace tarnvelle::midieditorwindow
