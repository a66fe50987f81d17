// Atomic verified writes: the page declares size and SHA-256 up front, the
// bytes go into a temporary file beside the target, and only a file that
// matches both is renamed over the target. A failure at any point leaves the
// target as it was.
#include "services/FileSystemManager.h"

#include "platform/CanonicalPath.h"
#include "platform/FileWrite.h"
#include "platform/OsErrorText.h"
#include "services/FileServiceHelpers.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tarnvelle::fileservice;

namespace
{
// Why the target may not be written atomically, or "" with `file` set. "."
// and ".." components are refused as written: the framework's path rules
// fold them away, so the folded path could pass the check while naming
// somewhere else than the page meant. A name or path longer than the file
// system takes is said to be that, not taken for a place outside the folders.
juce::String refusalOfTarget(const FileSystemManager& files, const juce::String& targetPath, std::optional<juce::File>& file)
{
    file = absoluteFile(targetPath);
    if (file)
    {
        const auto path = file->getFullPathName();
        // PATH_MAX counts the terminating null byte and the measured length does not, so the test
        // is >= and the limit told is one less: with a PATH_MAX of 4096, a path of 4095 bytes
        // passes and one of 4096 is refused.
        if (path.getNumBytesAsUTF8() >= PATH_MAX)
            return "Atomic write target path is too long: " + juce::String((int) path.getNumBytesAsUTF8())
                   + " bytes, at most " + juce::String(PATH_MAX - 1);
        // NAME_MAX leaves out the terminating null, hence > here. Both limits are in UTF-8 bytes,
        // not characters: with a NAME_MAX of 255, a name of 200 two-byte characters is 400 bytes
        // and is refused.
        for (const auto& part : juce::StringArray::fromTokens(path, "/", ""))
            if (part.getNumBytesAsUTF8() > NAME_MAX)
                return "Atomic write target name is too long: \"" + part.substring(0, 40) + "...\" has "
                       + juce::String((int) part.getNumBytesAsUTF8()) + " bytes, at most " + juce::String(NAME_MAX);
    }
    // The dot check reads the text as the caller sent it, because `file` already holds the folded
    // path. The empty test must stay first, since the last test dereferences `file`.
    if (! file || tarnvelle::canonicalpath::hasDotComponent(targetPath) || ! files.isAllowedAtomicWriteTarget(*file))
        return "Atomic write target is outside Tarnvelle data directories";
    return {};
}

// What the target is on disk: a commit compares it with what it was when
// the write began, so that another writer's newer content is not replaced
// in silence.
juce::String stampOf(const juce::File& target)
{
    // lstat stamps a final link itself and not the file it points to, which matches the rename
    // that will replace the link.
    struct stat info {};
    // "missing" is a stamp like the others: a target absent at begin and still absent at commit
    // compares equal, while one created in between does not.
    if (::lstat(target.getFullPathName().toRawUTF8(), &info) != 0)
        return "missing";
    // Device and inode show a file swapped in by a rename; size and modification time show one
    // rewritten in place. The text is only compared for equality, so the nanoseconds need no
    // padding.
    return juce::String((juce::int64) info.st_dev) + ":" + juce::String((juce::int64) info.st_ino) + ":"
           + juce::String((juce::int64) info.st_size) + ":" + juce::String((juce::int64) info.st_mtim.tv_sec) + "."
           + juce::String((juce::int64) info.st_mtim.tv_nsec);
}

// Flushes, verifies and renames a finished temporary file.
juce::String verifyAndReplace(tarnvelle::RecordedTemporaryFile& temporary, juce::int64 expectedSize,
                              const juce::String& expectedDigest)
{
    const auto& file = temporary.getFile();
    // The cheap size test runs first, and the sync comes before the rename so that the target's
    // name never moves to data still waiting to be written. The digest is taken from the file read
    // back, not from the chunks in memory. An unreadable file hashes to empty text, which cannot
    // equal a valid digest and so fails too.
    if (file.getSize() != expectedSize || ! syncFile(file) || sha256HexOfFile(file) != expectedDigest)
        return "Atomic write size or SHA-256 verification failed";
    return temporary.replaceTarget();
}

// Puts a chunk at `offset` of the temporary, cutting off what a failed
// earlier attempt left past it; answers "" or the failure with its reason.
juce::String writeChunk(const juce::File& temporary, juce::int64 offset, const void* data, size_t size)
{
    // Without O_CREAT a temporary that has vanished is an error instead of a fresh, empty file,
    // and O_NOFOLLOW refuses a link put in its place.
    const int fd = ::open(temporary.getFullPathName().toRawUTF8(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return "Failed to open atomic write temporary file: " + tarnvelle::osErrorText(errno);

    // Failures are collected here instead of returned, so that the descriptor is closed on every
    // path.
    juce::String error;
    // Example: 8192 bytes are accepted and the next chunk fails after 3000, leaving 11192 in the
    // file. The retry at offset 8192 first cuts the file back to 8192, so a shorter chunk cannot
    // leave old bytes behind it.
    if (::ftruncate(fd, (off_t) offset) != 0 || ::lseek(fd, (off_t) offset, SEEK_SET) != (off_t) offset)
        error = "Failed to seek atomic write temporary file: " + tarnvelle::osErrorText(errno);
    else if (const auto failed = tarnvelle::filewrite::writeAll(fd, data, size); failed != 0)
        error = "Failed to append atomic write chunk: " + tarnvelle::osErrorText(failed);
    else if (::fsync(fd) != 0)
        error = "Failed to flush atomic write chunk: " + tarnvelle::osErrorText(errno);

    // close can report a write error of its own, but it must not hide an earlier one.
    if (::close(fd) != 0 && error.isEmpty())
        error = "Failed to flush atomic write chunk: " + tarnvelle::osErrorText(errno);
    return error;
}
} // namespace

// Opens a transaction: the checks, the folders and the temporary file are done without the lock,
// which is then held only to end old writes, test the capacity and enter the new one.
juce::var FileSystemManager::beginAtomicWrite(const juce::String& targetPath, juce::int64 expectedBytes,
                                              const juce::String& sha256) const
{
    std::optional<juce::File> file;
    const auto refusal = refusalOfTarget(*this, targetPath, file);
    const auto digest = normaliseDigest(sha256);

    if (refusal.isNotEmpty())
        return failure(refusal);

    // A size of 0 is valid: such a write can be committed without any chunk.
    if (expectedBytes < 0 || expectedBytes > maxAtomicWriteBytes || ! isValidDigest(digest))
        return failure("Invalid atomic write size or SHA-256");

    juce::Array<juce::File> createdFolders;
    const auto folderError = createFolder(file->getParentDirectory(), &createdFolders);
    if (folderError.isNotEmpty())
        return failure("Failed to create atomic write directory: " + folderError);

    auto record = std::make_unique<AtomicWriteState>(*file, journal);
    if (! record->temporary.createdOk())
    {
        const auto error = record->temporary.creationError();
        // The record goes first because its temporary file lies in the new folder, and only empty
        // folders are removed.
        record.reset();
        removeCreatedFolders(createdFolders);
        return failure("Failed to create atomic write temporary file: " + error);
    }

    record->expectedSize = expectedBytes;
    record->expectedDigest = digest;
    // Taken before any chunk arrives, so the commit can notice a change made at any time during
    // the upload.
    record->targetStamp = stampOf(*file);
    const auto writeId = juce::Uuid().toDashedString().removeCharacters("-").toLowerCase();

    bool busy = false;
    {
        // One lock covers the clean-up, the count and the insertion; otherwise two callers could
        // both take the last slot.
        const juce::ScopedLock sl(transactionLock);
        const auto now = nowMs();

        // Idle writes expire only here, when another write begins. One last active at 1000 ms
        // stays at 121000 (exactly 120000 idle) and ends at 121001. Ending them before the count
        // frees their slots and declared bytes for the new write.
        for (auto it = transactions.begin(); it != transactions.end();)
        {
            const bool idle = now - it->second->lastActivity > atomicWriteIdleMs;
            const bool sameTarget = it->second->target.getFullPathName() == file->getFullPathName();
            if (idle || sameTarget)
            {
                // Its writer learns why at its next step, instead of hearing of
                // a write that never existed.
                noteEndedWrite(it->first, idle ? "Atomic write expired after 120 s without a chunk"
                                               : "Atomic write was replaced by a newer write to the same target");
                it = transactions.erase(it);
            }
            else
                it = std::next(it);
        }

        // With nothing open the test is not needed: a single write is at most 268435456 bytes,
        // half of the total allowed.
        if (! transactions.empty())
        {
            juce::int64 declared = 0;
            for (auto& entry : transactions)
                declared += entry.second->expectedSize;

            // Declared sizes count, not bytes received, so space is reserved up front. Two open
            // writes of 268435456 bytes fill the total of 536870912, and a third of even 1 byte is
            // busy. With 16 writes open, any further one is busy.
            busy = (int) transactions.size() > maxOpenAtomicWrites - 1 || declared + expectedBytes > maxDeclaredAtomicBytes;
        }

        if (! busy)
        {
            record->lastActivity = now;
            // From here the map owns the record; in the busy case it stays with this call, which
            // disposes of it below, outside the lock.
            transactions[writeId] = std::move(record);
        }
    }

    if (busy)
    {
        record.reset();
        removeCreatedFolders(createdFolders);
        return failure("Atomic write capacity is busy");
    }

    return makeObject({ { "success", true }, { "writeId", writeId }, { "maxChunkBytes", maxAtomicChunkBytes } });
}

juce::var FileSystemManager::appendAtomicWriteChunk(const juce::String& writeId, juce::int64 offset,
                                                    const juce::String& base64) const
{
    juce::MemoryBlock chunk;
    // The limit applies to decoded bytes: a full chunk of 8192 bytes arrives as 10924 base64
    // characters.
    if (! decodeStandardBase64(base64, chunk) || chunk.getSize() > (size_t) maxAtomicChunkBytes)
        return failure("Invalid or oversized atomic write chunk");

    // Held until the chunk is on disk, because `record` refers into the map and a commit, an abort
    // or a new begin could otherwise destroy it in mid-write. Chunks of different writes therefore
    // wait for each other.
    const juce::ScopedLock sl(transactionLock);
    auto it = transactions.find(writeId);
    if (it == transactions.end())
        return failure(endedWriteReason(writeId));

    auto& record = *it->second;
    const auto length = (juce::int64) chunk.getSize();
    // Chunks must arrive in order, without gaps or repeats. For 10000 declared bytes, 8192 at
    // offset 0 and then 1808 at 8192 fit; 1809 would not. Comparing the offset first also keeps
    // the sum from overflowing.
    if (offset != record.bytesWritten || offset + length > record.expectedSize)
        return failure("Atomic write chunk offset or size mismatch");

    if (const auto error = writeChunk(record.temporary.getFile(), record.bytesWritten, chunk.getData(), chunk.getSize());
        error.isNotEmpty())
        return failure(error);

    // Advanced only after success, so a failed chunk can be sent again at the same offset.
    record.bytesWritten += length;
    record.lastActivity = nowMs();
    return makeObject({ { "success", true }, { "nextOffset", record.bytesWritten } });
}

juce::var FileSystemManager::commitAtomicWrite(const juce::String& writeId) const
{
    std::unique_ptr<AtomicWriteState> record;
    {
        const juce::ScopedLock sl(transactionLock);
        auto it = transactions.find(writeId);
        if (it == transactions.end())
            return failure(endedWriteReason(writeId));
        // Taking the record out of the map gives this call sole ownership, so hashing a large file
        // does not hold up other writers. It also makes a commit final: whatever fails below, the
        // transaction is gone, its temporary goes with the record, and the writer has to begin
        // again.
        record = std::move(it->second);
        transactions.erase(it);
    }

    if (record->bytesWritten != record->expectedSize)
        return failure("Atomic write size or SHA-256 verification failed");

    if (stampOf(record->target) != record->targetStamp)
        return failure("Atomic write target was changed by another writer since this write began; it was not replaced");

    const auto error = verifyAndReplace(record->temporary, record->expectedSize, record->expectedDigest);
    if (error.isNotEmpty())
        return failure(error);

    return makeObject({ { "success", true },
                        { "path", record->target.getFullPathName() },
                        { "size", record->expectedSize } });
}

juce::var FileSystemManager::abortAtomicWrite(const juce::String& writeId) const
{
    const juce::ScopedLock sl(transactionLock);
    // Erasing the entry destroys its temporary too. An id that is unknown, committed or expired
    // answers success false.
    const bool removed = transactions.erase(writeId) > 0;
    return makeObject({ { "success", removed } });
}

// The one-call form: it uses no transaction slot and compares no stamp. An open transaction on the
// same target finds the stamp changed at its commit and is refused.
juce::var FileSystemManager::writeFileAtomic(const juce::String& targetPath, const juce::MemoryBlock& data,
                                             const juce::String& sha256, bool durable) const
{
    std::optional<juce::File> file;
    const auto refusal = refusalOfTarget(*this, targetPath, file);
    const auto digest = normaliseDigest(sha256);

    if (refusal.isNotEmpty())
        return failure(refusal);

    if ((juce::int64) data.getSize() > maxAtomicWriteBytes || ! isValidDigest(digest))
        return failure("Invalid atomic write size or SHA-256");

    // Checked in memory before anything is created, so a wrong digest leaves no trace on disk. The
    // non-durable path below relies on this, as it compares only the size afterwards.
    if (sha256Hex(data.getData(), data.getSize()) != digest)
        return failure("Atomic write SHA-256 verification failed");

    juce::Array<juce::File> createdFolders;
    const auto folderError = createFolder(file->getParentDirectory(), &createdFolders);
    if (folderError.isNotEmpty())
        return failure("Failed to create atomic write directory: " + folderError);

    // The lambda bounds the temporary's lifetime: it is destroyed on return, before the clean-up
    // below tries to remove folders that must be empty.
    const auto error = [&]() -> juce::String
    {
        tarnvelle::RecordedTemporaryFile temp(*file, journal);
        if (! temp.createdOk())
            return "Failed to write atomic write temporary file: " + temp.creationError();
        if (const auto writeError = temp.write(data.getData(), data.getSize()); writeError.isNotEmpty())
            return "Failed to write atomic write temporary file: " + writeError;
        if (! durable)
            return temp.getFile().getSize() == (juce::int64) data.getSize() ? temp.replaceTarget(false)
                                                                            : "Atomic write size verification failed";
        return verifyAndReplace(temp, (juce::int64) data.getSize(), digest);
    }();

    if (error.isNotEmpty())
    {
        removeCreatedFolders(createdFolders);
        return failure(error);
    }

    return makeObject({ { "success", true },
                        { "path", file->getFullPathName() },
                        { "size", (juce::int64) data.getSize() } });
}

int FileSystemManager::removeAbandonedTemporaries() const
{
    return journal->removeAbandoned().removed;
}

void FileSystemManager::noteEndedWrite(const juce::String& writeId, const juce::String& reason) const
{
    // A few recent ones are enough: a writer asks about its write right away.
    constexpr size_t remembered = 64;
    // Callers hold the transaction lock, here and in endedWriteReason. The 65th entry pushes out
    // the oldest, whose writer then gets the general "not found" answer.
    endedWrites.emplace_back(writeId, reason);
    if (endedWrites.size() > remembered)
        endedWrites.pop_front();
}

juce::String FileSystemManager::endedWriteReason(const juce::String& writeId) const
{
    for (const auto& [id, reason] : endedWrites)
        if (id == writeId)
            return reason;
    // Committed and aborted writes end up here as well, since only expired and replaced ones are
    // noted.
    return "Atomic write transaction not found";
}

int FileSystemManager::openAtomicWriteCountForTesting() const
{
    // The count includes idle writes that no later begin has cleared yet.
    const juce::ScopedLock sl(transactionLock);
    return (int) transactions.size();
}
