#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <optional>

struct _XDisplay;

namespace tarnvelle::test
{
// The desktop around the application in the tests that run under a window
// manager: the manager itself, the X server's view of the windows, and a
// hand on the display's pointer and keyboard.

// Openbox on this display for as long as the object lives.
struct WindowManager
{
    WindowManager();
    ~WindowManager();

    juce::ChildProcess process;
    bool started = false;
};

// The X server's view of windows, on a connection of the test's own.
struct XServer
{
    XServer();
    ~XServer();

    unsigned long root() const;
    // Where `window`'s top-left corner stands inside `ancestor`.
    std::optional<juce::Point<int>> positionIn(unsigned long window, unsigned long ancestor) const;
    std::optional<juce::Point<int>> size(unsigned long window) const;
    // WM_NAME as the framework writes it (UTF-8).
    juce::String title(unsigned long window) const;
    // Mapped, with every ancestor mapped: on the screen.
    bool isViewable(unsigned long window) const;
    // The window's size and its children's, for a failure's message.
    juce::String describeTree(unsigned long window) const;
    // What the screen shows at `at` inside `window` (the display has no compositor).
    std::optional<juce::Colour> colourAt(unsigned long window, juce::Point<int> at) const;
    // Whether the pointer, at `at` on the screen, is over `window` or one of its children.
    bool pointerOver(unsigned long window) const;

    _XDisplay* display;
};

// The display's pointer and keyboard moved and pressed through XTEST, as a
// person's hand would: the X server grabs the pointer for whoever gets a
// press, as it does for a real button, and keys go to the window that has
// the keyboard.
struct Hand
{
    explicit Hand(_XDisplay* display);
    ~Hand();

    void moveTo(juce::Point<int> at);
    void press();
    void release();
    // Presses and lets go of the key an X key name names ("Tab", "Left",
    // "s", "F10", "Menu", "Return"), with the keys named in `held` held
    // down meanwhile ("Control_L", "Shift_L").
    void type(const juce::String& key, const juce::StringArray& held = {});

    _XDisplay* display;
    juce::Point<int> where;
    bool pressed = false;
};
} // namespace tarnvelle::test
