/*
 * Tests the splash at two levels: the content component by itself, where state is read straight
 * after a call or a forced paint, and the whole window on a display, where a running message loop
 * delivers clicks and paints. Time reaches the component through a replaceable clock, so the intro
 * can be stepped without waiting. The window test leaves that clock alone, waits until the intro
 * has completed and then judges one snapshot by its pixels.
 */
#include "app/boot/SplashWindow.h"
#include "tests/app/IgnoreXErrors.h"
#include "tests/support/MessageLoop.h"

#include <tarnvelle_resources.h>

#include <gtest/gtest.h>

using tarnvelle::SplashComponent;
using tarnvelle::SplashWindow;

namespace
{
// The snapshot paints the component at once, so each call is one paint at the chosen time. The
// clock argument must be the very variable that the component's test clock reads.
juce::Image paintAt(SplashComponent& content, double& clock, double at)
{
    clock = at;
    return content.createComponentSnapshot(content.getLocalBounds(), false, 1.0f);
}

float brightness(const juce::Image& image, juce::Rectangle<int> area)
{
    // The brightest pixel decides, not an average, so thin text on a dark ground still counts. An
    // empty area gives 0.
    float maxBrightness = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            maxBrightness = juce::jmax(maxBrightness, image.getPixelAt(x, y).getBrightness());
    return maxBrightness;
}
} // namespace

TEST(SplashComponent, StatusDropsTrailingFullStopsAndIsHeldDuringAScan)
{
    SplashComponent content;
    content.setSize(SplashWindow::width, SplashWindow::height);
    EXPECT_EQ(content.status, "Starting audio engine...");

    content.setStatus("Scanning audio devices...");
    EXPECT_EQ(content.status, "Scanning audio devices");
    content.setStatus("...");
    EXPECT_EQ(content.status, "");

    // While a scan runs, setStatus leaves the shown text alone and keeps the new one, full stops
    // included, in pendingStatus. showStatus gets past that hold and still trims.
    content.scanInProgress = true;
    content.setStatus("Opening Tarnvelle Pro...");
    EXPECT_EQ(content.status, "");
    EXPECT_EQ(content.pendingStatus, "Opening Tarnvelle Pro...");
    content.showStatus("Scanning plugins (1/3): Reverb.");
    EXPECT_EQ(content.status, "Scanning plugins (1/3): Reverb");
}

TEST(SplashComponent, LayoutFollowsTheWindowSize)
{
    SplashComponent content;
    content.setSize(SplashWindow::width, SplashWindow::height);
    const auto textWidth = tarnvelle::SplashTextButton::buttonFont().getStringWidthFloat("Continue in the background");
    // The button ends at 292 + 26 = 318, 6 px above the status band. Its width follows the font: a
    // text 150.2 wide would give 151 + 24 = 175.
    EXPECT_EQ(content.continueButton.getBounds(), juce::Rectangle<int>(20, 292, (int) std::ceil(textWidth) + 24, 26));
    EXPECT_FALSE(content.continueButton.isVisible());
    EXPECT_EQ(content.statusBand(), juce::Rectangle<int>(0, 324, 560, 20));
    EXPECT_EQ(content.progressStrip(), juce::Rectangle<int>(0, 358, 560, 2));
}

TEST(SplashComponent, IntroCompletesOnTheFirstPaint600msAfterTheFirst)
{
    SplashComponent content;
    content.setSize(SplashWindow::width, SplashWindow::height);
    double clock = 10000.0;
    content.setClockForTests([&clock] { return clock; });

    EXPECT_FALSE(content.introComplete); // never painted, never complete
    paintAt(content, clock, 10000.0);
    EXPECT_FALSE(content.introComplete);
    // Time counts from the first paint, not from the clock's zero: 10599 - 10000 = 599 ms is too
    // early, and exactly 600 ms is enough.
    paintAt(content, clock, 10599.0);
    EXPECT_FALSE(content.introComplete);
    paintAt(content, clock, 10600.0);
    EXPECT_TRUE(content.introComplete);
}

