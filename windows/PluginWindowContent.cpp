#include "windows/PluginWindowContent.h"

#include "windows/PluginWindowWebView.h"

PluginWindowContent::PluginWindowContent(std::unique_ptr<PluginWindowWebView> view, bool nativeChrome)
    : webView(std::move(view)), hasNativeChrome(nativeChrome)
{
    if (webView != nullptr)
        addAndMakeVisible(*webView);
}

PluginWindowContent::~PluginWindowContent()
{
    nativeEditor.reset();
    webView.reset();
}

void PluginWindowContent::resized()
{
    const int w = getWidth(), h = getHeight();
    if (hasNativeChrome && nativeEditor != nullptr)
    {
        const int chrome = juce::jmin(h, chromeHeight);
        if (webView != nullptr)
            webView->setBounds(0, 0, w, chrome);
        try
        {
            nativeEditor->setBounds(0, chrome, juce::jmax(0, w), juce::jmax(0, h - chrome));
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

bool PluginWindowContent::takeNativeEditor(std::unique_ptr<juce::Component> editor)
{
    if (nativeEditor != nullptr || editor == nullptr)
        return false;
    nativeEditor = std::move(editor);
    addAndMakeVisible(*nativeEditor);
    resized();
    return true;
}
