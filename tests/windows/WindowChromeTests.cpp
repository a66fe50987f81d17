// The floating window base and the window chrome as the window manager sees
// them: properties on the windows and the root, and the requests that a
// stand-in manager holding the root's redirect records.
#include "tests/webview/WebViewTestSupport.h"
#include "windows/FloatingPluginWindow.h"
#include "windows/TarnvelleWindowChrome.h"

#include <gtest/gtest.h>

// Xlib's macros (None, Bool) come after the headers that use those names.
#include "tests/support/RecordingWindowManager.h"

using tarnvelle::test::RecordingWindowManager;

namespace
{
struct OwnerWindow : juce::DocumentWindow
{
    OwnerWindow() : juce::DocumentWindow("owner", juce::Colours::black, 0, false)
    {
        setBounds(100, 100, 600, 400);
        addToDesktop(getDesktopWindowStyleFlags());
    }
};

// A test binary gets no X error handler from an application object; without
// one Xlib ends the process on the framework's requests for atoms that no
// window manager made here. The web view test host installs a quiet one.
const bool quietXErrors = [] {
    tarnvelle::test::useWebViewTestHost();
    return true;
}();


struct FloatingFixture : ::testing::Test
{
    void makeFloating(FloatingPluginWindow::Layer layer)
    {
        floating = std::make_unique<FloatingPluginWindow>("floating", juce::Colour(FloatingPluginWindow::backgroundArgb),
                                                          juce::Component::SafePointer<juce::Component>(&owner), layer);
        floating->setBounds(200, 200, 300, 200);
    }
    Window ownWindow() { return (Window) TarnvelleWindowChrome::getX11Window(*floating); }
    Window ownerWindow() { return (Window) TarnvelleWindowChrome::getX11Window(owner); }

    OwnerWindow owner;
    std::unique_ptr<FloatingPluginWindow> floating;
};
} // namespace

TEST_F(FloatingFixture, OpacityFollowsTheTableAndFullOpacityDeletesTheProperty)
{
    makeFloating(FloatingPluginWindow::Layer::floating);
    RecordingWindowManager desktop(false);
    const Atom opacity = desktop.atom("_NET_WM_WINDOW_OPACITY");
    const std::pair<float, std::optional<long>> cases[] = { { 0.5f, 2147483647L }, { 1.0f, std::nullopt }, { -0.2f, 0L },
                                                            { 1.5f, std::nullopt }, { 0.0f, 0L } };
    // The chrome writes on its own connection: the server may answer this
    // one's read before it has handled that write, so the read waits for it.
    const auto readOnceWritten = [&](bool present) {
        auto read = desktop.read(ownWindow(), opacity);
        for (int tries = 0; tries < 200 && read.has_value() != present; ++tries)
        {
            juce::Thread::sleep(5);
            read = desktop.read(ownWindow(), opacity);
        }
        return read;
    };
    for (const auto& [value, expected] : cases)
    {
        TarnvelleWindowChrome::setX11WindowOpacity(*floating, value);
        const auto read = readOnceWritten(expected.has_value());
        if (! expected.has_value())
            EXPECT_FALSE(read.has_value()) << value;
        else
        {
            ASSERT_TRUE(read.has_value() && read->size() == 1) << value;
            EXPECT_EQ((unsigned long) (*read)[0], (unsigned long) *expected) << value;
        }
    }
    // The component's alpha drives the same property.
    floating->setAlpha(0.5f);
    EXPECT_TRUE(readOnceWritten(true).has_value());
    floating->setAlpha(1.0f);
    EXPECT_FALSE(readOnceWritten(false).has_value());
}

TEST_F(FloatingFixture, OnlyExactEdgeNamesStartAResize)
{
    makeFloating(FloatingPluginWindow::Layer::floating);
    RecordingWindowManager manager(true);
    if (! manager.holdsRedirect)
        GTEST_SKIP() << "another client holds the window manager's redirect";
    TarnvelleWindowChrome::beginWindowResize(*floating, "Top");
    TarnvelleWindowChrome::beginWindowResize(*floating, "top-left");
    TarnvelleWindowChrome::beginWindowResize(*floating, "bottomright");
    ASSERT_TRUE(manager.pumpUntil([&] { return ! manager.messagesOfType("_NET_WM_MOVERESIZE").empty(); }));
    manager.pumpUntil([] { return false; }, 100);
    const auto sent = manager.messagesOfType("_NET_WM_MOVERESIZE");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].window, ownWindow());
    EXPECT_EQ(sent[0].data.l[2], TarnvelleWindowChrome::moveResizeDirectionForZone(12));
    EXPECT_EQ(sent[0].data.l[2], 4); // bottom-right
}

