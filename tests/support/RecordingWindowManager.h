/*
 * Plays the window manager's part on a separate X connection, so that a test can see what is asked
 * of one. The constructor tries to take the root's substructure redirect, which X grants to one
 * client at a time, and holdsRedirect tells whether that worked. pumpUntil() alternates slices of
 * the message loop with drain(), which stores client messages and carries out map and configure
 * requests. The property methods go to the server directly and need no redirect.
 */
#pragma once

#include "tests/support/MessageLoop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <optional>
#include <vector>

namespace tarnvelle::test
{
// A stand-in window manager on a connection of its own: reads and writes root
// and window properties and, when it holds the root's substructure redirect,
// records the client messages sent to the window manager.
struct RecordingWindowManager
{
    explicit RecordingWindowManager(bool redirect)
    {
        display = XOpenDisplay(nullptr);
        root = DefaultRootWindow(display);
        if (! redirect)
            return;
        accessDenied() = false;
        // The server answers a refused redirect with a BadAccess error, on which Xlib's default
        // handler would end the process. The handler is process-wide, so the previous one goes
        // back right after the attempt.
        auto* previous = XSetErrorHandler([](Display*, XErrorEvent* error) {
            if (error->error_code == BadAccess)
                accessDenied() = true;
            return 0;
        });
        XSelectInput(display, root, SubstructureRedirectMask | SubstructureNotifyMask);
        // Waits until the server has handled the selection, so that its error arrives while the
        // temporary handler is still in place.
        XSync(display, False);
        XSetErrorHandler(previous);
        holdsRedirect = ! accessDenied();
    }
    ~RecordingWindowManager() { XCloseDisplay(display); }

    // XSetErrorHandler takes a plain function pointer, so the handler cannot capture an instance;
    // it reports through this static, which the constructor clears first.
    static bool& accessDenied()
    {
        static bool denied = false;
        return denied;
    }

    Atom atom(const char* name) const { return XInternAtom(display, name, False); }

    void setCardinals(Window window, const char* name, std::vector<long> values, Atom type = XA_CARDINAL)
    {
        // For format 32 Xlib expects an array of C long, even where long has 64 bits.
        XChangeProperty(display, window, atom(name), type, 32, PropModeReplace, reinterpret_cast<unsigned char*>(values.data()),
                        (int) values.size());
        XSync(display, False);
    }
    void deleteProperty(Window window, const char* name)
    {
        XDeleteProperty(display, window, atom(name));
        XSync(display, False);
    }

    // The property's 32-bit values; none when it is missing.
    std::optional<std::vector<long>> read(Window window, Atom property)
    {
        XSync(display, False);
        Atom type = None;
        int format = 0;
        unsigned long count = 0, remaining = 0;
        unsigned char* data = nullptr;
        // Reads at most 64 values; a longer property comes back cut to its first 64.
        if (XGetWindowProperty(display, window, property, 0, 64, False, AnyPropertyType, &type, &format, &count, &remaining, &data)
                != Success || type == None)
            return std::nullopt;
        std::vector<long> values;
        // A property of another format exists but gives an empty vector, not nullopt.
        if (format == 32 && data != nullptr)
            values.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
        if (data != nullptr)
            XFree(data);
        return values;
    }

    // Collects client messages (and maps and configures windows as a manager would) until done() holds.
    bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 3000)
    {
        return runMessageLoopUntil([&] {
            drain();
            return done();
        }, timeoutMs);
    }
    void drain()
    {
        while (XPending(display) > 0)
        {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == ClientMessage)
                messages.push_back(event.xclient);
            else if (event.type == MapRequest)
                XMapWindow(display, event.xmaprequest.window);
            else if (event.type == ConfigureRequest)
            {
                // The mask lets only position and size through; the zeros for border, sibling and
                // stacking are never applied.
                XWindowChanges changes { event.xconfigurerequest.x, event.xconfigurerequest.y, event.xconfigurerequest.width,
                                         event.xconfigurerequest.height, 0, 0, 0 };
                XConfigureWindow(display, event.xconfigurerequest.window,
                                 (unsigned) event.xconfigurerequest.value_mask & (CWX | CWY | CWWidth | CWHeight), &changes);
            }
        }
    }
    std::vector<XClientMessageEvent> messagesOfType(const char* type) const
    {
        std::vector<XClientMessageEvent> found;
        for (const auto& message : messages)
            if (message.message_type == XInternAtom(display, type, False))
                found.push_back(message);
        return found;
    }

    Display* display = nullptr;
    Window root = 0;
    bool holdsRedirect = false;
    std::vector<XClientMessageEvent> messages;
};
} // namespace tarnvelle::test
