#include "platform/JsonWriter.h"

#include "platform/Utf8Sequence.h"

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
        if (std::isfinite(d))
            out << v.toString();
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

void JsonWriter::writeQuoted(juce::OutputStream& out, const juce::String& text)
{
    static const char* hex = "0123456789abcdef";
    out.writeByte('"');

    const auto* p = reinterpret_cast<const unsigned char*>(text.toRawUTF8());
    const auto* const end = p + text.getNumBytesAsUTF8();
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
    return out.toUTF8();
}
} // namespace tarnvelle
