/*
 * Turns a juce::var into JSON bytes by descending through it: writeValue picks the form by type,
 * and writeArray and writeObject call it again for their items with the indent grown by two.
 * formatDouble prints doubles into a stack buffer, and a callback receives the pieces to keep, so
 * stream and std::string output share one number format. Strings and member names both pass
 * through writeQuoted, which copies unchanged stretches in one go.
 */
#include "platform/JsonWriter.h"

#include "platform/Utf8Sequence.h"

#include <charconv>
#include <cmath>

namespace tarnvelle
{
namespace
{
void writeNewLine(juce::OutputStream& out, int indent)
{
    out.write("\r\n", 2);
    out.writeRepeatedByte(' ', (size_t) indent);
}

void writeValue(juce::OutputStream& out, const juce::var& v, JsonWriter::Layout layout, int indent);

// Drops the zeros a fixed or scientific text does not need, exactly as
// var::toString does ("0.2500" -> "0.25", "1.5e+02" -> "1.5e2", "3.000e-06" -> "3e-6"),
// handing the pieces that stay to piece(from, to).
template <typename Piece>
void reduceNumberText(const char* start, const char* end, Piece&& piece)
{
    // Two cuts, each empty while its ends are equal: trimStart to trimEnd covers spare zeros of
    // the digits, exponentTrimStart to exponentTrimEnd the plus sign and leading zeros of the
    // exponent. The scan runs backwards, so it meets the exponent before the digits.
    auto trimStart = end, trimEnd = end, exponentTrimStart = end, exponentTrimEnd = end;
    char currentChar = 0;

    for (auto c = end - 1; c > start; --c)
    {
        currentChar = *c;

        if (currentChar == '0' && c + 1 == trimStart)
        {
            --trimStart;
        }
        else if (currentChar == '.')
        {
            // One zero stays after the point: 2.000000000000000e+07 becomes 2.0e7.
            if (trimStart == c + 1 && trimStart != end && *trimStart == '0')
                ++trimStart;
            break;
        }
        else if (currentChar == 'e' || currentChar == 'E')
        {
            auto next = c + 1;
            if (next != end)
            {
                // A minus stays outside the cut, a plus falls inside it: e-06 becomes e-6, e+02
                // becomes e2.
                if (*next == '-')
                    ++next;
                exponentTrimStart = next;
                if (next != end && *next == '+')
                    ++next;
                exponentTrimEnd = next;
            }
            while (next != end && *next++ == '0')
                exponentTrimEnd = next;
            // An exponent of nothing but zeros goes together with its e: zero is printed as
            // 0.000000000000000e+00 and ends up as 0.0.
            if (exponentTrimEnd == end)
                exponentTrimStart = c;
            // Zeros counted so far belonged to the exponent, as in e+10, so the digit cut starts
            // afresh at the e.
            trimStart = c;
            trimEnd = trimStart;
        }
    }

    // Without an exponent, trailing zeros go only if the scan stopped at a decimal point;
    // otherwise they carry the number's size, and 100 stays 100.
    if ((trimStart != trimEnd && currentChar == '.') || exponentTrimStart != exponentTrimEnd)
    {
        if (trimStart == trimEnd)
        {
            piece(start, exponentTrimStart);
            piece(exponentTrimEnd, end);
        }
        else if (exponentTrimStart == exponentTrimEnd)
        {
            piece(start, trimStart);
            piece(trimEnd, end);
        }
        else if (trimEnd == exponentTrimStart)
        {
            piece(start, trimStart);
            piece(exponentTrimEnd, end);
        }
        else
        {
            piece(start, trimStart);
            piece(trimEnd, exponentTrimStart);
            piece(exponentTrimEnd, end);
        }
        return;
    }
    piece(start, end);
}

// A finite double as var::toString writes it: fixed with as many decimals as
// its magnitude allows 17 significant digits, scientific with 15 outside
// 1e-5 to 1e6, one decimal for whole numbers; then reduced. to_chars gives
// the text printf would in the C locale, without building a stream (and its
// locale) per number, which cost about a microsecond each.
template <typename Piece>
void formatDouble(double input, Piece&& piece)
{
    // The longest texts, such as a sign, 16 digits, a point and e-308, take 23 characters, so
    // to_chars has room and its end pointer is enough.
    char buffer[64];
    const auto absInput = std::abs(input);
    const auto write = [&](std::chars_format format, int places) {
        return std::to_chars(buffer, buffer + sizeof(buffer), input, format, places).ptr;
    };

    // Zero goes this way too. What passes is below 1e6 in magnitude, which keeps the cast to int
    // in the next test within range.
    if (absInput >= 1.0e6 || absInput <= 1.0e-5)
        return reduceNumberText(buffer, write(std::chars_format::scientific, 15), piece);

    if ((double) (int) input == input)
    {
        // Not reduced, as one decimal is the least kept: 5 gives 5.0, and the fraction makes
        // JsonReader read it back as a double, not an int.
        piece(buffer, write(std::chars_format::fixed, 1));
        return;
    }

    // Places fall by one for each power of ten gained, which keeps 16 significant digits: 123.456
    // gets 13 places after its 3 digits, 0.05 gets 17, the first of them a zero.
    const int places = [absInput] {
        if (absInput < 1.0)
        {
            if (absInput >= 1.0e-3)
            {
                if (absInput >= 1.0e-1)
                    return 16;
                if (absInput >= 1.0e-2)
                    return 17;
                return 18;
            }
            if (absInput >= 1.0e-4)
                return 19;
            return 20;
        }
        if (absInput < 1.0e3)
        {
            if (absInput < 1.0e1)
                return 15;
            if (absInput < 1.0e2)
                return 14;
            return 13;
        }
        if (absInput < 1.0e4)
            return 12;
        if (absInput < 1.0e5)
            return 11;
        return 10;
    }();
    reduceNumberText(buffer, write(std::chars_format::fixed, places), piece);
}

void writeDouble(juce::OutputStream& out, double input)
{
    // The pieces point into formatDouble's local buffer, so they must be copied out during the
    // call. Some are empty, as the second one is for 0.25.
    formatDouble(input, [&out](const char* from, const char* to) {
        if (to > from)
            out.write(from, (size_t) (to - from));
    });
}

void writeArray(juce::OutputStream& out, const juce::Array<juce::var>& items, JsonWriter::Layout layout, int indent)
{
    out.writeByte('[');
    for (int i = 0; i < items.size(); ++i)
    {
        if (i > 0)
            out.write(layout == JsonWriter::Layout::oneLine ? ", " : ",", layout == JsonWriter::Layout::oneLine ? 2 : 1);
        if (layout == JsonWriter::Layout::multiLine)
            writeNewLine(out, indent + 2);
        writeValue(out, items.getReference(i), layout, indent + 2);
    }
    // The closing bracket gets its own line only after items, so an empty array stays [].
    if (layout == JsonWriter::Layout::multiLine && ! items.isEmpty())
        writeNewLine(out, indent);
    out.writeByte(']');
}

void writeObject(juce::OutputStream& out, juce::DynamicObject& object, JsonWriter::Layout layout, int indent)
{
    const auto& props = object.getProperties();
    out.writeByte('{');
    for (int i = 0; i < props.size(); ++i)
    {
        if (i > 0)
            out.write(layout == JsonWriter::Layout::oneLine ? ", " : ",", layout == JsonWriter::Layout::oneLine ? 2 : 1);
        if (layout == JsonWriter::Layout::multiLine)
            writeNewLine(out, indent + 2);
        JsonWriter::writeQuoted(out, props.getName(i).toString());
        if (layout == JsonWriter::Layout::compact)
            out.writeByte(':');
        else
            out.write(": ", 2);
        writeValue(out, props.getValueAt(i), layout, indent + 2);
    }
    if (layout == JsonWriter::Layout::multiLine && props.size() > 0)
        writeNewLine(out, indent);
    out.writeByte('}');
}

void writeValue(juce::OutputStream& out, const juce::var& v, JsonWriter::Layout layout, int indent)
{
    if (v.isString())
        JsonWriter::writeQuoted(out, v.toString());
    else if (v.isBool())
        out << (static_cast<bool>(v) ? "true" : "false");
    else if (v.isInt() || v.isInt64())
        out << v.toString();
    else if (v.isDouble())
    {
        const auto d = static_cast<double>(v);
        // to_chars would print inf or nan, which JSON does not have.
        if (std::isfinite(d))
            writeDouble(out, d);
        else
            out << "null";
    }
    else if (auto* array = v.getArray())
        writeArray(out, *array, layout, indent);
    else if (auto* object = v.getDynamicObject())
        writeObject(out, *object, layout, indent);
    else
        out << "null"; // void, undefined, method, binary, foreign objects
}
} // namespace

// The caller must rule out infinity and NaN: unlike writeValue, nothing here turns them into null.
void JsonWriter::appendNumber(std::string& out, double value)
{
    formatDouble(value, [&out](const char* from, const char* to) {
        if (to > from)
            out.append(from, (size_t) (to - from));
    });
}

void JsonWriter::writeQuoted(juce::OutputStream& out, const juce::String& text)
{
    static const char* hex = "0123456789abcdef";
    out.writeByte('"');

    const auto* p = reinterpret_cast<const unsigned char*>(text.toRawUTF8());
    const auto* const end = p + text.getNumBytesAsUTF8();
    // Bytes from runStart up to p are accepted but not yet written. A branch that writes something
    // else must flush them first and then move runStart past the bytes it replaced, or output
    // would come out of order or twice.
    const auto* runStart = p;
    const auto flush = [&] {
        if (p > runStart)
            out.write(runStart, (size_t) (p - runStart));
    };
    while (p < end)
    {
        const auto c = *p;
        if (c >= 0x80)
        {
            // A juce::String may hold bytes that are not UTF-8; never serve them.
            if (const auto length = Utf8Sequence::wellFormedLength(p, end); length > 0)
            {
                p += length;
                continue;
            }
            flush();
            const auto unit = Utf8Sequence::repairedUnitAt(p, end);
            out.write(unit.bytes, (size_t) unit.length);
            p += unit.consumed;
            runStart = p;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\')
        {
            ++p;
            continue;
        }

        flush();
        runStart = ++p;

        switch (c)
        {
            case '"':  out.write("\\\"", 2); break;
            case '\\': out.write("\\\\", 2); break;
            case '\b': out.write("\\b", 2); break;
            case '\f': out.write("\\f", 2); break;
            case '\n': out.write("\\n", 2); break;
            case '\r': out.write("\\r", 2); break;
            case '\t': out.write("\\t", 2); break;
            default:
            {
                const char escape[6] = { '\\', 'u', '0', '0', hex[c >> 4], hex[c & 15] };
                out.write(escape, 6);
                break;
            }
        }
    }
    flush();
    out.writeByte('"');
}

void JsonWriter::write(juce::OutputStream& out, const juce::var& value, Layout layout)
{
    writeValue(out, value, layout, 0);
}

juce::String JsonWriter::toString(const juce::var& value, Layout layout)
{
    juce::MemoryOutputStream out(256);
    write(out, value, layout);
    // writeQuoted emits only well-formed UTF-8, so the bytes can be decoded as such.
    return out.toUTF8();
}
} // namespace tarnvelle
