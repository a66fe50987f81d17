/*
 * Reads a rectangle of the X root window and sorts its pixels into near-white, background-like,
 * darker and drawn content, giving each as a fraction of the pixels sampled. A second check tells
 * whether a window is viewable at all; a root grab shows whatever lies at that place, so callers
 * need it to know that the window is there.
 */
#include "tests/windows/ScreenFrameGrab.h"

#include "windows/TarnvelleWindowChrome.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>

namespace tarnvelle::test
{
namespace
{
Display* grabDisplay()
{
    // A connection of its own: the framework's is used under its lock.
    static Display* display = XOpenDisplay(nullptr);
    return display;
}
} // namespace

std::optional<ScreenFrame> grabScreenArea(juce::Rectangle<int> area, juce::Colour background, bool keepImage)
{
    auto* display = grabDisplay();
    if (display == nullptr)
        return std::nullopt;
    const auto root = DefaultRootWindow(display);
    XWindowAttributes rootAttributes {};
    XGetWindowAttributes(display, root, &rootAttributes);
    // XGetImage fails with an X error when the rectangle leaves the root window, so it is clipped
    // first. The fractions of a window partly off the screen describe its visible part only.
    area = area.getIntersection({ 0, 0, rootAttributes.width, rootAttributes.height });
    if (area.isEmpty())
        return std::nullopt;

    XImage* image = XGetImage(display, root, area.getX(), area.getY(), (unsigned) area.getWidth(), (unsigned) area.getHeight(), AllPlanes, ZPixmap);
    if (image == nullptr)
        return std::nullopt;

    ScreenFrame frame;
    if (keepImage)
        frame.image = juce::Image(juce::Image::RGB, area.getWidth(), area.getHeight(), false);
    const int br = background.getRed(), bg = background.getGreen(), bb = background.getBlue();
    int white = 0, backgroundLike = 0, dark = 0, content = 0, counted = 0;
    for (int y = 0; y < area.getHeight(); ++y)
        for (int x = 0; x < area.getWidth(); ++x)
        {
            // Keeping the image visits every pixel, but only the sampled quarter is counted, so
            // the fractions are the same with or without it.
            const bool sampled = (x % 2 == 0) && (y % 2 == 0);
            if (! sampled && ! keepImage)
                continue;
            const auto pixel = XGetPixel(image, x, y);
            // The shifts expect 8-bit channels with red at bit 16, green at bit 8 and blue at bit
            // 0.
            const int r = (int) ((pixel & image->red_mask) >> 16), g = (int) ((pixel & image->green_mask) >> 8), b = (int) (pixel & image->blue_mask);
            if (keepImage)
                frame.image.setPixelAt(x, y, juce::Colour((juce::uint8) r, (juce::uint8) g, (juce::uint8) b));
            if (! sampled)
                continue;
            ++counted;
            const int distance = std::max({ std::abs(r - br), std::abs(g - bg), std::abs(b - bb) });
            // The order matters. Against a background of (20, 24, 28), black has a distance of 28
            // and would pass as content if the dark test did not come first. A pixel 13 to 24
            // steps away that is not dark falls in no class but is still counted, so the fractions
            // may add up to less than 1.
            if (r > 0xe0 && g > 0xe0 && b > 0xe0)
                ++white;
            else if (distance <= 12)
                ++backgroundLike;
            else if (std::max({ r, g, b }) + 12 < std::min({ br, bg, bb }))
                ++dark;
            else if (distance > 24)
                ++content;
        }
    XDestroyImage(image);
    frame.pixels = counted;
    if (counted > 0)
    {
        frame.whiteFraction = (double) white / counted;
        frame.backgroundFraction = (double) backgroundLike / counted;
        frame.contentFraction = (double) content / counted;
        frame.darkFraction = (double) dark / counted;
    }
    return frame;
}

bool isMappedOnScreen(juce::Component& topLevel)
{
    auto* display = grabDisplay();
    const auto window = TarnvelleWindowChrome::getX11Window(topLevel);
    if (display == nullptr || window == 0)
        return false;
    // Window ids are valid across the whole X server, so the framework's window can be queried
    // over this separate connection.
    XWindowAttributes attributes {};
    if (XGetWindowAttributes(display, (Window) window, &attributes) == 0)
        return false;
    return attributes.map_state == IsViewable;
}
} // namespace tarnvelle::test
