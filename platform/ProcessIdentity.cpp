/*
 * Works out a process's start time from /proc by adding its start ticks to the boot time, and
 * compares that with a remembered start. A failed read or a bad id passes up as 0, which
 * isRunning() turns into false.
 */
#include "platform/ProcessIdentity.h"

#include <unistd.h>

namespace tarnvelle::processidentity
{
juce::int64 osBootTimeUnixMs()
{
    const auto text = juce::File("/proc/stat").loadFileAsString();
    for (auto& line : juce::StringArray::fromLines(text))
        if (line.startsWith("btime "))
            return line.fromFirstOccurrenceOf(" ", false, false).trim().getLargeIntValue() * 1000;
    return 0;
}

juce::int64 processStartTimeUnixMs(int pid)
{
    if (pid < 1)
        return 0;
    // The name in the second field may hold spaces and brackets: fields are
    // counted after its last ")"; the start is the 22nd field.
    const auto text = juce::File("/proc/" + juce::String(pid) + "/stat").loadFileAsString();
    // This text starts with a space, so token 0 is empty, token 1 is field 3 and token 20 is field
    // 22.
    const auto afterName = text.fromLastOccurrenceOf(")", false, false);
    juce::StringArray tokens;
    tokens.addTokens(afterName, " ", "");
    if (tokens.size() <= 20)
        return 0;
    const auto ticks = tokens[20].getLargeIntValue();
    const auto rate = sysconf(_SC_CLK_TCK);
    const auto boot = osBootTimeUnixMs();
    if (ticks <= 0 || rate <= 0 || boot <= 0)
        return 0;
    // Multiplying first keeps the part of a second: 250 ticks at 100 a second give 2500 ms.
    return boot + ticks * 1000 / rate;
}

bool isRunning(int pid, juce::int64 startUnixMs)
{
    if (pid < 1 || startUnixMs < 1)
        return false;
    const auto liveStart = processStartTimeUnixMs(pid);
    return liveStart > 0 && std::abs(liveStart - startUnixMs) <= 2000;
}
} // namespace tarnvelle::processidentity
