#pragma once

#include "platform/webview/WebViewOptions.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tarnvelle::webview
{
// An embedded web page. The page runs in WebKitGTK inside the web-view host
// child process; this component shows it and carries calls, pushes,
// resource requests and notifications across the pipe. Page-facing calls
// (native functions, resources) behave like JUCE 8's web browser component.
class WebView : public juce::Component
{
public:
    using NativeFunctionCompletion = WebViewOptions::NativeFunctionCompletion;
    using NativeFunction = WebViewOptions::NativeFunction;
    using ResourceProvider = WebViewOptions::ResourceProvider;
    using FileDropHandler = WebViewOptions::FileDropHandler;
    using EvaluationCallback = std::function<void(bool ok, const juce::var& result, const juce::String& error)>;

    using Options = WebViewOptions;

    WebView();
    explicit WebView(Options options);
    ~WebView() override;

    static juce::String getResourceProviderRoot() { return "juce://juce.backend/"; }

    void goToURL(const juce::String& url);
    void evaluateJavascript(const juce::String& script, EvaluationCallback callback = {});
    void setBackgroundColourArgb(juce::uint32 argb);

    // Notifications, on the message thread.
    virtual void pageFinishedLoading(const juce::String& url);
    // true: the layer shows its built-in error page.
    virtual bool pageLoadHadNetworkError(const juce::String& errorInfo);
    virtual void webProcessTerminated(const juce::String& reason);
    // Events the page emits other than native-function calls.
    virtual void pageEventReceived(const juce::String& eventId, const juce::var& payload);

    // The embedded WebKit widget (the first child), once the host made it.
    juce::XEmbedComponent* getEmbeddedComponent() const { return embedded.get(); }
    // Hands keyboard focus to the embedded page (XEmbed focus protocol).
    void grabWebFocus();
    // The X server's keyboard focus is on the page's own window.
    bool pageHasXFocus() const;

    const Options& getOptions() const { return options; }
    juce::String getCurrentURL() const { return currentUrl; }

    // Ends this view's web content process (tests and diagnostics).
    void terminateWebProcess();
    // Delivers a drop of file URIs as the drag-and-drop path would (tests).
    void simulateFileDrop(const juce::StringArray& uris, int x, int y);

    void paint(juce::Graphics& g) override;
    void resized() override;
    void focusOfChildComponentChanged(FocusChangeType cause) override;

private:
    friend class HostConnection;
    struct Calls;

    void ensureHostView();
    void hostViewCreated(unsigned long plugWindowId);
    void pageWindowMapped();
    void hostDied();
    bool ownHostRuns() const; // the host that made this view's plug is the one running, and runs
    void handleInvoke(std::uint32_t generation, const juce::String& name, std::int64_t resultId, const juce::String& paramsJson);
    // The same with the arguments already read (a call of one text argument comes as that text).
    void handleInvokeArguments(std::uint32_t generation, const juce::String& name, std::int64_t resultId, const juce::Array<juce::var>& args);
    void handleLoadFailed(const juce::String& url, const juce::String& error);
    void handleEvaluateResult(std::uint32_t callbackId, bool ok, const juce::String& text);
    void handleFileDrop(const juce::StringArray& paths, int x, int y);

    Options options;
    std::uint32_t viewId = 0;
    std::uint64_t hostEpoch = 0; // which host process knows this view (0: none)
    std::unique_ptr<juce::XEmbedComponent> embedded;
    unsigned long plugWindow = 0; // the page's X window inside the embedding
    juce::String currentUrl;
    std::map<std::uint32_t, EvaluationCallback> evaluationCallbacks;
    std::uint32_t nextCallbackId = 1;

    JUCE_DECLARE_WEAK_REFERENCEABLE(WebView)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(WebView)
};

// True when WebKitGTK 4.1 and GTK 3 can be loaded (versioned sonames), without a window.
bool isWebKitAvailable();
} // namespace tarnvelle::webview
