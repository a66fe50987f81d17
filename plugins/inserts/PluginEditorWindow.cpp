/*
 * Carries one insert's editor window from an empty, transparent shell to a placed and revealed
 * one, and then to its close. Attaching is driven through onAttach, called shortly after
 * markWebSurfaceReady and again on timer ticks until the content holds an editor;
 * attachNativeEditor then hands the editor to the content. From there the timer and the content's
 * resize callback both lead to followEditorSize, which sizes the window and passes on to
 * fitIntoWorkArea. The ready and failed flags meet in revealSurfaceIfReady, so their setters can
 * run in different orders. Calls posted for later hold a SafePointer, because the window may be
 * deleted before they run. The small listener at the end only records when the processor last
 * reported a change.
 */
#include "plugins/inserts/PluginEditorWindow.h"

#include "audioengine/plugins/external/ExternalPlugin.h"
#include "diagnostics/DiagnosticManager.h"
#include "diagnostics/LogLine.h"
#include "plugins/inserts/Vst2Calls.h"
#include "platform/X11ErrorLog.h"
#include "platform/vst2host/Vst2HostCallback.h"
#include "windows/PluginWindowContent.h"
#include "windows/PluginWindowWebView.h"
#include "windows/TarnvelleWindowChrome.h"

#include <cmath>

using Window = InsertManager::PluginEditorWindow;

// Builds the page holder and its callbacks but loads nothing: the page address is worked out last
// and only stored, and loadPage has to be called to navigate.
Window::PluginEditorWindow(const juce::String& title, const juce::String& id, bool nativeChrome,
                           const PluginWindowOptionsFactory& optionsFactory, const PluginWindowUrlFactory& urlFactory,
                           juce::Component::SafePointer<juce::Component> ownerWindow, CloseFunction closeFunction,
                           std::function<void()> attachFunction)
    : FloatingPluginWindow(title, juce::Colour(backgroundArgb), ownerWindow, Layer::floating),
      insertId(id), hasNativeChrome(nativeChrome), onClose(std::move(closeFunction)), onAttach(std::move(attachFunction))
{
    // An external plug-in's window shows nothing until its page and editor are ready.
    setAlpha(0.0f);

    auto options = optionsFactory != nullptr ? optionsFactory(insertId, juce::Component::SafePointer<juce::Component>(this))
                                             : tarnvelle::webview::WebView::Options();
    auto webView = std::make_unique<PluginWindowWebView>(options.withBackgroundColour(backgroundArgb));
    // The callbacks below capture this weak pointer instead of the window itself, so one that
    // arrives after the window is gone does nothing.
    juce::Component::SafePointer<PluginEditorWindow> safe(this);
    webView->onWebProcessTerminated = [safe](const juce::String& reason) {
        if (safe != nullptr)
            safe->handleRendererTerminated(reason);
    };
    auto* newContent = new PluginWindowContent(std::move(webView), hasNativeChrome);
    newContent->onError = [safe](const juce::String& message) {
        if (safe != nullptr)
            safe->emitError(message);
    };
    newContent->onEditorResized = [safe] {
        if (safe != nullptr)
            safe->followEditorSize();
    };
    // A plain alias for reaching the content. Ownership goes to the window with setContentOwned
    // below, so this pointer must never be deleted, and must be cleared when the content goes.
    content = newContent;

    setUsingNativeTitleBar(false);
    setTitleBarHeight(0);
    setResizable(hasNativeChrome, hasNativeChrome);
    setResizeLimits(320, hasNativeChrome ? 180 : 240, 10000, 10000);
    setContentOwned(newContent, true);
    centreWithSize(640, 360);
    setAlpha(0.0f);

    reportRendererDeath = [](const juce::String& reason, const juce::String& recovery) {
        DiagnosticManager::instance().reportWebProcessTerminated(reason, "plugin_window", recovery);
    };
    wallClockMs = [] { return juce::Time::currentTimeMillis(); };
    // Without a factory pageUrl stays empty, and loadPage then counts the call but goes nowhere.
    if (urlFactory != nullptr)
        pageUrl = urlFactory(hasNativeChrome ? "external-plugin-chrome" : "builtin-plugin", insertId);
}

