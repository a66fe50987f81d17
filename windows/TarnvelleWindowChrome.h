#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <optional>
#include <unordered_map>

// Window-manager operations shared by the borderless main window and the
// floating windows, following the EWMH conventions: stacking, the transient
// hint, opacity, the maximised state, the work area and window-manager driven
// moves and resizes, plus the per-window restore-bounds fallback table.
// Every request is skipped quietly without a display or a desktop window.
// Message thread only.
class TarnvelleWindowChrome
{
public:
    // The X11 window of the component's peer when the component is that peer's
    // own component (a desktop window), else 0.
    static unsigned long getX11Window(juce::Component& component);

    // True when both windows exist and `window` stands above `other` in the
    // window manager's stacking list.
    static bool isWindowInFrontOf(juce::Component& window, juce::Component* other);
    // Sets WM_TRANSIENT_FOR to the owner's window, or deletes it when the owner
    // is null, has no window or is the window itself.
    static void floatPluginWindowAboveOwner(juce::Component& window, juce::Component* owner);
    static bool isX11WindowMaximised(unsigned long xWindow);
    // _NET_RESTACK_WINDOW relative to `sibling` (0: none), above or below it.
    static void restackX11Window(unsigned long xWindow, unsigned long sibling, bool above);
    static void orderWindowInFrontOf(juce::Component& window, juce::Component* other);
    // Raises without asking for focus; only to the very top while one of our
    // own windows is active, else directly above the owner.
    static void orderFrontWithoutActivating(juce::Component& window, juce::Component* owner);
    // Takes the window off the screen (ICCCM withdrawal) without the framework
    // hearing of it: the component stays visible, so a native editor inside
    // stays open; `mapX11Window` puts it back.
    static void withdrawX11Window(juce::Component& window);
    static void mapX11Window(juce::Component& window);
    // 1.0 or more deletes _NET_WM_WINDOW_OPACITY; below that it is written as a
    // 32-bit fraction (negative counts as 0).
    static void setX11WindowOpacity(juce::Component& window, float opacity);
    // The colour the X server fills the window with wherever nothing has been
    // drawn yet (the framework leaves it unset: whatever was on the screen shows).
    static void setX11WindowBackground(unsigned long xWindow, juce::Colour colour);
    // Puts a child window above its siblings (no window manager takes part).
    static void raiseX11ChildWindow(unsigned long xWindow);
    // Work area of the display that holds the component (GTK per-desktop work
    // areas first, then the current desktop's _NET_WORKAREA), in logical pixels;
    // the display's total area when none applies.
    static juce::Rectangle<int> workAreaFor(juce::Component& component);
    static void beginMacWindowDrag(juce::Component& component);
    // Edge names exactly as the page sends them ("top" .. "bottomright").
    static void beginWindowResize(juce::Component& component, const juce::String& edge);
    // Forgets everything kept for a window that is about to be deleted.
    static void prepareWindowForTeardown(const juce::Component& component);

    // What another desktop offers and this one needs no action for.
    static void refuseActivationWhileHidden(juce::Component&, bool) {}
    static void applyMacNativeControls(juce::Component&) {}
    static bool deferUntilAppIsActive(juce::Component&) { return false; }
    static bool setWindowCloaked(juce::Component&, bool) { return false; }
    struct ScopedNoProgrammaticActivation
    {
        ScopedNoProgrammaticActivation() {}
    };

    // The framework's edge name to resize zone bits (left 1, top 2, right 4,
    // bottom 8); 0 for a text that names no edge.
    static int resizeZoneForEdge(const juce::String& edge);
    // Resize zone bits to the EWMH move/resize direction; 8 (move) for zone 0,
    // -1 for a zone that is no edge or corner.
    static int moveResizeDirectionForZone(int zone);

    // Asks the window manager to maximise or un-maximise (_NET_WM_STATE client message).
    static bool requestMaximised(juce::Component& window, bool maximised);

    // The smallest the main window can be made: the page lays out its title
    // and transport bars whole down to this width.
    static constexpr int mainWindowMinimumWidth = 960, mainWindowMinimumHeight = 600;

    // Restore-bounds fallback: a window centred in the user area with 82 % of
    // its size, at least the main window's minimum width (and 650 high) and
    // at most the user area.
    static juce::Rectangle<int> computeRestoreFallback(juce::Rectangle<int> userArea);
    static std::unordered_map<const juce::Component*, juce::Rectangle<int>>& getRestoreBoundsFallbacks();
    static void setRestoreBoundsFallback(const juce::Component& window, juce::Rectangle<int> bounds);
    static std::optional<juce::Rectangle<int>> getRestoreBoundsFallback(const juce::Component& window);

private:
    static void startHostManagedMoveResize(juce::Component& component, int zone);
};
