#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

// Cheap process and machine facts read from /proc, /sys and the framework's
// system information. Stateless; any thread. Every file read is one bounded
// read, so the counters can be taken on the thread that begins a profile.
namespace tarnvelle::launchprobe
{
// Filled by readCheapCounters; -1 (or false and 0) for what could not be read.
struct Counters
{
    double userCpuMs = -1, kernelCpuMs = -1;
    juce::int64 bytesRead = -1, bytesWritten = -1;
    juce::int64 pageFaults = -1;
    double processAgeMs = -1;
    bool systemSampleValid = false;
    std::uint64_t busyTicks = 0, totalTicks = 0;
    juce::int64 memoryTotalBytes = -1, memoryAvailableBytes = -1;
};

Counters readCheapCounters(bool includeProcessAge);

// At most maxBytes from the start of the file; NUL bytes become spaces; empty
// when unreadable.
juce::String readSmallFile(const juce::String& path, int maxBytes);

// The integer after "key:" on the first line that begins with key and a colon;
// -1 when there is none or it is not made of digits.
juce::int64 valueAfterKey(const juce::String& text, const juce::String& key);

// Seconds since the process of this /proc/<pid>/stat text started; -1 unknown.
double ageSecondsFromStat(const juce::String& statText, double uptimeSeconds);

// An absolute /proc or /sys path under the readers' root ("/" normally, a
// fixture tree in tests).
juce::String systemPath(const juce::String& absolutePath);
void setSystemRootForTesting(const juce::String& root);
} // namespace tarnvelle::launchprobe

namespace tarnvelle
{
// The machine description added to profile summaries and dropout reports.
juce::var machineEnvironment();
} // namespace tarnvelle
