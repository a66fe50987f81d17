#pragma once

#include <juce_core/juce_core.h>

namespace tarnvelle::processidentity
{
// When the system booted, in Unix milliseconds; 0 when it cannot be read.
juce::int64 osBootTimeUnixMs();

// When a process started, in Unix milliseconds (whole clock ticks after the
// boot); 0 when no such process exists or it cannot be read.
juce::int64 processStartTimeUnixMs(int pid);

// True when `pid` is still the process that started at `startUnixMs`: the
// start time tells a live process from a later one given its id. The boot
// time is read in whole seconds and moves when the clock is set, so starts
// within two seconds count as the same.
bool isRunning(int pid, juce::int64 startUnixMs);
} // namespace tarnvelle::processidentity
