#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace tarnvelle::webview
{
// Appends bytes as the inside of a JSON (and JavaScript) string literal.
// Header-only and free of JUCE because the WebKit host library, which loads
// into the child without JUCE, quotes its script names with it too. Bytes at
// 0x80 and above pass through: the callers hand over UTF-8.
inline void appendJsonEscaped(std::string& out, const char* bytes, std::size_t length)
{
    for (std::size_t i = 0; i < length; ++i)
    {
        const auto c = static_cast<unsigned char>(bytes[i]);
        switch (c)
        {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20)
                {
                    char buf[8];
                    std::snprintf(buf, sizeof(buf), "\\u%04x", c);
                    out += buf;
                }
                else
                {
                    out += static_cast<char>(c);
                }
        }
    }
}
} // namespace tarnvelle::webview
