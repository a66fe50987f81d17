// The automation window's router against a recording host, the host's
// placement, and the window class it shares with the MIDI editor.
#include "tests/webview/WebViewTestSupport.h"
#include "windows/AutomationWindowHost.h"
#include "windows/AutomationWindowRouter.h"
#include "windows/MidiEditorWindow.h"

#include <gtest/gtest.h>

using namespace tarnvelle::automationwindow;

namespace
{
// Writes each action as text into one list, so a test can compare the calls, their arguments and
// their order as a single string. The frontmost query has a fixed answer and leaves no trace in
// the list.
struct RecordingHost : AutomationWindowHost
{
    void openWindow() override { calls.add("open"); }
    void bringToFront() override { calls.add("front"); }
    void closeWindow() override { calls.add("close"); }
    void emitToWindow(const juce::String& event, const juce::var& data) override { calls.add("emit " + event + " " + juce::JSON::toString(data, true)); }
    void revealWindow() override { calls.add("reveal"); }
    void focusWindow() override { calls.add("focus"); }
    void watchKeyWindow(bool watch) override { calls.add(watch ? "watch" : "unwatch"); }
    void beginDrag() override { calls.add("drag"); }
    void setContentSize(int w, int h) override { calls.add("size " + juce::String(w) + "x" + juce::String(h)); }
    bool isFrontmost() const override { return true; }
    juce::StringArray calls;
};

struct RouterFixture : ::testing::Test
{
    RecordingHost host;
    juce::StringArray pushes;
    // The router is declared last because members are built in order of declaration: it is given
    // the host, and its callback writes to pushes, so both must exist before it.
    AutomationWindowRouter router { host, [this](const juce::String& event, const juce::var& data) {
                                       pushes.add(event + " " + juce::JSON::toString(data, true));
                                   } };
    static juce::var json(const char* text) { return juce::JSON::parse(text); }
    // Joins code and message with a space. A reply without an error yields just that space, so it
    // cannot match an expected refusal.
    static juce::String errorOf(const juce::var& reply) { return reply["error"]["code"].toString() + " " + reply["error"]["message"].toString(); }
};
} // namespace

TEST_F(RouterFixture, AStateGivenWhileClosedReachesTheWindowWhenItOpens)
{
    // While closed, the router keeps the state and answers that it was not delivered; the host is
    // not called.
    EXPECT_EQ(juce::JSON::toString(router.handleMainCommand("automationWindow.setState", json(R"({"state": {"lane": 3}})")), true),
              R"({"delivered": false})");
    EXPECT_TRUE(host.calls.isEmpty());
    EXPECT_EQ(juce::JSON::toString(router.handleMainCommand("automationWindow.getState", {}), true), R"({"open": false})");
    router.handleMainCommand("automationWindow.open", {});
    // The order matters: the window is opened first and then sent the kept state.
    EXPECT_EQ(host.calls.joinIntoString("|"), R"(open|emit automationWindowState {"lane": 3})");
    router.handleMainCommand("automationWindow.open", {}); // open already: to the front, nothing emitted
    // Entries 0 and 1 are the open and the emit of the first opening, so the second one adds entry
    // 2.
    EXPECT_EQ(host.calls[2], "front");

    // Closing clears the state: the next opening emits none.
    router.handleWindowCommand("automationWindowPage.close", {});
    EXPECT_EQ(pushes.joinIntoString("|"), R"(automationWindowEvent {"kind": "closed"})");
    host.calls.clear();
    router.handleMainCommand("automationWindow.open", {});
    EXPECT_EQ(host.calls.joinIntoString("|"), "open");
}

