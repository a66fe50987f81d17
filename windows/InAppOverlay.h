#pragma once

#include <juce_graphics/juce_graphics.h>

// One area of the main page (a menu or a pop-over) that floating windows must
// not cover, in global screen coordinates.
struct InAppOverlay
{
    juce::String id;
    juce::Rectangle<int> bounds;
};