Window::~PluginEditorWindow()
{
    // No tick should find the window with its content half taken down.
    stopTimer();
    // The content goes first (native editor, then page), while the window still exists.
    clearContentComponent();
    // The content has just been deleted, and the methods here test this pointer before they use
    // it.
    content = nullptr;
}

std::function<juce::Rectangle<int>(juce::Component&)>& Window::workAreaSourceForTesting()
{
    // One function shared by all editor windows: a source set through any of them replaces the
    // work area for the others too, until it is cleared.
    static std::function<juce::Rectangle<int>(juce::Component&)> source;
    return source;
}

// Looks for the area in a fixed order: the replacement source, the display under the window, the
// primary display. It is empty when there is no display at all, and callers then leave the window
// unplaced or unclamped.
std::optional<juce::Rectangle<int>> Window::currentWorkArea()
{
    if (auto& source = workAreaSourceForTesting(); source != nullptr)
        return source(*this);
    const auto& displays = juce::Desktop::getInstance().getDisplays();
    const juce::Displays::Display* display = nullptr;
    if (! displays.displays.isEmpty())
        display = displays.getDisplayForRect(getScreenBounds());
    if (display == nullptr)
        display = displays.getPrimaryDisplay();
    if (display == nullptr)
        return std::nullopt;
    // The user area leaves out what the desktop reserves, such as task bars and menu bars.
    return display->userArea;
}

void Window::writeLog(const juce::String& line)
{
    tarnvelle::logEverywhere(line);
}

// Null also when the content holds a component that is not a processor editor. Code that only asks
// whether the place is taken therefore tests content->nativeEditor instead.
juce::AudioProcessorEditor* Window::getNativeEditor() const
{
    return content != nullptr ? dynamic_cast<juce::AudioProcessorEditor*>(content->nativeEditor.get()) : nullptr;
}

// Sends one event to the page as a script call. Nothing is queued or reported back: an event is
// lost when there is no web view, when it is too large, or when the page has not yet defined its
// receiver.
void Window::emitEvent(const juce::String& event, const juce::var& data)
{
    if (content == nullptr || content->webView == nullptr)
        return;
    auto message = std::make_unique<juce::DynamicObject>();
    message->setProperty("event", event);
    message->setProperty("data", data);
    // The var takes over the released object by reference count, so it is freed once the text is
    // made.
    const auto text = juce::JSON::toString(juce::var(message.release()));
    // The limit is in UTF-8 bytes, not characters, and covers the JSON alone without the script
    // around it: 16384 bytes still pass, 16385 do not.
    if (text.getNumBytesAsUTF8() > pushLimitBytes)
        return;
    const auto script = "if(window.__tarnvelle_push__) window.__tarnvelle_push__(" + text + ");";
    if (pushScriptSink != nullptr)
        pushScriptSink(script);
    else
        content->webView->evaluateJavascript(script);
}

void Window::emitState(const juce::String& status, const juce::String& message)
{
    // Kept before sending, so the latest state can still be read here when the event itself never
    // reaches the page.
    lastStatus = status;
    lastMessage = message;
    auto state = std::make_unique<juce::DynamicObject>();
    state->setProperty("insertId", insertId);
    state->setProperty("status", status);
    if (message.isNotEmpty())
        state->setProperty("message", message);
    // The framework's generic editor lists only the parameters a plug-in lets
    // be automated (some list none): the page shows its own list of every one.
    if (status == "ready" && dynamic_cast<juce::GenericAudioProcessorEditor*>(getNativeEditor()) != nullptr)
        state->setProperty("parametersOnly", true);
    emitEvent("pluginWindowState", juce::var(state.release()));
}

void Window::emitError(const juce::String& message)
{
    stopTimer();
    // An error counts as a failed editor only while no editor is held. One raised later, for
    // instance during a resize, is reported to the page but leaves this flag alone.
    if (hasNativeChrome && getNativeEditor() == nullptr && (content == nullptr || content->nativeEditor == nullptr))
        editorFailed = true;
    emitState("error", message);
    // With the failure noted, the window no longer waits for an editor and can show the message,
    // provided the page side is ready as well.
    revealSurfaceIfReady();
}

