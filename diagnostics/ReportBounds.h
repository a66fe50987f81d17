#pragma once

#include <juce_core/juce_core.h>

// Holds an incident report to its field limits and to the upload budget, and
// records every cut in the report's own "reportBoundsDropped" object. Pure
// functions: nothing here touches files or shared state.
class ReportBounds
{
public:
    enum class Keep
    {
        newest,
        oldest
    };

    static constexpr juce::int64 uploadBudgetBytes = 800000;

    // "[trimmed: oldest N characters dropped]\n" + the last max characters.
    static juce::String keepNewestText(const juce::String& text, int max, juce::int64& droppedCharacters);
    // The first max characters + "\n[trimmed: newest N characters dropped]".
    static juce::String keepOldestText(const juce::String& text, int max, juce::int64& droppedCharacters);
    static juce::String keepHeadAndTailText(const juce::String& text, int head, int tail, juce::int64& droppedCharacters);

    // Adds count of unit at path; at most 50 paths, the rest count in "otherPaths".
    static void noteDropped(juce::var& dropped, const juce::String& path, const juce::String& unit, juce::int64 count);

    static bool isProtectedPath(const juce::String& path);
    static bool isStructuralPath(const juce::String& path);

    static juce::var boundNestedValueAt(const juce::var& value, const juce::String& path, int depth, juce::var& dropped);

    // The field bounds: a new report object (the argument is not changed).
    static juce::var boundFields(const juce::var& report);
    // The details rules of their own (plug-in debug logs, summary items).
    static juce::var boundReportDetails(const juce::var& details);

    // Field bounds, then the upload budget: the report to write.
    static juce::var boundQueuedReport(const juce::var& report);

    // The estimated upload size of a report.
    static juce::int64 estimateUploadBytes(const juce::var& report);

    static juce::var deepCopy(const juce::var& value);
};
