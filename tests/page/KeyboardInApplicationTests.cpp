// The application used with the keyboard alone, under a window manager
// (openbox, started on the virtual display by the test), keys typed through
// XTEST as a person's hand types them: Tab reaches every control with its
// ring showing, the first half of a song is made with keys, the engine
// holding the result of each one, and a page shown late still gets the keys.
#include "app/window/MainWindow.h"
#include "audioengine/devices/PacedAudioDeviceType.h"
#include "engine/EngineManager.h"

#include "tests/support/TempFolder.h"
#include "tests/webview/WebViewTestSupport.h"
#include "ApplicationUnderTest.h"
#include "CapturedDevice.h"
#include "DesktopUnderTest.h"
#include "PageGestures.h"

#include <gtest/gtest.h>

#include <cmath>

#include <X11/Xlib.h>

using namespace tarnvelle;
using namespace tarnvelle::test;

namespace
{
HeardOutput heard { 48000 * 240 };

struct ListenedDevice : PacedTestDevice
{
    static constexpr const char* typeName = "Paced Keyboard";

    ListenedDevice() : PacedTestDevice({ typeName, "Keyboard", -1, [](const juce::AudioBuffer<float>& b, int, int n) { heard.take(b, n); } }) {}
};

// What has the keyboard: its test id (or tag), and whether its focus ring shows.
juce::var focused(webview::WebView& view)
{
    return pageScriptResult(view, "const e=document.activeElement;if(!e||e===document.body)return {id:'',ring:false};"
                                  "const s=getComputedStyle(e);const r=e.getBoundingClientRect();"
                                  "return {id:e.dataset.testid||e.tagName.toLowerCase(),"
                                  "ring:e.matches(':focus-visible')&&(s.boxShadow!=='none'||s.outlineStyle!=='none')&&r.width>0&&r.height>0&&r.right<=innerWidth&&r.bottom<=innerHeight};");
}

// Tab until the control with the test id `testId` has the keyboard (the
// ring shows on each control on the way); whether it got there.
bool tabTo(Hand& hand, webview::WebView& view, const juce::String& testId, juce::StringArray* passed = nullptr)
{
    for (int i = 0; i < 120; ++i)
    {
        const auto before = juce::JSON::toString(focused(view));
        hand.type("Tab");
        pumpUntil([&] { return juce::JSON::toString(focused(view)) != before; }, 3000);
        const auto now = focused(view);
        if (passed != nullptr)
            passed->add(now["id"].toString() + ((bool) now["ring"] ? "" : " (no ring)"));
        if (now["id"].toString() == testId)
            return true;
    }
    return false;
}

juce::var regionsByStart(webview::WebView& view)
{
    auto all = engineCall(view, "regions.getAll");
    if (auto* list = all.getArray())
        std::sort(list->begin(), list->end(), [](const juce::var& a, const juce::var& b) { return (double) a["start"]["ticks"] < (double) b["start"]["ticks"]; });
    return all;
}

juce::String spans(const juce::var& regions)
{
    juce::StringArray out;
    for (int i = 0; i < regions.size(); ++i)
        out.add(juce::String((int) std::lround((double) regions[i]["start"]["ticks"])) + "-" + juce::String((int) std::lround((double) regions[i]["end"]["ticks"])));
    return out.joinIntoString(" ");
}

// The page's selected regions' ids.
juce::String selection(webview::WebView& view)
{
    return juce::JSON::toString(pageScriptResult(view, "return window.__tarnvelleRegions.selection();"));
}

float peakOf(int from, int to)
{
    float p = 0.0f;
    for (int i = from; i < to; ++i)
        p = std::max(p, std::abs(heard.samples[(size_t) i]));
    return p;
}

// The window manager just started takes the keyboard to a window of its own
// as it starts, before it takes the windows already there in: a window made
// active before then would lose it again. It also drops an activation asked
// for before it has taken the window in: asked again until the window is
// active.
bool activateUnderTheWindowManager(juce::TopLevelWindow& window)
{
    XServer x;
    const auto id = (unsigned long) window.getPeer()->getNativeHandle();
    if (! pumpUntil([&] { return x.isManaged(id); }, 60000))
        return false;
    for (int attempt = 0; attempt < 30; ++attempt)
    {
        window.toFront(true);
        if (pumpUntil([&] { return window.isActiveWindow(); }, 1000))
            return true;
    }
    return false;
}
} // namespace

