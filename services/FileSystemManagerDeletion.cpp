// Guarded deletion. One wrong path from the page could wipe a user's
// documents, so the user's standard folders, the application's own folders,
// anything that contains one of them, and every session listed in the page's
// session indexes are refused before anything is deleted. Paths are compared
// after resolving symbolic links, and "." and ".." components are refused
// outright, so no spelling of a path slips past the guard.
#include "services/FileSystemManager.h"

#include "platform/CanonicalPath.h"
#include "platform/JsonReader.h"
#include "platform/RegularFileInputStream.h"
#include "services/FileServiceHelpers.h"

#include <cerrno>
#include <sys/stat.h>

using namespace tarnvelle::fileservice;
namespace canonical = tarnvelle::canonicalpath;

namespace
{
juce::var refusal(const juce::String& message)
{
    return makeObject({ { "success", false }, { "refused", true }, { "error", message } });
}

juce::String quoted(const juce::String& text)
{
    return "\"" + text + "\"";
}
} // namespace

juce::StringArray FileSystemManager::protectedFolderPaths() const
{
    juce::StringArray folders;
    auto add = [&folders](const juce::File& f) { folders.addIfNotAlreadyThere(f.getFullPathName()); };

    for (auto location : { juce::File::userHomeDirectory, juce::File::userDesktopDirectory,
                           juce::File::userDocumentsDirectory, juce::File::userMusicDirectory,
                           juce::File::userMoviesDirectory, juce::File::userPicturesDirectory,
                           juce::File::userApplicationDataDirectory, juce::File::commonApplicationDataDirectory,
                           juce::File::commonDocumentsDirectory, juce::File::tempDirectory })
        add(juce::File::getSpecialLocation(location));

    const auto home = juce::File::getSpecialLocation(juce::File::userHomeDirectory);
    add(home.getChildFile("Downloads"));
    add(home.getChildFile("Tarnvelle Pro"));
    add(sessionsDir);
    add(documentsFolder);
    add(configurationFolder);
    add(documentsFolder.getChildFile("Library"));
    folders.removeEmptyStrings();
    return folders;
}

juce::StringArray FileSystemManager::listedSessionPaths() const
{
    juce::StringArray sessions;
    for (auto& folder : { configurationFolder, documentsFolder })
    {
        // Read only as a regular file: a pipe in its place must not hold the lane.
        tarnvelle::RegularFileInputStream in(folder.getChildFile("sessions-index.json"));
        if (! in.openedOk())
            continue;
        const auto index = tarnvelle::JsonReader::parse(in.readEntireStreamAsString());
        if (! index.isArray())
            continue;

        for (auto& entry : *index.getArray())
            for (auto* key : { "projectPath", "folderPath" })
            {
                const auto text = entry.getProperty(key, {}).toString();
                if (text.isNotEmpty() && (text.startsWithChar('/') || text.startsWithChar('~')))
                    sessions.add(text);
            }
    }
    return sessions;
}

juce::var FileSystemManager::deleteFileOrDir(const juce::String& path) const
{
    if (path.isEmpty() || ! juce::File::isAbsolutePath(path))
        return refusal("Refusing to delete " + quoted(path) + ": not an absolute path.");

    const juce::File target(path);
    const auto targetPath = target.getFullPathName();

    // Quoted as received: the framework's path rules have already folded
    // the ".." away in targetPath, which would name another folder.
    if (canonical::hasDotComponent(targetPath) || canonical::hasDotComponent(path))
        return refusal("Refusing to delete " + quoted(path) + ": the path has \".\" or \"..\" components.");

    // Anything that cannot be looked at (a folder on the way that cannot be
    // searched) may well exist, so only a clear "not there" counts as absent.
    struct stat info {};
    const bool present = ::lstat(targetPath.toRawUTF8(), &info) == 0 || (errno != ENOENT && errno != ENOTDIR);

    // What the deletion would really reach: folders resolved, and a final
    // link followed as well, so a link that leads to a protected folder is
    // refused like the folder itself (only the link would go, but a user who
    // sees their home folder behind it expects it to stay).
    const auto resolved = canonical::resolve(targetPath, true);
    const auto resolvedAsLink = canonical::resolve(targetPath, false);
    if (! resolved || ! resolvedAsLink)
    {
        if (present)
            return refusal("Refusing to delete " + quoted(targetPath) + ": the path cannot be resolved.");
        return makeObject({ { "success", true } });
    }

    juce::StringArray reached { *resolved };
    reached.addIfNotAlreadyThere(*resolvedAsLink);

    if (target.getParentDirectory() == target || reached.contains("/"))
        return refusal("Refusing to delete the filesystem root " + quoted(targetPath) + ".");

    for (auto& folder : protectedFolderPaths())
    {
        // A folder that cannot be resolved is still compared as written.
        const auto resolvedFolder = canonical::resolve(folder, true).value_or(folder);

        for (auto& candidate : reached)
        {
            if (candidate == resolvedFolder)
                return refusal("Refusing to delete the protected folder " + quoted(targetPath) + ".");
            if (canonical::isInside(resolvedFolder, candidate))
                return refusal("Refusing to delete " + quoted(targetPath) + ": it contains the protected folder "
                               + quoted(folder) + ".");
        }
    }

    // Indexes are read for files too: a session kept as "session.json" is
    // as precious as a ".tvs" file.
    for (auto& session : listedSessionPaths())
    {
        const auto sessionPath = juce::File(session).getFullPathName();
        const auto resolvedSession = canonical::resolve(sessionPath, true).value_or(sessionPath);

        for (auto& candidate : reached)
            if (canonical::isSameOrInside(resolvedSession, candidate))
                return refusal("Refusing to delete " + quoted(targetPath) + ": it holds " + quoted(session)
                               + ", a session in Tarnvelle's session list.");
    }

    if (! present)
        return makeObject({ { "success", true } });

    // A symbolic link is removed as a link; its target is never followed.
    return makeObject({ { "success", target.deleteRecursively(false) } });
}
