#pragma once

#include "platform/webview/WebView.h"
#include "windows/FloatingPluginWindow.h"

#include <deque>

namespace tarnvelle::midieditorwindow
{
// A floating window showing one page of the interface in its own web view:
// the MIDI editor, a MIDI tool or the automation window. Transparent until its
// host reveals it; reports its bounds 250 ms after the last move; reloads its
// page when the web process dies and asks to close after the fourth death in
// two minutes. Never deletes itself. Message thread only.
class MidiEditorWindow : public FloatingPluginWindow, private juce::Timer
{
public:
    class WebView : public tarnvelle::webview::WebView
    {
    public:
        explicit WebView(Options options) : tarnvelle::webview::WebView(std::move(options)) {}
        ~WebView() override = default;
        void webProcessTerminated(const juce::String& reason) override;
        std::function<void(const juce::String&)> onWebProcessTerminated;
    };
    using OptionsFactory = std::function<tarnvelle::webview::WebView::Options(juce::Component::SafePointer<juce::Component>)>;

    MidiEditorWindow(const juce::String& title, const juce::String& pageUrl, const OptionsFactory& optionsFactory,
                     juce::Rectangle<int> bounds, juce::Component::SafePointer<juce::Component> owner, juce::Point<int> minimumSize,
                     bool resizable, const juce::String& surfaceTag, Layer layer);
    ~MidiEditorWindow() override;

    // Hides the window now and deletes it one message-loop turn later, so a
    // close started from inside its own callbacks never frees what is running.
    // `pending` keeps a weak pointer for hosts that must still reach it.
    static void deleteSoon(std::unique_ptr<MidiEditorWindow> closing,
                           juce::Array<juce::Component::SafePointer<juce::Component>>& pending);

    void start();
    void reveal(bool focus);
    void giveWebViewFocusAfterActivation();
    void prepareForClose();
    void emitEvent(const juce::String& event, const juce::var& data);
    void handleWebProcessTerminated(const juce::String& reason);

    void resized() override;
    void moved() override;
    void activeWindowStatusChanged() override;
    juce::BorderSize<int> getBorderThickness() override;
    void closeButtonPressed() override;
    void timerCallback() override;

    std::function<void()> onCloseRequested;
    std::function<void(juce::Rectangle<int>)> onBoundsChanged;
    WebView* webView = nullptr;
    juce::String pageUrl;
    const juce::String surfaceTag;
    std::deque<juce::int64> webProcessDeaths;
    bool revealed = false;
    bool closing = false;

    // Replaceable for tests: the wall clock of deaths, their reports, where pushed scripts go.
    std::function<juce::int64()> wallClockMs;
    std::function<void(const juce::String& reason, const juce::String& recovery)> reportWebProcessDeath;
    std::function<void(const juce::String& script)> pushScriptSink;
    int pageLoads = 0;

private:
    void loadPage();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(MidiEditorWindow)
};
} // namespace tarnvelle::midieditorwindow
