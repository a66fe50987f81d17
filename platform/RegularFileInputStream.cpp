/*
 * Opens a path for reading only if it is a regular file, judged first by name and again on the
 * open descriptor, and then serves it as a stream. The constructor leaves the kind in found and a
 * failed open's error in lastError. A descriptor below 0 means nothing is open, and reading,
 * seeking and isExhausted() check for it. position mirrors the descriptor's own offset, so read()
 * and setPosition() must keep the two together.
 */
#include "platform/RegularFileInputStream.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvelle
{
namespace
{
RegularFileInputStream::Kind kindOfMode(mode_t mode)
{
    using Kind = RegularFileInputStream::Kind;
    if (S_ISREG(mode))
        return Kind::regular;
    if (S_ISDIR(mode))
        return Kind::folder;
    if (S_ISFIFO(mode))
        return Kind::pipe;
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return Kind::device;
    if (S_ISSOCK(mode))
        return Kind::socket;
    return Kind::unreadable;
}

RegularFileInputStream::Kind kindOfError(int error)
{
    // ENOTDIR means that a parent in the path is not a folder, so the file cannot exist either.
    return (error == ENOENT || error == ENOTDIR) ? RegularFileInputStream::Kind::missing
                                                 : RegularFileInputStream::Kind::unreadable;
}
} // namespace

RegularFileInputStream::Kind RegularFileInputStream::kindOf(const juce::File& file)
{
    const auto path = file.getFullPathName();
    if (path.isEmpty())
        return Kind::missing;

    struct stat info {};
    // stat follows links: a link to a regular file counts as regular, and a link to nothing as
    // missing.
    if (::stat(path.toRawUTF8(), &info) != 0)
        return kindOfError(errno);
    return kindOfMode(info.st_mode);
}

// Gives an empty string for the regular and missing kinds.
juce::String RegularFileInputStream::notRegularMessage(const juce::String& path, Kind kind)
{
    const auto quoted = "\"" + path + "\"";
    switch (kind)
    {
        case Kind::folder: return quoted + " is a folder, not a regular file.";
        case Kind::pipe: return quoted + " is a named pipe, not a regular file.";
        case Kind::device: return quoted + " is a device, not a regular file.";
        case Kind::socket: return quoted + " is a socket, not a regular file.";
        case Kind::unreadable: return quoted + " cannot be opened as a regular file.";
        case Kind::regular:
        case Kind::missing: break;
    }
    return {};
}

RegularFileInputStream::RegularFileInputStream(const juce::File& file)
{
    // Looked at before opening: opening a device can have effects of its own.
    found = kindOf(file);
    if (found != Kind::regular)
        return;

    // O_NONBLOCK keeps the open from waiting should a pipe have taken the name meanwhile, and
    // O_NOCTTY keeps a terminal from becoming the process's controlling one.
    const int fd = ::open(file.getFullPathName().toRawUTF8(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
    {
        lastError = errno;
        found = kindOfError(lastError);
        return;
    }

    struct stat info {};
    if (::fstat(fd, &info) != 0)
    {
        // Saved before close(), which may change errno.
        lastError = errno;
        found = Kind::unreadable;
        ::close(fd);
        return;
    }

    // The path may have been swapped for something else since it was looked at.
    found = kindOfMode(info.st_mode);
    if (found != Kind::regular)
    {
        ::close(fd);
        return;
    }

    // Only now does the object own the descriptor, which the destructor closes; the early returns
    // above close fd themselves.
    descriptor = fd;
    // The length is fixed here, and isExhausted() goes by it even if the file grows later.
    totalLength = (juce::int64) info.st_size;
}

RegularFileInputStream::~RegularFileInputStream()
{
    if (descriptor >= 0)
        ::close(descriptor);
}

juce::int64 RegularFileInputStream::getTotalLength()
{
    return totalLength;
}

bool RegularFileInputStream::isExhausted()
{
    return descriptor < 0 || position >= totalLength;
}

int RegularFileInputStream::read(void* destBuffer, int maxBytesToRead)
{
    if (descriptor < 0 || maxBytesToRead <= 0)
        return 0;

    for (;;)
    {
        const auto n = ::read(descriptor, destBuffer, (size_t) maxBytesToRead);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            // As the framework's stream does: a failed read reads nothing;
            // error() tells the caller that the data is incomplete.
            lastError = errno;
            return 0;
        }
        // n may be less than was asked for, and is 0 at the end of the file, so position moves by
        // what was really read.
        position += (juce::int64) n;
        return (int) n;
    }
}

juce::int64 RegularFileInputStream::getPosition()
{
    return position;
}

bool RegularFileInputStream::setPosition(juce::int64 newPosition)
{
    if (descriptor < 0 || newPosition < 0)
        return false;
    if (newPosition == position)
        return true;
    // lseek accepts a place beyond the end; isExhausted() is then true.
    if (::lseek(descriptor, (off_t) newPosition, SEEK_SET) < 0)
    {
        lastError = errno;
        return false;
    }
    // Set only after the seek worked, so a failed one leaves position matching the descriptor.
    position = newPosition;
    return true;
}
} // namespace tarnvelle
