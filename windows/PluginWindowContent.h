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
    void moved() override;
    // Takes the editor as the one native editor; false when one is held already.
    // With `ownNativeWindow` the editor sits in an X window of its own below
    // the chrome strip (a child of the plug-in window's): the framework's VST2
    // host places the plug-in's X window by taking the first child of the
    // window the editor is in, which in the plug-in window itself is the strip's
    // web view; in a window of its own the plug-in's is the only child.
    bool takeNativeEditor(std::unique_ptr<juce::Component> editor, bool ownNativeWindow = false);

    std::function<void(const juce::String&)> onError;
    std::unique_ptr<PluginWindowWebView> webView;
    std::unique_ptr<juce::Component> nativeEditor;
    const bool hasNativeChrome;

private:
    // An X child window of the plug-in window that holds only the native editor.
    class EditorWindow : public juce::Component
    {
    public:
        EditorWindow() { setOpaque(true); }
        void paint(juce::Graphics& g) override { g.fillAll(juce::Colours::black); }
        void* parentHandle = nullptr; // the plug-in window's native window it was made in
    };

    void layOut();
    void placeEditorWindow(juce::Rectangle<int> areaInContent);

    std::unique_ptr<EditorWindow> editorWindow;
};