void Window::revealSurfaceIfReady()
{
    if (hasNativeChrome)
    {
        // Settled means that waiting longer brings nothing new: an editor is in place, it failed,
        // or it is held back until the user approves. Without the last two the window would stay
        // transparent, with its explanation unseen.
        const bool editorSettled = (content != nullptr && content->nativeEditor != nullptr) || editorFailed || editorBlocked;
        if (! surfaceReady || ! presentReady || ! editorSettled)
            return;
    }
    // A built-in plug-in's window shows at once: its page paints the window's
    // colours and title strip from the page file alone, then the controls.
    if (getAlpha() >= 1.0f)
        return;
    setAlpha(1.0f);
    if (! isVisible())
        setVisible(true);
    applyFloatingLayer();
    // A window that is to stay below its owner is shown but not ordered to the front.
    if (! belowOwner)
        TarnvelleWindowChrome::orderFrontWithoutActivating(*this, owner.getComponent());
}

// May run again after a page reload; an editor that is already attached is then kept and onAttach
// is not called.
void Window::markWebSurfaceReady()
{
    surfaceReady = true;
    // Delayed by a millisecond so that attaching starts from the message loop, after the caller
    // has returned. onAttach may close this window, which must not happen beneath the code that
    // reported the page ready.
    if (hasNativeChrome && (content == nullptr || content->nativeEditor == nullptr) && onAttach != nullptr)
        juce::Timer::callAfterDelay(1, [safe = juce::Component::SafePointer<PluginEditorWindow>(this)] {
            if (safe != nullptr && safe->onAttach != nullptr)
                safe->onAttach();
        });
    revealSurfaceIfReady();
}

void Window::approveOpenAnyway()
{
    // Must be cleared before the timer starts, because a blocked window's ticks do not call
    // onAttach.
    editorBlocked = false;
    openAnywayApproved = true;
    emitState("loading", {});
    // The ticks repeat the attempt if the single delayed call below does not produce an editor.
    startTimer(100);
    juce::Timer::callAfterDelay(1, [safe = juce::Component::SafePointer<PluginEditorWindow>(this)] {
        if (safe != nullptr && safe->onAttach != nullptr)
            safe->onAttach();
    });
}

// Takes the editor over in every case: the caller's pointer is empty on return, whatever the
// result. A refusal before the attempt returns false without touching the error text, which is
// written only when something throws.
bool Window::attachNativeEditor(std::unique_ptr<juce::AudioProcessorEditor>& editor, juce::String& error)
{
    // A second editor is refused and destroyed rather than swapped in for the one already held.
    if (! hasNativeChrome || content == nullptr || content->nativeEditor != nullptr || editor == nullptr)
    {
        editor.reset();
        return false;
    }
    const bool resizable = editor->isResizable();
    // Small editors still get room for the strip: one of 200x100 gives 320 by 180 + 76 = 256, and
    // with the 6 pixel border of a resizable window 332x268.
    const int width = juce::jmax(editor->getWidth(), 320);
    const int height = juce::jmax(editor->getHeight(), 180) + chromeHeight;

    auto* ownerPeer = owner != nullptr ? owner->getPeer() : nullptr;
    // Read before anything is attached, since afterwards it could no longer be told whether the
    // owner had the focus to begin with.
    const bool ownerHadFocus = ownerPeer != nullptr && ownerPeer->isFocused();
    try
    {
        // Has to come before the border is read: getBorderThickness answers 6 for a resizable
        // native-chrome window and 0 for a fixed one.
        setResizable(resizable, resizable);
        resizeAllowed = resizable;
        const auto border = getContentComponentBorder();
        // Sized before the limits are set, because a fixed window takes its limits from the size
        // it has at that point.
        setBounds(getX(), getY(), width + border.getLeftAndRight(), height + border.getTopAndBottom());
        if (resizable)
            setResizeLimits(320, 176, 10000, 10000);
        else
            setResizeLimits(getWidth(), getHeight(), getWidth(), getHeight());
        // A VST2 editor gets an X window of its own below the chrome strip (see takeNativeEditor).
        auto* instance = dynamic_cast<juce::AudioPluginInstance*>(editor->getAudioProcessor());
        // The generic parameter editor is an ordinary component even for a VST plug-in, so it is
        // kept out of the separate X window.
        const bool vst2 = instance != nullptr && instance->getPluginDescription().pluginFormatName == "VST"
                          && dynamic_cast<juce::GenericAudioProcessorEditor*>(editor.get()) == nullptr;
        // A resize asked for before this editor existed was meant for another.
        if (auto* effect = instance != nullptr ? tarnvelle::vst2::effectOf(*instance) : nullptr)
            tarnvelle::Vst2HostCallback::forgetQueuedResizes(effect);
        // release() empties the caller's pointer in the same step, so the editor never has two
        // owners.
        content->takeNativeEditor(std::unique_ptr<juce::Component>(editor.release()), vst2);
    }
    catch (...)
    {
        error = "C++ exception while attaching plugin editor";
    }
    // Does nothing after a successful hand-over; it matters when something threw earlier, while
    // the editor was still held here.
    editor.reset();
    // Attaching an editor never takes the focus from the main window.
    if (ownerHadFocus && owner != nullptr && owner->getPeer() != nullptr && ! owner->getPeer()->isFocused())
        owner->toFront(true);

    if (content->nativeEditor == nullptr)
        return false;
    // With no fit pending, the next call only centres the window and records placedAt. The flag is
    // then raised so that the following followEditorSize does the real fitting even if the
    // editor's size has not changed. The two flags between them allow each new editor one resize
    // and one scale request.
    fitPending = false;
    hostResizeTried = false;
    hostScaleAsked = false;
    fitIntoWorkArea(true);
    fitPending = true;
    emitState("ready", {});
    revealSurfaceIfReady();
    return true;
}

