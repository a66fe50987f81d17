/*
 * Replaces Xlib's process-wide error handler with one that ignores each error.
 */
#include "tests/app/IgnoreXErrors.h"

#include <X11/Xlib.h>

void ignoreXErrorsLikeTheApplication()
{
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}
