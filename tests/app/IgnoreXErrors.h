#pragma once

// JUCE installs its forgiving X error handler only inside a JUCEApplication;
// a test process has none, and on a bare Xvfb (no window manager, so atoms
// like WM_PROTOCOLS are not yet interned) Xlib's default handler would end
// the process on JUCE's first window. Tests that open windows install this.
void ignoreXErrorsLikeTheApplication();
