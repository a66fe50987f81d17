/*
 * Turns a var into JSON text by walking it depth first, with each nested call appending to the
 * same string. Arrays and objects recurse for their members, so stack use grows with the nesting
 * depth.
 */
#include "platform/webview/WebViewJson.h"

#include "platform/webview/JsonStringEscape.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace tarnvelle::webview
{
namespace
{
void writeString(std::string& out, const juce::String& s)
{
    out += '"';
    const char* text = s.toRawUTF8();
    // The length is in bytes, not characters: "é" counts as 2.
    appendJsonEscaped(out, text, std::strlen(text));
    out += '"';
}

void write(std::string& out, const juce::var& v)
{
    if (v.isVoid() || v.isUndefined())
        out += "null";
    else if (v.isBool())
        out += static_cast<bool>(v) ? "true" : "false";
    else if (v.isInt() || v.isInt64())
        out += std::to_string(static_cast<juce::int64>(v));
    else if (v.isDouble())
    {
        const double d = v;
        // JSON has no NaN or infinity, and printf would write them as bare words that a parser
        // rejects.
        if (! std::isfinite(d))
            out += "null";
        else
        {
            // 17 significant digits bring back the exact double: 0.1 is written as
            // 0.10000000000000001, 3.0 as 3. The longest result has 24 characters, so it fits.
            char buf[32];
            std::snprintf(buf, sizeof(buf), "%.17g", d);
            out += buf;
        }
    }
    else if (v.isString())
        writeString(out, v.toString());
    else if (auto* array = v.getArray())
    {
        out += '[';
        for (int i = 0; i < array->size(); ++i)
        {
            if (i > 0)
                out += ',';
            write(out, array->getReference(i));
        }
        out += ']';
    }
    else if (auto* object = v.getDynamicObject())
    {
        out += '{';
        bool first = true;
        for (auto& property : object->getProperties())
        {
            if (! first)
                out += ',';
            first = false;
            writeString(out, property.name.toString());
            out += ':';
            write(out, property.value);
        }
        out += '}';
    }
    else
        out += "null"; // methods, binary blocks and foreign objects have no JSON form
}
} // namespace

std::string toJsonText(const juce::var& value)
{
    // Tested before write, which would answer null here; inside an array that null keeps later
    // elements at their index.
    if (value.isVoid() || value.isUndefined())
        return {};
    std::string out;
    write(out, value);
    return out;
}
} // namespace tarnvelle::webview
