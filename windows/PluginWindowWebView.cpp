/*
 * Logs the end of the web process before passing the reason to exactly one receiver, so the log
 * has it whichever of the two takes it.
 */
#include "windows/PluginWindowWebView.h"

#include "diagnostics/DiagnosticManager.h"
#include "diagnostics/LogLine.h"

PluginWindowWebView::PluginWindowWebView(Options options) : tarnvelle::webview::WebView(std::move(options)) {}

PluginWindowWebView::~PluginWindowWebView() = default;

void PluginWindowWebView::webProcessTerminated(const juce::String& reason)
{
    tarnvelle::logLine("plugin-window", "web process terminated: " + reason);
    if (onWebProcessTerminated != nullptr)
        onWebProcessTerminated(reason);
    else
        DiagnosticManager::instance().reportWebProcessTerminated(reason, "plugin_window", {});
}
