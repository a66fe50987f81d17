#pragma once

// What a web view is made with, apart from the view itself: headers that only
// carry options (window factories, managers) include this one and stay clear
// of the GUI modules.

#include <juce_core/juce_core.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace tarnvelle::webview
{
// One answer of a resource provider: the bytes and their MIME type.
struct Resource
{
    std::vector<std::byte> data;
    juce::String mimeType;
};

// Immutable builder: every with... call answers a changed copy.
class WebViewOptions
{
public:
    using NativeFunctionCompletion = std::function<void(juce::var)>;
    using NativeFunction = std::function<void(const juce::Array<juce::var>&, NativeFunctionCompletion)>;
    using ResourceProvider = std::function<std::optional<Resource>(const juce::String&)>;
    using FileDropHandler = std::function<void(const juce::String& phase, const juce::StringArray& paths, int clientX, int clientY)>;

    WebViewOptions withNativeIntegrationEnabled(bool enabled = true) const { auto o = *this; o.nativeIntegration = enabled; return o; }
    WebViewOptions withNativeFunction(const juce::String& name, NativeFunction fn) const
    {
        auto o = *this;
        o.nativeFunctions.push_back({ name, std::move(fn) });
        return o;
    }
    WebViewOptions withResourceProvider(ResourceProvider provider, std::optional<juce::String> origin = std::nullopt) const
    {
        auto o = *this;
        o.resourceProvider = std::move(provider);
        o.allowedOrigin = std::move(origin);
        return o;
    }
    WebViewOptions withUserScript(const juce::String& script) const { auto o = *this; o.userScripts.add(script); return o; }
    WebViewOptions withKeepPageLoadedWhenBrowserIsHidden() const { auto o = *this; o.keepPageLoaded = true; return o; }
    WebViewOptions withUserAgent(const juce::String& agent) const { auto o = *this; o.userAgent = agent; return o; }
    WebViewOptions withEphemeralWebsiteData(bool enabled = true) const { auto o = *this; o.ephemeral = enabled; return o; }
    WebViewOptions withNativeFileDropHandler(FileDropHandler fn) const { auto o = *this; o.fileDropHandler = std::move(fn); return o; }
    WebViewOptions withBackgroundColour(juce::uint32 argb) const { auto o = *this; o.backgroundArgb = argb; return o; }
    // Runs the page in the web process of the oldest view that keeps the
    // persistent website data (the main page's) instead of starting one of its
    // own: the view opens without waiting for a process to start, at the cost
    // of sharing that process's main thread and its fate. Ignored for
    // ephemeral views and while no such view exists.
    WebViewOptions withSharedWebProcess(bool enabled = true) const { auto o = *this; o.sharedWebProcess = enabled; return o; }
    // Folder of the persistent website data (localStorage) shared by the
    // non-ephemeral views of this process; empty: the default folder.
    WebViewOptions withWebsiteDataFolder(const juce::File& folder) const { auto o = *this; o.websiteDataFolder = folder; return o; }

    bool nativeIntegration = false;
    std::vector<std::pair<juce::String, NativeFunction>> nativeFunctions;
    ResourceProvider resourceProvider;
    std::optional<juce::String> allowedOrigin;
    juce::StringArray userScripts;
    bool keepPageLoaded = false;
    juce::String userAgent;
    bool ephemeral = false;
    bool sharedWebProcess = false;
    FileDropHandler fileDropHandler;
    juce::uint32 backgroundArgb = 0xff1a1a1a;
    juce::File websiteDataFolder;
};
} // namespace tarnvelle::webview