TEST_F(RouterFixture, RefusedCallsChangeNothing)
{
    // The flag picks the entry point: true sends the command as the window's page, false as the
    // main page. The same method can be refused for a different reason on each side.
    struct Case
    {
        bool fromWindow;
        const char* method;
        const char* params;
        const char* error;
    };
    const Case closed[] = {
        { true, "automationWindowPage.ready", "{}", "VALIDATION The Automation window is not open." },
        { true, "automationWindow.open", "{}", "UNSUPPORTED This command is not available from the Automation window." },
        { false, "automationWindowPage.ready", "{}", "UNSUPPORTED This command is only available from the Automation window." },
        { false, "automationWindow.explode", "{}", "UNSUPPORTED Unknown Automation window command: automationWindow.explode" },
        { false, "automationWindow.setState", R"({"state": "text"})", "VALIDATION state must be an object" },
        { false, "automationWindow.setState", R"({"state": null})", "VALIDATION state must be an object" },
    };
    for (const auto& c : closed)
    {
        const auto reply = c.fromWindow ? router.handleWindowCommand(c.method, json(c.params)) : router.handleMainCommand(c.method, json(c.params));
        EXPECT_EQ(errorOf(reply), c.error) << c.method << " " << c.params;
    }
    EXPECT_TRUE(host.calls.isEmpty());
    EXPECT_FALSE(router.isOpen());

    router.handleMainCommand("automationWindow.open", {});
    // Sizes must be real numbers above zero. The text "400" and the value true are refused,
    // although a juce::var would convert both to a number.
    const Case open[] = {
        { true, "automationWindowPage.setContentSize", R"({"width": 0, "height": 300})", "VALIDATION width and height must be positive numbers" },
        { true, "automationWindowPage.setContentSize", R"({"width": 400, "height": -1})", "VALIDATION width and height must be positive numbers" },
        { true, "automationWindowPage.setContentSize", R"({"width": "400", "height": 300})", "VALIDATION width and height must be positive numbers" },
        { true, "automationWindowPage.setContentSize", R"({"width": true, "height": 300})", "VALIDATION width and height must be positive numbers" },
        { true, "automationWindowPage.action", R"({"action": 5})", "VALIDATION action must be an object" },
        { true, "automationWindowPage.forwardKey", R"({"key": "a"})", "VALIDATION key must be an object" },
        { true, "automationWindowPage.explode", "{}", "UNSUPPORTED This command is not available from the Automation window." },
    };
    // Opening has recorded its own call, so the list is emptied to let the check after the loop
    // show that the refusals reached neither host nor main page.
    host.calls.clear();
    for (const auto& c : open)
        EXPECT_EQ(errorOf(router.handleWindowCommand(c.method, json(c.params))), c.error) << c.method << " " << c.params;
    EXPECT_TRUE(host.calls.isEmpty());
    EXPECT_TRUE(pushes.isEmpty());

    // Fractions are rounded to the nearest pixel: 400.6 becomes 401 and 300.4 becomes 300.
    EXPECT_EQ(router.handleWindowCommand("automationWindowPage.setContentSize", json(R"({"width": 400.6, "height": 300.4})")), juce::var(true));
    EXPECT_EQ(host.calls.joinIntoString("|"), "size 401x300");
    router.handleWindowCommand("automationWindowPage.action", json(R"({"action": {"id": 1}})"));
    EXPECT_EQ(pushes.joinIntoString("|"), R"(automationWindowEvent {"kind": "action", "action": {"id": 1}})");
    // The action went to the main page only. It is not stored as state, which is still null
    // because none was set.
    EXPECT_EQ(juce::JSON::toString(router.handleWindowCommand("automationWindowPage.getState", {}), true), R"({"state": null})");
}

TEST_F(RouterFixture, MenusAreDismissedOnlyAfterTheWindowWasKeyAndLostIt)
{
    router.handleMainCommand("automationWindow.open", {});
    router.handleWindowCommand("automationWindowPage.focus", {});
    // Drops what opening and focusing recorded, so only the reactions to the key changes are
    // compared.
    host.calls.clear();
    router.keyWindowChanged(false); // lost before ever gained: nothing
    router.keyWindowChanged(true);
    router.keyWindowChanged(false);
    router.keyWindowChanged(false); // the watch ended
    // Of the four changes only the third counts, being a loss that follows a gain. It ends the
    // watch first and then tells the page to dismiss its menus.
    EXPECT_EQ(host.calls.joinIntoString("|"), "unwatch|emit automationWindowDismissMenus {}");
}