// Does one of two jobs: while no editor is held it repeats the attach attempt, and afterwards it
// polls the editor's size. A blocked editor stops the first job until approveOpenAnyway clears the
// block.
void Window::timerCallback()
{
    if (surfaceReady && (content == nullptr || content->nativeEditor == nullptr) && ! editorBlocked && onAttach != nullptr)
    {
        onAttach(); // may close this window: nothing below runs on a deleted window
        return;
    }
    auto* editor = content != nullptr ? content->nativeEditor.get() : nullptr;
    if (editor == nullptr)
        return;
    // The plug-in idles its editor meanwhile, and may put its own X error handler in place.
    tarnvelle::X11ErrorLog::reassert();
    // The window holds the page's list meanwhile; the editor's size is followed once it is back.
    if (content->isPageCoveringEditor())
        return;
    // A VST2 editor may size its own window after it opened without telling
    // the host; what it says its size is now is followed. Only the plug-in's
    // own editor is asked: behind the generic parameter page the question
    // would make the plug-in build its editor (a GTK 2 one ends the process).
    if (auto* processorEditor = getNativeEditor(); processorEditor != nullptr
                                                   && dynamic_cast<juce::GenericAudioProcessorEditor*>(processorEditor) == nullptr)
        if (auto* instance = dynamic_cast<juce::AudioPluginInstance*>(processorEditor->getAudioProcessor()))
        {
            // What the plug-in asked for from a thread of its own, answered
            // there at once, is applied here (see Vst2HostCallback).
            if (auto* effect = tarnvelle::vst2::effectOf(*instance))
                tarnvelle::Vst2HostCallback::applyQueuedResize(effect, { editor->getWidth(), editor->getHeight() });
            // A reported size is used only from 51 to 16384 pixels each way and when it differs
            // from the current one, so an empty rectangle such as 0x0 cannot collapse the editor.
            if (const auto rect = tarnvelle::vst2::editorRect(*instance); rect && rect->getWidth() > 50 && rect->getHeight() > 50
                                                                         && rect->getWidth() <= 16384 && rect->getHeight() <= 16384
                                                                         && (rect->getWidth() != editor->getWidth() || rect->getHeight() != editor->getHeight()))
                editor->setSize(rect->getWidth(), rect->getHeight());
        }
    followEditorSize();
}

