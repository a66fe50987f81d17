#pragma once

#include "app/window/MainWindow.h"
#include "tests/windows/ScreenFrameGrab.h"

#include <memory>
#include <vector>

namespace tarnvelle::test
{
// The application with one audio track holding a built-in EQ, whose window
// the page opens as a double-click on the insert's name does.
struct ApplicationWithEq
{
    std::unique_ptr<MainWindow> window;
    juce::String eqId;
    juce::String problem; // empty when everything was set up

    ApplicationWithEq();
    ~ApplicationWithEq();
};

// What the screen showed while one plug-in window opened. Times are in
// milliseconds from the double-click.
struct OpeningWatch
{
    std::vector<ScreenFrame> frames;   // every picture taken while the window was on the screen
    std::vector<double> frameTimes;
    double firstFrameMs = -1;          // the window was first on the screen
    double meaningfulPaintMs = -1;     // the plug-in's own controls first showed
    double pageReadyMs = -1;           // the page reported its content ready
    juce::Rectangle<int> firstBounds;  // the window's place on the first picture
};

// A picture with this much clearly drawn content shows the plug-in's
// controls, not only the window's background or its placeholder line.
constexpr double meaningfulContentFraction = 0.04;

// Double-clicks the EQ's name in the rack and watches the screen until the
// plug-in's controls show or the time-out ends. The window stays open.
OpeningWatch openEqWindowAndWatch(ApplicationWithEq& app, int timeoutMs, bool keepImages = false);

// Closes the EQ's window and waits until it is gone.
bool closeEqWindow(ApplicationWithEq& app);
} // namespace tarnvelle::test
