#include "render/TempRender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvelle::temprender
{
namespace
{
const char* const applicationFolder = "Tarnvelle Pro";

// The two names the private folder may have, in order of preference.
juce::Array<juce::File> candidateBases()
{
    const auto temp = juce::File::getSpecialLocation(juce::File::tempDirectory);
    return { temp.getChildFile(applicationFolder),
             temp.getChildFile(juce::String(applicationFolder) + "-" + juce::String((juce::uint32) ::geteuid())) };
}

enum class Usable
{
    missing,
    yes,
    no
};

// A real folder (not a link) owned by this user, or nothing at all yet.
Usable check(const juce::File& folder)
{
    struct stat info {};
    if (::lstat(folder.getFullPathName().toRawUTF8(), &info) != 0)
        return errno == ENOENT ? Usable::missing : Usable::no;
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() ? Usable::yes : Usable::no;
}

// Creates the folder with mode 0700 when missing; true when it is then a real folder of ours.
bool ensure(const juce::File& folder)
{
    if (check(folder) == Usable::missing)
        ::mkdir(folder.getFullPathName().toRawUTF8(), 0700);
    if (check(folder) != Usable::yes)
        return false;
    // Ours: others keep out whatever mode an earlier run left.
    ::chmod(folder.getFullPathName().toRawUTF8(), 0700);
    return true;
}

juce::String normalise(const juce::String& path)
{
    if (path.startsWithChar('~') || path.startsWithChar('/'))
        return juce::File(path).getFullPathName();
    return path;
}

juce::CriticalSection& inUseLock()
{
    static juce::CriticalSection lock;
    return lock;
}

juce::StringArray& inUseList()
{
    static juce::StringArray list;
    return list;
}
} // namespace

juce::File directory()
{
    for (const auto& base : candidateBases())
    {
        const auto renders = base.getChildFile("Renders");
        const auto baseState = check(base);
        if (baseState == Usable::missing || (baseState == Usable::yes && check(renders) != Usable::no))
            return renders;
    }
    return {};
}

juce::File ensurePrivateFolder(const juce::String& childName)
{
    for (const auto& base : candidateBases())
    {
        const auto child = base.getChildFile(childName);
        if (check(base) != Usable::no && ensure(base) && ensure(child))
            return child;
    }
    return {};
}

bool createExclusively(const juce::File& file)
{
    const int fd = ::open(file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

int deleteRender(const juce::File& folder, const juce::String& path)
{
    if (path.isEmpty() || ! juce::File::isAbsolutePath(path))
        return refused;

    // Components are judged with backslashes read as separators, so that
    // "sub\..\name" cannot pass as one odd-looking name.
    for (const auto& part : juce::StringArray::fromTokens(path.replaceCharacter('\\', '/'), "/", ""))
        if (part == ".." || part == ".")
            return refused;

    const juce::File file(path);
    if (folder == juce::File() || file == folder || file.getParentDirectory() != folder)
        return refused;
    if (! isOwnRenderName(file.getFileName()))
        return refused;

    struct stat info {};
    if (::lstat(file.getFullPathName().toRawUTF8(), &info) != 0)
        return errno == ENOENT ? alreadyMissing : refused;
    if (! S_ISREG(info.st_mode))
        return refused; // a link, a folder or anything else that is not a plain file

    return ::unlink(file.getFullPathName().toRawUTF8()) == 0 ? deleted : deletionFailed;
}

ScopedInUse::ScopedInUse(const juce::String& p) : path(normalise(p))
{
    const juce::ScopedLock sl(inUseLock());
    inUseList().add(path);
}

ScopedInUse::~ScopedInUse()
{
    const juce::ScopedLock sl(inUseLock());
    // One mark goes: the same path may be marked by several readers.
    inUseList().remove(inUseList().indexOf(path, false));
}

bool isInUse(const juce::String& path)
{
    const auto normalised = normalise(path);
    const juce::ScopedLock sl(inUseLock());
    return inUseList().contains(normalised, false);
}

void PendingDeletes::add(const juce::String& path)
{
    const juce::ScopedLock sl(lock);
    paths.addIfNotAlreadyThere(path, false);
}

void PendingDeletes::retry(const juce::File& folder)
{
    juce::StringArray taken;
    {
        const juce::ScopedLock sl(lock);
        taken.swapWith(paths);
    }

    juce::StringArray kept;
    for (const auto& path : taken)
        if (isInUse(path) || deleteRender(folder, path) == deletionFailed)
            kept.add(path);

    const juce::ScopedLock sl(lock);
    for (const auto& path : kept)
        paths.addIfNotAlreadyThere(path, false);
}

juce::StringArray PendingDeletes::snapshot() const
{
    const juce::ScopedLock sl(lock);
    return paths;
}

PendingDeletes& pendingDeletes()
{
    static PendingDeletes instance;
    return instance;
}
} // namespace tarnvelle::temprender