void Window::followEditorSize()
{
    auto* editor = content != nullptr ? content->nativeEditor.get() : nullptr;
    if (editor == nullptr || content->isPageCoveringEditor())
        return;
    const int w = editor->getWidth(), h = editor->getHeight();
    // Sizes of 50 or less are taken as not yet meaningful. An unchanged size normally ends here
    // too, but a pending fit lets it through, so the fit gets its turn without the editor having
    // to resize.
    if (w <= 50 || h <= 50 || ((w == lastEditorWidth && h == lastEditorHeight) && ! fitPending))
        return;
    try
    {
        // Recorded before the window is resized: if that leads back here with the same size, the
        // check above ends the nested call unless a fit is pending.
        lastEditorWidth = w;
        lastEditorHeight = h;
        auto* processorEditor = getNativeEditor();
        const bool hostResizable = processorEditor != nullptr && processorEditor->isResizable();
        // A fixed window's limits still pin it to its previous size, so they are opened here and
        // closed again around the new size below.
        if (! hostResizable)
            setResizeLimits(1, 1, 10000, 10000);
        const auto border = getContentComponentBorder();
        // An 800x600 editor in a resizable window gives 800 + 12 by 600 + 76 + 12, that is
        // 812x688; in a fixed window 800x676.
        setBounds(getX(), getY(), w + border.getLeftAndRight(), h + chromeHeight + border.getTopAndBottom());
        if (hostResizable)
            setResizeLimits(320, 176, 10000, 10000);
        else
            setResizeLimits(getWidth(), getHeight(), getWidth(), getHeight());
        // The resize above keeps the top left corner, so comparing it with placedAt still shows
        // whether the window has been moved since it was centred.
        fitIntoWorkArea(fitPending && getPosition() == placedAt);
    }
    catch (...)
    {
        emitError("C++ exception while resizing plugin editor");
    }
}

// Shrinks an editor that is too large in at most two steps, one per call: a host-resizable editor
// is first resized in proportion, and if a later call still finds it too large, or if it cannot be
// resized, a smaller scale is asked for. The fit stays pending until the editor fits or something
// throws. The window is moved inside the area either way.
void Window::fitIntoWorkArea(bool centre)
{
    auto* editor = content != nullptr ? content->nativeEditor.get() : nullptr;
    if (editor == nullptr)
        return;
    const auto found = currentWorkArea();
    if (! found.has_value())
        return;
    const auto area = *found;
    const bool resizableChrome = hasNativeChrome && isResizable();
    // Derived from the constants in the class: 12 is the border on both sides, 88 is that plus the
    // 76 of the strip. A change to either constant must be carried over here.
    const int extraWidth = resizableChrome ? 12 : 0;
    const int extraHeight = resizableChrome ? 88 : chromeHeight;

    if (fitPending)
    {
        const int ew = editor->getWidth(), eh = editor->getHeight();
        const int availW = area.getWidth() - extraWidth, availH = area.getHeight() - extraHeight;
        if (ew > availW || eh > availH)
        {
            try
            {
                auto* processorEditor = getNativeEditor();
                if (! hostResizeTried && processorEditor != nullptr && processorEditor->isResizable())
                {
                    hostResizeTried = true;
                    if (ew > 0 && eh > 0 && availW > 0 && availH > 0)
                    {
                        int width = 0, height = 0;
                        // Compares the two aspect ratios by cross-multiplying, in 64 bits so the
                        // products cannot overflow. With 1908x952 available and an editor of
                        // 2000x1500, 1908 * 1500 exceeds 952 * 2000, so height is the tighter
                        // side: height 952, width 2000 * 952 / 1500 = 1269.
                        if ((juce::int64) availW * eh > (juce::int64) availH * ew)
                        {
                            height = availH;
                            width = (int) juce::jmax((juce::int64) 1, (juce::int64) ew * availH / eh);
                        }
                        else
                        {
                            width = availW;
                            height = (int) juce::jmax((juce::int64) 1, (juce::int64) eh * availW / ew);
                        }
                        const auto border = getContentComponentBorder();
                        setBounds(getX(), getY(), width + border.getLeftAndRight(),
                                  height + chromeHeight + border.getTopAndBottom());
                    }
                }
                else if (! hostScaleAsked)
                {
                    // Set before asking, so a plug-in that ignores the request or throws is not
                    // asked again on every tick.
                    hostScaleAsked = true;
                    double scale = 1.0;
                    if (ew > 0 && eh > 0)
                    {
                        // Aims one pixel short of the space and rounds down to thousandths, so
                        // rounding cannot push the editor over the edge. A 1600x1200 editor with
                        // 1920x964 available gives 963 / 1200 = 0.8025, hence 0.802. The tiny
                        // addend keeps an exact thousandth from dropping a step through
                        // floating-point error.
                        scale = juce::jmin((double) (availH - 1) / eh, (double) (availW - 1) / ew);
                        scale = std::floor(scale * 1000.0 + 1.0e-9) / 1000.0;
                        // Never enlarges, and also catches the negative result of an area smaller
                        // than the chrome.
                        scale = juce::jlimit(0.25, 1.0, scale);
                    }
                    auto scaleText = juce::String(scale, 3);
                    // Drops trailing zeros and then a bare point: 0.500 becomes 0.5 and 1.000
                    // becomes 1. The test for a point stops the loop before it reaches the whole
                    // number.
                    while (scaleText.containsChar('.') && (scaleText.endsWithChar('0') || scaleText.endsWithChar('.')))
                        scaleText = scaleText.dropLastCharacters(1);
                    writeLog("[InsertManager] plug-in window: editor " + juce::String(ew) + "x" + juce::String(eh)
                             + " is too large for the work area; asking host scale " + scaleText);
                    if (processorEditor != nullptr)
                        processorEditor->setScaleFactor((float) scale);
                }
            }
            catch (...)
            {
                // Given up before reporting, so later ticks do not run into the same exception
                // through a pending fit.
                fitPending = false;
                emitError("C++ exception while resizing plugin editor");
                return;
            }
        }
        else
        {
            fitPending = false;
        }
    }

    keepInsideWorkArea(area, centre);
}

