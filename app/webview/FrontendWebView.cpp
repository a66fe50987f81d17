/*
 * Connects page load events to retries and to the window's handlers. A failed load raises a
 * counter and books a delayed retryAction; a finished load clears the counter, so the next failure
 * starts again at the shortest wait. A dead web process is passed on as a reason text. Each
 * handler may be empty and is tested before its call. The rest sizes the view inside its host and
 * builds the localStorage script.
 */
#include "app/webview/FrontendWebView.h"

#include "diagnostics/LogLine.h"
#include "platform/webview/WebViewJson.h"

namespace tarnvelle
{
webview::WebView::Options createWebBrowserOptions()
{
    logLine("startup", "managers constructed; building webview options (WebView ctor next)");
    return webview::WebView::Options()
        .withKeepPageLoadedWhenBrowserIsHidden()
        .withUserScript("document.addEventListener('contextmenu',function(event){event.preventDefault();},true);");
}

FrontendWebView::FrontendWebView(Options options) : webview::WebView(std::move(options))
{
    delayedCall = [](int ms, std::function<void()> fn) { juce::Timer::callAfterDelay(ms, std::move(fn)); };
}

// Attempt 1 waits 250 ms, attempt 8 reaches 2000 ms, and attempts 9 and 10 stay there.
int FrontendWebView::retryDelayForAttempt(int attempt) { return juce::jmin(attempt * 250, 2000); }

void FrontendWebView::pageFinishedLoading(const juce::String& url)
{
    if (failedAttempts > 0)
        logLine("webview", "page loaded after " + juce::String(failedAttempts) + " failed attempt(s): " + url);
    failedAttempts = 0;
    if (pageFinishedHandler)
        pageFinishedHandler();
}

bool FrontendWebView::pageLoadHadNetworkError(const juce::String& errorInfo)
{
    ++failedAttempts;
    logLine("webview", "page load error (attempt " + juce::String(failedAttempts) + "): " + errorInfo);

    // The tenth failure in a row still books a retry; the eleventh gives up, after waits of 13000
    // ms in all.
    if (failedAttempts > maximumRetries || ! retryAction)
        return true;

    // The view may be gone when the delay ends, hence the weak reference; retryAction is tested
    // again because it may have been cleared meanwhile.
    juce::WeakReference<webview::WebView> self(this);
    delayedCall(retryDelayForAttempt(failedAttempts), [self] {
        auto* view = dynamic_cast<FrontendWebView*>(self.get());
        if (view == nullptr || ! view->retryAction)
            return;
        logLine("webview", "retrying frontend navigation");
        view->retryAction();
    });
    return false;
}

void FrontendWebView::webProcessTerminated(const juce::String& reason)
{
    logLine("webview", "web process terminated: " + reason);

    if (terminationHandler)
        terminationHandler(reason);
    else if (unhandledTerminationReport)
        unhandledTerminationReport(reason);
}

WebViewHost::WebViewHost(juce::Component& view) : webView(&view)
{
    setOpaque(true);
    addAndMakeVisible(view);
}

void WebViewHost::paint(juce::Graphics& g) { g.fillAll(background); }

void WebViewHost::resized()
{
    // Clearing layoutHold moves nothing by itself: the view keeps its old bounds until resized()
    // runs again.
    if (! layoutHold && webView != nullptr)
        webView->setBounds(0, 0, getWidth(), getHeight());
}

void WebViewHost::setBackgroundColour(juce::Colour colour)
{
    if (colour == background)
        return;
    background = colour;
    repaint();
}
} // namespace tarnvelle

namespace tarnvelle
{
juce::String localStorageSeedScript(const juce::StringPairArray& entries)
{
    auto* object = new juce::DynamicObject();
    for (int i = 0; i < entries.size(); ++i)
        if (entries.getAllKeys()[i].isNotEmpty())
            object->setProperty(entries.getAllKeys()[i], entries.getAllValues()[i]);
    const auto json = juce::String::fromUTF8(webview::toJsonText(juce::var(object)).c_str());
    // An exception from setItem ends the loop, so later entries stay unset, but it does not reach
    // the page.
    return "(function(){try{var s=" + json
         + ";for(var k in s){if(Object.prototype.hasOwnProperty.call(s,k)){localStorage.setItem(k,s[k]);}}}catch(e){}})();";
}
} // namespace tarnvelle
