#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <optional>

// Window-manager operations shared by the borderless windows: the EWMH work
// area, maximised state, maximise requests and host-managed move/resize
// (_NET_WM_MOVERESIZE), plus the per-window restore-bounds fallback table.
// Message thread only.
class TarnvelleWindowChrome
{
public:
    // The current desktop's work area published by the window manager
    // (_GTK_WORKAREAS_D<n>, then _NET_WORKAREA); empty when none is published.
    static juce::Rectangle<int> readWorkArea();

    // Whether the top-level X11 window carries both EWMH maximised states.
    static bool isMaximised(juce::Component& window);
    // Asks the window manager to maximise or un-maximise (_NET_WM_STATE client message).
    static bool requestMaximised(juce::Component& window, bool maximised);

    // Resize zone bits (left 1, top 2, right 4, bottom 8) to the EWMH move/resize
    // direction; 8 (move) for zone 0, -1 for a zone that is no edge or corner.
    static int moveResizeDirectionForZone(int zone);
    // Sends _NET_WM_MOVERESIZE for the window with the pointer's root position,
    // button 1 and source 1 (an ordinary application); false without a native window.
    static bool startHostManagedResize(juce::Component& window, int zone);

    // Restore-bounds fallback: a window centred in the user area with 82 % of
    // its size, at least 900 x 650 and at most the user area.
    static juce::Rectangle<int> computeRestoreFallback(juce::Rectangle<int> userArea);
    static void setRestoreBoundsFallback(const juce::Component& window, juce::Rectangle<int> bounds);
    static std::optional<juce::Rectangle<int>> getRestoreBoundsFallback(const juce::Component& window);
    // Forgets everything kept for a window that is about to be deleted.
    static void prepareWindowForTeardown(const juce::Component& window);

    // The X11 window of a component's peer, 0 when it has none.
    static unsigned long nativeWindowOf(juce::Component& window);
};
