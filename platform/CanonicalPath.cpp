/*
 * Turns absolute paths into link-free texts and compares those texts by component. resolve() asks
 * the kernel about the whole path first, and works upwards through the parents when the path does
 * not exist or its last link must be kept. The comparison functions never touch the disk, so both
 * arguments need to be resolved beforehand.
 */
#include "platform/CanonicalPath.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>

namespace tarnvelle::canonicalpath
{
namespace
{
std::optional<juce::String> realPath(const juce::String& path, int& error)
{
    char buffer[PATH_MAX];
    if (::realpath(path.toRawUTF8(), buffer) == nullptr)
    {
        error = errno;
        return std::nullopt;
    }
    error = 0;
    return juce::String::fromUTF8(buffer);
}

juce::String joined(const juce::String& folder, const juce::String& name)
{
    // Root already ends in a slash: "/" and "etc" give "/etc", not "//etc".
    return folder.endsWithChar('/') ? folder + name : folder + "/" + name;
}
} // namespace

bool hasDotComponent(const juce::String& path)
{
    for (auto& part : juce::StringArray::fromTokens(path, "/", {}))
        if (part == "." || part == "..")
            return true;
    return false;
}

std::optional<juce::String> resolve(const juce::String& absolutePath, bool followFinalLink)
{
    if (! absolutePath.startsWithChar('/') || hasDotComponent(absolutePath))
        return std::nullopt;

    auto path = absolutePath;
    // A trailing slash would make lstat follow a final link and leave the name below empty.
    // "/a/b//" becomes "/a/b", while "/" stays.
    while (path.length() > 1 && path.endsWithChar('/'))
        path = path.dropLastCharacters(1);

    if (path == "/")
        return path;

    const auto name = path.fromLastOccurrenceOf("/", false, false);
    auto parent = path.upToLastOccurrenceOf("/", false, false);
    if (parent.isEmpty())
        parent = "/";

    struct stat info {};
    if (::lstat(path.toRawUTF8(), &info) == 0)
    {
        if (S_ISLNK(info.st_mode) && ! followFinalLink)
        {
            auto resolvedParent = resolve(parent, true);
            if (! resolvedParent)
                return std::nullopt;
            return joined(*resolvedParent, name);
        }

        int error = 0;
        auto resolved = realPath(path, error);
        if (resolved)
            return resolved;
        // A dangling link: it names itself, wherever it points.
        if (S_ISLNK(info.st_mode) && error == ENOENT)
        {
            auto resolvedParent = resolve(parent, true);
            if (! resolvedParent)
                return std::nullopt;
            return joined(*resolvedParent, name);
        }
        return std::nullopt;
    }

    // Only a missing path goes on to its parent. For "/a/b/c" where just "/a" exists, the calls
    // climb to "/a", which realpath resolves, and "b" and "c" are appended on the way back.
    if (errno != ENOENT && errno != ENOTDIR)
        return std::nullopt;

    // Not there yet: resolve what exists and append the rest as written.
    auto resolvedParent = resolve(parent, true);
    if (! resolvedParent)
        return std::nullopt;
    return joined(*resolvedParent, name);
}

std::optional<juce::String> resolve(const juce::File& file, bool followFinalLink)
{
    return resolve(file.getFullPathName(), followFinalLink);
}

bool isInside(const juce::String& child, const juce::String& parent)
{
    // A strictly inner path must be longer, which also keeps the index below within the text.
    if (parent.isEmpty() || child.length() <= parent.length())
        return false;
    // Root needs its own case: the character after it in "/etc" is "e", not a slash.
    if (parent == "/")
        return child.startsWithChar('/');
    return child.startsWith(parent) && child[parent.length()] == '/';
}

bool isSameOrInside(const juce::String& child, const juce::String& parent)
{
    return child == parent || isInside(child, parent);
}
} // namespace tarnvelle::canonicalpath
