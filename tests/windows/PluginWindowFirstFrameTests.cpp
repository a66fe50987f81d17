// A built-in plug-in's window opened by the page's double-click in the real
// application: every picture of it on the screen, from the first one until
// its controls show, is never a white sheet, and the first is in the page's
// colours. The
// second opening (with whatever the first left running) is held to the same.
#include "tests/windows/PluginWindowOpening.h"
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

    const auto first = openEqWindowAndWatch(app, 60000);
    expectNoWhiteSheet(first, "first opening");
    ASSERT_TRUE(closeEqWindow(app));

    const auto second = openEqWindowAndWatch(app, 60000);
    expectNoWhiteSheet(second, "second opening");
}
