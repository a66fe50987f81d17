// A built-in plug-in's window opened by the page's double-click in the real
// application: every picture of it on the screen, from the first one until
// its controls show, is never a white sheet, and the first is in the page's
// colours. The second opening (with whatever the first left running) is held
// to the same, and opens at the size the first one's page asked for, never
// growing after.
#include "tests/windows/PluginWindowOpening.h"
#include "plugins/inserts/InsertManager.h"
#include "plugins/inserts/PluginEditorWindow.h"
#include "tests/webview/WebViewTestSupport.h"
#include "windows/FloatingPluginWindow.h"

#include <gtest/gtest.h>

using namespace tarnvelle::test;

namespace
{
void expectNoWhiteSheet(const OpeningWatch& watch, const char* which)
{
    ASSERT_FALSE(watch.frames.empty()) << which << ": the window never came on the screen";
    const auto& first = watch.frames.front();
    EXPECT_LT(first.whiteFraction, 0.02) << which << ": the first picture is " << first.whiteFraction * 100 << "% white";
    EXPECT_GT(first.backgroundFraction + first.contentFraction, 0.9)
        << which << ": the first picture is " << first.backgroundFraction * 100 << "% the page's colours and "
        << first.contentFraction * 100 << "% drawn content";
    // Never a white sheet until the controls show.
    for (size_t i = 0; i < watch.frames.size(); ++i)
    {
        const auto& frame = watch.frames[i];
        EXPECT_LT(frame.whiteFraction, 0.02) << which << ": picture " << i << " at " << watch.frameTimes[i] << " ms is "
                                             << frame.whiteFraction * 100 << "% white";
    }
    EXPECT_GE(watch.meaningfulPaintMs, 0.0) << which << ": the plug-in's controls never showed";
}
} // namespace

TEST(PluginWindowFirstFrame, ABuiltInPlugInsWindowIsNeverAWhiteSheetFromItsFirstPictureToItsControls)
{
    ApplicationWithEq app;
    ASSERT_TRUE(app.problem.isEmpty()) << app.problem;

    auto& inserts = app.window->getInsertManager();
    // The window's size once its page reported ready and that call was answered.
    const auto sizeOnceReady = [&] {
        auto* window = inserts.getEditorWindow(app.eqId);
        if (! pumpUntil([&] { return window != nullptr && window->surfaceReady; }, 60000))
            return juce::Point<int>();
        pumpUntil([] { return false; }, 200);
        return window->getScreenBounds().getBottomRight() - window->getScreenBounds().getPosition();
    };
    const auto first = openEqWindowAndWatch(app, 60000);
    expectNoWhiteSheet(first, "first opening");
    const auto askedFor = sizeOnceReady();
    ASSERT_FALSE(askedFor.isOrigin()) << "the first window's page never reported ready";
    ASSERT_TRUE(closeEqWindow(app));

    const auto second = openEqWindowAndWatch(app, 60000);
    expectNoWhiteSheet(second, "second opening");
    EXPECT_EQ(second.firstBounds.getBottomRight() - second.firstBounds.getPosition(), askedFor)
        << "the second window came on the screen at " << second.firstBounds.toString();
    EXPECT_EQ(sizeOnceReady(), askedFor);
}
