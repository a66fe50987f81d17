#include "plugins/scan/BoundedScanLog.h"

namespace tarnvelle::pluginscan
{
BoundedScanLog::BoundedScanLog()
    : tailLines((size_t) tailCapacity), tailIsFailure((size_t) tailCapacity, false)
{
}

juce::String BoundedScanLog::boundedLine(const juce::String& line)
{
    const auto bytes = (int) line.getNumBytesAsUTF8();
    if (bytes <= maxLineBytes)
        return line;

    const auto* utf8 = line.toRawUTF8();
    // utf8[n] is the first byte left out. While it is a continuation byte the cut would split a
    // character, so it moves back: a three-byte character starting at byte 1023 moves the cut from
    // 1024 to 1023.
    int n = maxLineBytes;
    while (n > 0 && (((unsigned char) utf8[n]) & 0xc0) == 0x80)
        --n;
    return juce::String::fromUTF8(utf8, n) + " ...truncatedBytes=" + juce::String(bytes - n);
}

void BoundedScanLog::add(const juce::String& rawLine, bool isFailure)
{
    auto line = boundedLine(rawLine);

    if (headLines.size() < maxHeadLines)
    {
        headLines.add(std::move(line));
        return;
    }

    if (tailCount < tailCapacity)
    {
        // tailStart is still 0 while the ring fills; it moves only once every slot is taken.
        const auto slot = (size_t) ((tailStart + tailCount) % tailCapacity);
        tailLines[slot] = std::move(line);
        tailIsFailure[slot] = isFailure;
        ++tailCount;
        return;
    }

    const auto oldest = (size_t) tailStart;
    wrapped = true;
    if (tailIsFailure[oldest])
    {
        if (keptFailureLines.size() < maxKeptFailureLines)
            keptFailureLines.add(tailLines[oldest]);
        else
        {
            ++linesDropped;
            ++failureLinesDropped;
        }
    }
    else
    {
        ++linesDropped;
    }
    tailLines[oldest] = std::move(line);
    tailIsFailure[oldest] = isFailure;
    tailStart = (tailStart + 1) % tailCapacity;
}

juce::StringArray BoundedScanLog::render() const
{
    juce::StringArray out(headLines);
    if (wrapped)
    {
        out.add("linesDropped=" + juce::String(linesDropped));
        out.add("failureLinesKept=" + juce::String(keptFailureLines.size()) + " failureLinesDropped=" + juce::String(failureLinesDropped));
        out.addArray(keptFailureLines);
    }
    // Starts at the oldest line, which is no longer slot 0 once the ring has wrapped.
    for (int i = 0; i < tailCount; ++i)
        out.add(tailLines[(size_t) ((tailStart + i) % tailCapacity)]);
    return out;
}

void BoundedScanLog::clear()
{
    headLines.clearQuick();
    // The slots are emptied but not removed, because add indexes them without growing the vector.
    for (auto& s : tailLines)
        s = {};
    std::fill(tailIsFailure.begin(), tailIsFailure.end(), false);
    tailStart = tailCount = 0;
    wrapped = false;
    keptFailureLines.clearQuick();
    linesDropped = failureLinesDropped = 0;
}
} // namespace tarnvelle::pluginscan