TEST(AutomationWindowPlacement, TheWindowOpensCentredOnTheMainWindowInsideTheWorkArea)
{
    // The window is 300 x 460. Centred, x is 100 + (1200 - 300) / 2 = 550 and y is 100 + (800 -
    // 460) / 2 = 270.
    EXPECT_EQ(AutomationWindowHostImpl::initialBounds(juce::Rectangle<int>(100, 100, 1200, 800), juce::Rectangle<int>(0, 0, 1920, 1040)),
              juce::Rectangle<int>(550, 270, 300, 460));
    // Centring would give x = -600 and y = 720. Both are moved into the work area: x to 0, y to
    // 1040 - 460 = 580.
    EXPECT_EQ(AutomationWindowHostImpl::initialBounds(juce::Rectangle<int>(-500, 900, 100, 100), juce::Rectangle<int>(0, 0, 1920, 1040)),
              juce::Rectangle<int>(0, 580, 300, 460));
    // Without a main window only the work area counts. The width shrinks to its 250, but the
    // height stops at 120 even though the area is just 100 high.
    EXPECT_EQ(AutomationWindowHostImpl::initialBounds(std::nullopt, juce::Rectangle<int>(0, 0, 250, 100)),
              juce::Rectangle<int>(0, 0, 250, 120));
}

TEST(AutomationWindowHostOnScreen, TheHostOpensSizesAndClosesARealWindow)
{
    tarnvelle::test::useWebViewTestHost();
    int closedByUser = 0;
    AutomationWindowHostImpl host(
        nullptr, "about:blank", [](juce::Component::SafePointer<juce::Component>) { return tarnvelle::webview::WebView::Options(); },
        [&] { ++closedByUser; }, {});
    host.openWindow();
    auto* window = host.getWindow();
    ASSERT_NE(window, nullptr);
    // The window exists but is fully transparent until revealWindow(), so its page can be sized
    // before it shows.
    EXPECT_EQ(window->getAlpha(), 0.0f);
    EXPECT_EQ(window->getWidth(), 300);
    host.setContentSize(150, 3000);
    // The requested 150 is raised to the minimum width of 200, while the height of 3000 is limited
    // by the work area of the display.
    EXPECT_EQ(window->getWidth(), 200);
    EXPECT_LE(window->getHeight(), juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->userArea.getHeight());
    host.revealWindow();
    EXPECT_EQ(window->getAlpha(), 1.0f);

    // Ten moves report the bounds once.
    int reports = 0;
    window->onBoundsChanged = [&](juce::Rectangle<int>) { ++reports; };
    // The x values 10 to 19 all differ, so each step is a real move, and the reports have to be
    // merged rather than suppressed as unchanged.
    for (int i = 0; i < 10; ++i)
        window->setTopLeftPosition(10 + i, 10);
    tarnvelle::test::pumpUntil([&] { return reports > 0; }, 3000);
    // This condition is never met, so the pump runs its full 300 ms and gives a surplus second
    // report time to arrive.
    tarnvelle::test::pumpUntil([] { return false; }, 300);
    EXPECT_EQ(reports, 1);

    // The page's web process dies four times in two minutes: reloads, then the window asks to close.
    juce::int64 now = 0;
    juce::StringArray recoveries;
    window->wallClockMs = [&] { return now; };
    window->reportWebProcessDeath = [&](const juce::String&, const juce::String& recovery) { recoveries.add(recovery); };
    // Deaths at 0, 10, 20 and 30 s by the injected clock: the first three each reload the page,
    // the fourth is one too many and closes the window.
    for (juce::int64 seconds : { 0, 10, 20, 30 })
    {
        now = seconds * 1000;
        window->handleWebProcessTerminated("crashed");
    }
    EXPECT_EQ(recoveries.joinIntoString(","), "reloaded,reloaded,reloaded,closed_window");
    // The close arrives through the message loop, so it has to be pumped for. Afterwards the host
    // holds no window, and the pointer taken at the start must not be used any more.
    tarnvelle::test::pumpUntil([&] { return closedByUser > 0; }, 3000);
    EXPECT_EQ(closedByUser, 1);
    EXPECT_EQ(host.getWindow(), nullptr);
}
