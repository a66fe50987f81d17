/*
 * Builds the address of the update feed and reads the JSON that comes back. The address joins the
 * base, the architecture, the version and a stored install id. parseLinuxLatest walks the reply
 * with JsonReader, which moves one position through the bytes and stops at the first error, with
 * no recovery. It keeps the top-level string members, skips other values while still checking
 * their syntax, and then tests the members the update needs. The install id is settled once per
 * process, and a mutex guards the base override.
 */
#include "services/UpdateFeed.h"

#include "platform/AppFolders.h"
#include "platform/Utf8Sequence.h"
#include "platform/FileWrite.h"

#include <algorithm>
#include <map>
#include <optional>
#include <mutex>

#ifndef TARNVELLE_UPDATE_FEED_BASE
 // Used as long as no override is set; a build can define its own.
 #define TARNVELLE_UPDATE_FEED_BASE "https://downloads.tarnvelle.example/pro/linux"
#endif

namespace tarnvelle
{
juce::String installId()
{
    // A static local is initialised once even when threads race, so the file is not created twice
    // within one process.
    static const juce::String id =
        update_feed::loadOrCreateInstallId(appfolders::configurationFolder().getChildFile(".install-id"));
    return id;
}

namespace update_feed
{
namespace
{
std::mutex baseLock;
juce::String& baseOverride()
{
    static juce::String base;
    return base;
}

// Unreserved characters stay, every other byte becomes %XX.
juce::String percentEncode(const juce::String& text)
{
    static const char* hex = "0123456789ABCDEF";
    juce::String out;
    for (auto* p = text.toRawUTF8(); *p != 0; ++p)
    {
        // Unsigned, because a negative char would index outside hex. A byte such as 0xC3 gives
        // "%C3", so a two-byte character becomes two escapes.
        const auto c = (unsigned char) *p;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~')
            out << (char) c;
        else
            out << '%' << hex[c >> 4] << hex[c & 15];
    }
    return out;
}

// Callers pass whole code points; readString joins or rejects surrogates before it gets here.
void appendUtf8(std::string& out, unsigned codePoint)
{
    const auto unit = Utf8Sequence::encode(codePoint);
    out.append(unit.bytes, (size_t) unit.length);
}

bool isXyz(const juce::String& version)
{
    if (version.isEmpty() || ! version.containsOnly("0123456789."))
        return false;
    juce::StringArray groups;
    groups.addTokens(version, ".", "");
    if (groups.size() != 3)
        return false;
    for (const auto& g : groups)
        if (g.isEmpty())
            return false;
    return true;
}

const char* notAnObject = "latest.json is not a JSON object";
} // namespace

// Lower-case hex with hyphens at fixed places, 36 characters in all. The length test comes first
// so that the indexes below are in range.
bool isValidInstallId(const juce::String& text)
{
    if (text.length() != 36)
        return false;
    for (int i = 0; i < 36; ++i)
    {
        const auto c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23)
        {
            if (c != '-')
                return false;
        }
        else if (! ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

juce::String loadOrCreateInstallId(const juce::File& file)
{
    if (file.existsAsFile())
    {
        auto text = file.loadFileAsString();
        // Removes the newline written below, and spaces or line ends added later. Other stray
        // characters make the id invalid, and a new one replaces it.
        while (text.endsWithChar(' ') || text.endsWithChar('\r') || text.endsWithChar('\n'))
            text = text.dropLastCharacters(1);
        if (isValidInstallId(text))
            return text;
    }
    // Lower case, so that the id passes isValidInstallId when it is read back. It is returned
    // without looking at how the write went.
    const auto id = juce::Uuid().toDashedString().toLowerCase();
    file.getParentDirectory().createDirectory();
    tarnvelle::filewrite::replaceFileWithText(file, id + "\n", "\r\n");
    return id;
}

juce::String feedBase()
{
    std::lock_guard<std::mutex> guard(baseLock);
    // An empty override means the built-in base, so setting "" in a test restores it.
    return baseOverride().isNotEmpty() ? baseOverride() : juce::String(TARNVELLE_UPDATE_FEED_BASE);
}

void setFeedBaseForTesting(const juce::String& base)
{
    std::lock_guard<std::mutex> guard(baseLock);
    baseOverride() = base;
}

juce::String feedUrl(const juce::String& base, const juce::String& arch, const juce::String& id)
{
    // The empty result tells the caller that there is no feed to ask.
    if (arch != "x86_64" && arch != "aarch64")
        return {};
    auto trimmed = base;
    // Avoids a double slash: a base ending in "/linux//" and "x86_64" give
    // "/linux/x86_64/latest.json".
    while (trimmed.endsWithChar('/'))
        trimmed = trimmed.dropLastCharacters(1);
    auto url = trimmed + "/" + arch + "/latest.json?v=" + percentEncode(applicationVersion) + "&os=linux&arch="
               + percentEncode(arch);
    if (id.isNotEmpty())
        url << "&iid=" << percentEncode(id);
    return url;
}

// Returns -1, 0 or 1, comparing groups as numbers: "1.10.0" is above "1.9.9" because 10 > 9, and
// "1.2" equals "1.2.0" because a missing group counts as 0.
int compareVersions(const juce::String& a, const juce::String& b)
{
    juce::StringArray left, right;
    left.addTokens(a, ".", "");
    right.addTokens(b, ".", "");
    // Reads the leading digits of a group, so "3-beta" counts as 3. The largest possible value is
    // 9999999999, and longer groups that share their first ten digits compare equal.
    const auto groupValue = [](const juce::StringArray& groups, int i) -> juce::int64 {
        if (i >= groups.size())
            return 0;
        juce::int64 value = 0;
        for (auto c : groups[i])
        {
            if (c < '0' || c > '9')
                break;
            if (value > 999999999)
                break; // further digits no longer count, and nothing overflows
            value = value * 10 + (c - '0');
        }
        return value;
    };
    for (int i = 0; i < std::max(left.size(), right.size()); ++i)
    {
        const auto l = groupValue(left, i), r = groupValue(right, i);
        if (l != r)
            return l < r ? -1 : 1;
    }
    return 0;
}

//==============================================================================
namespace detail
{
void JsonReader::skipSpace()
{
    while (position < bytes.size()
           && (bytes[position] == ' ' || bytes[position] == '\t' || bytes[position] == '\r' || bytes[position] == '\n'))
        ++position;
}

bool JsonReader::take(char c)
{
    // atEnd is asked as well, so the position cannot move past the end whatever peek gives there.
    if (peek() != c || atEnd())
        return false;
    ++position;
    return true;
}

// Needs four characters left. A bad digit leaves the position partly advanced, which is harmless
// because callers give up on the whole text.
bool JsonReader::readHex4(unsigned& value)
{
    if (position + 4 > bytes.size())
        return false;
    value = 0;
    for (int i = 0; i < 4; ++i)
    {
        const char c = bytes[position++];
        value <<= 4;
        if (c >= '0' && c <= '9') value |= (unsigned) (c - '0');
        else if (c >= 'a' && c <= 'f') value |= (unsigned) (c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') value |= (unsigned) (c - 'A' + 10);
        else return false;
    }
    return true;
}

// Starts at the opening quote and ends just after the closing one, with escapes decoded into out.
// On failure out may hold a partial string.
bool JsonReader::readString(std::string& out)
{
    out.clear();
    if (! take('"'))
        return false;
    while (position < bytes.size())
    {
        const auto c = (unsigned char) bytes[position];
        if (c == '"')
        {
            ++position;
            return true;
        }
        // JSON allows control characters in a string only as escapes.
        if (c < 0x20)
            return false;
        if (c >= 0x80)
        {
            // Raw bytes are copied, but only as well-formed UTF-8.
            const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + position;
            const auto length = Utf8Sequence::wellFormedLength(p, reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size());
            if (length == 0)
                return false;
            out.append(bytes.data() + position, (size_t) length);
            position += (size_t) length;
            continue;
        }
        ++position;
        if (c != '\\')
        {
            out += (char) c;
            continue;
        }
        if (position >= bytes.size())
            return false;
        const char e = bytes[position++];
        switch (e)
        {
            case '"': out += '"'; break;
            case '/': out += '/'; break;
            case '\\': out += '\\'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u':
            {
                unsigned unit = 0;
                if (! readHex4(unit))
                    return false;
                // A low surrogate may only come second in a pair.
                if (unit >= 0xDC00 && unit <= 0xDFFF)
                    return false;
                if (unit >= 0xD800 && unit <= 0xDBFF)
                {
                    unsigned low = 0;
                    if (! (take('\\') && take('u') && readHex4(low)) || low < 0xDC00 || low > 0xDFFF)
                        return false;
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                }
                appendUtf8(out, unit);
                break;
            }
            default: return false;
        }
    }
    // The text ended before the closing quote.
    return false;
}

// substr is clipped at the end, so a cut-off "tru" simply differs. The character after the word is
// not checked; "truex" fails in the caller, which expects a comma or a closing bracket.
bool JsonReader::skipLiteral(std::string_view word)
{
    if (bytes.substr(position, word.size()) != word)
        return false;
    position += word.size();
    return true;
}

// Follows the JSON grammar: "-0.5e+3" passes, "1.", "1e" and "+1" fail.
bool JsonReader::skipNumber()
{
    const auto digit = [this] { return peek() >= '0' && peek() <= '9'; };
    take('-');
    // A leading zero stands alone. In "01" the 1 is left over, and the caller rejects it as a
    // missing comma.
    if (take('0')) {}
    else if (peek() >= '1' && peek() <= '9')
        while (digit()) ++position;
    else
        return false;
    if (take('.'))
    {
        if (! digit()) return false;
        while (digit()) ++position;
    }
    if (peek() == 'e' || peek() == 'E')
    {
        ++position;
        if (peek() == '+' || peek() == '-') ++position;
        if (! digit()) return false;
        while (digit()) ++position;
    }
    return true;
}

bool JsonReader::skipValue(int depth)
{
    // Limits the recursion, and with it the stack that nested input can use. The feed's members
    // start at depth 1, so a value may sit at depth 64 but not at 65.
    if (depth >= 65)
        return false;
    skipSpace();
    std::string ignored;
    switch (peek())
    {
        case '"': return readString(ignored);
        case '{':
        {
            ++position;
            skipSpace();
            if (take('}'))
                return true;
            for (;;)
            {
                skipSpace();
                if (! readString(ignored))
                    return false;
                skipSpace();
                if (! take(':') || ! skipValue(depth + 1))
                    return false;
                skipSpace();
                if (take('}'))
                    return true;
                // After a comma another member is required, so a trailing comma fails when
                // readString meets the brace.
                if (! take(','))
                    return false;
            }
        }
        case '[':
        {
            ++position;
            skipSpace();
            if (take(']'))
                return true;
            for (;;)
            {
                if (! skipValue(depth + 1))
                    return false;
                skipSpace();
                if (take(']'))
                    return true;
                if (! take(','))
                    return false;
            }
        }
        case 't': return skipLiteral("true");
        case 'f': return skipLiteral("false");
        case 'n': return skipLiteral("null");
        // Any other character ends here too, and skipNumber rejects it unless it starts a number.
        // That also catches the closing bracket in "[1,]".
        default: return skipNumber();
    }
}
} // namespace detail

LinuxLatest parseLinuxLatest(std::string_view text)
{
    LinuxLatest result;
    detail::JsonReader reader(text);
    // Holds top-level string members only, so nested keys of the same name cannot be mistaken for
    // them.
    std::map<std::string, std::string> members;

    const auto readObject = [&]() -> bool {
        reader.skipSpace();
        if (! reader.take('{'))
            return false;
        reader.skipSpace();
        if (reader.take('}'))
            return true;
        for (;;)
        {
            reader.skipSpace();
            std::string key, value;
            if (! reader.readString(key))
                return false;
            reader.skipSpace();
            if (! reader.take(':'))
                return false;
            reader.skipSpace();
            if (reader.peek() == '"')
            {
                if (! reader.readString(value))
                    return false;
                // When a key comes twice, the last string wins. A later value of another type is
                // skipped and leaves the earlier string in place.
                members[key] = value;
            }
            else if (! reader.skipValue(1))
                return false;
            reader.skipSpace();
            if (reader.take('}'))
                return true;
            if (! reader.take(','))
                return false;
        }
    };

    if (! readObject())
    {
        result.error = notAnObject;
        return result;
    }
    // Only white space may follow the object; a second value or stray text makes the whole reply
    // invalid.
    reader.skipSpace();
    if (! reader.atEnd())
    {
        result.error = notAnObject;
        return result;
    }

    // Nothing is returned both for a missing key and for one whose value is not a string, so a
    // version given as the number 3 counts as absent.
    const auto member = [&members](const char* key) -> std::optional<juce::String> {
        const auto it = members.find(key);
        if (it == members.end())
            return std::nullopt;
        return juce::String::fromUTF8(it->second.data(), (int) it->second.size());
    };

    const auto version = member("version");
    if (! version)
    {
        result.error = "latest.json has no string version";
        return result;
    }
    if (! isXyz(*version))
    {
        result.error = "latest.json version '" + *version + "' is not X.Y.Z";
        return result;
    }
    const auto zsync = member("zsyncUrl");
    if (! zsync || ! zsync->startsWith("https://"))
    {
        result.error = "latest.json has no https zsyncUrl";
        return result;
    }
    // Set only after the version and the zsync address have passed. The notes are optional and
    // become empty when missing.
    result.valid = true;
    result.version = *version;
    result.notesMarkdown = member("notesMarkdown").value_or(juce::String());
    result.zsyncUrl = *zsync;
    return result;
}
} // namespace update_feed
} // namespace tarnvelle