TEST(KeyboardInApplication, TheFirstHalfOfASongIsMadeWithKeysAloneAndTheEngineHoldsEachStep)
{
    // A file of eight seconds (four bars at 120 BPM) whose sine is louder on
    // each beat: 0.1 on the first, 0.2 on the second and so on, so that what
    // plays tells where in the file it is.
    TempFolder folder;
    const auto steps = writeStereoWav(folder / "steps.wav", 48000.0, 24, 48000 * 8, [](int i) {
        return 0.1f * (float) (1 + i / 24000) * std::sin(2.0f * juce::MathConstants<float>::pi * 440.0f * (float) i / 48000.0f);
    });
    DialogAnswers answers(folder / "bin", steps);
    ListenedDevice device;
    WindowManager manager;
    ASSERT_TRUE(manager.started) << "openbox (tools/packages.txt) runs on the display";
    auto window = openApplication([](MainWindow& w) { w.getEngineManager().setChosenDriverTypeSetting(ListenedDevice::typeName); });
    ASSERT_NE(window, nullptr);
    auto& view = window->getMainWebView();
    ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
    ASSERT_TRUE(pumpUntil([&] { return window->getEngineManager().sessionAudioOpen; }, 30000));
    ASSERT_NE(dynamic_cast<audioengine::PacedAudioDevice*>(window->getEngineManager().getAudioDeviceManager().getCurrentAudioDevice()), nullptr);
    XServer x;
    Hand hand(x.display);
    const auto userTracks = [&] {
        const auto all = engineCall(view, "tracks.getAll");
        int n = 0;
        for (int i = 0; i < all.size(); ++i)
            n += all[i]["type"].toString() != "master" ? 1 : 0;
        return n;
    };

    // The start brings its window to the front once the page is ready, as
    // here: a window manager on a busy machine need not focus a new window
    // by itself.
    ASSERT_TRUE(activateUnderTheWindowManager(*window)) << "the window manager made the window active";
    // Tab goes round the window's controls, each one's ring showing, to the track list's button.
    ASSERT_TRUE(pageSays(view, "document.hasFocus()", 30000))
        << "the window has the keyboard (the window is " << (window->isActiveWindow() ? "active" : "not active") << ", its page "
        << (view.hasKeyboardFocus(true) ? "holds" : "does not hold") << " the application's keyboard)";
    juce::StringArray passed;
    ASSERT_TRUE(tabTo(hand, view, "add-audio-track", &passed)) << passed.joinIntoString(", ");
    for (const auto& stop : passed)
        EXPECT_FALSE(stop.endsWith("(no ring)") || stop.isEmpty()) << "Tab went to " << passed.joinIntoString(", ");
    hand.type("Return");
    ASSERT_TRUE(pumpUntil([&] { return userTracks() == 1; }, 30000)) << "Enter on the button added a track";

    // Ctrl+I imports at the play head, on the new track.
    hand.type("i", { "Control_L" });
    ASSERT_TRUE(pumpUntil([&] { return regionsByStart(view).size() == 1; }, 30000)) << "the file was imported";
    EXPECT_EQ(spans(regionsByStart(view)), "0-15360");

    // The arrangement takes the keyboard: Ctrl+Right selects the region at the play head.
    passed.clear();
    ASSERT_TRUE(tabTo(hand, view, "lanes", &passed)) << passed.joinIntoString(", ");
    EXPECT_TRUE((bool) focused(view)["ring"]) << "the lanes show that they have the keyboard";
    const auto regionId = regionsByStart(view)[0]["id"].toString();
    hand.type("Right", { "Control_L" });
    ASSERT_TRUE(pageSays(view, "JSON.stringify(window.__tarnvelleRegions.selection())===" + juce::JSON::toString(juce::JSON::toString(juce::Array<juce::var> { regionId }, true)), 10000))
        << selection(view);

    // Ctrl+Shift+Right moves it a grid step later, twice.
    hand.type("Right", { "Control_L", "Shift_L" });
    ASSERT_TRUE(pumpUntil([&] { return (double) regionsByStart(view)[0]["start"]["ticks"] > 0.0; }, 30000));
    const auto step = (int) std::lround((double) regionsByStart(view)[0]["start"]["ticks"]);
    EXPECT_EQ(step % 120, 0) << "a step of the grid: " << step;
    hand.type("Right", { "Control_L", "Shift_L" });
    ASSERT_TRUE(pumpUntil([&] { return std::lround((double) regionsByStart(view)[0]["start"]["ticks"]) == 2 * step; }, 30000)) << spans(regionsByStart(view));
    EXPECT_EQ(spans(regionsByStart(view)), juce::String(2 * step) + "-" + juce::String(15360 + 2 * step));

    // Right moves the play head to bar 2, and S splits the region there.
    hand.type("Right");
    ASSERT_TRUE(pumpUntil([&] { return std::lround(enginePositionTicks(view)) == 3840; }, 30000)) << enginePositionTicks(view);
    EXPECT_TRUE(pageSays(view, "document.querySelector('[data-testid=position-bars]').textContent==='2.1.1'"));
    hand.type("s");
    ASSERT_TRUE(pumpUntil([&] { return regionsByStart(view).size() == 2; }, 30000));
    EXPECT_EQ(spans(regionsByStart(view)), juce::String(2 * step) + "-3840 3840-" + juce::String(15360 + 2 * step));

    // Ctrl+Right selects the second piece; Enter takes the keyboard to its
    // fields, where its gain is typed; Enter gives the keyboard back.
    const auto second = regionsByStart(view)[1]["id"].toString();
    hand.type("Right", { "Control_L" });
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.selection().join()==='" + second + "'", 10000)) << selection(view);
    hand.type("Return");
    ASSERT_TRUE(pageSays(view, "document.activeElement?.dataset.testid==='inspector-start'", 10000)) << juce::JSON::toString(focused(view));
    ASSERT_TRUE(tabTo(hand, view, "inspector-gain"));
    for (const auto* key : { "minus", "6" })
        hand.type(key);
    hand.type("Return");
    ASSERT_TRUE(pumpUntil([&] { return std::abs((double) engineRegion(view, second)["clipGain"] + 6.0) < 1.0e-6; }, 30000))
        << juce::JSON::toString(engineRegion(view, second)) << juce::JSON::toString(pageScriptResult(view, "return [document.querySelector('[data-testid=inspector-gain]').value, document.querySelector('[data-testid=inspector-error]').textContent];"));
    EXPECT_TRUE(pageSays(view, "document.activeElement?.dataset.testid==='lanes'", 10000)) << juce::JSON::toString(focused(view));

    // The first piece's menu by Shift+F10, opened on its first entry: Mute
    // chosen with the arrows and Enter; then by the Menu key, Unmute.
    const auto first = regionsByStart(view)[0]["id"].toString();
    hand.type("Left", { "Control_L" });
    ASSERT_TRUE(pageSays(view, "window.__tarnvelleRegions.selection().join()==='" + first + "'", 10000)) << selection(view);
    for (const auto& [key, held, entry, muted] : { std::tuple { "F10", juce::StringArray { "Shift_L" }, "menu-mute", true },
                                                   std::tuple { "Menu", juce::StringArray {}, "menu-mute", false } })
    {
        SCOPED_TRACE(key);
        hand.type(key, held);
        ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=context-menu]')&&document.activeElement?.dataset.testid==='menu-cut'", 10000))
            << juce::JSON::toString(focused(view));
        // The menu opens at the region, inside the window.
        EXPECT_TRUE(pageSays(view, "(()=>{const m=document.querySelector('[data-testid=context-menu]').getBoundingClientRect();"
                                   "const c=document.querySelector('[data-testid=lanes]').getBoundingClientRect();const b=window.__tarnvelleRegions.waveBox('" + first + "');"
                                   "return m.left>=c.left+b.x&&m.left<=c.left+b.x+b.w&&m.bottom<=innerHeight&&m.right<=innerWidth;})()"));
        for (int i = 0; i < 12 && ! pageSays(view, "document.activeElement?.dataset.testid==='" + juce::String(entry) + "'", 100); ++i)
            hand.type("Down");
        hand.type("Return");
        ASSERT_TRUE(pumpUntil([&] { return (bool) engineRegion(view, first)["muted"] == muted; }, 30000)) << juce::JSON::toString(engineRegion(view, first));
        EXPECT_TRUE(pageSays(view, "!document.querySelector('[data-testid=context-menu]')&&document.activeElement?.dataset.testid==='lanes'", 10000))
            << juce::JSON::toString(focused(view));
    }
    // Escape closes a menu opened by key and gives the keyboard back to the lanes.
    hand.type("Menu");
    ASSERT_TRUE(pageSays(view, "!!document.querySelector('[data-testid=context-menu]')", 10000));
    hand.type("Escape");
    EXPECT_TRUE(pageSays(view, "!document.querySelector('[data-testid=context-menu]')&&document.activeElement?.dataset.testid==='lanes'", 10000));
    EXPECT_FALSE((bool) engineRegion(view, first)["muted"]);

    // The play head by beats and bars: Shift+Right a beat on, Left back to bar 2.
    hand.type("Right", { "Shift_L" });
    ASSERT_TRUE(pumpUntil([&] { return std::lround(enginePositionTicks(view)) == 3840 + 960; }, 30000)) << enginePositionTicks(view);
    hand.type("Left");
    ASSERT_TRUE(pumpUntil([&] { return std::lround(enginePositionTicks(view)) == 3840; }, 30000)) << enginePositionTicks(view);

    // Space plays from bar 2: the second piece at -6 dB, from the file's
    // fourth beat (0.4 x 0.5 x the centre pan's 0.707), not the first
    // piece's 0.1 that a play from the start would bring first.
    const auto listenedFrom = heard.count.load();
    hand.type("space");
    ASSERT_TRUE(pumpUntil([&] { return peakOf(listenedFrom, heard.count.load()) > 0.02f; }, 30000)) << "nothing was heard";
    int soundAt = listenedFrom;
    while (std::abs(heard.samples[(size_t) soundAt]) <= 0.02f)
        ++soundAt;
    ASSERT_TRUE(pumpUntil([&] { return heard.count.load() > soundAt + 4800; }, 30000));
    const auto firstHeard = peakOf(soundAt + 480, soundAt + 4800);
    EXPECT_NEAR(firstHeard, 0.4f * std::pow(10.0f, -6.0f / 20.0f) * std::sqrt(0.5f), 0.01f);
    EXPECT_TRUE((bool) engineCall(view, "transport.getState")["isPlaying"]);
    hand.type("space");
    EXPECT_TRUE(pumpUntil([&] { return ! (bool) engineCall(view, "transport.getState")["isPlaying"]; }, 30000));
    photograph(*window, juce::File(TARNVELLE_PAGE_ARTEFACTS).getChildFile("in-application-keyboard-song.png"));
    forgetChosenDevice(window->getEngineManager());
    window.reset();
}



