#pragma once

#include "platform/webview/WebView.h"

#include <functional>
#include <optional>

namespace tarnvelle::test
{
// Starts views in the stand-in host child of the test build.
void useWebViewTestHost();

// Runs the message loop until done() or the time-out; answers done().
bool pumpUntil(const std::function<bool()>& done, int timeoutMs);

// Evaluates a script and waits for its value (none on failure or time-out).
std::optional<juce::var> evaluateAndWait(webview::WebView& view, const juce::String& script, int timeoutMs = 30000);

// Waits until the page's expression is true; answers whether it became so.
bool pageSays(webview::WebView& view, const juce::String& expression, int timeoutMs = 120000);

// Runs an asynchronous script body on the page and answers what it returned,
// read back as JSON: {failed: text} when it threw, void when it never ended.
juce::var pageScriptResult(webview::WebView& view, const juce::String& asyncBody, int timeoutMs = 120000);

// A script body that calls a bridge method from the page and returns its
// result, with a snapshot reference read back.
juce::String bridgeCallScript(const juce::String& method, const juce::String& params = "{}");

// A provider that serves a small test page at the root (it loads the
// application's own "tarnvelle-bridge.js" and records every push in
// window.__pushes) and everything else from the embedded interface.
webview::WebView::ResourceProvider testPageProvider();

// A web view that counts its notifications.
class RecordingWebView : public webview::WebView
{
public:
    using webview::WebView::WebView;

    void pageFinishedLoading(const juce::String& url) override { ++finished; lastUrl = url; }
    bool pageLoadHadNetworkError(const juce::String& error) override { ++failed; lastError = error; return showErrorPage; }
    void webProcessTerminated(const juce::String& reason) override { terminations.add(reason); }

    int finished = 0;
    int failed = 0;
    bool showErrorPage = false;
    juce::String lastUrl, lastError;
    juce::StringArray terminations;
};
} // namespace tarnvelle::test
