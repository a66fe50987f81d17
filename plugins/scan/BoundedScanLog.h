#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace tarnvelle::pluginscan
{
// The lines of one scan, bounded whatever the number of plug-ins: the first
// lines always stay, then a ring of the latest, and failure lines that leave
// the ring are kept apart (up to a limit) because they explain missing
// plug-ins. Lines beyond the limits are only counted. Not locked: the owner
// guards it.
class BoundedScanLog
{
public:
    static constexpr int maxHeadLines = 500;
    static constexpr int tailCapacity = 1500;
    static constexpr int maxKeptFailureLines = 500;
    static constexpr int maxLineBytes = 1024;

    BoundedScanLog();

    void add(const juce::String& line, bool isFailure);
    juce::StringArray render() const;
    bool isEmpty() const { return headLines.isEmpty() && tailCount == 0; }
    void clear();

    // The line as stored: at most maxLineBytes of UTF-8, cut before a
    // character, with a note of what was cut.
    static juce::String boundedLine(const juce::String& line);

private:
    juce::StringArray headLines;
    std::vector<juce::String> tailLines;
    std::vector<bool> tailIsFailure;
    int tailStart = 0, tailCount = 0;
    bool wrapped = false;
    juce::StringArray keptFailureLines;
    juce::int64 linesDropped = 0, failureLinesDropped = 0;
};
} // namespace tarnvelle::pluginscan