// A page held back in the web-view host that long (for longer than any
// fixed wait the application might make), as a host too busy to show it
// would, in a window the window manager has made active.
struct WindowWithALatePage
{
    WindowWithALatePage()
    {
        if (! manager.started)
            return;
        setenv("TARNVELLE_WEBVIEW_SHOW_PAGES_AFTER_MS", "4000", 1);
        window = openApplication();
        unsetenv("TARNVELLE_WEBVIEW_SHOW_PAGES_AFTER_MS");
        if (window == nullptr)
            return;
        active = activateUnderTheWindowManager(*window);
    }

    // The host's plug inside the embedding is mapped.
    bool pageShows(XServer& x)
    {
        auto& view = window->getMainWebView();
        if (! pumpUntil([&] { return view.getEmbeddedComponent() != nullptr; }, 60000))
            return false;
        const auto host = view.getEmbeddedComponent()->getHostWindowID();
        return pumpUntil([&] {
            Window rootReturn = 0, parentReturn = 0, *children = nullptr;
            unsigned int count = 0;
            bool shown = false;
            if (XQueryTree(x.display, (Window) host, &rootReturn, &parentReturn, &children, &count) != 0)
                for (unsigned int i = 0; i < count; ++i)
                    shown = shown || x.isViewable(children[i]);
            if (children != nullptr)
                XFree(children);
            return shown;
        }, 60000);
    }

