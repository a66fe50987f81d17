#pragma once

#include <functional>

namespace tarnvelle::test
{
// Runs the JUCE message loop in short slices until done() answers true or
// timeoutMs (stretched by wallClockScale()) pass. Answers done()'s last
// value. Call on the message thread.
bool runMessageLoopUntil(const std::function<bool()>& done, int timeoutMs = 5000);

// Runs the message loop for about this long (for settling, not for timing).
void runMessageLoopFor(int milliseconds);
} // namespace tarnvelle::test
