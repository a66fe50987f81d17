#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <optional>

namespace tarnvelle::test
{
// What one picture of a window's screen area holds, read from the X server
// (the virtual display has no compositor: the screen is what a user sees).
struct ScreenFrame
{
    int pixels = 0;
    double whiteFraction = 0;      // near-white pixels
    double backgroundFraction = 0; // pixels in the page's dark colours: within 12 steps of the background
    double darkFraction = 0;       // pixels darker than the page's colours (a black sheet)
    double contentFraction = 0;    // pixels clearly off the background, neither white nor dark
    juce::Image image;             // kept only when asked for
};

// Reads the screen area (screen coordinates); none without a display or
// when the area is empty or off the screen. Every second pixel of every second
// row is classified: enough for fractions, cheap enough to take many frames.
std::optional<ScreenFrame> grabScreenArea(juce::Rectangle<int> area, juce::Colour background, bool keepImage = false);

// True when the X11 window of a top-level component is mapped and viewable.
bool isMappedOnScreen(juce::Component& topLevel);
} // namespace tarnvelle::test
