#pragma once

#include "plugins/inserts/InsertManager.h"
#include "windows/FloatingPluginWindow.h"

#include <deque>

class PluginWindowContent;

// The floating window in which the user edits one insert: always a page in its
// own web view, for an external plug-in only a chrome strip above the
// plug-in's native editor. A built-in plug-in's window shows at once (its page
// paints the window's colours first); an external plug-in's stays transparent
// until the page and the editor (or the report why there is none) are ready,
// sizes itself to what it shows inside the work area, and reloads its page
// when the page's web process dies, closing after the fourth death in two
// minutes. The window never deletes itself; its owner does. Message thread only.
class InsertManager::PluginEditorWindow : public FloatingPluginWindow, private juce::Timer
{
public:
    using CloseFunction = std::function<void(PluginEditorWindow&)>;

    static constexpr int chromeHeight = 76;
    static constexpr int resizableBorder = 6;
    static constexpr size_t pushLimitBytes = 16384;
    static constexpr int deathsBeforeClosing = 3;
    static constexpr juce::int64 deathWindowMs = 120000;

    PluginEditorWindow(const juce::String& title, const juce::String& insertId, bool hasNativeChrome,
                       const PluginWindowOptionsFactory& optionsFactory, const PluginWindowUrlFactory& urlFactory,
                       juce::Component::SafePointer<juce::Component> owner, CloseFunction onClose, std::function<void()> onAttach);
    ~PluginEditorWindow() override;

    void emitEvent(const juce::String& event, const juce::var& data);
    void emitState(const juce::String& status, const juce::String& message);
    void emitError(const juce::String& message);
    void revealSurfaceIfReady();
    void markWebSurfaceReady();
    void approveOpenAnyway();
    bool attachNativeEditor(std::unique_ptr<juce::AudioProcessorEditor>& editor, juce::String& error);
    void fitIntoWorkArea(bool centre);
    void fitContentSizeIntoWorkArea(int contentWidth, int contentHeight, int minimumHeight, bool fixedSize);
    // Before it is shown: centred at a size its page asked for before.
    void openAtSize(int width, int height);
    // A native-chrome window: the page's parameter list over the editor's
    // area, the window grown to at least that content size (inside the work
    // area); the editor stays open beneath it, untouched.
    void showPageOverEditor(int contentWidth, int contentHeight);
    // The strip alone again above the editor, the window at the size it had.
    void showEditorBelowStrip();
    void handleRendererTerminated(const juce::String& reason);
    void loadPage();
    void startAttachTimer() { startTimer(100); }
    void stopAttachTimer() { stopTimer(); }
    bool isAttachTimerRunning() const { return isTimerRunning(); }

    void closeButtonPressed() override;
    bool keyPressed(const juce::KeyPress&) override { return false; }
    juce::BorderSize<int> getBorderThickness() override;
    void timerCallback() override;
    // The window at the native editor's size (inside the work area).
    void followEditorSize();

    juce::AudioProcessorEditor* getNativeEditor() const;
    PluginWindowContent* getContent() const noexcept { return content; }

    const juce::String insertId;
    const bool hasNativeChrome;
    bool editorBlocked = false;
    bool openAnywayApproved = false;
    PluginWindowContent* content = nullptr;
    CloseFunction onClose;
    std::function<void()> onAttach;
    int lastEditorWidth = 0, lastEditorHeight = 0;
    juce::String lastStatus, lastMessage;
    juce::String pageUrl;
    std::deque<juce::int64> webProcessDeaths;
    bool surfaceReady = false;
    bool presentReady = false;
    bool editorFailed = false;
    bool fitPending = false;
    // Where the window's own placement last put it: a fit still pending
    // centres the window again only while it stands there, never over a place
    // the user has since moved it to.
    juce::Point<int> placedAt;
    // Its place among the editor windows open at once: each slot opens one
    // step down and to the right of the centre, so that windows opened one
    // after another do not hide each other.
    int cascadeSlot = 0;
    static constexpr int cascadeStep = 32, cascadeSlots = 8;
    bool hostResizeTried = false;
    bool hostScaleAsked = false;

    // Replaceable for tests: the wall clock of web process deaths, where their
    // reports go, the work area and where pushed scripts go (the page by default).
    std::function<juce::int64()> wallClockMs;
    std::function<void(const juce::String& reason, const juce::String& recovery)> reportRendererDeath;
    std::function<void(const juce::String& script)> pushScriptSink;
    static std::function<juce::Rectangle<int>(juce::Component&)>& workAreaSourceForTesting();
    int pageLoads = 0;

private:
    struct SizeLimits
    {
        int width = 0, height = 0;
        int minWidth = 0, minHeight = 0, maxWidth = 0, maxHeight = 0;
    };

    std::optional<juce::Rectangle<int>> currentWorkArea();
    void keepInsideWorkArea(juce::Rectangle<int> area, bool centre);
    juce::Point<int> cascadeOffset() const;
    void setSizeWithLimits(const SizeLimits& size);
    void writeLog(const juce::String& line);

    // While the page covers the editor: the window's size and limits before,
    // where it stood before and where growing it put it.
    std::optional<SizeLimits> sizeBeforePage;
    juce::Point<int> positionBeforePage, positionWithPage;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(PluginEditorWindow)
};

// Notes when the hosted processor reports a parameter change, a gesture start
// or a change of its own, from whatever thread the plug-in reports on.
class InsertManager::EditorStateProbe : public juce::AudioProcessorListener
{
public:
    EditorStateProbe(juce::ReferenceCountedObjectPtr<audioengine::Plugin> plugin, juce::AudioPluginInstance* instance);
    ~EditorStateProbe() override;

    void audioProcessorParameterChanged(juce::AudioProcessor*, int, float) override;
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails&) override;
    void audioProcessorParameterChangeGestureBegin(juce::AudioProcessor*, int) override;

    // Stops listening and lets go of the plug-in (the probe itself may live on briefly).
    void detach();

    std::atomic<double> lastChangeMs { -1.0 };
    juce::ReferenceCountedObjectPtr<audioengine::Plugin> plugin;
    juce::AudioPluginInstance* instance = nullptr;
};
