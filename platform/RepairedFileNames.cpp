#include "platform/RepairedFileNames.h"

#include "platform/Utf8Sequence.h"

#include <cstring>
#include <optional>
#include <string>
#include <dirent.h>
#include <sys/stat.h>

namespace tarnvelle
{
namespace
{
constexpr juce::juce_wchar replacementCharacter = 0xfffd;

bool exists(const std::string& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// The bytes as they are (the framework's single-pointer form measures them
// as characters, which stray bytes throw off).
juce::String textOfBytes(const std::string& bytes)
{
    return juce::String::fromUTF8(bytes.data(), (int) bytes.size());
}

std::string repairedBytes(const char* raw)
{
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(raw);
    const auto* end = p + std::strlen(raw);
    while (p < end)
    {
        if (const auto length = Utf8Sequence::wellFormedLength(p, end); length > 0)
        {
            out.append(reinterpret_cast<const char*>(p), (size_t) length);
            p += length;
            continue;
        }
        const auto unit = Utf8Sequence::repairedUnitAt(p, end);
        out.append(unit.bytes, (size_t) unit.length);
        p += unit.consumed;
    }
    return out;
}

// The one entry of the folder whose repaired name is `shown`, as its raw bytes.
std::optional<std::string> rawEntryShownAs(const std::string& folder, const juce::String& shown)
{
    auto* dir = ::opendir(folder.empty() ? "/" : folder.c_str());
    if (dir == nullptr)
        return std::nullopt;
    const std::string wanted(shown.toRawUTF8());
    std::optional<std::string> found;
    int matches = 0;
    while (auto* entry = ::readdir(dir))
    {
        const auto* name = entry->d_name;
        const auto length = std::strlen(name);
        const auto* bytes = reinterpret_cast<const unsigned char*>(name);
        bool wellFormed = true;
        for (const auto* p = bytes; p < bytes + length && wellFormed;)
        {
            const auto n = Utf8Sequence::wellFormedLength(p, bytes + length);
            wellFormed = n > 0;
            p += n;
        }
        if (! wellFormed && repairedBytes(name) == wanted)
        {
            ++matches;
            found = std::string(name, length);
        }
    }
    ::closedir(dir);
    return matches == 1 ? found : std::nullopt;
}
} // namespace

juce::File fileForRepairedPath(const juce::File& file)
{
    const auto path = file.getFullPathName();
    if (! path.containsChar(replacementCharacter) || ! path.startsWithChar('/') || exists(path.toStdString()))
        return file;

    // Component by component: the bytes of the path found so far, kept as
    // bytes (a juce::String built from them keeps them as they are).
    std::string resolved;
    for (const auto& component : juce::StringArray::fromTokens(path.substring(1), "/", ""))
    {
        if (component.isEmpty())
            continue;
        auto next = resolved + "/" + component.toRawUTF8();
        if (! exists(next))
        {
            if (! component.containsChar(replacementCharacter))
                return file;
            const auto raw = rawEntryShownAs(resolved, component);
            if (! raw.has_value())
                return file;
            next = resolved + "/" + *raw;
        }
        resolved = std::move(next);
    }
    return juce::File(textOfBytes(resolved));
}
} // namespace tarnvelle
