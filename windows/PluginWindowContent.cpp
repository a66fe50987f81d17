#include "windows/PluginWindowContent.h"

#include "windows/PluginWindowWebView.h"
#include "windows/TarnvelleWindowChrome.h"

PluginWindowContent::PluginWindowContent(std::unique_ptr<PluginWindowWebView> view, bool nativeChrome)
    : webView(std::move(view)), hasNativeChrome(nativeChrome)
{
    if (webView != nullptr)
        addAndMakeVisible(*webView);
}

PluginWindowContent::~PluginWindowContent()
{
    // The editor, then its own window while the plug-in window still holds it, then the page.
    nativeEditor.reset();
    editorWindow.reset();
    webView.reset();
}

void PluginWindowContent::resized()
{
    layOut();
}

void PluginWindowContent::moved()
{
    // The editor's own window is placed in the plug-in window's coordinates.
    if (editorWindow != nullptr)
        layOut();
}

void PluginWindowContent::childBoundsChanged(juce::Component* child)
{
    if (child != nullptr && child == nativeEditor.get())
        editorResizedItself();
}

void PluginWindowContent::editorResizedItself()
{
    if (! layingOut && nativeEditor != nullptr && onEditorResized != nullptr)
        onEditorResized();
}

void PluginWindowContent::layOut()
{
    const juce::ScopedValueSetter<bool> laying(layingOut, true);
    const int w = getWidth(), h = getHeight();
    if (hasNativeChrome && nativeEditor != nullptr && pageCoversEditor)
    {
        if (webView != nullptr)
        {
            webView->setBounds(0, 0, w, h);
            // The editor's window stays mapped below: the page's is raised above it.
            if (auto* embedded = webView->getEmbeddedComponent())
                TarnvelleWindowChrome::raiseX11ChildWindow(embedded->getHostWindowID());
        }
        return;
    }
    if (hasNativeChrome && nativeEditor != nullptr)
    {
        const int chrome = juce::jmin(h, chromeHeight);
        if (webView != nullptr)
            webView->setBounds(0, 0, w, chrome);
        const juce::Rectangle<int> editorArea(0, chrome, juce::jmax(0, w), juce::jmax(0, h - chrome));
        try
        {
            if (editorWindow != nullptr)
            {
                placeEditorWindow(editorArea);
                nativeEditor->setBounds(editorArea.withZeroOrigin());
            }
            else
            {
                nativeEditor->setBounds(editorArea);
            }
        }
        catch (...)
        {
            if (onError != nullptr)
                onError("C++ exception while laying out plugin editor");
        }
        return;
    }
    if (webView != nullptr)
        webView->setBounds(0, 0, w, h);
}

void PluginWindowContent::placeEditorWindow(juce::Rectangle<int> areaInContent)
{
    auto* topLevel = getTopLevelComponent();
    auto* parentHandle = topLevel != nullptr && topLevel != this ? topLevel->getWindowHandle() : nullptr;
    if (parentHandle == nullptr)
        return;
    // Made again when the plug-in window's own native window was replaced.
    if (! editorWindow->isOnDesktop() || editorWindow->parentHandle != parentHandle)
    {
        editorWindow->parentHandle = parentHandle;
        editorWindow->addToDesktop(0, parentHandle);
        // Black, not what was on the screen, until the plug-in has drawn.
        TarnvelleWindowChrome::setX11WindowBackground(TarnvelleWindowChrome::getX11Window(*editorWindow), juce::Colours::black);
        editorWindow->setVisible(true);
    }
    // A child window's position is in its parent's coordinates.
    editorWindow->setBounds(topLevel->getLocalArea(this, areaInContent));
}

void PluginWindowContent::setPageCoversEditor(bool covers)
{
    if (covers == pageCoversEditor)
        return;
    pageCoversEditor = covers;
    layOut();
}

bool PluginWindowContent::takeNativeEditor(std::unique_ptr<juce::Component> editor, bool ownNativeWindow)
{
    if (nativeEditor != nullptr || editor == nullptr)
        return false;
    nativeEditor = std::move(editor);
    auto* topLevel = getTopLevelComponent();
    if (ownNativeWindow && hasNativeChrome && topLevel != this && topLevel->getWindowHandle() != nullptr)
    {
        editorWindow = std::make_unique<EditorWindow>();
        editorWindow->onChildResized = [this] { editorResizedItself(); };
        layOut(); // on the desktop and in place before the editor opens inside it
        editorWindow->addAndMakeVisible(*nativeEditor);
    }
    else
    {
        addAndMakeVisible(*nativeEditor);
    }
    layOut();
    return true;
}