    // The page has the keyboard, and a key typed reaches it.
    void expectKeysReachThePage(Hand& hand)
    {
        auto& view = window->getMainWebView();
        ASSERT_TRUE(pageSays(view, "document.body.dataset.ready==='true'"));
        evaluateAndWait(view, "window.__keysHeard=[];document.addEventListener('keydown',e=>window.__keysHeard.push(e.key),true);true");
        EXPECT_TRUE(pumpUntil([&] { return view.hasKeyboardFocus(true); }, 20000)) << "the page's view holds the application's keyboard";
        EXPECT_TRUE(pageSays(view, "document.hasFocus()", 20000)) << "the page has the keyboard (its view "
                                                                  << (view.hasKeyboardFocus(true) ? "holds" : "does not hold") << " the application's keyboard, the window "
                                                                  << (window->hasKeyboardFocus(false) ? "holds it itself" : "does not hold it itself") << ")";
        hand.type("Shift_L");
        EXPECT_TRUE(pageSays(view, "window.__keysHeard.includes('Shift')", 20000))
            << juce::JSON::toString(pageScriptResult(view, "return window.__keysHeard;"));
    }

    ::testing::AssertionResult ready() const
    {
        if (! manager.started)
            return ::testing::AssertionFailure() << "openbox (tools/packages.txt) runs on the display";
        if (window == nullptr)
            return ::testing::AssertionFailure() << "the application opened";
        if (! active)
            return ::testing::AssertionFailure() << "the window manager took the window in and made it active";
        return ::testing::AssertionSuccess();
    }

