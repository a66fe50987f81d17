// Window chrome: the restore fallback, page-rect mapping, the work area read
// from the root window and edge resizes as the window manager receives them
// (recorded by a test client that holds the root's substructure redirect).
#include "tests/window/WindowFixture.h"

#include "windows/TarnvelleWindowChrome.h"

#include "tests/support/RecordingWindowManager.h"

TEST(WindowChromeGeometry, RestoreFallbackIsCentredWithItsMinimums)
{
    // The expected sizes are about 82 percent of the area: 1920 x 1080 gives 1574 x 885, and half
    // the leftover width, (1920 - 1574) / 2, puts the left edge at 173.
    EXPECT_EQ(TarnvelleWindowChrome::computeRestoreFallback({ 0, 0, 1920, 1080 }), juce::Rectangle<int>(173, 98, 1574, 885));
    // At 82 percent this would be 820 x 574, so the minimums of 960 x 650 take over and leave
    // margins of 20 and 25.
    EXPECT_EQ(TarnvelleWindowChrome::computeRestoreFallback({ 0, 0, 1000, 700 }), juce::Rectangle<int>(20, 25, 960, 650));
    // An area smaller than the minimums is filled exactly, so the window never sticks out of it.
    EXPECT_EQ(TarnvelleWindowChrome::computeRestoreFallback({ 0, 0, 800, 600 }), juce::Rectangle<int>(0, 0, 800, 600));
}

TEST(WindowChromeGeometry, PageRectanglesCoverEveryPixelTheyTouch)
{
    // The arguments are the page rectangle, the page size and the web view size. Here both axes
    // scale by 1.5.
    EXPECT_EQ(MainWindow::pageRectToWebViewArea({ 10, 10, 100, 50 }, { 1000, 800 }, { 1500, 1200 }), juce::Rectangle<int>(15, 15, 150, 75));
    EXPECT_EQ(MainWindow::pageRectToWebViewArea({ 10, 10, 100, 50 }, { 1000, 800 }, { 1000, 800 }), juce::Rectangle<int>(10, 10, 100, 50));
    // A page width of zero cannot give a scale, and the rectangle comes back unscaled.
    EXPECT_EQ(MainWindow::pageRectToWebViewArea({ 1, 1, 1, 1 }, { 0, 800 }, { 1000, 800 }), juce::Rectangle<int>(1, 1, 1, 1));
    // At a scale of 4/3 the page pixel from 1 to 2 lands on 1.33 to 2.67. Rounding the start down
    // and the end up gives 1 to 3, a size of 2.
    EXPECT_EQ(MainWindow::pageRectToWebViewArea({ 1, 1, 1, 1 }, { 3, 3 }, { 4, 4 }), juce::Rectangle<int>(1, 1, 2, 2));
}

TEST(WindowChromeGeometry, EdgesMapToZonesAndZonesToMoveResizeDirections)
{
    // Zones are bit sums of left 1, top 2, right 4 and bottom 8, so topleft is 1 + 2 = 3. Unknown
    // and empty names give 0.
    const std::pair<const char*, int> edges[] = { { "top", 2 }, { "bottom", 8 }, { "left", 1 }, { "right", 4 }, { "topleft", 3 },
                                                  { "topright", 6 }, { "bottomleft", 9 }, { "bottomright", 12 }, { "middle", 0 }, { "", 0 } };
    for (const auto& [edge, zone] : edges)
        EXPECT_EQ(MainWindow::resizeZoneForEdge(edge), zone) << edge;
    // The directions are those of _NET_WM_MOVERESIZE, counted clockwise from top-left 0 to left 7,
    // with 8 for a move. Zone 5 would be left and right at once, which has no direction, hence -1.
    const std::pair<int, int> directions[] = { { 0, 8 }, { 1, 7 }, { 2, 1 }, { 4, 3 }, { 8, 5 }, { 3, 0 }, { 6, 2 }, { 9, 6 }, { 12, 4 }, { 5, -1 } };
    for (const auto& [zone, direction] : directions)
        EXPECT_EQ(TarnvelleWindowChrome::moveResizeDirectionForZone(zone), direction) << zone;
}

using tarnvelle::test::RecordingWindowManager;

TEST_F(WindowFixture, TheWorkAreaSetsTheBoundsAndTopLeftStartsAResizeWithItsZone)
{
    {
        RecordingWindowManager desktop(false);
        desktop.setCardinals(desktop.root, "_NET_WORKAREA", { 40, 30, 1600, 900 });
        window->applyInitialWindowBounds();
        // The root window is shared by every client on the display, so the property goes again
        // before other tests can read it.
        desktop.deleteProperty(desktop.root, "_NET_WORKAREA");
    }
    EXPECT_EQ(window->getBounds(), juce::Rectangle<int>(40, 30, 1600, 900));
    EXPECT_TRUE(TarnvelleWindowChrome::getRestoreBoundsFallback(*window).has_value());

    // An unknown edge only lays the web view out again.
    EXPECT_EQ(window->beginWindowResize("sideways"), 0);
    EXPECT_FALSE(window->getWebViewHost().layoutHold);

    // The redirect is held only for the moment of the request, so windows of other tests keep mapping.
    std::optional<XClientMessageEvent> message;
    {
        RecordingWindowManager manager(true);
        // X11 lets one client at a time select the substructure redirect on the root, so the test
        // is skipped when another one has it.
        if (! manager.holdsRedirect)
            GTEST_SKIP() << "another client holds the window manager's redirect";
        // The return value is the zone, 3 for top-left, while the message checked below carries
        // the direction for it, 0.
        EXPECT_EQ(window->beginWindowResize("topleft"), 3);
        if (manager.pumpUntil([&] { return ! manager.messagesOfType("_NET_WM_MOVERESIZE").empty(); }, 5000))
            message = manager.messagesOfType("_NET_WM_MOVERESIZE").front();
    }
    // The message stays empty when nothing arrived within five seconds, and the checks below
    // dereference it.
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->window, (Window) TarnvelleWindowChrome::getX11Window(*window));
    EXPECT_EQ(message->data.l[2], 0); // top-left
    EXPECT_EQ(message->data.l[3], 1); // button 1
    EXPECT_EQ(message->data.l[4], 1); // an ordinary application
    // The layout hold must not outlast the request, or the web view would stay out of step with
    // the window.
    EXPECT_FALSE(window->getWebViewHost().layoutHold);
}

TEST_F(WindowFixture, FullScreenTogglesBackAndPushesEachTime)
{
    // Two toggles lead back to the start, yet each one is a change of state and sends its own
    // push.
    const auto reply = window->dispatchCommand("app.toggleFullscreen", {}, {});
    EXPECT_TRUE((bool) reply["fullscreen"]);
    window->dispatchCommand("app.toggleFullscreen", {}, {});
    EXPECT_FALSE(window->isFullscreenMode());
    EXPECT_EQ(pushesOf("windowChromeState"), 2);
}
