/*
 * Writes and reads the pedal text, and deletes a pedal only when the process named in it gives no
 * reason to keep it.
 */
#include "plugins/scan/InstantiationPedal.h"

#include "platform/ProcessIdentity.h"

#include <unistd.h>

namespace tarnvelle::pedalfile
{
juce::String processLine(int pid, juce::int64 startUnixMs)
{
    return "process " + juce::String(pid) + " " + juce::String(startUnixMs);
}

Pedal parse(const juce::String& text)
{
    Pedal pedal;
    const auto lines = juce::StringArray::fromLines(text.trim());
    // Empty text has no lines; StringArray then answers an empty string for index 0, so key is
    // empty and pid stays 0.
    pedal.key = lines[0].trim();
    for (int i = 1; i < lines.size(); ++i)
    {
        juce::StringArray words;
        words.addTokens(lines[i].trim(), " ", "");
        // A line with a sign or letters in its numbers is passed over, which leaves pid at 0, the
        // mark for "names no process".
        if (words.size() == 3 && words[0] == "process" && words[1].containsOnly("0123456789") && words[2].containsOnly("0123456789"))
        {
            pedal.pid = words[1].getIntValue();
            pedal.startUnixMs = words[2].getLargeIntValue();
        }
    }
    return pedal;
}

bool writerStillRunning(const Pedal& pedal)
{
    return processidentity::isRunning(pedal.pid, pedal.startUnixMs);
}

void removeIfWrittenByThisProcess(const juce::File& pedal)
{
    const auto written = parse(pedal.loadFileAsString());
    if (written.pid == 0 || written.pid == (int) ::getpid())
        pedal.deleteFile();
}
} // namespace tarnvelle::pedalfile
