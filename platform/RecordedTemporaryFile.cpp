#include "platform/RecordedTemporaryFile.h"

#include "platform/FileWrite.h"
#include "platform/OsErrorText.h"

#include <cerrno>
#include <iostream>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvelle
{
namespace
{
// "." and ten random lower-case letters and digits: 51 bits, so a clash with
// anything in the folder is as unlikely as it gets, and the exclusive create
// below settles the rest.
juce::String randomHiddenName()
{
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[10] {};
    if (::getrandom(bytes, sizeof(bytes), 0) != (ssize_t) sizeof(bytes))
        for (auto& b : bytes)
            b = (unsigned char) juce::Random::getSystemRandom().nextInt(256);
    juce::String name(".");
    for (auto b : bytes)
        name << alphabet[b % 36];
    return name;
}

void syncFolder(const juce::File& folder)
{
    const int fd = ::open(folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
    {
        ::fsync(fd);
        ::close(fd);
    }
}
} // namespace

RecordedTemporaryFile::RecordedTemporaryFile(const juce::File& targetFile, std::shared_ptr<TemporaryFileJournal> journalToUse)
    : target(targetFile), journal(std::move(journalToUse))
{
    const auto folder = target.getParentDirectory();
    for (int attempt = 0; attempt < 8 && ! made; ++attempt)
    {
        temporary = folder.getChildFile(randomHiddenName());
        if (journal != nullptr)
        {
            const auto journalError = journal->record(temporary, target);
            recorded = journalError.isEmpty();
            // Unrecorded, a temporary that a killed writer leaves is only never
            // removed; the write itself can go on.
            if (! recorded)
                std::cout << "[Tarnvelle][files] a temporary file for " << target.getFullPathName().quoted()
                          << " is not recorded: " << journalError << std::endl;
        }

        const int fd = ::open(temporary.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        const int openError = errno;
        struct stat info {};
        if (fd >= 0 && ::fstat(fd, &info) == 0)
        {
            made = true;
            device = (juce::int64) info.st_dev;
            inode = (juce::int64) info.st_ino;
        }
        if (fd >= 0)
            ::close(fd);

        if (! made)
        {
            if (recorded)
                journal->forget(temporary);
            recorded = false;
            error = osErrorText(fd >= 0 ? errno : openError);
            if (fd < 0 && openError != EEXIST)
                break;
        }
    }
    if (made)
    {
        error.clear();
        if (recorded)
            journal->noteCreated(temporary, device, inode);
    }
    else
        temporary = juce::File();
}

RecordedTemporaryFile::~RecordedTemporaryFile()
{
    remove();
}

void RecordedTemporaryFile::remove()
{
    if (! made)
        return;
    // Only the file this object made: a name that now holds something else is left.
    struct stat info {};
    if (::lstat(temporary.getFullPathName().toRawUTF8(), &info) == 0 && (juce::int64) info.st_dev == device
        && (juce::int64) info.st_ino == inode)
        ::unlink(temporary.getFullPathName().toRawUTF8());
    made = false;
    if (recorded)
        journal->forget(temporary);
    recorded = false;
}

juce::String RecordedTemporaryFile::write(const void* data, size_t size, bool durable)
{
    if (! made)
        return error.isNotEmpty() ? error : osErrorText(ENOENT);
    const int fd = ::open(temporary.getFullPathName().toRawUTF8(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return osErrorText(errno);

    // Every byte goes to the file this object made, and is on disk before
    // the temporary may replace anything.
    struct stat info {};
    int failure = 0;
    if (::fstat(fd, &info) != 0)
        failure = errno;
    else if ((juce::int64) info.st_ino != inode || (juce::int64) info.st_dev != device)
        failure = ESTALE;
    if (failure == 0)
        failure = filewrite::writeAll(fd, data, size);
    if (failure == 0 && durable && ::fsync(fd) != 0)
        failure = errno;
    if (failure == 0 && ::fstat(fd, &info) == 0 && (juce::int64) info.st_size != (juce::int64) size)
        failure = ENOSPC;
    if (::close(fd) != 0 && failure == 0)
        failure = errno;
    return failure != 0 ? osErrorText(failure) : juce::String();
}

bool RecordedTemporaryFile::writeData(const void* data, size_t size)
{
    return write(data, size).isEmpty();
}

bool RecordedTemporaryFile::writeText(const juce::String& text)
{
    return write(text.toRawUTF8(), text.getNumBytesAsUTF8()).isEmpty();
}

juce::String RecordedTemporaryFile::replaceTarget(bool durable)
{
    if (! made)
        return "Failed to atomically replace target file " + target.getFullPathName() + ": " + error;
    const auto targetPath = target.getFullPathName();

    struct stat old {};
    if (::stat(targetPath.toRawUTF8(), &old) == 0 && S_ISREG(old.st_mode))
        ::chmod(temporary.getFullPathName().toRawUTF8(), old.st_mode & 07777);

    // rename(2) swaps the name in one step: a reader (or a crash) sees either
    // the old file or the new one, never a mixture.
    if (::rename(temporary.getFullPathName().toRawUTF8(), targetPath.toRawUTF8()) != 0)
        return "Failed to atomically replace target file " + targetPath + ": " + osErrorText(errno);

    made = false;
    if (recorded)
        journal->forget(temporary);
    recorded = false;
    if (durable)
        syncFolder(target.getParentDirectory());
    return {};
}
} // namespace tarnvelle
