#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

class PluginWindowWebView;

// The content of a plug-in editor window: the page, and for an external
// plug-in the 76-pixel chrome strip of that page above the native editor.
class PluginWindowContent : public juce::Component
{
public:
    static constexpr int chromeHeight = 76;

    PluginWindowContent(std::unique_ptr<PluginWindowWebView> webView, bool hasNativeChrome);
    // The native editor goes before the page that frames it.
    ~PluginWindowContent() override;

    void resized() override;
    // Takes the editor as the one native editor; false when one is held already.
    bool takeNativeEditor(std::unique_ptr<juce::Component> editor);

    std::function<void(const juce::String&)> onError;
    std::unique_ptr<PluginWindowWebView> webView;
    std::unique_ptr<juce::Component> nativeEditor;
    const bool hasNativeChrome;
};
