#include "platform/JsonReader.h"

#include "platform/Utf8Sequence.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace tarnvelle
{
namespace
{
using Byte = unsigned char;

bool isDigit(Byte c)
{
    return c >= '0' && c <= '9';
}

int hexValue(Byte c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

struct Failure
{
    juce::String what;
    const Byte* at;
};

// Containers are kept on a heap stack instead of the call stack, so the
// depth of a text costs memory it has already paid for, never stack.
class Parser
{
public:
    Parser(const juce::String& text, int maximumDepthIn, bool overflowAsInfinityIn = false)
        : begin(reinterpret_cast<const Byte*>(text.toRawUTF8())),
          end(begin + text.getNumBytesAsUTF8()),
          p(begin),
          maximumDepth(maximumDepthIn),
          overflowAsInfinity(overflowAsInfinityIn)
    {
    }

    JsonReader::Result run()
    {
        JsonReader::Result result;
        try
        {
            result.value = readDocument();
            result.topLevelMembers = std::move(members);
        }
        catch (const Failure& failure)
        {
            result.value = juce::var();
            result.error = failure.what + " at " + positionOf(failure.at);
        }
        return result;
    }

private:
    // Reads the string token at p (a double quote) and moves past it.
    juce::String readString()
    {
        const auto* const start = p++;
        const auto* runStart = p;
        buffer.clear();
        bool copied = false;
        const auto flush = [&] {
            buffer.append(reinterpret_cast<const char*>(runStart), (size_t) (p - runStart));
            copied = true;
        };

        for (;;)
        {
            if (p >= end)
                throw Failure { "unterminated string", start };
            const auto c = *p;
            if (c == '"')
                break;
            if (c < 0x20)
                throw Failure { "control character in a string", p };
            if (c < 0x80 && c != '\\')
            {
                ++p;
                continue;
            }
            if (c >= 0x80)
            {
                if (const auto length = Utf8Sequence::wellFormedLength(p, end); length > 0)
                {
                    p += length;
                    continue;
                }
                flush();
                const auto unit = Utf8Sequence::repairedUnitAt(p, end);
                buffer.append(unit.bytes, (size_t) unit.length);
                p += unit.consumed;
                runStart = p;
                continue;
            }
            flush();
            readEscape();
            runStart = p;
        }

        if (! copied)
        {
            const auto* chars = reinterpret_cast<const char*>(runStart);
            juce::String text(juce::CharPointer_UTF8(chars), juce::CharPointer_UTF8(chars + (p - runStart)));
            ++p;
            return text;
        }
        flush();
        ++p;
        return juce::String::fromUTF8(buffer.data(), (int) buffer.size());
    }

    struct Frame
    {
        juce::var container;
        juce::Array<juce::var>* array = nullptr;
        juce::DynamicObject* object = nullptr;
        juce::Identifier key; // of the member being read
        size_t valueStart = 0;
    };

    juce::String positionOf(const Byte* at) const
    {
        int line = 1, column = 1;
        for (const auto* q = begin; q < at && q < end; ++q)
        {
            if (*q == '\n')
            {
                ++line;
                column = 1;
            }
            else if ((*q & 0xc0) != 0x80)
                ++column;
        }
        return "line " + juce::String(line) + ", column " + juce::String(column);
    }

    void skipWhiteSpace()
    {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
            ++p;
    }

    juce::var readDocument()
    {
        skipWhiteSpace();
        if (p >= end)
            throw Failure { "no JSON value", p };

        for (;;)
        {
            skipWhiteSpace();
            if (p >= end)
                throw Failure { "unexpected end of text", p };

            juce::var value;
            const auto c = *p;
            if (c == '{' || c == '[')
            {
                if ((int) stack.size() >= maximumDepth)
                    throw Failure { "nesting deeper than " + juce::String(maximumDepth) + " levels", p };
                const bool isObject = c == '{';
                ++p;
                push(isObject);
                skipWhiteSpace();
                if (p < end && *p == (isObject ? '}' : ']'))
                {
                    ++p;
                    value = pop();
                }
                else
                {
                    if (isObject)
                        readMemberName(stack.back());
                    continue;
                }
            }
            else
                value = readScalar();

            // The value is complete: hand it to its container, and close every
            // container it completes.
            for (;;)
            {
                if (stack.empty())
                {
                    skipWhiteSpace();
                    if (p < end)
                        throw Failure { "unexpected text after the JSON value", p };
                    return value;
                }

                auto& frame = stack.back();
                attach(frame, std::move(value));
                skipWhiteSpace();
                if (p < end && *p == ',')
                {
                    ++p;
                    if (frame.object != nullptr)
                        readMemberName(frame);
                    break;
                }
                if (p < end && *p == (frame.object != nullptr ? '}' : ']'))
                {
                    ++p;
                    value = pop();
                    continue;
                }
                if (p >= end)
                    throw Failure { "unexpected end of text", p };
                throw Failure { frame.object != nullptr ? "expected ',' or '}'" : "expected ',' or ']'", p };
            }
        }
    }

    void push(bool isObject)
    {
        Frame frame;
        if (isObject)
        {
            frame.object = new juce::DynamicObject();
            frame.container = juce::var(frame.object);
        }
        else
        {
            frame.container = juce::var(juce::Array<juce::var>());
            frame.array = frame.container.getArray();
        }
        stack.push_back(std::move(frame));
    }

    juce::var pop()
    {
        auto value = std::move(stack.back().container);
        stack.pop_back();
        return value;
    }

    void attach(Frame& frame, juce::var value)
    {
        if (frame.array != nullptr)
        {
            frame.array->add(std::move(value));
            return;
        }
        frame.object->setProperty(frame.key, std::move(value));
        if (stack.size() == 1)
            members.push_back({ frame.key.toString(), frame.valueStart, (size_t) (p - begin) });
    }

    void readMemberName(Frame& frame)
    {
        skipWhiteSpace();
        if (p >= end)
            throw Failure { "unexpected end of text", p };
        if (*p != '"')
            throw Failure { "expected a member name in double quotes", p };
        const auto* const start = p;
        const auto name = readString();
        if (name.isEmpty())
            throw Failure { "empty member name", start };
        skipWhiteSpace();
        if (p >= end || *p != ':')
            throw Failure { "expected ':'", p };
        ++p;
        skipWhiteSpace();
        frame.key = juce::Identifier(name);
        frame.valueStart = (size_t) (p - begin);
    }

    juce::var readScalar()
    {
        const auto c = *p;
        if (c == '"')
            return readString();
        if (c == '-' || isDigit(c))
            return readNumber();
        if (matchWord("true"))
            return true;
        if (matchWord("false"))
            return false;
        if (matchWord("null"))
            return {};
        throw Failure { "expected a JSON value", p };
    }

    bool matchWord(const char* word)
    {
        const auto length = std::strlen(word);
        if ((size_t) (end - p) < length || std::memcmp(p, word, length) != 0)
            return false;
        p += length;
        return true;
    }

    void readEscape()
    {
        const auto* const start = p++;
        if (p >= end)
            throw Failure { "unterminated string", start };
        char plain = 0;
        switch (*p)
        {
            case '"':  plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/':  plain = '/'; break;
            case 'b':  plain = '\b'; break;
            case 'f':  plain = '\f'; break;
            case 'n':  plain = '\n'; break;
            case 'r':  plain = '\r'; break;
            case 't':  plain = '\t'; break;
            case 'u':  break;
            default:   throw Failure { "invalid escape in a string", start };
        }
        if (plain != 0)
        {
            buffer.push_back(plain);
            ++p;
            return;
        }

        auto codePoint = readHex4(start);
        if (codePoint == 0)
            throw Failure { "\\u0000 is not allowed in a string", start };
        if (codePoint >= 0xd800 && codePoint <= 0xdbff && end - p >= 6 && p[0] == '\\' && p[1] == 'u')
        {
            // A following escape that is not a low surrogate is read on its own.
            const auto* const save = p;
            ++p;
            const auto low = readHex4(save);
            if (low >= 0xdc00 && low <= 0xdfff)
                codePoint = 0x10000u + ((codePoint - 0xd800u) << 10) + (low - 0xdc00u);
            else
                p = save;
        }
        // encode() turns a surrogate left alone into U+FFFD.
        const auto unit = Utf8Sequence::encode(codePoint);
        buffer.append(unit.bytes, (size_t) unit.length);
    }

    // p is at the 'u' of an escape that starts at `start`; moves past the digits.
    std::uint32_t readHex4(const Byte* start)
    {
        ++p;
        if (end - p < 4)
            throw Failure { "invalid \\u escape", start };
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i)
        {
            const auto digit = hexValue(p[i]);
            if (digit < 0)
                throw Failure { "invalid \\u escape", start };
            value = (value << 4) | (std::uint32_t) digit;
        }
        p += 4;
        return value;
    }

    juce::var readNumber()
    {
        const auto* const start = p;
        const bool negative = *p == '-';
        if (negative)
            ++p;
        const auto* const integerStart = p;
        if (p >= end || ! isDigit(*p))
            throw Failure { "invalid number", start };
        if (*p == '0')
        {
            ++p;
            if (p < end && isDigit(*p))
                throw Failure { "invalid number (leading zero)", start };
        }
        else
            while (p < end && isDigit(*p))
                ++p;
        const auto* const integerEnd = p;

        bool integral = true;
        if (p < end && *p == '.')
        {
            ++p;
            if (p >= end || ! isDigit(*p))
                throw Failure { "invalid number", start };
            while (p < end && isDigit(*p))
                ++p;
            integral = false;
        }
        const Byte* exponentStart = nullptr;
        if (p < end && (*p == 'e' || *p == 'E'))
        {
            ++p;
            exponentStart = p;
            if (p < end && (*p == '+' || *p == '-'))
                ++p;
            if (p >= end || ! isDigit(*p))
                throw Failure { "invalid number", start };
            while (p < end && isDigit(*p))
                ++p;
            integral = false;
        }

        if (integral)
            if (auto value = integerValue(integerStart, integerEnd, negative); ! value.isVoid())
                return value;

        double d = 0.0;
        const auto [next, error] = std::from_chars(reinterpret_cast<const char*>(start),
                                                   reinterpret_cast<const char*>(p), d);
        if (error == std::errc())
            return d;
        if (tooSmall(integerStart, integerEnd, exponentStart))
            return negative ? -0.0 : 0.0;
        if (overflowAsInfinity)
            return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        throw Failure { "number out of range", start };
    }

    // int below 2^31, else int64 when it fits, else void.
    static juce::var integerValue(const Byte* digits, const Byte* digitsEnd, bool negative)
    {
        std::uint64_t magnitude = 0;
        for (const auto* q = digits; q < digitsEnd; ++q)
        {
            const auto digit = (std::uint64_t) (*q - '0');
            if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
                return {};
            magnitude = magnitude * 10 + digit;
        }
        constexpr auto int64Max = (std::uint64_t) std::numeric_limits<juce::int64>::max();
        if (magnitude < (1u << 31))
            return negative ? -(int) magnitude : (int) magnitude;
        if (magnitude <= int64Max)
            return negative ? -(juce::int64) magnitude : (juce::int64) magnitude;
        if (negative && magnitude == int64Max + 1)
            return std::numeric_limits<juce::int64>::min();
        return {};
    }

    // Whether an out-of-range number lies below the smallest double rather
    // than above the largest: the decimal exponent of its first significant
    // digit is negative.
    bool tooSmall(const Byte* integerStart, const Byte* integerEnd, const Byte* exponentStart) const
    {
        juce::int64 lead = 0;
        bool found = false;
        for (const auto* q = integerStart; q < integerEnd && ! found; ++q)
            if (*q != '0')
            {
                lead = integerEnd - q - 1;
                found = true;
            }
        if (! found && integerEnd < end && *integerEnd == '.')
            for (const auto* q = integerEnd + 1; q < end && isDigit(*q); ++q)
                if (*q != '0')
                {
                    lead = -(q - integerEnd);
                    found = true;
                    break;
                }
        if (! found)
            return true; // zero

        juce::int64 exponent = 0;
        if (exponentStart != nullptr)
        {
            const auto* q = exponentStart;
            const bool negativeExponent = *q == '-';
            if (*q == '+' || *q == '-')
                ++q;
            for (; q < end && isDigit(*q); ++q)
                exponent = std::min<juce::int64>(exponent * 10 + (*q - '0'), 1000000000);
            if (negativeExponent)
                exponent = -exponent;
        }
        return lead + exponent < 0;
    }

    const Byte* const begin;
    const Byte* const end;
    const Byte* p;
    const int maximumDepth;
    const bool overflowAsInfinity;
    std::vector<Frame> stack;
    std::vector<JsonReader::Member> members;
    std::string buffer;
};

// p at a double quote: the position after the closing one, or nullptr.
const Byte* endOfStringToken(const Byte* p, const Byte* end)
{
    for (++p; p < end; ++p)
    {
        if (*p == '\\')
            ++p;
        else if (*p == '"')
            return p + 1;
    }
    return nullptr;
}

bool isWhiteSpace(Byte c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
} // namespace

int JsonReader::Result::occurrencesOf(const juce::String& name) const
{
    int count = 0;
    for (const auto& member : topLevelMembers)
        count += member.name == name ? 1 : 0;
    return count;
}

const JsonReader::Member* JsonReader::Result::lastMember(const juce::String& name) const
{
    for (auto it = topLevelMembers.rbegin(); it != topLevelMembers.rend(); ++it)
        if (it->name == name)
            return &*it;
    return nullptr;
}

JsonReader::Result JsonReader::read(const juce::String& text, int maximumDepth)
{
    return Parser(text, maximumDepth).run();
}

JsonReader::Result JsonReader::readKeepingOverflow(const juce::String& text, int maximumDepth)
{
    return Parser(text, maximumDepth, true).run();
}

juce::var JsonReader::parse(const juce::String& text)
{
    return read(text).value;
}

std::vector<JsonReader::Member> JsonReader::scanTopLevelMembers(const juce::String& text)
{
    std::vector<Member> found;
    const auto* const begin = reinterpret_cast<const Byte*>(text.toRawUTF8());
    const auto* const end = begin + text.getNumBytesAsUTF8();
    const auto* p = begin;
    const auto skipWhiteSpace = [&] {
        while (p < end && isWhiteSpace(*p))
            ++p;
    };

    skipWhiteSpace();
    if (p >= end || *p != '{')
        return found;
    ++p;

    for (;;)
    {
        skipWhiteSpace();
        if (p >= end || *p != '"')
            return found;
        const auto* const nameEnd = endOfStringToken(p, end);
        if (nameEnd == nullptr)
            return found;
        const auto nameToken = juce::String(juce::CharPointer_UTF8(reinterpret_cast<const char*>(p)),
                                            juce::CharPointer_UTF8(reinterpret_cast<const char*>(nameEnd)));
        const auto name = read(nameToken).value;
        if (! name.isString())
            return found;
        p = nameEnd;
        skipWhiteSpace();
        if (p >= end || *p != ':')
            return found;
        ++p;
        skipWhiteSpace();

        const auto* const valueStart = p;
        juce::int64 depth = 0;
        for (;;)
        {
            if (p >= end)
                return found;
            const auto c = *p;
            if (c == '"')
            {
                p = endOfStringToken(p, end);
                if (p == nullptr)
                    return found;
                continue;
            }
            if (c == '[' || c == '{')
                ++depth;
            else if (c == ']' || c == '}')
            {
                if (depth == 0)
                    break;
                --depth;
            }
            else if (c == ',' && depth == 0)
                break;
            ++p;
        }

        const auto* valueEnd = p;
        while (valueEnd > valueStart && isWhiteSpace(valueEnd[-1]))
            --valueEnd;
        if (valueEnd == valueStart)
            return found;
        found.push_back({ name.toString(), (size_t) (valueStart - begin), (size_t) (valueEnd - begin) });
        if (*p != ',')
            return found;
        ++p;
    }
}

juce::String JsonReader::rawValueText(const juce::String& text, const Member& member)
{
    const auto size = (size_t) text.getNumBytesAsUTF8();
    if (member.valueStart > member.valueEnd || member.valueEnd > size)
        return {};
    const auto* chars = text.toRawUTF8();
    return juce::String(juce::CharPointer_UTF8(chars + member.valueStart), juce::CharPointer_UTF8(chars + member.valueEnd));
}
} // namespace tarnvelle
