#pragma once

#include <juce_core/juce_core.h>

#include <string>

namespace tarnvelle
{
// Appends JSON text to a std::string byte for byte as juce::JSON::toString
// writes it in its default multi-line layout (CR LF line ends, two spaces per
// level, ": " after names, non-ASCII escaped as \uXXXX). Texts the page has
// always received in that layout can then be built a bit at a time, each bit at
// the indent it has inside the whole, without building a juce::var tree or
// re-indenting text written at level 0.
class MultiLineJsonText
{
public:
    // A value as the framework writes it where it starts at that indent.
    static void appendValue(std::string& out, const juce::var& value, int indent);

    static void appendString(std::string& out, const juce::String& text); // quoted and escaped
    static void appendDouble(std::string& out, double value);
    static void appendInteger(std::string& out, juce::int64 value);
    static void appendBool(std::string& out, bool value) { out += value ? "true" : "false"; }
    static void appendNull(std::string& out) { out += "null"; }

    // A line end followed by the indent of the next line.
    static void appendLineEnd(std::string& out, int indent);
};
} // namespace tarnvelle
