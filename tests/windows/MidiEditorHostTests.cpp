// The MIDI editor's window host: where the editor and its tools open inside
// the work areas, and real windows on the virtual display opened, layered,
// replaced, closed by the window manager and deleted a turn later.
#include "tests/webview/WebViewTestSupport.h"
#include "windows/MidiEditorWindow.h"
#include "windows/MidiEditorWindowHost.h"

#include <gtest/gtest.h>

using namespace tarnvelle::midieditorwindow;
using Rect = juce::Rectangle<int>;

TEST(MidiEditorPlacement, TheEditorOpensInsideTheWorkAreaItOverlapsMost)
{
    // An empty requested means that no bounds were given, and primary is an index into areas, or
    // -1 when there is no primary display.
    struct Case
    {
        const char* what;
        std::optional<Rect> requested;
        juce::Array<Rect> areas;
        int primary;
        Rect expected;
    };
    // The second display begins where the first ends, at x 1920, and is 16 pixels less high, so a
    // result shows which of the two was used.
    const Rect wide { 0, 0, 1920, 1040 }, right { 1920, 0, 1280, 1024 };
    // Centring gives (1920 - 960) / 2 = 480 and (1040 - 600) / 2 = 220. The small request grows to
    // 640 x 400 and moves in to 1920 - 640 = 1280 and 1040 - 400 = 640. The one at 5000 goes to
    // the lower right corner, 3200 - 800 = 2400 and 1024 - 600 = 424. The one at 1800 has 120
    // pixels of its width on the first display and 680 on the second, so it moves to x 1920.
    const Case cases[] = {
        { "default size, centred", std::nullopt, { wide }, 0, { 480, 220, 960, 600 } },
        { "small area: clamped to its corner", std::nullopt, { Rect(0, 0, 800, 500) }, 0, { 0, 0, 800, 500 } },
        { "no display at all", std::nullopt, {}, -1, { 0, 0, 960, 600 } },
        { "no primary: the first display", std::nullopt, { wide, right }, -1, { 480, 220, 960, 600 } },
        { "too small: raised to the minimum, moved in", Rect(1500, 900, 500, 300), { wide }, 0, { 1280, 640, 640, 400 } },
        { "on no display: the primary's area", Rect(5000, 5000, 800, 600), { wide, right }, 1, { 2400, 424, 800, 600 } },
        { "the display it overlaps most", Rect(1800, 100, 800, 600), { wide, right }, 0, { 1920, 100, 800, 600 } },
        { "larger than the area: its left and top", Rect(-50, -50, 3000, 2000), { wide }, 0, { 0, 0, 1920, 1040 } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(MidiEditorWindowHostImpl::editorBounds(c.requested, c.areas, c.primary), c.expected) << c.what;
}

// A tool stands clear of the editor's toolbar while the screen has room:
// below it, else beside the editor, each further tool a step on.
TEST(MidiEditorPlacement, AToolOpensClearOfTheEditorsToolbarWithItsOwnSize)
{
    // An unknown tool name gives null, as "piano" shows below; openToolWindow opens nothing for
    // it.
    const auto* eventList = MidiEditorWindowHostImpl::toolSpec("eventList");
    const auto* operations = MidiEditorWindowHostImpl::toolSpec("eventOperations");
    ASSERT_NE(eventList, nullptr);
    ASSERT_NE(operations, nullptr);
    EXPECT_EQ(MidiEditorWindowHostImpl::toolSpec("piano"), nullptr);
    constexpr int below = MidiEditorWindowHostImpl::editorControlsHeight, step = MidiEditorWindowHostImpl::toolCascadeStep;
    // cascade is the number of steps the tool is moved right and down from the first place, so
    // that tools opened one after another do not cover each other.
    struct Case
    {
        const char* what;
        const MidiEditorWindowHostImpl::ToolSpec* spec;
        Rect editor;
        Rect area;
        int cascade;
        Rect expected;
    };
    const Rect screen { 0, 0, 1920, 1040 };
    // Below the toolbar the tool is centred on the editor: 480 + (960 - 520) / 2 = 700. With the
    // editor at y 600 a height of 470 does not fit below, so it goes to the right edge, 200 + 640
    // = 840, with y held at 1040 - 470 = 570. From 1270 the right side would end at 2520, past
    // 1920, so it goes left to 1270 - 610 = 660. With no side free it stands at 500 - 470 = 30.
    const Case cases[] = {
        { "below the toolbar, across the middle", eventList, { 480, 220, 960, 600 }, screen, 0, { 700, 220 + below, 520, 520 } },
        { "the next tool a step on", eventList, { 480, 220, 960, 600 }, screen, 1, { 700 + step, 220 + below + step, 520, 520 } },
        { "no room below: beside, on the right", operations, { 200, 600, 640, 400 }, screen, 0, { 840, 570, 610, 470 } },
        { "nor on the right: on the left", operations, { 1270, 600, 640, 400 }, screen, 0, { 660, 570, 610, 470 } },
        { "nowhere: as low as it can stand", operations, { 0, 0, 640, 400 }, Rect(0, 0, 700, 500), 0, { 15, 30, 610, 470 } },
        { "smaller than its default on a small area, inside it", operations, { 0, 0, 640, 400 }, Rect(0, 0, 500, 300), 0, { 0, 0, 500, 300 } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(MidiEditorWindowHostImpl::toolBounds(*c.spec, c.editor, c.area, c.cascade), c.expected) << c.what;
}

namespace
{
// The host's callbacks write into events, and the tool factory writes the source keys it is given
// into toolSources. The tests compare these lists to see what was told, how often and in which
// order.
struct MidiHostFixture : ::testing::Test
{
    void SetUp() override
    {
        tarnvelle::test::useWebViewTestHost();
        configure(host);
    }

    // Also used for a host that a test creates itself; its callbacks then write into the same
    // lists of the fixture.
    void configure(MidiEditorWindowHostImpl& host)
    {
        auto options = [](juce::Component::SafePointer<juce::Component>) { return tarnvelle::webview::WebView::Options(); };
        host.editorOptionsFactory = options;
        host.editorUrlFactory = [](const juce::String& trackId) { return "about:blank#editor-" + trackId; };
        host.toolOptionsFactory = [this](const juce::String& sourceKey, juce::Component::SafePointer<juce::Component>) {
            toolSources.add(sourceKey);
            return tarnvelle::webview::WebView::Options();
        };
        host.toolUrlFactory = [](const juce::String& tool, const juce::String& trackId) { return "about:blank#" + tool + "-" + trackId; };
        host.onEditorWindowClosed = [this] { events.add("editorClosed"); };
        host.onToolWindowClosed = [this](const juce::String& tool) { events.add("toolClosed " + tool); };
        host.onEditorBoundsChanged = [this](Rect) { events.add("bounds"); };
    }

    // Pumps messages for 50 ms, since the condition is never true. That gives posted work, such as
    // the deletion of closed windows, time to run.
    static void turn() { tarnvelle::test::pumpUntil([] { return false; }, 50); }

    MidiEditorWindowHostImpl host;
    juce::StringArray toolSources, events;
};
} // namespace

TEST_F(MidiHostFixture, WindowsOpenLayeredAndCloseOneTurnLater)
{
    host.openToolWindow("eventList", "5"); // no editor yet: nothing
    EXPECT_EQ(host.getNumOpenWindows(), 0);

    host.openWindow("5", "Keys", std::nullopt, false);
    auto* editor = host.getEditorWindow();
    ASSERT_NE(editor, nullptr);
    // A window opens fully transparent and stays so until it is revealed.
    EXPECT_EQ(editor->getAlpha(), 0.0f);
    EXPECT_EQ(editor->pageUrl, "about:blank#editor-5");
    EXPECT_EQ(editor->layer, FloatingPluginWindow::Layer::normal);
    EXPECT_EQ(editor->getName(), "Keys");

    host.setKeepOnTop(true);
    EXPECT_EQ(editor->layer, FloatingPluginWindow::Layer::floating);
    // The same window gets a new page and name; it is not replaced, so the editor pointer stays
    // good.
    host.retargetWindow("7", "Bass", false);
    EXPECT_EQ(editor->pageUrl, "about:blank#editor-7");
    EXPECT_EQ(editor->getName(), "Bass");

    host.openToolWindow("eventList", "7");
    // There is no tool of this name, so the count below stays at two and no second source key is
    // recorded.
    host.openToolWindow("piano", "7");
    auto* tool = host.getToolWindow("eventList");
    ASSERT_NE(tool, nullptr);
    EXPECT_EQ(host.getNumOpenWindows(), 2);
    EXPECT_EQ(toolSources.joinIntoString(","), "#midi-tool-window:eventList");
    EXPECT_EQ(tool->layer, FloatingPluginWindow::Layer::attached);
    EXPECT_EQ(tool->owner.getComponent(), editor);
    EXPECT_EQ(tool->getName(), "MIDI Event List");
    host.openToolWindow("eventList", "7"); // open and never revealed: nothing
    EXPECT_EQ(tool->getAlpha(), 0.0f);
    host.revealToolWindow("eventList");
    EXPECT_EQ(tool->getAlpha(), 1.0f);

    // The window manager closes the tool: the host tells, once.
    tool->closeButtonPressed();
    tarnvelle::test::pumpUntil([this] { return ! events.isEmpty(); }, 2000);
    EXPECT_EQ(events.joinIntoString(","), "toolClosed eventList");
    EXPECT_EQ(host.getToolWindow("eventList"), nullptr);

    // A new opening replaces the editor and its tools without telling anyone.
    host.openToolWindow("eventOperations", "7");
    // Safe pointers turn null when their component is deleted, which lets the test see the moment
    // of deletion without touching a dead window.
    juce::Component::SafePointer<juce::Component> oldEditor(editor), oldTool(host.getToolWindow("eventOperations"));
    host.openWindow("9", "Drums", Rect(100, 100, 800, 500), false);
    // The old editor still exists at this point, so the new one cannot have been given its address
    // and the comparison means something.
    EXPECT_NE(host.getEditorWindow(), editor);
    EXPECT_EQ(host.getNumOpenWindows(), 1);
    EXPECT_EQ(host.getEditorWindow()->layer, FloatingPluginWindow::Layer::floating); // keep-on-top carries over
    EXPECT_NE(oldEditor.getComponent(), nullptr); // deleted on the next turn, not at once
    turn();
    EXPECT_EQ(oldEditor.getComponent(), nullptr);
    EXPECT_EQ(oldTool.getComponent(), nullptr);
    // Still only the tool closed by the window manager: replacing the editor and its second tool
    // told nobody.
    EXPECT_EQ(events.size(), 1);

    // Revealed, moved ten times: the bounds reach the host once.
    host.revealWindow(false);
    for (int i = 0; i < 10; ++i)
        host.getEditorWindow()->setTopLeftPosition(100 + i, 100);
    tarnvelle::test::pumpUntil([this] { return events.contains("bounds"); }, 3000);
    // Waits on after the first report, so that a second one for the same ten moves would show in
    // the list.
    tarnvelle::test::pumpUntil([] { return false; }, 300);
    EXPECT_EQ(events.joinIntoString(","), "toolClosed eventList,bounds");

    // Its own close request: the host tells; a close through the interface does not.
    host.getEditorWindow()->closeButtonPressed();
    tarnvelle::test::pumpUntil([this] { return events.contains("editorClosed"); }, 2000);
    EXPECT_EQ(host.getEditorWindow(), nullptr);
    host.openWindow("9", "Drums", std::nullopt, false);
    host.closeWindow();
    // Gives a wrongly posted report time to arrive before the list is compared.
    turn();
    EXPECT_EQ(events.joinIntoString(","), "toolClosed eventList,bounds,editorClosed");
}

// Covers both ends of a host's life: one without factories opens nothing, and one destroyed with
// windows open deletes them at once, not a turn later as openWindow does when it replaces an
// editor.
TEST_F(MidiHostFixture, WithoutFactoriesNothingOpensAndTheHostGoesWithItsWindowsAtOnce)
{
    auto bare = std::make_unique<MidiEditorWindowHostImpl>();
    bare->openWindow("5", "Keys", std::nullopt, false);
    EXPECT_EQ(bare->getNumOpenWindows(), 0);
    bare->setKeepOnTop(true); // only stored
    EXPECT_TRUE(bare->getKeepOnTop());

    auto owner = std::make_unique<MidiEditorWindowHostImpl>();
    configure(*owner);
    owner->openWindow("5", "Keys", std::nullopt, false);
    owner->openToolWindow("eventList", "5");
    juce::Component::SafePointer<juce::Component> editor(owner->getEditorWindow()), tool(owner->getToolWindow("eventList"));
    owner->getEditorWindow()->closeButtonPressed(); // its posted request must find nothing
    owner.reset();
    EXPECT_EQ(editor.getComponent(), nullptr);
    EXPECT_EQ(tool.getComponent(), nullptr);
    // The request posted by the close button comes up now, after its host and window are gone. It
    // must neither reach them nor report a closed editor.
    turn();
    EXPECT_TRUE(events.isEmpty());
}