    WindowManager manager;
    std::unique_ptr<MainWindow> window;
    bool active = false;
};

// The window has the keyboard from the start, and the first key typed once
// the page is on the screen reaches the page, without a click.
TEST(KeyboardInApplication, APageWhoseWindowShowsLateGetsTheKeysWithoutAClick)
{
    WindowWithALatePage late;
    ASSERT_TRUE(late.ready());
    XServer x;
    Hand hand(x.display);
    ASSERT_TRUE(late.pageShows(x)) << "the page's window was mapped";
    late.expectKeysReachThePage(hand);
}

// The framework reads whether its window is active from the server, but
// takes the window's focus-in only when that event is read: on a busy
// machine the window is seen active, gives its page's view the keyboard,
// and only then reads its first focus-in, which (no part of the window
// having had the keyboard before) gives the keyboard to the window itself.
// Read before the page is on the screen, and once it is.
TEST(KeyboardInApplication, AWindowThatTakesTheKeyboardFromItsPageOnALateFocusInGivesItBack)
{
    WindowWithALatePage late;
    ASSERT_TRUE(late.ready());
    auto& view = late.window->getMainWebView();
    ASSERT_TRUE(pumpUntil([&] { return view.hasKeyboardFocus(true); }, 30000)) << "the active window gave its view the keyboard";
    // What the framework does on that focus-in.
    const auto lateFocusIn = [&] {
        late.window->grabKeyboardFocus();
        return late.window->hasKeyboardFocus(false);
    };
    XServer x;
    Hand hand(x.display);

    ASSERT_TRUE(lateFocusIn()) << "the window took the keyboard itself";
    ASSERT_TRUE(late.pageShows(x)) << "the page's window was mapped";
    late.expectKeysReachThePage(hand);

    ASSERT_TRUE(lateFocusIn()) << "the window took the keyboard from the page on the screen";
    late.expectKeysReachThePage(hand);
}
