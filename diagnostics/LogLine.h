#pragma once

#include "diagnostics/OutputSinkSlots.h"

#include <juce_core/juce_core.h>

#include <iostream>

// The one way the program writes a line of its own log. Header-only, like the
// slots it writes to, so that every library can log without linking to the
// application.
namespace tarnvelle
{
// Writes a line everywhere a later look at a run reads: standard output
// (std::cout, whose prefixing buffer adds the thread and time and hands the
// line to the trace and the profiler), the session log when one is open, and
// the breadcrumbs a crash report carries. Without a logger the framework
// would print the line a second time on standard error, so it is not asked.
inline void logEverywhere(const juce::String& line)
{
    std::cout << line << std::endl;
    if (juce::Logger::getCurrentLogger() != nullptr)
        juce::Logger::writeToLog(line);
    breadcrumbSinkSlot().write(line);
}

// The same for a line of one area of the program: "[Tarnvelle][<area>] <text>".
inline void logLine(const juce::String& area, const juce::String& text)
{
    logEverywhere("[Tarnvelle][" + area + "] " + text);
}
} // namespace tarnvelle
