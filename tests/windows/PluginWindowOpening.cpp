/*
 * Drives the real application through its page to put one EQ in a rack, then opens that insert's
 * window and samples the screen until its controls are drawn. Construction stops at the first
 * failed step and leaves the reason in problem. The id it stores in eqId is what the opening and
 * closing functions use to find the window, so callers must see an empty problem before calling
 * either of them.
 */
#include "tests/windows/PluginWindowOpening.h"

#include "plugins/inserts/InsertManager.h"
#include "plugins/inserts/PluginEditorWindow.h"
#include "tests/page/ApplicationUnderTest.h"
#include "tests/webview/WebViewTestSupport.h"
#include "windows/FloatingPluginWindow.h"
#include "windows/PluginWindowContent.h"
#include "windows/PluginWindowWebView.h"

namespace tarnvelle::test
{
ApplicationWithEq::ApplicationWithEq()
{
    window = openApplication();
    if (window == nullptr)
    {
        problem = "the application did not open";
        return;
    }
    auto& view = window->getMainWebView();
    if (! pageSays(view, "document.body.dataset.ready==='true'"))
    {
        problem = "the page did not report ready";
        return;
    }
    // As start-up does once the page is loading.
    window->prewarmPluginWindowWebContent();
    if (! addAudioTrackFromPage(view))
    {
        problem = "no track was added";
        return;
    }
    evaluateAndWait(view, "document.querySelector('[data-testid=open-plugin-browser]').click()");
    // Exactly one slot is awaited, so this relies on the new track's rack starting empty.
    if (! addFromBrowser(view, "EQ", "EQ") || ! pageSays(view, "document.querySelectorAll('[data-testid=insert-slot]').length===1", 30000))
    {
        problem = "the EQ did not reach the rack";
        return;
    }
    const auto inserts = insertsOf(view);
    if (auto* list = inserts.getArray(); list != nullptr && ! list->isEmpty())
        eqId = (*list)[0]["id"].toString();
    if (eqId.isEmpty())
        problem = "the engine holds no insert";
}

ApplicationWithEq::~ApplicationWithEq()
{
    if (window != nullptr)
        window->getInsertManager().closeAllEditorWindows();
    // The condition is never true, so the message loop runs for the full 200 ms and pending work
    // is handled while the application window still exists.
    pumpUntil([] { return false; }, 200);
    window.reset();
}

OpeningWatch openEqWindowAndWatch(ApplicationWithEq& app, int timeoutMs, bool keepImages)
{
    OpeningWatch watch;
    auto& view = app.window->getMainWebView();
    auto& inserts = app.window->getInsertManager();
    const auto start = juce::Time::getMillisecondCounterHiRes();
    const auto since = [start] { return juce::Time::getMillisecondCounterHiRes() - start; };
    view.evaluateJavascript("document.querySelector('[data-testid=insert-slot][data-insert-id=\"" + app.eqId
                            + "\"] .insert-name').dispatchEvent(new MouseEvent('dblclick',{bubbles:true}))");

    // The result is dropped because a time-out already shows in the watch: meaningfulPaintMs stays
    // at -1 and the pictures taken so far are kept.
    pumpUntil([&] {
        auto* window = inserts.getEditorWindow(app.eqId);
        if (window == nullptr || ! window->isVisible() || ! isMappedOnScreen(*window))
            return false;
        // Checked only once the window is mapped, so a page that was ready earlier gets the time
        // of the first such poll. If the controls are drawn before the page reports, the value
        // stays at -1.
        if (watch.pageReadyMs < 0 && window->surfaceReady)
            watch.pageReadyMs = since();
        auto frame = grabScreenArea(window->getScreenBounds(), juce::Colour(FloatingPluginWindow::backgroundArgb), keepImages);
        if (! frame.has_value())
            return false;
        // Taken after the grab, so each time includes the cost of reading the screen.
        const auto at = since();
        if (watch.firstFrameMs < 0)
        {
            watch.firstFrameMs = at;
            watch.firstBounds = window->getScreenBounds();
        }
        // Worked out before the frame is moved into the list, after which its contents must not be
        // read here.
        const bool meaningful = frame->contentFraction >= meaningfulContentFraction;
        watch.frames.push_back(std::move(*frame));
        watch.frameTimes.push_back(at);
        if (meaningful)
            watch.meaningfulPaintMs = at;
        return meaningful;
    }, timeoutMs);
    return watch;
}

bool closeEqWindow(ApplicationWithEq& app)
{
    auto& inserts = app.window->getInsertManager();
    inserts.closeEditorWindow(app.eqId);
    return pumpUntil([&] { return inserts.getEditorWindow(app.eqId) == nullptr; }, 10000);
}
} // namespace tarnvelle::test
