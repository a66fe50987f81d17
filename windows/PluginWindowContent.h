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
    // The page over the whole content (the plug-in's parameter list), or its
    // strip alone above the editor. The editor stays open, attached and where
    // it was meanwhile: hiding it or giving it another parent would close a
    // VST2 editor, and resizing it would change what the plug-in shows.
    void setPageCoversEditor(bool covers);
    bool isPageCoveringEditor() const noexcept { return pageCoversEditor; }

    std::function<void(const juce::String&)> onError;
    // The native editor changed its own size (a plug-in's request), not to
    // the area this content gave it: its window is to follow at once, before
    // anything lays the editor out again in the area it had.
    std::function<void()> onEditorResized;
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
        void childBoundsChanged(juce::Component*) override
        {
            if (onChildResized != nullptr)
                onChildResized();
        }
        void* parentHandle = nullptr; // the plug-in window's native window it was made in
        std::function<void()> onChildResized;
    };

    void childBoundsChanged(juce::Component* child) override;
    void layOut();
    void placeEditorWindow(juce::Rectangle<int> areaInContent);
    void editorResizedItself();

    std::unique_ptr<EditorWindow> editorWindow;
    bool pageCoversEditor = false;
    bool layingOut = false;
};
