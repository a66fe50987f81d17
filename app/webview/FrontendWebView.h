#pragma once

#include "platform/webview/WebView.h"

#include <functional>

namespace tarnvelle
{
// The options every web view of the application starts from: the page stays
// loaded while hidden, and the browser's context menu never shows.
webview::WebView::Options createWebBrowserOptions();

// The local development server of the page (loopback, port 5173).
inline constexpr const char* frontendDevelopmentOrigin = "http://localhost:5173";

// The main window's web view: retries network errors with a back-off and
// hands page completions and renderer deaths to the window.
class FrontendWebView : public webview::WebView
{
public:
    using DelayedCall = std::function<void(int milliseconds, std::function<void()>)>;

    explicit FrontendWebView(Options options);

    std::function<void()> retryAction;
    std::function<void(const juce::String& reason)> terminationHandler;
    std::function<void()> pageFinishedHandler;
    int failedAttempts = 0;

    // Runs a function later on the message thread; tests replace it so the
    // back-off needs no waiting.
    DelayedCall delayedCall;

    // The back-off before retry number n (1-based): 250 ms per attempt, at most 2000 ms.
    static int retryDelayForAttempt(int attempt);
    static constexpr int maximumRetries = 10;

    void pageFinishedLoading(const juce::String& url) override;
    bool pageLoadHadNetworkError(const juce::String& errorInfo) override;
    void webProcessTerminated(const juce::String& reason) override;

    // When no termination handler is installed (before the first load).
    std::function<void(const juce::String& reason)> unhandledTerminationReport;
};

// The opaque content component of the main window; the web view fills it.
class WebViewHost : public juce::Component
{
public:
    explicit WebViewHost(juce::Component& webView);

    void paint(juce::Graphics& g) override;
    void resized() override;
    void setBackgroundColour(juce::Colour colour);
    juce::Colour getBackgroundColour() const { return background; }

    bool layoutHold = false;

private:
    juce::Component* webView;
    juce::Colour background { 0xff1a1a1a };
};
} // namespace tarnvelle

namespace tarnvelle
{
// A user script that seeds a new page's localStorage with these entries
// (entries with an empty key are left out) before any page script runs.
juce::String localStorageSeedScript(const juce::StringPairArray& entries);
} // namespace tarnvelle
