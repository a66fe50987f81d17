#pragma once

#include "platform/webview/WebView.h"

// The web view of a plug-in editor window. A death of its web process goes to
// the window (which reloads or closes), or straight to diagnostics without one.
class PluginWindowWebView : public tarnvelle::webview::WebView
{
public:
    explicit PluginWindowWebView(Options options);
    ~PluginWindowWebView() override;

    void webProcessTerminated(const juce::String& reason) override;

    std::function<void(const juce::String& reason)> onWebProcessTerminated;
};