juce::Point<int> Window::cascadeOffset() const
{
    // Slots wrap after eight: slot 7 is shifted by 224 pixels, slot 8 opens at the centre again
    // and slot 9 at 32.
    const int step = (cascadeSlot % cascadeSlots) * cascadeStep;
    return { step, step };
}

void Window::keepInsideWorkArea(juce::Rectangle<int> area, bool centre)
{
    int x = centre ? area.getX() + area.getWidth() / 2 - getWidth() / 2 + cascadeOffset().x : getX();
    int y = centre ? area.getY() + area.getHeight() / 2 - getHeight() / 2 + cascadeOffset().y : getY();
    // The outer maximum decides for a window wider than the area: it is put against the left edge
    // and overhangs on the right. The next line does the same for the top, which keeps the chrome
    // strip on screen.
    x = x < area.getX() ? area.getX() : juce::jmax(area.getX(), juce::jmin(x, area.getRight() - getWidth()));
    y = y < area.getY() ? area.getY() : juce::jmax(area.getY(), juce::jmin(y, area.getBottom() - getHeight()));
    if (x != getX() || y != getY())
        setTopLeftPosition(x, y);
    // Recorded after clamping, and only for centred placement; a mere push back inside the area
    // does not count as the window's own place.
    if (centre)
        placedAt = getPosition();
}

void Window::setSizeWithLimits(const SizeLimits& size)
{
    // The limits in force may not admit the new size, so they are opened first and the final ones
    // set once the size is in place.
    setResizeLimits(1, 1, 10000, 10000);
    setBounds(getX(), getY(), size.width, size.height);
    setResizeLimits(size.minWidth, size.minHeight, size.maxWidth, size.maxHeight);
}

