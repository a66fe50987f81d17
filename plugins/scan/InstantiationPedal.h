// The instantiation pedal's text: the key of the plug-in being instantiated on
// its first line, then a line naming the process that wrote it ("process",
// its id and its start time in Unix milliseconds). Older pedals hold the key
// alone.
#pragma once

#include <juce_core/juce_core.h>

namespace tarnvelle::pedalfile
{
struct Pedal
{
    juce::String key;
    int pid = 0;
    juce::int64 startUnixMs = 0;
};

juce::String processLine(int pid, juce::int64 startUnixMs);
Pedal parse(const juce::String& text);
// True when the process that wrote the pedal still runs: it is then in the
// middle of that instantiation, and its pedal is no evidence of a crash.
bool writerStillRunning(const Pedal& pedal);
// Removes the pedal when this process wrote it (or it names no process): a
// pedal another process wrote since is that process's evidence.
void removeIfWrittenByThisProcess(const juce::File& pedal);
} // namespace tarnvelle::pedalfile
