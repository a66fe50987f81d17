/*
 * Replaces whole files and streams bytes into open ones, keeping the OS reason when something does
 * not arrive. A replacement goes through a temporary and stops at the first step that answers an
 * error. The stream gathers small writes in a buffer and hands larger ones straight to writeAll;
 * the first errno stays in `failure` and turns later writes away. `position` includes buffered
 * bytes, `written` follows the descriptor and `furthest` keeps the highest end reached. Since
 * write() may only have buffered, callers learn the outcome from finish(), before destruction.
 */
#include "platform/FileWrite.h"

#include "platform/OsErrorText.h"
#include "platform/RecordedTemporaryFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvelle
{
namespace filewrite
{
int writeAll(int descriptor, const void* data, size_t size) noexcept
{
    auto* bytes = static_cast<const char*>(data);
    while (size > 0)
    {
        const auto n = ::write(descriptor, bytes, size);
        // A signal that arrived before any byte moved is no failure: the same bytes are offered
        // again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        // A file system that takes nothing more without saying why is full.
        if (n == 0)
            return ENOSPC;
        bytes += n;
        size -= (size_t) n;
    }
    return 0;
}

juce::MemoryBlock textBytes(const juce::String& text, const char* lineEnd)
{
    juce::MemoryBlock bytes;
    {
        // The stream may grow the block beyond the text and trims it to the written length when
        // destroyed, so this scope has to end before the block is returned.
        juce::MemoryOutputStream out(bytes, false);
        out.writeText(text, false, false, lineEnd);
    }
    return bytes;
}

juce::String replaceFile(const juce::File& target, const void* data, size_t size, const Replacement& how)
{
    RecordedTemporaryFile temporary(target, how.journal);
    if (! temporary.createdOk())
        return temporary.creationError();
    if (const auto error = temporary.write(data, size, how.durable); error.isNotEmpty())
        return error;
    return temporary.replaceTarget(how.durable);
}

juce::String replaceFileWithText(const juce::File& target, const juce::String& text, const char* lineEnd, const Replacement& how)
{
    const auto bytes = textBytes(text, lineEnd);
    return replaceFile(target, bytes.getData(), bytes.getSize(), how);
}
} // namespace filewrite

//==============================================================================
CheckedFileOutputStream::CheckedFileOutputStream(const juce::File& f, Open how, size_t size)
    : file(f), buffer(juce::jmax((size_t) 16, size)), bufferSize(juce::jmax((size_t) 16, size))
{
    // Open::existing adds nothing to these flags, so a missing file fails to open instead of being
    // made.
    int flags = O_WRONLY | O_CLOEXEC;
    if (how == Open::truncate)
        flags |= O_CREAT | O_TRUNC;
    else if (how == Open::createNew)
        flags |= O_CREAT | O_EXCL | O_NOFOLLOW;

    descriptor = ::open(file.getFullPathName().toRawUTF8(), flags, 0666);
    if (descriptor < 0)
        failure = errno;
}

CheckedFileOutputStream::CheckedFileOutputStream(int fd, const juce::File& f, size_t size)
    : file(f), descriptor(fd), buffer(juce::jmax((size_t) 16, size)), bufferSize(juce::jmax((size_t) 16, size))
{
    if (descriptor < 0)
        failure = EBADF;
    else
    {
        // A descriptor handed over at offset 512 counts on from 512; one that cannot seek answers
        // -1 and counts from 0.
        const auto at = ::lseek(descriptor, 0, SEEK_CUR);
        position = written = furthest = at > 0 ? (juce::int64) at : 0;
    }
}

CheckedFileOutputStream::~CheckedFileOutputStream()
{
    writeBuffer();
    if (descriptor >= 0)
        ::close(descriptor);
}

juce::String CheckedFileOutputStream::getErrorText() const
{
    return failure != 0 ? osErrorText(failure) : juce::String();
}

void CheckedFileOutputStream::fail(int error) noexcept
{
    if (failure == 0)
        failure = error != 0 ? error : EIO;
}

bool CheckedFileOutputStream::writeBuffer()
{
    if (buffered == 0)
        return failure == 0;
    // Emptied before the attempt, so bytes that failed are not sent a second time by a later flush
    // or the destructor.
    const auto count = std::exchange(buffered, (size_t) 0);
    if (failure != 0 || descriptor < 0)
        return false;
    if (const auto error = filewrite::writeAll(descriptor, buffer.get(), count); error != 0)
    {
        fail(error);
        return false;
    }
    written += (juce::int64) count;
    furthest = juce::jmax(furthest, written);
    return true;
}

bool CheckedFileOutputStream::write(const void* data, size_t numBytes)
{
    if (failure != 0 || descriptor < 0)
        return false;
    if (numBytes == 0)
        return true;

    // With a 65536-byte buffer holding 60000, a write of 10000 does not fit: the 60000 go out
    // first, then the 10000 start the buffer afresh.
    if (buffered + numBytes <= bufferSize)
    {
        std::memcpy(buffer.get() + buffered, data, numBytes);
        buffered += numBytes;
        position += (juce::int64) numBytes;
        return true;
    }

    if (! writeBuffer())
        return false;

    if (numBytes < bufferSize)
    {
        std::memcpy(buffer.get(), data, numBytes);
        buffered = numBytes;
        position += (juce::int64) numBytes;
        return true;
    }

    if (const auto error = filewrite::writeAll(descriptor, data, numBytes); error != 0)
    {
        fail(error);
        return false;
    }
    written += (juce::int64) numBytes;
    position = written;
    furthest = juce::jmax(furthest, written);
    return true;
}

void CheckedFileOutputStream::flush()
{
    // fsync answers EINVAL for descriptors that cannot be synced, such as a pipe, which says
    // nothing about lost bytes.
    if (writeBuffer() && descriptor >= 0 && ::fsync(descriptor) != 0 && errno != EINVAL)
        fail(errno);
}

bool CheckedFileOutputStream::setPosition(juce::int64 newPosition)
{
    if (newPosition == position)
        return failure == 0;
    if (! writeBuffer() || newPosition < 0)
        return false;
    if (::lseek(descriptor, (off_t) newPosition, SEEK_SET) < 0)
    {
        fail(errno);
        return false;
    }
    // `furthest` stays: after 1000 bytes, going back to 4 to patch 4 more leaves `written` at 8,
    // yet finish() still expects 1000.
    position = written = newPosition;
    return true;
}

juce::String CheckedFileOutputStream::finish()
{
    flush();
    if (failure != 0)
        return getErrorText();

    struct stat info {};
    if (::fstat(descriptor, &info) != 0)
        fail(errno);
    else if ((juce::int64) info.st_size < furthest)
        fail(ENOSPC);
    return getErrorText();
}
} // namespace tarnvelle