void Window::showPageOverEditor(int contentWidth, int contentHeight)
{
    if (! hasNativeChrome || content == nullptr)
        return;
    // Saved on the first call only. A repeated call while the page is open would otherwise store
    // the grown window as the size to return to.
    if (! sizeBeforePage.has_value())
    {
        SizeLimits before { getWidth(), getHeight(), 320, 176, 10000, 10000 };
        if (auto* limits = getConstrainer())
            before = { getWidth(), getHeight(), limits->getMinimumWidth(), limits->getMinimumHeight(),
                       limits->getMaximumWidth(), limits->getMaximumHeight() };
        sizeBeforePage = before;
        positionBeforePage = getPosition();
    }
    // Covered first: the editor keeps its size while the window grows.
    content->setPageCoversEditor(true);
    const auto border = getContentComponentBorder();
    const auto area = currentWorkArea();
    const int wantedWidth = area ? juce::jmin(contentWidth, area->getWidth() - border.getLeftAndRight()) : contentWidth;
    const int wantedHeight = area ? juce::jmin(contentHeight, area->getHeight() - border.getTopAndBottom()) : contentHeight;
    // Never smaller than it is: a large editor's window holds the list as it stands.
    const int width = juce::jmax(content->getWidth(), wantedWidth) + border.getLeftAndRight();
    const int height = juce::jmax(content->getHeight(), wantedHeight) + border.getTopAndBottom();
    // A fixed window stays fixed, now at the grown size, while a resizable one may be resized with
    // the list open.
    if (isResizable())
        setSizeWithLimits({ width, height, 320, 176, 10000, 10000 });
    else
        setSizeWithLimits({ width, height, width, height, width, height });
    if (area)
        keepInsideWorkArea(*area, false);
    // Taken after the clamp, so that showEditorBelowStrip can tell a move by the user from the
    // shift made here.
    positionWithPage = getPosition();
}

void Window::showEditorBelowStrip()
{
    if (content == nullptr || ! content->isPageCoveringEditor())
        return;
    // Back to its size while the page still covers it, so that the editor's
    // area is the one it had when it shows again.
    if (sizeBeforePage.has_value())
        setSizeWithLimits(*sizeBeforePage);
    // Where it stood, unless the user has moved it since.
    if (sizeBeforePage.has_value() && getPosition() == positionWithPage)
        setTopLeftPosition(positionBeforePage);
    // Emptied so that the next showPageOverEditor saves the size and position afresh.
    sizeBeforePage.reset();
    content->setPageCoversEditor(false);
    if (const auto area = currentWorkArea())
        keepInsideWorkArea(*area, false);
}

void Window::openAtSize(int width, int height)
{
    // The limits stay this wide afterwards; a later fit sets the ones meant for use.
    setResizeLimits(1, 1, 10000, 10000);
    centreWithSize(width, height);
    setTopLeftPosition(getPosition() + cascadeOffset());
}

// Sizes the window to its page's content, keeping 20 pixels free at each edge of the work area. In
// an area 1920 wide, a content width of 2500 becomes 1880 and one of 200 becomes 320. Unlike
// fitIntoWorkArea it pays no attention to a native editor.
void Window::fitContentSizeIntoWorkArea(int contentWidth, int contentHeight, int minimumHeight, bool fixedSize)
{
    const auto found = currentWorkArea();
    if (! found.has_value())
        return;
    const auto area = *found;
    const int maxW = area.getWidth() - 40, maxH = area.getHeight() - 40;
    setResizeLimits(1, 1, 10000, 10000);
    int width = contentWidth < 320 ? 320 : juce::jmin(contentWidth, juce::jmax(320, maxW));
    int height = contentHeight < minimumHeight ? minimumHeight : juce::jmin(contentHeight, juce::jmax(minimumHeight, maxH));
    if (hasNativeChrome && isResizable())
    {
        // Room for the 6 pixel border on both sides, so the content itself keeps the size asked
        // for.
        width += 12;
        height += 12;
    }
    setBounds(getX(), getY(), width, height);
    if (fixedSize)
        setResizeLimits(width, height, width, height);
    else
        setResizeLimits(320, 180, 10000, 10000);

    const int left = area.getX() + 20, top = area.getY() + 20;
    // The right-most allowed x leaves the same margin on the far side: for an area starting at 0,
    // 1920 wide, and a window of 1000, x lies between 20 and 900. The inner maxima keep the range
    // from turning negative in a very small area.
    const int x = getX() < left ? left : juce::jmin(getX(), left + juce::jmax(0, juce::jmax(0, maxW) - getWidth()));
    const int y = getY() < top ? top : juce::jmin(getY(), top + juce::jmax(0, juce::jmax(0, maxH) - getHeight()));
    const int w = juce::jmin(getWidth(), juce::jmax(0, maxW));
    const int h = juce::jmin(getHeight(), juce::jmax(0, maxH));
    setBounds(x, y, w, h);
}

