#pragma once

#include "platform/webview/WebView.h"
#include "windows/InAppOverlay.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace tarnvelle::midieditorwindow
{
class MidiEditorWindow;

// What the MIDI editor's router asks of the host of its windows.
class MidiEditorWindowHost
{
public:
    virtual ~MidiEditorWindowHost() = default;
    virtual void openWindow(const juce::String& trackId, const juce::String& title, std::optional<juce::Rectangle<int>> bounds,
                            bool focus) = 0;
    virtual void retargetWindow(const juce::String& trackId, const juce::String& title, bool focus) = 0;
    virtual void closeWindow() = 0;
    virtual void emitToWindow(const juce::String& event, const juce::var& data) = 0;
    virtual void revealWindow(bool focus) = 0;
    virtual void beginDrag() = 0;
    virtual void beginResize(const juce::String& edge) = 0;
    virtual void setKeepOnTop(bool keep) = 0;
    virtual bool isWindowActive() const = 0;
    virtual void openToolWindow(const juce::String& tool, const juce::String& trackId) = 0;
    virtual void closeToolWindow(const juce::String& tool) = 0;
    virtual void emitToToolWindow(const juce::String& tool, const juce::String& event, const juce::var& data) = 0;
    virtual void revealToolWindow(const juce::String& tool) = 0;
    virtual void beginToolWindowDrag(const juce::String& tool) = 0;
    virtual void beginToolWindowResize(const juce::String& tool, const juce::String& edge) = 0;
};

// Owns the MIDI editor window (one track's MIDI in its own page) and the MIDI
// tool windows floating over it, at most one per tool. Places windows inside
// the displays' work areas, keeps the editor on top of the main window or lets
// it stack freely, keeps it behind the main page's menus and dialogs, and
// deletes closed windows one message-loop turn later. Notifies only for closes
// that came from a window itself. Message thread only.
class MidiEditorWindowHostImpl : public MidiEditorWindowHost
{
public:
    using OptionsFactory = std::function<tarnvelle::webview::WebView::Options(juce::Component::SafePointer<juce::Component>)>;
    using ToolOptionsFactory =
        std::function<tarnvelle::webview::WebView::Options(const juce::String& sourceKey, juce::Component::SafePointer<juce::Component>)>;

    struct ToolSpec
    {
        const char* title;
        int width, height, minimumWidth, minimumHeight;
    };
    // The tool's title and sizes; null for a name that is no tool.
    static const ToolSpec* toolSpec(const juce::String& tool);

    MidiEditorWindowHostImpl();
    ~MidiEditorWindowHostImpl() override;

    void openWindow(const juce::String& trackId, const juce::String& title, std::optional<juce::Rectangle<int>> bounds,
                    bool focus) override;
    void retargetWindow(const juce::String& trackId, const juce::String& title, bool focus) override;
    void closeWindow() override;
    void emitToWindow(const juce::String& event, const juce::var& data) override;
    void revealWindow(bool focus) override;
    void beginDrag() override;
    void beginResize(const juce::String& edge) override;
    void setKeepOnTop(bool keep) override;
    bool isWindowActive() const override;
    void openToolWindow(const juce::String& tool, const juce::String& trackId) override;
    void closeToolWindow(const juce::String& tool) override;
    void emitToToolWindow(const juce::String& tool, const juce::String& event, const juce::var& data) override;
    void revealToolWindow(const juce::String& tool) override;
    void beginToolWindowDrag(const juce::String& tool) override;
    void beginToolWindowResize(const juce::String& tool, const juce::String& edge) override;

    void setInAppOverlays(const juce::Array<InAppOverlay>& list);
    const juce::Array<InAppOverlay>& getInAppOverlays() const noexcept { return overlays; }
    // A modal dialog opened (true) or closed in the main page.
    void setOwnerModalOpen(bool open);
    void closeAllToolWindows();
    void deleteSoon(std::unique_ptr<MidiEditorWindow> window);
    void closeAll() { closeWindow(); }

    int getNumOpenWindows() const noexcept { return (editorWindow != nullptr ? 1 : 0) + (int) toolWindows.size(); }
    MidiEditorWindow* getEditorWindow() const noexcept { return editorWindow.get(); }
    MidiEditorWindow* getToolWindow(const juce::String& tool) const;
    bool getKeepOnTop() const noexcept { return keepOnTop; }

    // Where the editor opens: a remembered rectangle kept inside the work area
    // of the display it overlaps most, or the default size centred on the primary one.
    static juce::Rectangle<int> editorBounds(std::optional<juce::Rectangle<int>> requested,
                                             const juce::Array<juce::Rectangle<int>>& userAreas, int primaryIndex);
    // How far down the editor window its own controls reach: its border, its
    // title strip and its toolbar (three rows as it wraps in the narrowest
    // window, 105 pixels in all), with room to spare.
    static constexpr int editorControlsHeight = 120;
    // Each tool opened while others are open stands this far down and to the right.
    static constexpr int toolCascadeStep = 28;
    // Where a tool opens: below the editor's toolbar, or beside the editor when
    // there is no room below it, never over the editor's own controls while the
    // screen has room; the `cascade`-th of the tools open, inside the area.
    static juce::Rectangle<int> toolBounds(const ToolSpec& spec, juce::Rectangle<int> editor, std::optional<juce::Rectangle<int>> area,
                                           int cascade = 0);

    std::function<void()> onEditorWindowClosed;
    std::function<void(const juce::String& tool)> onToolWindowClosed;
    std::function<void(juce::Rectangle<int>)> onEditorBoundsChanged;
    OptionsFactory editorOptionsFactory;
    std::function<juce::String(const juce::String& trackId)> editorUrlFactory;
    ToolOptionsFactory toolOptionsFactory;
    std::function<juce::String(const juce::String& tool, const juce::String& trackId)> toolUrlFactory;
    juce::Component::SafePointer<juce::Component> owner;

private:
    MidiEditorWindow* toolWindowFor(const juce::String& tool) const;

    std::map<juce::String, std::unique_ptr<MidiEditorWindow>> toolWindows;
    std::unique_ptr<MidiEditorWindow> editorWindow;
    juce::Array<juce::Component::SafePointer<juce::Component>> pendingDeletes;
    juce::Array<InAppOverlay> overlays;
    bool keepOnTop = false;

    JUCE_DECLARE_NON_COPYABLE(MidiEditorWindowHostImpl)
};
} // namespace tarnvelle::midieditorwindow
