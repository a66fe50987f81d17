// JUCE 7 looks the window-manager atoms (WM_STATE, ...) up with "only if it exists" and, on an X
// server where no window manager ever ran (a bare Xvfb), gets 0 and fails
// with BadAtom while it adds a top-level window to the desktop. The driver
// never shows its window, so it creates the atoms itself before the window
// exists and keeps its connection open so the server does not reset.
#include "tests/bridge_driver/BareXServer.h"

#include <X11/Xlib.h>

namespace bridgedriver
{
void* prepareBareXServer()
{
    Display* display = XOpenDisplay(nullptr);
    if (display != nullptr)
    {
        // Every atom JUCE 7 only looks up: none exists before a window manager ran.
        const char* names[] = { "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING", "WM_CHANGE_STATE",
                                "WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN" };
        for (auto* name : names)
            XInternAtom(display, name, False);
        XSync(display, False);
    }
    return display;
}

void releaseBareXServer(void* display)
{
    if (display != nullptr)
        XCloseDisplay(static_cast<Display*>(display));
}
} // namespace bridgedriver
