#include "platform/MultiLineJsonText.h"

#include "platform/JsonWriter.h"

#include <charconv>
#include <cmath>

namespace tarnvelle
{
void MultiLineJsonText::appendLineEnd(std::string& out, int indent)
{
    out += "\r\n";
    out.append((size_t) juce::jmax(0, indent), ' ');
}

void MultiLineJsonText::appendString(std::string& out, const juce::String& text)
{
    out += '"';
    // Most texts are plain printable ASCII without quotes or backslashes and
    // are copied as they are; anything else is escaped by the framework itself
    // so that the bytes match whatever it writes for it.
    const auto* raw = text.toRawUTF8();
    const auto size = text.getNumBytesAsUTF8();
    bool plain = true;
    for (size_t i = 0; i < size && plain; ++i)
    {
        const auto c = (unsigned char) raw[i];
        plain = c >= 32 && c < 127 && c != '"' && c != '\\';
    }
    if (plain)
        out.append(raw, size);
    else
        out += juce::JSON::escapeString(text).toStdString();
    out += '"';
}

void MultiLineJsonText::appendDouble(std::string& out, double value)
{
    if (std::isfinite(value))
        JsonWriter::appendNumber(out, value);
    else
        out += "null";
}

void MultiLineJsonText::appendInteger(std::string& out, juce::int64 value)
{
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof(buffer), value).ptr;
    out.append(buffer, end);
}

void MultiLineJsonText::appendValue(std::string& out, const juce::var& value, int indent)
{
    // The same order of kinds as the framework's writer: arrays before objects.
    if (value.isString())
        appendString(out, value.toString());
    else if (value.isVoid())
        appendNull(out);
    else if (value.isUndefined())
        out += "undefined";
    else if (value.isBool())
        appendBool(out, (bool) value);
    else if (value.isDouble())
        appendDouble(out, (double) value);
    else if (value.isInt() || value.isInt64())
        appendInteger(out, (juce::int64) value);
    else if (auto* array = value.getArray())
    {
        out += '[';
        if (! array->isEmpty())
        {
            for (int i = 0; i < array->size(); ++i)
            {
                appendLineEnd(out, indent + 2);
                appendValue(out, array->getReference(i), indent + 2);
                if (i < array->size() - 1)
                    out += ',';
            }
            appendLineEnd(out, indent);
        }
        out += ']';
    }
    else if (value.isObject())
    {
        // Objects that are not dynamic objects are written as nothing, as the framework does.
        if (auto* object = value.getDynamicObject())
        {
            out += '{';
            const auto& properties = object->getProperties();
            for (int i = 0; i < properties.size(); ++i)
            {
                appendLineEnd(out, indent + 2);
                appendString(out, properties.getName(i).toString());
                out += ": ";
                appendValue(out, properties.getValueAt(i), indent + 2);
                if (i < properties.size() - 1)
                    out += ',';
            }
            appendLineEnd(out, indent);
            out += '}';
        }
    }
    else
    {
        out += value.toString().toStdString();
    }
}
} // namespace tarnvelle