TEST_F(FloatingFixture, TheWorkAreaIsTheCurrentDesktopsRectangleOnTheWindowsDisplay)
{
    makeFloating(FloatingPluginWindow::Layer::floating);
    RecordingWindowManager desktop(false);
    const auto total = juce::Desktop::getInstance().getDisplays().getDisplayForRect(floating->getScreenBounds())->totalArea;

    struct Restore
    {
        RecordingWindowManager& desktop;
        ~Restore()
        {
            for (auto* name : { "_NET_WORKAREA", "_NET_CURRENT_DESKTOP", "_GTK_WORKAREAS_D2" })
                desktop.deleteProperty(desktop.root, name);
        }
    } restore { desktop };

    desktop.setCardinals(desktop.root, "_NET_CURRENT_DESKTOP", { 2 });
    desktop.setCardinals(desktop.root, "_NET_WORKAREA", { 0, 0, 50, 50, 5, 5, 60, 60, 10, 20, 500, 400, 0, 0, 70, 70 });
    EXPECT_EQ(TarnvelleWindowChrome::workAreaFor(*floating), juce::Rectangle<int>(10, 20, 500, 400));

    // GTK's per-desktop areas win, the larger overlap first.
    desktop.setCardinals(desktop.root, "_GTK_WORKAREAS_D2", { 0, 0, 100, 100, 0, 30, 400, 300 });
    EXPECT_EQ(TarnvelleWindowChrome::workAreaFor(*floating), juce::Rectangle<int>(0, 30, 400, 300));
    // Rectangles that miss the display give the whole display, _NET_WORKAREA unread.
    desktop.setCardinals(desktop.root, "_GTK_WORKAREAS_D2", { -5000, -5000, 100, 100 });
    EXPECT_EQ(TarnvelleWindowChrome::workAreaFor(*floating), total);
}

TEST_F(FloatingFixture, ACoveredFloatingWindowStepsBelowItsOwnerUntilRaisedAboveTheOverlay)
{
    makeFloating(FloatingPluginWindow::Layer::floating);
    RecordingWindowManager manager(true);
    if (! manager.holdsRedirect)
        GTEST_SKIP() << "another client holds the window manager's redirect";
    const Atom transient = XA_WM_TRANSIENT_FOR;
    auto hint = [&] { return manager.read(ownWindow(), transient); };
    // The window's own display connection sends its property changes when it
    // flushes, which a loaded machine may leave for a moment: wait for them.
    auto hintBecomes = [&](bool present) { return manager.pumpUntil([&] { return hint().has_value() == present; }); };
    ASSERT_TRUE(hintBecomes(true));
    EXPECT_EQ((Window) (*hint())[0], ownerWindow());

    auto restacksBelow = [&] {
        manager.drain();
        int count = 0;
        for (const auto& message : manager.messagesOfType("_NET_RESTACK_WINDOW"))
            if (message.window == ownWindow() && (Window) message.data.l[1] == ownerWindow() && message.data.l[2] == Below)
                ++count;
        return count;
    };

    const InAppOverlay menu { "menu", floating->getScreenBounds().withSizeKeepingCentre(20, 20) };
    floating->setInAppOverlays({ menu });
    EXPECT_TRUE(floating->belowOwner);
    EXPECT_TRUE(hintBecomes(false));
    ASSERT_TRUE(manager.pumpUntil([&] { return restacksBelow() == 1; }));

    // Raised above the overlay: the hint returns and the same overlay never sends it below again.
    floating->raiseAboveInAppOverlays();
    EXPECT_FALSE(floating->belowOwner);
    EXPECT_TRUE(hintBecomes(true));
    floating->setInAppOverlays({ menu, InAppOverlay { "elsewhere", { 0, 0, 5, 5 } } });
    EXPECT_FALSE(floating->belowOwner);
    manager.pumpUntil([] { return false; }, 100);
    EXPECT_EQ(restacksBelow(), 1);

    // A list without it forgets the raise: the overlay covers again.
    floating->setInAppOverlays({});
    floating->setInAppOverlays({ menu });
    EXPECT_TRUE(floating->belowOwner);
    EXPECT_TRUE(manager.pumpUntil([&] { return restacksBelow() == 2; }));
}

TEST_F(FloatingFixture, AnAttachedWindowIgnoresOverlaysAndANormalOneStaysBehindWhileTheOwnerShowsAModal)
{
    makeFloating(FloatingPluginWindow::Layer::attached);
    floating->setInAppOverlays({ InAppOverlay { "menu", floating->getScreenBounds() } });
    EXPECT_FALSE(floating->belowOwner);

    makeFloating(FloatingPluginWindow::Layer::normal);
    RecordingWindowManager desktop(false);
    EXPECT_FALSE(desktop.read(ownWindow(), XA_WM_TRANSIENT_FOR).has_value());
    floating->ownerModalOpen = true;
    floating->setInAppOverlays({ InAppOverlay { "menu", floating->getScreenBounds() } });
    EXPECT_TRUE(floating->belowOwner);
    EXPECT_TRUE(floating->frontStateSaved);
    floating->setInAppOverlays({});
    EXPECT_FALSE(floating->belowOwner);
    EXPECT_TRUE(floating->frontStateSaved); // still behind: the modal holds it there
    floating->setInAppOverlays({ InAppOverlay { "menu", floating->getScreenBounds() } });
    floating->raiseAboveInAppOverlays();
    EXPECT_FALSE(floating->belowOwner);
    EXPECT_FALSE(floating->frontStateSaved);
}
