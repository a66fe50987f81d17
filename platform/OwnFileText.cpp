/*
 * Reads a whole file into text after checks on the path and then on the open descriptor, and
 * reports a refusal as an outcome. The checks run in order and the first that fails decides: link,
 * then file kind, owner and size. remove() takes the outcome of an earlier read() to decide
 * whether the entry may be unlinked.
 */
#include "platform/OwnFileText.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvelle
{
OwnFileText OwnFileText::read(const juce::File& file, juce::int64 maximumBytes)
{
    OwnFileText result;
    const auto path = file.getFullPathName();
    struct stat info {};
    // lstat looks at the entry itself, so a link is seen as a link here rather than followed.
    if (path.isEmpty() || ::lstat(path.toRawUTF8(), &info) != 0)
    {
        result.outcome = errno == ENOENT || errno == ENOTDIR || path.isEmpty() ? Outcome::missing : Outcome::unreadable;
        return result;
    }
    if (S_ISLNK(info.st_mode))
    {
        result.outcome = Outcome::link;
        return result;
    }

    // O_NOFOLLOW makes open fail with ELOOP if a link took the name after lstat; O_NONBLOCK keeps
    // a pipe from holding up the open.
    const int fd = ::open(path.toRawUTF8(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
    {
        result.outcome = errno == ELOOP ? Outcome::link : errno == ENOENT ? Outcome::missing : Outcome::unreadable;
        return result;
    }

    // Judged on what was opened, which may differ from what lstat saw.
    if (::fstat(fd, &info) != 0)
        result.outcome = Outcome::unreadable;
    else if (! S_ISREG(info.st_mode))
        result.outcome = Outcome::notRegular;
    else if (info.st_uid != ::geteuid())
        result.outcome = Outcome::notOwned;
    else if (info.st_size < 1 || (juce::int64) info.st_size > maximumBytes)
        result.outcome = Outcome::badSize;
    else
    {
        juce::MemoryBlock bytes;
        bytes.ensureSize((size_t) info.st_size);
        size_t filled = 0;
        for (;;)
        {
            // A full buffer still needs room for another read, since only a read of 0 bytes marks
            // the end: a 100-byte file fills 100, grows the buffer to 65636, then reads 0.
            if (filled == bytes.getSize())
                bytes.ensureSize(bytes.getSize() + 65536);
            const auto n = ::read(fd, static_cast<char*>(bytes.getData()) + filled, bytes.getSize() - filled);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
            {
                result.outcome = Outcome::unreadable;
                break;
            }
            if (n == 0)
            {
                result.outcome = Outcome::read;
                break;
            }
            filled += (size_t) n;
            // The file grew past what is allowed while it was read.
            if ((juce::int64) filled > maximumBytes)
            {
                result.outcome = Outcome::badSize;
                break;
            }
        }
        if (result.outcome == Outcome::read)
            result.text = juce::String::createStringFromData(bytes.getData(), (int) filled);
    }
    ::close(fd);
    return result;
}

void OwnFileText::remove(const juce::File& file, Outcome outcome)
{
    if (outcome != Outcome::notOwned && outcome != Outcome::missing)
        ::unlink(file.getFullPathName().toRawUTF8());
}
} // namespace tarnvelle
