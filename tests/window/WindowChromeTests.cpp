// Window chrome: the restore fallback, page-rect mapping, the work area read
// from the root window and edge resizes as the window manager receives them
// (recorded by a test client that holds the root's substructure redirect).
#include "tests/window/WindowFixture.h"

#include "windows/TarnvelleWindowChrome.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

TEST(WindowChromeGeometry, RestoreFallbackIsCentredWithItsMinimums)
{
    EXPECT_EQ(TarnvelleWindowChrome::computeRestoreFallback({ 0, 0, 1920, 1080 }), juce::Rectangle<int>(173, 98, 1574, 885));
    EXPECT_EQ(TarnvelleWindowChrome::computeRestoreFallback({ 0, 0, 1000, 700 }), juce::Rectangle<int>(50, 25, 900, 650));
    EXPECT_EQ(TarnvelleWindowChrome::computeRestoreFallback({ 0, 0, 800, 600 }), juce::Rectangle<int>(0, 0, 800, 600));
}

TEST(WindowChromeGeometry, PageRectanglesCoverEveryPixelTheyTouch)
{
    EXPECT_EQ(MainWindow::pageRectToWebViewArea({ 10, 10, 100, 50 }, { 1000, 800 }, { 1500, 1200 }), juce::Rectangle<int>(15, 15, 150, 75));
    EXPECT_EQ(MainWindow::pageRectToWebViewArea({ 10, 10, 100, 50 }, { 1000, 800 }, { 1000, 800 }), juce::Rectangle<int>(10, 10, 100, 50));
    EXPECT_EQ(MainWindow::pageRectToWebViewArea({ 1, 1, 1, 1 }, { 0, 800 }, { 1000, 800 }), juce::Rectangle<int>(1, 1, 1, 1));
    EXPECT_EQ(MainWindow::pageRectToWebViewArea({ 1, 1, 1, 1 }, { 3, 3 }, { 4, 4 }), juce::Rectangle<int>(1, 1, 2, 2));
}

TEST(WindowChromeGeometry, EdgesMapToZonesAndZonesToMoveResizeDirections)
{
    const std::pair<const char*, int> edges[] = { { "top", 2 }, { "bottom", 8 }, { "left", 1 }, { "right", 4 }, { "topleft", 3 },
                                                  { "topright", 6 }, { "bottomleft", 9 }, { "bottomright", 12 }, { "middle", 0 }, { "", 0 } };
    for (const auto& [edge, zone] : edges)
        EXPECT_EQ(MainWindow::resizeZoneForEdge(edge), zone) << edge;
    const std::pair<int, int> directions[] = { { 0, 8 }, { 1, 7 }, { 2, 1 }, { 4, 3 }, { 8, 5 }, { 3, 0 }, { 6, 2 }, { 9, 6 }, { 12, 4 }, { 5, -1 } };
    for (const auto& [zone, direction] : directions)
        EXPECT_EQ(TarnvelleWindowChrome::moveResizeDirectionForZone(zone), direction) << zone;
}

namespace
{
// A stand-in window manager: holds the root's substructure redirect and reads the requests sent to it.
struct RecordingWindowManager
{
    // Only one client can hold the redirect: when another test holds it, `holdsRedirect` stays false.
    explicit RecordingWindowManager(bool redirect)
    {
        display = XOpenDisplay(nullptr);
        root = DefaultRootWindow(display);
        if (! redirect)
            return;
        accessDenied() = false;
        auto* previous = XSetErrorHandler([](Display*, XErrorEvent* error) {
            if (error->error_code == BadAccess)
                accessDenied() = true;
            return 0;
        });
        XSelectInput(display, root, SubstructureRedirectMask | SubstructureNotifyMask);
        XSync(display, False);
        XSetErrorHandler(previous);
        holdsRedirect = ! accessDenied();
    }
    static bool& accessDenied()
    {
        static bool denied = false;
        return denied;
    }
    bool holdsRedirect = false;
    ~RecordingWindowManager() { XCloseDisplay(display); }

    void setWorkArea(long x, long y, long w, long h)
    {
        long values[] = { x, y, w, h };
        XChangeProperty(display, root, XInternAtom(display, "_NET_WORKAREA", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(values), 4);
        XSync(display, False);
    }

    // The first client message of that type, waiting while the message loop runs.
    std::optional<XClientMessageEvent> waitForMessage(const char* type)
    {
        const Atom atom = XInternAtom(display, type, False);
        std::optional<XClientMessageEvent> found;
        tarnvelle::test::pumpUntil([&] {
            while (XPending(display) > 0)
            {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type == ClientMessage && event.xclient.message_type == atom)
                    found = event.xclient;
                else if (event.type == MapRequest)
                    XMapWindow(display, event.xmaprequest.window); // let windows show as a manager would
                else if (event.type == ConfigureRequest)
                {
                    XWindowChanges changes { event.xconfigurerequest.x, event.xconfigurerequest.y, event.xconfigurerequest.width,
                                             event.xconfigurerequest.height, 0, 0, 0 };
                    XConfigureWindow(display, event.xconfigurerequest.window,
                                     (unsigned) event.xconfigurerequest.value_mask & (CWX | CWY | CWWidth | CWHeight), &changes);
                }
            }
            return found.has_value();
        }, 5000);
        return found;
    }

    Display* display = nullptr;
    Window root = 0;
};
} // namespace

TEST_F(WindowFixture, TheWorkAreaSetsTheBoundsAndTopLeftStartsAResizeWithItsZone)
{
    {
        RecordingWindowManager desktop(false);
        desktop.setWorkArea(40, 30, 1600, 900);
        window->applyInitialWindowBounds();
        XDeleteProperty(desktop.display, desktop.root, XInternAtom(desktop.display, "_NET_WORKAREA", False));
        XSync(desktop.display, False);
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
        if (! manager.holdsRedirect)
            GTEST_SKIP() << "another client holds the window manager's redirect";
        EXPECT_EQ(window->beginWindowResize("topleft"), 3);
        message = manager.waitForMessage("_NET_WM_MOVERESIZE");
    }
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->window, (Window) TarnvelleWindowChrome::getX11Window(*window));
    EXPECT_EQ(message->data.l[2], 0); // top-left
    EXPECT_EQ(message->data.l[3], 1); // button 1
    EXPECT_EQ(message->data.l[4], 1); // an ordinary application
    EXPECT_FALSE(window->getWebViewHost().layoutHold);
}

TEST_F(WindowFixture, FullScreenTogglesBackAndPushesEachTime)
{
    const auto reply = window->dispatchCommand("app.toggleFullscreen", {}, {});
    EXPECT_TRUE((bool) reply["fullscreen"]);
    window->dispatchCommand("app.toggleFullscreen", {}, {});
    EXPECT_FALSE(window->isFullscreenMode());
    EXPECT_EQ(pushesOf("windowChromeState"), 2);
}
