#pragma once

#include "platform/webview/WebView.h"
#include "windows/InAppOverlay.h"

#include <juce_events/juce_events.h>

namespace tarnvelle::midieditorwindow
{
class MidiEditorWindow;
}

namespace tarnvelle::automationwindow
{
// What the automation window's router asks of the window's host.
class AutomationWindowHost
{
public:
    virtual ~AutomationWindowHost() = default;
    virtual void openWindow() = 0;
    virtual void bringToFront() = 0;
    virtual void closeWindow() = 0;
    virtual void emitToWindow(const juce::String& event, const juce::var& data) = 0;
    virtual void revealWindow() = 0;
    virtual void focusWindow() = 0;
    virtual void watchKeyWindow(bool watch) = 0;
    virtual void beginDrag() = 0;
    virtual void setContentSize(int width, int height) = 0;
    virtual bool isFrontmost() const = 0;
};

// Owns the automation window: one floating page over the main window whose
// size the page decides. Watches (every 50 ms, while asked) whether the window
// holds the keyboard focus, so the page's menus can close when the user
// leaves it. A closed window is deleted one message-loop turn later.
// Message thread only.
class AutomationWindowHostImpl : public AutomationWindowHost, private juce::Timer
{
public:
    using OptionsFactory = std::function<tarnvelle::webview::WebView::Options(juce::Component::SafePointer<juce::Component>)>;

    AutomationWindowHostImpl(juce::Component::SafePointer<juce::Component> owner, juce::String pageUrl, OptionsFactory optionsFactory,
                             std::function<void()> onWindowClosed, std::function<void(bool)> onKeyWindowChanged);
    AutomationWindowHostImpl() : AutomationWindowHostImpl(nullptr, {}, {}, {}, {}) {}
    ~AutomationWindowHostImpl() override;

    void openWindow() override;
    void bringToFront() override;
    void closeWindow() override;
    void emitToWindow(const juce::String& event, const juce::var& data) override;
    void revealWindow() override;
    void focusWindow() override;
    void watchKeyWindow(bool watch) override;
    void beginDrag() override;
    void setContentSize(int width, int height) override;
    bool isFrontmost() const override;

    void setInAppOverlays(const juce::Array<InAppOverlay>& list);
    const juce::Array<InAppOverlay>& getInAppOverlays() const noexcept { return overlays; }
    // Off the screen while the main page holds a modal question (FloatingPluginWindow).
    void setOwnerModalOpen(bool open);
    void deleteSoon(std::unique_ptr<midieditorwindow::MidiEditorWindow> window);
    int getNumOpenWindows() const noexcept { return window != nullptr ? 1 : 0; }
    void closeAll() { closeWindow(); }

    // Where a window opens: centred on the owner (or the area), inside the area.
    static juce::Rectangle<int> initialBounds(std::optional<juce::Rectangle<int>> ownerBounds, std::optional<juce::Rectangle<int>> area);
    midieditorwindow::MidiEditorWindow* getWindow() const noexcept { return window.get(); }

    std::function<void()> onWindowClosed;
    std::function<void(bool)> onKeyWindowChanged;
    OptionsFactory optionsFactory;
    juce::String pageUrl;
    juce::Component::SafePointer<juce::Component> owner;

private:
    void timerCallback() override;
    bool isFocused() const;
    std::optional<juce::Rectangle<int>> areaFor(juce::Rectangle<int> bounds) const;

    std::unique_ptr<midieditorwindow::MidiEditorWindow> window;
    juce::Array<juce::Component::SafePointer<juce::Component>> pendingDeletes;
    juce::Array<InAppOverlay> overlays;
    bool ownerModalOpen = false;
    bool sizedOnce = false;
    bool lastKeyWindowFocus = false;
};
} // namespace tarnvelle::automationwindow
