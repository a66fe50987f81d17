#include "platform/JsonReader.h"

#include "platform/Utf8Sequence.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>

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

// NamedValueSet adds a member only through set(), which first compares the
// name with every member it holds: an object of n members would cost n²/2
// comparisons, minutes for a million. The reader knows its members are
// distinct (it keeps its own index of them), so it appends them directly.
// An explicit instantiation is the one place the language lets code name a
// private member; JUCE's layout is not assumed.
using NamedValues = juce::Array<juce::NamedValueSet::NamedValue>;
NamedValues& valuesOf(juce::NamedValueSet& set);

template <NamedValues juce::NamedValueSet::*member>
struct NamedValuesAccess
{
    friend NamedValues& valuesOf(juce::NamedValueSet& set) { return set.*member; }
};
template struct NamedValuesAccess<&juce::NamedValueSet::values>;

juce::String textOf(std::string_view bytes)
{
    return juce::String(juce::CharPointer_UTF8(bytes.data()), juce::CharPointer_UTF8(bytes.data() + bytes.size()));
}

// Containers are kept on a heap stack instead of the call stack, so the
// depth of a text costs memory it has already paid for, never stack.
class Parser
{
public:
    Parser(const juce::String& text, int maximumDepthIn, int maximumMembersIn, bool overflowAsInfinityIn = false,
           bool refuseLoneSurrogatesIn = false)
        : begin(reinterpret_cast<const Byte*>(text.toRawUTF8())),
          end(begin + text.getNumBytesAsUTF8()),
          p(begin),
          maximumDepth(maximumDepthIn),
          maximumMembers(maximumMembersIn),
          overflowAsInfinity(overflowAsInfinityIn),
          refuseLoneSurrogates(refuseLoneSurrogatesIn)
    {
    }

