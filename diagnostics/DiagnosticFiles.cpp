/*
 * Reads JSON files and log tails, turns instants into ISO 8601 text and back, and builds small
 * JSON objects. Failures come back as plain values such as void, empty text, 0 or -1. The only
 * state is a per-thread memory of two formatted instants.
 */
#include "diagnostics/DiagnosticFiles.h"

#include "platform/JsonReader.h"

#include <cstring>
#include <limits>

namespace tarnvelle::diagnosticfiles
{
juce::var readJsonFile(const juce::File& file)
{
    if (! file.existsAsFile())
        return {};
    return tarnvelle::JsonReader::parse(file.loadFileAsString());
}

juce::String clipped(const juce::String& text, int limit)
{
    if (text.length() <= limit)
        return text;
    return text.substring(0, limit) + "\n[truncated]";
}

juce::int64 parseIsoMs(const juce::String& text)
{
    // Ten characters are what a date such as 2024-05-01 takes; shorter text never reaches the JUCE
    // parser.
    if (text.length() < 10 || ! juce::CharacterFunctions::isDigit(text[0]))
        return 0;
    return juce::Time::fromISO8601(text).toMilliseconds();
}

double secondsBetween(const juce::var& from, const juce::var& to)
{
    const auto a = parseIsoMs(from.toString());
    const auto b = parseIsoMs(to.toString());
    if (a < 1 || b < 1)
        return -1.0;
    // From 12:00:05.000 to 12:00:07.500 gives 2.5. A clock set back in between gives 0, which
    // keeps -1 for unreadable times.
    const auto seconds = (double) (b - a) / 1000.0;
    return seconds > 0 ? seconds : 0.0;
}

juce::String readTailEndingAt(const juce::File& file, const juce::File& rotatedFile, juce::int64 endOffset, juce::int64 maxBytes)
{
    auto source = file;
    // A log shorter than the noted offset has been rotated since: offset 900, current size 200 and
    // rotated size 1000 select the rotated file.
    if (endOffset >= 0 && file.getSize() < endOffset && rotatedFile != juce::File() && rotatedFile != file
        && rotatedFile.getSize() >= endOffset)
        source = rotatedFile;
    juce::FileInputStream in(source);
    if (! in.openedOk())
        return {};
    const auto size = in.getTotalLength();
    // Size 1000, offset 800 and maxBytes 300 read the bytes 500 to 799; an offset beyond the end
    // counts as the end.
    const auto end = endOffset >= 0 && endOffset < size ? endOffset : size;
    const auto start = std::max((juce::int64) 0, end - maxBytes);
    in.setPosition(start);
    juce::MemoryBlock block;
    in.readIntoMemoryBlock(block, (ssize_t) (end - start));
    return juce::String::createStringFromData(block.getData(), (int) block.getSize());
}

juce::String isoTextOf(juce::int64 millisSince1970)
{
    // The framework's formatting asks the C library for the local time five
    // times and formats through wide characters; a run-record update formats
    // the same two instants (now, and the start) several times over. Plain
    // characters, as the exit hook still formats after this thread's own
    // objects are gone.
    struct Slot
    {
        juce::int64 ms;
        char text[64];
    };
    // The smallest 64-bit value marks an unused slot; 0 would match the start of 1970 and answer
    // empty text.
    thread_local Slot slots[2] = { { std::numeric_limits<juce::int64>::min(), {} }, { std::numeric_limits<juce::int64>::min(), {} } };
    thread_local int next = 0;
    for (const auto& slot : slots)
        if (slot.ms == millisSince1970)
            return juce::String::fromUTF8(slot.text);
    const auto text = juce::Time(millisSince1970).toISO8601(true);
    const auto bytes = text.getNumBytesAsUTF8();
    if (bytes < sizeof(Slot::text))
    {
        // The slots are replaced in turn, whichever was used last. Text too long for a slot is
        // answered without being kept.
        auto& slot = slots[next];
        next = 1 - next;
        std::memcpy(slot.text, text.toRawUTF8(), bytes + 1);
        slot.ms = millisSince1970;
    }
    return text;
}

juce::String isoNow()
{
    return isoTextOf(juce::Time::currentTimeMillis());
}

juce::String oneLine(const juce::var& value)
{
    return juce::JSON::toString(value, true, 15);
}

juce::var makeObject(std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    auto* o = new juce::DynamicObject();
    for (auto& [name, value] : properties)
        o->setProperty(name, value);
    return juce::var(o);
}
} // namespace tarnvelle::diagnosticfiles
