// The app rows that reach the window itself through a real main window: the
// start-up project handed to the page, the native background, the page's
// overlay areas handed to the floating windows.
#include "AppFixture.h"
#include "app/boot/StartupProject.h"
#include "plugins/inserts/InsertManager.h"
#include "tests/support/JsonValues.h"
#include "tests/webview/WebViewTestSupport.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

using namespace tarnvelle::test;

TEST_F(AppFixture, TheStartupProjectPathIsHandedToThePageWhichThenCountsAsHavingAsked)
{
    EXPECT_EQ(juce::JSON::toString(call("app.getStartupProjectPath"), true), R"({"path": ""})");

    // The window gets a pointer to this local, so the flag the call sets can be read back from it
    // below.
    tarnvelle::StartupProject project { "/music/set.tvs", false };
    window->setStartupProject(&project);
    EXPECT_EQ(call("app.getStartupProjectPath")["path"].toString(), "/music/set.tvs");
    EXPECT_TRUE(project.requestedByPage);

    for (auto* quiet : { "app.setMenuModel", "app.setDocumentEdited" })
        EXPECT_EQ(call(quiet, jsonObject({ { "edited", true } })), juce::var(true)) << quiet;
}

TEST_F(AppFixture, TheLogTakesOneLineAndOnlyTheFirstReadySignalIsLogged)
{
    std::stringstream out;
    // Standard output is captured by swapping its buffer. It must be put back before the local
    // stream is destroyed, and before the checks below, so that their output is not swallowed.
    auto* previous = std::cout.rdbuf(out.rdbuf());
    // The line feed and the carriage return each come out as a space, so the forged lifecycle
    // prefix stays in the middle of a line. The message 5 is not a string and leaves only the
    // prefix with nothing after it.
    call("app.log", jsonObject({ { "message", "page says\n[Tarnvelle][lifecycle] forged\r" } }));
    call("app.log", jsonObject({ { "message", 5 } }));
    call("app.frontendReady");
    call("app.frontendReady");
    std::cout.rdbuf(previous);

    juce::StringArray lines;
    lines.addLines(juce::String(out.str()));
    EXPECT_TRUE(lines.contains("[Tarnvelle][ui] page says [Tarnvelle][lifecycle] forged ")) << out.str();
    EXPECT_TRUE(lines.contains("[Tarnvelle][ui] ")) << out.str();
    // Only lines that start with the lifecycle prefix count. Two ready signals must give one such
    // line; a forged message that broke onto its own line would raise the count to two.
    int ready = 0;
    for (auto& line : lines)
        ready += line.startsWith("[Tarnvelle][lifecycle]") ? 1 : 0;
    EXPECT_EQ(ready, 1) << out.str();
    EXPECT_TRUE(window->frontendReady.load());
}

TEST_F(AppFixture, TheNativeBackgroundTakesHashColoursAsOpaqueAndIgnoresAZeroColour)
{
    struct Case
    {
        juce::var color;
        juce::uint32 expected; // the host's colour afterwards
    };
    const auto initial = window->getWebViewHost().getBackgroundColour().getARGB();
    // The cases run in order on one window, so an ignored value expects the colour left by the
    // case before it: 12 keeps 0xff112233, and "00000000" keeps 0x80ff0000. With a hash, black is
    // applied as opaque 0xff000000; without one, the leading 80 is taken as alpha.
    const Case cases[] = {
        { "", initial },           { "#112233", 0xff112233 }, { juce::var(12), 0xff112233 },
        { "80ff0000", 0x80ff0000 }, { "00000000", 0x80ff0000 }, { "#000000", 0xff000000 },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(call("app.setNativeBackground", jsonObject({ { "color", c.color } })), juce::var(true));
        EXPECT_EQ(window->getWebViewHost().getBackgroundColour().getARGB(), c.expected) << c.color.toString();
    }
}

TEST_F(AppFixture, OverlaysDropEmptyRectanglesNameUnnamedOnesAndAnEmptyListClearsThem)
{
    auto& view = window->getMainWebView();
    // A viewport equal to the view's size gives a scale of one, so the first bounds differ from
    // the input only by the move to screen coordinates.
    const auto viewport = jsonObject({ { "width", view.getWidth() }, { "height", view.getHeight() } });
    juce::Array<juce::var> rects;
    rects.add(jsonObject({ { "id", "menu" }, { "x", 10 }, { "y", 20 }, { "width", 30 }, { "height", 40 } }));
    rects.add(jsonObject({ { "x", 1 }, { "y", 2 }, { "width", 0 }, { "height", 5 } }));
    rects.add(jsonObject({ { "x", 5 }, { "y", 6 }, { "width", 7 }, { "height", 8 } }));
    rects.add(juce::var("not a rectangle"));

    EXPECT_EQ(call("app.setInAppOverlays", jsonObject({ { "viewport", viewport }, { "rects", rects } })), juce::var(true));
    // This stays bound as a reference and is read again after the next call, so it relies on the
    // manager updating the same array. Of the four entries sent, the one of zero width and the
    // plain string are dropped.
    const auto& overlays = window->getInsertManager().getInAppOverlays();
    ASSERT_EQ(overlays.size(), 2);
    EXPECT_EQ(overlays[0].id, "menu");
    EXPECT_EQ(overlays[0].bounds, view.localAreaToGlobal(juce::Rectangle<int>(10, 20, 30, 40)));
    // An entry without an id is named after its own x, y, width and height.
    EXPECT_EQ(overlays[1].id, "rect:5 6 7 8");

    // A page twice the view's size is scaled down to it.
    const auto twice = jsonObject({ { "width", view.getWidth() * 2 }, { "height", view.getHeight() * 2 } });
    juce::Array<juce::var> one;
    one.add(jsonObject({ { "x", 10 }, { "y", 20 }, { "width", 30 }, { "height", 40 } }));
    call("app.setInAppOverlays", jsonObject({ { "viewport", twice }, { "rects", one }, { "modal", true } }));
    ASSERT_EQ(overlays.size(), 1);
    // At half scale 10, 20, 30, 40 becomes 5, 10, 15, 20 before the move to screen coordinates.
    // The single entry also shows that a call replaces the earlier list instead of adding to it.
    EXPECT_EQ(overlays[0].bounds, view.localAreaToGlobal(juce::Rectangle<int>(5, 10, 15, 20)));

    // No viewport is sent here: an empty list has nothing to scale and must still clear the areas.
    call("app.setInAppOverlays", jsonObject({ { "rects", juce::Array<juce::var>() } }));
    EXPECT_TRUE(window->getInsertManager().getInAppOverlays().isEmpty());
}

