#include "windows/PluginWindowWebView.h"

#include "diagnostics/DiagnosticManager.h"
#include "diagnostics/OutputSinkSlots.h"

#include <iostream>

PluginWindowWebView::PluginWindowWebView(Options options) : tarnvelle::webview::WebView(std::move(options)) {}

PluginWindowWebView::~PluginWindowWebView() = default;

void PluginWindowWebView::webProcessTerminated(const juce::String& reason)
{
    const auto line = "[Tarnvelle][plugin-window] web process terminated: " + reason;
    tarnvelle::logEverywhere(line);
    if (onWebProcessTerminated != nullptr)
        onWebProcessTerminated(reason);
    else
        DiagnosticManager::instance().reportWebProcessTerminated(reason, "plugin_window", {});
}
