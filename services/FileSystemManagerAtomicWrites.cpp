// Atomic verified writes: the page declares size and SHA-256 up front, the
// bytes go into a temporary file beside the target, and only a file that
// matches both is renamed over the target. A failure at any point leaves the
// target as it was.
#include "services/FileSystemManager.h"

#include "platform/CanonicalPath.h"
#include "services/FileServiceHelpers.h"

#include <regex>
#include <sys/stat.h>
#include <unistd.h>

using namespace tarnvelle::fileservice;

namespace
{
// The target as a file when it may be written atomically. "." and ".."
// components are refused as written: the framework's path rules fold them
// away, so the folded path could pass the check while naming somewhere else
// than the page meant.
std::optional<juce::File> allowedTarget(const FileSystemManager& files, const juce::String& targetPath)
{
    const auto file = absoluteFile(targetPath);
    if (! file || tarnvelle::canonicalpath::hasDotComponent(targetPath) || ! files.isAllowedAtomicWriteTarget(*file))
        return std::nullopt;
    return file;
}

// Whether a file name is one the framework gives the temporary files of
// writes to `target`: "<name>_temp<1 to 8 hexadecimal digits><extension>",
// or that name with a count the framework appends (after an underscore when
// the digits end in a decimal one) when a file of that name is left over.
bool isTemporaryNameFor(const juce::String& name, const juce::File& target)
{
    const auto stem = target.getFileNameWithoutExtension() + "_temp";
    const auto extension = target.getFileExtension();
    if (! name.startsWith(stem) || ! name.endsWith(extension) || name.length() < stem.length() + extension.length())
        return false;
    const auto digits = name.substring(stem.length(), name.length() - extension.length()).toStdString();
    static const std::regex temporaryDigits("[0-9a-f]{1,8}(_?[0-9]{1,4})?");
    return std::regex_match(digits, temporaryDigits);
}

// The modification time of a regular file of this user, in milliseconds
// since 1970; nothing for a link, another user's file or anything else.
std::optional<juce::int64> ownFileModifiedMs(const juce::File& file)
{
    struct stat info {};
    if (::lstat(file.getFullPathName().toRawUTF8(), &info) != 0 || ! S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
        return std::nullopt;
    return (juce::int64) info.st_mtim.tv_sec * 1000 + (juce::int64) info.st_mtim.tv_nsec / 1000000;
}

// Removes the temporary files of writes to `target` that were last changed
// before `cutOffMs`: what a writer killed mid-way left behind. Returns how
// many went.
int removeTemporariesOf(const juce::File& target, juce::int64 cutOffMs)
{
    int removed = 0;
    const auto pattern = target.getFileNameWithoutExtension() + "_temp*";
    for (const auto& entry : juce::RangedDirectoryIterator(target.getParentDirectory(), false, pattern, juce::File::findFiles))
    {
        const auto file = entry.getFile();
        if (! isTemporaryNameFor(file.getFileName(), target))
            continue;
        if (const auto modified = ownFileModifiedMs(file); modified && *modified < cutOffMs
                                                           && ::unlink(file.getFullPathName().toRawUTF8()) == 0)
            ++removed;
    }
    return removed;
}

// Flushes, verifies and renames a finished temporary file.
juce::String verifyAndReplace(const juce::File& temporary, const juce::File& target, juce::int64 expectedSize,
                              const juce::String& expectedDigest)
{
    if (temporary.getSize() != expectedSize || ! syncFile(temporary) || sha256HexOfFile(temporary) != expectedDigest)
        return "Atomic write size or SHA-256 verification failed";
    return replaceTargetWith(temporary, target);
}
} // namespace

juce::var FileSystemManager::beginAtomicWrite(const juce::String& targetPath, juce::int64 expectedBytes,
                                              const juce::String& sha256) const
{
    const auto file = allowedTarget(*this, targetPath);
    const auto digest = normaliseDigest(sha256);

    if (! file)
        return failure("Atomic write target is outside Tarnvelle data directories");

    if (expectedBytes < 0 || expectedBytes > maxAtomicWriteBytes || ! isValidDigest(digest))
        return failure("Invalid atomic write size or SHA-256");

    juce::Array<juce::File> createdFolders;
    const auto folderError = createFolder(file->getParentDirectory(), &createdFolders);
    if (folderError.isNotEmpty())
        return failure("Failed to create atomic write directory: " + folderError);

    removeTemporariesOf(*file, earlierRunCutOffMs());
    auto record = std::make_unique<AtomicWriteState>(*file);
    const auto created = record->temporary.getFile().create();
    if (created.failed())
    {
        record.reset();
        removeCreatedFolders(createdFolders);
        return failure("Failed to create atomic write temporary file: " + created.getErrorMessage());
    }

    record->expectedSize = expectedBytes;
    record->expectedDigest = digest;
    const auto writeId = juce::Uuid().toDashedString().removeCharacters("-").toLowerCase();

    bool busy = false;
    {
        const juce::ScopedLock sl(transactionLock);
        const auto now = nowMs();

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

        if (! transactions.empty())
        {
            juce::int64 declared = 0;
            for (auto& entry : transactions)
                declared += entry.second->expectedSize;

            busy = (int) transactions.size() > maxOpenAtomicWrites - 1 || declared + expectedBytes > maxDeclaredAtomicBytes;
        }

        if (! busy)
        {
            record->lastActivity = now;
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
    if (! decodeStandardBase64(base64, chunk) || chunk.getSize() > (size_t) maxAtomicChunkBytes)
        return failure("Invalid or oversized atomic write chunk");

    const juce::ScopedLock sl(transactionLock);
    auto it = transactions.find(writeId);
    if (it == transactions.end())
        return failure(endedWriteReason(writeId));

    auto& record = *it->second;
    const auto length = (juce::int64) chunk.getSize();
    if (offset != record.bytesWritten || offset + length > record.expectedSize)
        return failure("Atomic write chunk offset or size mismatch");

    {
        juce::FileOutputStream out(record.temporary.getFile(), 16384);
        if (out.failedToOpen())
            return failure("Failed to open atomic write temporary file: " + out.getStatus().getErrorMessage());

        // A failed earlier attempt may have left bytes past the offset; they
        // are overwritten or cut off here.
        if (! out.setPosition(record.bytesWritten) || out.truncate().failed())
            return failure("Failed to seek atomic write temporary file");

        if (! out.write(chunk.getData(), chunk.getSize()))
            return failure("Failed to append atomic write chunk");

        out.flush();
        if (out.getStatus().failed())
            return failure("Failed to flush atomic write chunk");
    }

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
        record = std::move(it->second);
        transactions.erase(it);
    }

    if (record->bytesWritten != record->expectedSize)
        return failure("Atomic write size or SHA-256 verification failed");

    const auto error = verifyAndReplace(record->temporary.getFile(), record->target, record->expectedSize,
                                        record->expectedDigest);
    if (error.isNotEmpty())
        return failure(error);

    return makeObject({ { "success", true },
                        { "path", record->target.getFullPathName() },
                        { "size", record->expectedSize } });
}

juce::var FileSystemManager::abortAtomicWrite(const juce::String& writeId) const
{
    const juce::ScopedLock sl(transactionLock);
    const bool removed = transactions.erase(writeId) > 0;
    return makeObject({ { "success", removed } });
}

juce::var FileSystemManager::writeFileAtomic(const juce::String& targetPath, const juce::MemoryBlock& data,
                                             const juce::String& sha256) const
{
    const auto file = allowedTarget(*this, targetPath);
    const auto digest = normaliseDigest(sha256);

    if (! file)
        return failure("Atomic write target is outside Tarnvelle data directories");

    if ((juce::int64) data.getSize() > maxAtomicWriteBytes || ! isValidDigest(digest))
        return failure("Invalid atomic write size or SHA-256");

    if (sha256Hex(data.getData(), data.getSize()) != digest)
        return failure("Atomic write SHA-256 verification failed");

    juce::Array<juce::File> createdFolders;
    const auto folderError = createFolder(file->getParentDirectory(), &createdFolders);
    if (folderError.isNotEmpty())
        return failure("Failed to create atomic write directory: " + folderError);

    removeTemporariesOf(*file, earlierRunCutOffMs());
    const auto error = [&]() -> juce::String
    {
        juce::TemporaryFile temp(*file);
        {
            juce::FileOutputStream out(temp.getFile(), 16384);
            if (out.failedToOpen() || ! out.write(data.getData(), data.getSize()))
                return "Failed to write atomic write temporary file: " + out.getStatus().getErrorMessage();

            out.flush();
            if (out.getStatus().failed())
                return "Failed to flush atomic write temporary file: " + out.getStatus().getErrorMessage();
        }
        return verifyAndReplace(temp.getFile(), *file, (juce::int64) data.getSize(), digest);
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

juce::int64 FileSystemManager::earlierRunCutOffMs() const
{
    // What this run writes is newer than its start. File times advance in
    // steps of a few milliseconds, so a second's margin keeps a file written
    // just after the start from looking older.
    return startedAtMs - 1000;
}

int FileSystemManager::removeAbandonedTemporaries(juce::int64 cutOffMs) const
{
    // Only a temporary beside its target counts: the name alone could be a
    // user's own file.
    int removed = 0;
    for (const auto& folder : { documentsFolder, configurationFolder })
        for (const auto& entry : juce::RangedDirectoryIterator(folder, true, "*_temp*", juce::File::findFiles,
                                                                juce::File::FollowSymlinks::no))
        {
            const auto file = entry.getFile();
            const auto name = file.getFileNameWithoutExtension();
            const auto target = file.getSiblingFile(name.upToLastOccurrenceOf("_temp", false, false) + file.getFileExtension());
            if (name.contains("_temp") && target.existsAsFile() && isTemporaryNameFor(file.getFileName(), target))
                if (const auto modified = ownFileModifiedMs(file); modified && *modified < cutOffMs
                                                                   && ::unlink(file.getFullPathName().toRawUTF8()) == 0)
                    ++removed;
        }
    return removed;
}

void FileSystemManager::noteEndedWrite(const juce::String& writeId, const juce::String& reason) const
{
    // A few recent ones are enough: a writer asks about its write right away.
    constexpr size_t remembered = 64;
    endedWrites.emplace_back(writeId, reason);
    if (endedWrites.size() > remembered)
        endedWrites.pop_front();
}

juce::String FileSystemManager::endedWriteReason(const juce::String& writeId) const
{
    for (const auto& [id, reason] : endedWrites)
        if (id == writeId)
            return reason;
    return "Atomic write transaction not found";
}

int FileSystemManager::openAtomicWriteCountForTesting() const
{
    const juce::ScopedLock sl(transactionLock);
    return (int) transactions.size();
}