    JsonReader::Result run()
    {
        JsonReader::Result result;
        try
        {
            result.value = readDocument();
            fillObjects();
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
    // Reads the string token at p (a double quote) and moves past it. The
    // characters lie in the text itself when nothing had to be decoded, else
    // in `buffer`, valid until the next string is read.
    std::string_view scanString()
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

        const auto* const closingQuote = p++;
        if (! copied)
            return { reinterpret_cast<const char*>(runStart), (size_t) (closingQuote - runStart) };
        p = closingQuote;
        flush();
        ++p;
        return buffer;
    }

    juce::String readString()
    {
        return textOf(scanString());
    }

    // A member of an object being read: its name's number and its value.
    struct PendingMember
    {
        int name;
        juce::var value;
    };

    struct Frame
    {
        juce::var container; // of an array; an object's is made when it closes
        juce::Array<juce::var>* array = nullptr;
        bool isObject = false;
        std::vector<PendingMember> pending; // in text order, a repeated name once
        std::unordered_map<int, size_t> placeOf; // name -> index in `pending`, for larger objects
        int written = 0; // members as written, repeats included
        int key = -1;    // the name of the member being read
        size_t valueStart = 0;
    };

    // An object read whole, whose members are placed once every name has
    // become an Identifier.
    struct ClosedObject
    {
        juce::var object;
        std::vector<PendingMember> members;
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
                    if (frame.isObject)
                        readMemberName(frame);
                    break;
                }
                if (p < end && *p == (frame.isObject ? '}' : ']'))
                {
                    ++p;
                    value = pop();
                    continue;
                }
                if (p >= end)
                    throw Failure { "unexpected end of text", p };
                throw Failure { frame.isObject ? "expected ',' or '}'" : "expected ',' or ']'", p };
            }
        }
    }

    void push(bool isObject)
    {
        Frame frame;
        frame.isObject = isObject;
        if (! isObject)
        {
            frame.container = juce::var(juce::Array<juce::var>());
            frame.array = frame.container.getArray();
        }
        stack.push_back(std::move(frame));
    }

    juce::var pop()
    {
        auto& frame = stack.back();
        juce::var value;
        if (frame.isObject)
        {
            value = juce::var(new juce::DynamicObject());
            closedObjects.push_back({ value, std::move(frame.pending) });
        }
        else
            value = std::move(frame.container);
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
        // Named once the names are Identifiers.
        if (stack.size() == 1)
        {
            members.push_back({ {}, frame.valueStart, (size_t) (p - begin) });
            memberNames.push_back(frame.key);
        }

        // A repeated name keeps its first place and takes the last value.
        // Small objects are searched; larger ones keep an index, so reading
        // stays linear however many members an object has.
        constexpr size_t searchedMembers = 16;
        auto& pending = frame.pending;
        if (pending.size() < searchedMembers)
        {
            for (auto& member : pending)
                if (member.name == frame.key)
                {
                    member.value = std::move(value);
                    return;
                }
        }
        else
        {
            if (frame.placeOf.empty())
                for (size_t i = 0; i < pending.size(); ++i)
                    frame.placeOf.emplace(pending[i].name, i);
            const auto [place, added] = frame.placeOf.emplace(frame.key, pending.size());
            if (! added)
            {
                pending[place->second].value = std::move(value);
                return;
            }
        }
        pending.push_back({ frame.key, std::move(value) });
    }

    void readMemberName(Frame& frame)
    {
        skipWhiteSpace();
        if (p >= end)
            throw Failure { "unexpected end of text", p };
        if (*p != '"')
            throw Failure { "expected a member name in double quotes", p };
        // Refused before its members are read: no request or document holds
        // an object this large, and reading one only costs time and memory.
        if (++frame.written > maximumMembers)
            throw Failure { "object with more than " + juce::String(maximumMembers) + " members", p };
        const auto* const start = p;
        const auto name = scanString();
        if (name.empty())
            throw Failure { "empty member name", start };
        skipWhiteSpace();
        if (p >= end || *p != ':')
            throw Failure { "expected ':'", p };
        ++p;
        skipWhiteSpace();
        frame.key = nameNumberOf(name, start);
        frame.valueStart = (size_t) (p - begin);
    }

    // Each distinct member name gets a number; it becomes an Identifier only
    // when the whole text has been read.
    int nameNumberOf(std::string_view name, const Byte* start)
    {
        if (const auto found = nameNumbers.find(name); found != nameNumbers.end())
            return found->second;
        // Every distinct name becomes an entry of JUCE's shared Identifier
        // list, whose insertions cost more the longer it is: their number is
        // limited like an object's members.
        if ((int) names.size() >= maximumMembers)
            throw Failure { "more than " + juce::String(maximumMembers) + " distinct member names", start };
        // A name read from the text can point into it; a decoded one is kept.
        if (name.data() == buffer.data())
            name = decodedNames.emplace_back(name);
        const auto number = (int) names.size();
        names.push_back(name);
        nameNumbers.emplace(name, number);
        return number;
    }

    // Makes the Identifiers and places every object's members. JUCE keeps
    // Identifiers in one sorted, locked list shared by every thread, where
    // each new name moves the names after it: in arrival order, a million
    // names would move the list a million times. In byte order (the list's
    // order for UTF-8) each lands after the ones before it.
    void fillObjects()
    {
        // Names of texts read earlier stay in the list until JUCE collects
        // them, every 30 s at most; many new names would move them again and
        // again, so they are collected first.
        constexpr size_t manyNames = 4096;
        if (names.size() >= manyNames)
            juce::StringPool::getGlobalPool().garbageCollect();

        // Sorted by their first eight bytes as a number first, which settles
        // most comparisons without reaching into the text.
        struct Key
        {
            std::uint64_t head;
            int number;
        };
        std::vector<Key> order;
        order.reserve(names.size());
        for (size_t i = 0; i < names.size(); ++i)
        {
            std::uint64_t head = 0;
            for (size_t k = 0; k < 8; ++k)
                head = (head << 8) | (k < names[i].size() ? (Byte) names[i][k] : 0u);
            order.push_back({ head, (int) i });
        }
        std::sort(order.begin(), order.end(), [this](const Key& a, const Key& b) {
            return a.head != b.head ? a.head < b.head : names[(size_t) a.number] < names[(size_t) b.number];
        });
        std::vector<juce::Identifier> identifiers(names.size());
        for (const auto& key : order)
            identifiers[(size_t) key.number] = juce::Identifier(textOf(names[(size_t) key.number]));

        for (auto& closed : closedObjects)
        {
            auto& values = valuesOf(closed.object.getDynamicObject()->getProperties());
            values.ensureStorageAllocated((int) closed.members.size());
            for (auto& member : closed.members)
                values.add(juce::NamedValueSet::NamedValue(identifiers[(size_t) member.name], std::move(member.value)));
        }
        closedObjects.clear();
        for (size_t i = 0; i < members.size(); ++i)
            members[i].name = identifiers[(size_t) memberNames[i]].toString();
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
        if (refuseLoneSurrogates && codePoint >= 0xd800 && codePoint <= 0xdfff)
            throw Failure { "a lone surrogate (\\u" + juce::String::toHexString((int) codePoint) + ") in a string", start };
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
    const int maximumMembers;
    const bool overflowAsInfinity;
    const bool refuseLoneSurrogates;
    std::vector<Frame> stack;
    std::vector<JsonReader::Member> members;
    std::vector<int> memberNames; // the name number of each of `members`
    std::string buffer;
    std::unordered_map<std::string_view, int> nameNumbers;
    std::vector<std::string_view> names;
    std::deque<std::string> decodedNames;
    std::vector<ClosedObject> closedObjects;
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

JsonReader::Result JsonReader::read(const juce::String& text, int maximumDepth, int maximumMembers)
{
    return Parser(text, maximumDepth, maximumMembers).run();
}

JsonReader::Result JsonReader::readKeepingOverflow(const juce::String& text, int maximumDepth, int maximumMembers)
{
    return Parser(text, maximumDepth, maximumMembers, true).run();
}

JsonReader::Result JsonReader::readRefusingLoneSurrogates(const juce::String& text, int maximumDepth, int maximumMembers)
{
    return Parser(text, maximumDepth, maximumMembers, false, true).run();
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