TEST(SplashComponent, ContinueButtonFiresOnceFromTheKeyboard)
{
    ignoreXErrorsLikeTheApplication();
    SplashWindow window;
    int continued = 0;
    window.onContinueInBackground = [&continued] { ++continued; };

    window.content.offerContinue();
    auto& button = window.content.continueButton;
    ASSERT_TRUE(button.isVisible());

    EXPECT_FALSE(button.keyPressed(juce::KeyPress('x')));
    EXPECT_TRUE(button.keyPressed(juce::KeyPress(juce::KeyPress::spaceKey)));
    tarnvelle::test::runMessageLoopUntil([&] { return continued > 0; }, 2000);
    EXPECT_EQ(continued, 1);
    EXPECT_FALSE(button.isEnabled());

    // The first click has disabled the button, so Return is not taken and a direct triggerClick
    // adds nothing.
    EXPECT_FALSE(button.keyPressed(juce::KeyPress(juce::KeyPress::returnKey)));
    button.triggerClick();
    // There is no event to wait for when no call is expected, so the loop runs for a fixed time in
    // which a second one could arrive.
    tarnvelle::test::runMessageLoopFor(50);
    EXPECT_EQ(continued, 1);
}

TEST(SplashWindow, DrawsUnderXvfbAndSavesASnapshot)
{
    ignoreXErrorsLikeTheApplication();
    SplashWindow window;
    EXPECT_EQ(window.getWidth(), 560);
    EXPECT_EQ(window.getHeight(), 360);
    EXPECT_TRUE(window.isOnDesktop());
    if (auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay())
    {
        EXPECT_EQ(window.getBounds().getCentre(), display->userArea.getCentre());
    }

    window.content.setStatus("Scanning audio devices...");
    // The intro completes in a paint, so the loop has to run. Without a completed intro the pixel
    // checks below would mean nothing, hence the ASSERT after it.
    tarnvelle::test::runMessageLoopUntil([&] { return window.content.introComplete; }, 3000);
    ASSERT_TRUE(window.content.introComplete);

    const auto image = window.createComponentSnapshot(window.getLocalBounds(), true, 1.0f);
    const auto out = juce::File::getCurrentWorkingDirectory().getChildFile("splash-snapshot.png");
    // juce::FileOutputStream appends to an existing file, so a snapshot from an earlier run must
    // go first.
    out.deleteFile();
    {
        juce::FileOutputStream stream(out);
        ASSERT_TRUE(juce::PNGImageFormat().writeImageToStream(image, stream));
    }
    std::cout << "splash snapshot: " << out.getFullPathName() << std::endl;

    // Background in a corner away from the glow; icon, name and status lit.
    EXPECT_EQ(image.getPixelAt(40, 200).getARGB() & 0x00ffffff, 0x000b0b0cu);

    // The application's own icon, 548 x 548, drawn at 96 x 96: inside its
    // rounded corners every pixel is the scaled image's.
    const auto icon = juce::ImageFileFormat::loadFrom(tarnvelle_resources::icon_png, (size_t) tarnvelle_resources::icon_pngSize);
    ASSERT_EQ(icon.getWidth(), 548);
    ASSERT_EQ(icon.getHeight(), 548);
    const auto scaled = icon.rescaled(96, 96, juce::Graphics::highResamplingQuality);
    int differing = 0;
    for (int y = 12; y < 84; ++y)
        for (int x = 12; x < 84; ++x)
        {
            // The icon is centred across the window: (560 - 96) / 2 = 232 is its left edge, and 88
            // is its top.
            const auto want = scaled.getPixelAt(x, y), got = image.getPixelAt(232 + x, 88 + y);
            // Allows for rounding in the drawing: channels 100 and 103 match, 100 and 104 do not.
            const auto apart = [](juce::uint8 a, juce::uint8 b) { return std::abs((int) a - (int) b) > 3; };
            differing += apart(want.getRed(), got.getRed()) || apart(want.getGreen(), got.getGreen())
                                 || apart(want.getBlue(), got.getBlue())
                             ? 1
                             : 0;
        }
    EXPECT_EQ(differing, 0) << "pixels of the icon area that are not the icon's";
    EXPECT_EQ(image.getPixelAt(232 + 48, 88 + 20).getARGB() & 0x00ffffff, 0x00e0a040u) << "the icon's disc";
    // The background's brightness is about 12 / 255 = 0.05, below each of these limits, so an area
    // passes only if something lighter was drawn in it.
    EXPECT_GT(brightness(image, { 180, 200, 200, 40 }), 0.8f); // "Tarnvelle Pro"
    EXPECT_GT(brightness(image, { 20, 324, 200, 20 }), 0.3f);  // status text
    EXPECT_GT(brightness(image, { 480, 324, 60, 20 }), 0.15f); // version
}
