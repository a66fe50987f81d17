#pragma once

#include <juce_core/juce_core.h>

#include <string>

namespace tarnvelle
{
// Writes a juce::var as JSON text. JUCE 7's own writer puts ", " and ": "
// between items even "all on one line", escapes every non-ASCII character as
// \uXXXX (which inflates byte counts) and writes invalid escapes such as \a.
// The bridge budgets count the bytes this writer produces, so every bridge
// text goes through it.
//
// Strings are written as raw UTF-8 with only the escapes JSON requires, and
// always well-formed: a surrogate pair a juce::String holds as two three-byte
// halves is written as its character, a lone half or a byte that is not
// UTF-8 as U+FFFD (Utf8Sequence);
// objects keep their insertion order; void, undefined, methods, binary data,
// non-finite numbers and objects that are not DynamicObjects are written as
// null; numbers use the same format as var::toString().
class JsonWriter
{
public:
    enum class Layout
    {
        compact,   // no optional white space: {"a":1,"b":[1,2]}
        oneLine,   // JUCE 7's one-line spacing: {"a": 1, "b": [1, 2]}
        multiLine  // CR LF line ends, two-space indent
    };

    static juce::String toString(const juce::var& value, Layout layout = Layout::compact);
    static void write(juce::OutputStream& out, const juce::var& value, Layout layout = Layout::compact);

    static juce::String toCompact(const juce::var& value) { return toString(value, Layout::compact); }
    static juce::String toOneLine(const juce::var& value) { return toString(value, Layout::oneLine); }
    static juce::String toMultiLine(const juce::var& value) { return toString(value, Layout::multiLine); }

    // Appends a finite number as var::toString writes it (the text every layout uses).
    static void appendNumber(std::string& out, double value);

    // Writes text as a quoted JSON string (well-formed UTF-8, required escapes only).
    static void writeQuoted(juce::OutputStream& out, const juce::String& text);

    // The UTF-8 byte count of a text, without terminator: what every budget counts.
    static juce::int64 utf8Size(const juce::String& text) { return (juce::int64) text.getNumBytesAsUTF8(); }
};
} // namespace tarnvelle