void Window::handleRendererTerminated(const juce::String& reason)
{
    const auto now = wallClockMs != nullptr ? wallClockMs() : juce::Time::currentTimeMillis();
    webProcessDeaths.push_back(now);
    // Keeps only deaths within 120000 ms of the newest. Deaths at 0, 30, 60 and 110 seconds make
    // four and close the window; with the last at 130 seconds the first drops out, three remain
    // and the page is reloaded.
    while (! webProcessDeaths.empty() && webProcessDeaths.back() - webProcessDeaths.front() > deathWindowMs)
        webProcessDeaths.pop_front();
    const bool tooMany = (int) webProcessDeaths.size() > deathsBeforeClosing;
    if (reportRendererDeath != nullptr)
        reportRendererDeath(reason, tooMany ? "closed_window" : "reloaded");
    if (! tooMany)
    {
        if (content != nullptr && pageUrl.isNotEmpty())
            loadPage();
        return;
    }
    // Posted rather than called, since this runs inside a callback of the web view that closing
    // would destroy.
    juce::MessageManager::callAsync([safe = juce::Component::SafePointer<PluginEditorWindow>(this)] {
        if (safe != nullptr)
            safe->closeButtonPressed();
    });
}

void Window::loadPage()
{
    // Counts requests, including those that find no web view or address to load.
    ++pageLoads;
    if (content != nullptr && content->webView != nullptr && pageUrl.isNotEmpty())
        content->webView->goToURL(pageUrl);
}

void Window::closeButtonPressed()
{
    if (onClose == nullptr)
        return;
    // Closing deletes the window, so it waits until the event that asked for it has returned. Both
    // the window and its callback are checked again, as either may be gone by then.
    juce::MessageManager::callAsync([safe = juce::Component::SafePointer<PluginEditorWindow>(this)] {
        if (safe == nullptr || safe->onClose == nullptr)
            return;
        // A copy: closing deletes the window, and its callback with it.
        auto callback = safe->onClose;
        callback(*safe);
    });
}

// Read through getContentComponentBorder wherever the window is sized around an editor, so its
// answer changes as soon as setResizable does.
juce::BorderSize<int> Window::getBorderThickness()
{
    if (hasNativeChrome && isResizable())
        return juce::BorderSize<int>(resizableBorder);
    return {};
}

//==============================================================================
InsertManager::EditorStateProbe::EditorStateProbe(juce::ReferenceCountedObjectPtr<audioengine::Plugin> p,
                                                  juce::AudioPluginInstance* i)
    : plugin(std::move(p)), instance(i)
{
}

// Harmless after an earlier detach, which has already cleared both pointers.
InsertManager::EditorStateProbe::~EditorStateProbe()
{
    detach();
}

void InsertManager::EditorStateProbe::detach()
{
    // The instance is a bare pointer and may be stale if the plug-in has since dropped or replaced
    // it. It is therefore only compared with the plug-in's current instance, and used only when
    // they match.
    if (auto* external = dynamic_cast<audioengine::ExternalPlugin*>(plugin.get());
        external != nullptr && instance != nullptr && external->getAudioPluginInstance() == instance)
        instance->removeListener(this);
    plugin = nullptr;
    instance = nullptr;
}

void InsertManager::EditorStateProbe::audioProcessorParameterChanged(juce::AudioProcessor*, int, float)
{
    // Stored atomically because the reporting thread can be any. The value is JUCE's running
    // millisecond counter, not the time of day, so it can be compared only with that counter; it
    // stays at -1 until the first report.
    lastChangeMs.store(juce::Time::getMillisecondCounterHiRes());
}

void InsertManager::EditorStateProbe::audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails&)
{
    // Every kind of change counts alike; the details are not looked at.
    lastChangeMs.store(juce::Time::getMillisecondCounterHiRes());
}

void InsertManager::EditorStateProbe::audioProcessorParameterChangeGestureBegin(juce::AudioProcessor*, int)
{
    // The start of a gesture counts by itself, even if no value change follows.
    lastChangeMs.store(juce::Time::getMillisecondCounterHiRes());
}
