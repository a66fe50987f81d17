#pragma once

#include <juce_core/juce_core.h>

// Small helpers the diagnostics code shares for the files of its folder.
namespace tarnvelle::diagnosticfiles
{
// A JSON object. The framework's isObject() is also true for arrays, whose
// getDynamicObject() is null.
inline bool isJsonObject(const juce::var& value)
{
    return value.getDynamicObject() != nullptr;
}

// Void when the file is missing or does not parse.
juce::var readJsonFile(const juce::File& file);

// The text, or its first limit characters and "\n[truncated]".
juce::String clipped(const juce::String& text, int limit);

// Milliseconds since 1970 of an ISO 8601 text; 0 when it does not parse.
juce::int64 parseIsoMs(const juce::String& text);

// Seconds from one ISO time to another; -1 when either does not parse, never below 0.
double secondsBetween(const juce::var& from, const juce::var& to);

// At most maxBytes of a log ending at endOffset (the end when negative),
// from the rotated file when the log was rotated since the offset was noted.
juce::String readTailEndingAt(const juce::File& file, const juce::File& rotatedFile, juce::int64 endOffset, juce::int64 maxBytes);

// An instant as the framework's ISO 8601 text with dividers; the last two
// instants formatted on the calling thread are kept.
juce::String isoTextOf(juce::int64 millisSince1970);
juce::String isoNow();

// A single-line JSON text of a value, as the framework writes it.
juce::String oneLine(const juce::var& value);

juce::var makeObject(std::initializer_list<std::pair<const char*, juce::var>> properties);
} // namespace tarnvelle::diagnosticfiles
