/*
 * Prepares a support case on disk: it checks the arguments, compresses the session piece by piece,
 * writes the breadcrumbs beside the archive and answers both paths and sizes. Once the archive has
 * been opened, an outcome other than "ready" deletes it again. Discarding works from paths handed
 * in later and touches only files directly in the given folder.
 */
#include "diagnostics/CaseUpload.h"

#include "platform/JsonWriter.h"
#include "platform/RegularFileInputStream.h"
#include "platform/FileWrite.h"

#include <juce_events/juce_events.h>

namespace tarnvelle::caseupload
{
namespace
{
constexpr int pieceBytes = 65536;

std::function<void(juce::int64)>& pieceHook()
{
    // Read without a lock, so it must be set before prepare runs on another thread.
    static std::function<void(juce::int64)> hook;
    return hook;
}

bool hasOnlySafeCharacters(const juce::String& text)
{
    // Neither a dot nor a path separator is in the set, so a stem stays a plain file name. Empty
    // text passes, which is why callers test for it themselves.
    return text.containsOnly("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-");
}

juce::var object(std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    auto* o = new juce::DynamicObject();
    for (auto& [name, value] : properties)
        o->setProperty(name, value);
    return juce::var(o);
}
} // namespace

bool isSafeId(const juce::String& id)
{
    return id.isNotEmpty() && id.length() <= 128 && hasOnlySafeCharacters(id);
}

juce::var errorResult(const juce::String& code)
{
    return object({ { "status", "error" }, { "error", code } });
}

juce::var prepare(const juce::File& projectFile, const juce::File& outDir, const juce::String& stem, juce::int64 maxBytes,
                  const juce::var& breadcrumbs)
{
    if (auto* manager = juce::MessageManager::getInstanceWithoutCreating(); manager != nullptr && manager->isThisTheMessageThread())
        return errorResult("message_thread");
    if (stem.isEmpty() || stem.length() > 160 || ! hasOnlySafeCharacters(stem))
        return errorResult("invalid_stem");
    if (maxBytes < 1)
        return errorResult("invalid_max_bytes");
    if (! projectFile.existsAsFile())
        return errorResult("project_not_found");
    if (! outDir.createDirectory())
        return errorResult("out_dir_unavailable");

    const auto archive = outDir.getChildFile(stem + ".tvs.gz");
    const auto breadcrumbsFile = outDir.getChildFile(stem + ".breadcrumbs.json");
    // JUCE opens an existing file for output at its end, so an archive left by an earlier case of
    // the same stem would be appended to.
    archive.deleteFile();
    breadcrumbsFile.deleteFile();

    tarnvelle::RegularFileInputStream input(projectFile);
    if (! input.openedOk())
        return errorResult("project_unreadable");
    const auto projectSize = input.getTotalLength();

    auto fileStream = std::make_unique<juce::FileOutputStream>(archive, 16384);
    if (! fileStream->openedOk())
    {
        fileStream.reset();
        archive.deleteFile();
        return errorResult("tvs_unwritable");
    }
    // The compressor takes the stream over below; this plain pointer is valid only as long as the
    // compressor lives.
    auto* rawFile = fileStream.get();

    bool tooLarge = false, writeFailed = false;
    juce::int64 bytesRead = 0;
    {
        // Leaving the block destroys the compressor and with it the file stream, so the size read
        // afterwards is final.
        juce::GZIPCompressorOutputStream gzip(fileStream.release(), 9, true, juce::GZIPCompressorOutputStream::windowBitsGZIP);
        juce::HeapBlock<char> buffer(pieceBytes);
        // With full reads, a session of 150000 bytes takes three pieces: 65536, 65536 and 18928.
        while (input.getPosition() < projectSize)
        {
            const auto got = input.read(buffer.get(), pieceBytes);
            if (got <= 0)
                break;
            bytesRead += got;
            if (pieceHook())
                pieceHook()(bytesRead);
            if (! gzip.write(buffer.get(), (size_t) got))
            {
                writeFailed = true;
                break;
            }
            // Counts compressed bytes already handed on; the compressor may hold more back, so
            // this only stops a hopeless copy early and the size test after closing decides.
            if (rawFile->getPosition() > maxBytes)
            {
                tooLarge = true;
                break;
            }
        }
        // The last compressed data goes out here, so the file's status is read after it.
        gzip.flush();
        writeFailed = writeFailed || rawFile->getStatus().failed();
    }

    if (writeFailed)
    {
        // A partial archive would be uploaded as if it were the session.
        archive.deleteFile();
        return errorResult("tvs_write_failed");
    }
    // After an early stop this is the size reached so far, not that of the whole session.
    const auto size = archive.getSize();
    if (tooLarge || size > maxBytes)
    {
        archive.deleteFile();
        return object({ { "status", "too_large" }, { "tvsBytes", size } });
    }
    if (bytesRead < projectSize)
    {
        // The session ended early (it shrank or a read failed): not a copy of it.
        archive.deleteFile();
        return errorResult("project_unreadable");
    }

    // A non-empty result of the replacement means failure; the archive then goes too, as a case
    // needs both files.
    auto text = juce::JSON::toString(breadcrumbs, false);
    if (tarnvelle::filewrite::replaceFileWithText(breadcrumbsFile, text.replace("\r\n", "\n"), "\n").isNotEmpty())
    {
        archive.deleteFile();
        return errorResult("breadcrumbs_unwritable");
    }
    return object({ { "status", "ready" },
                    { "tvsPath", archive.getFullPathName() },
                    { "breadcrumbsPath", breadcrumbsFile.getFullPathName() },
                    { "tvsBytes", archive.getSize() },
                    { "breadcrumbsBytes", breadcrumbsFile.getSize() } });
}

void setPieceHookForTesting(std::function<void(juce::int64 bytesRead)> hook)
{
    pieceHook() = std::move(hook);
}

int discard(const juce::File& outDir, const juce::StringArray& paths)
{
    int deleted = 0;
    for (auto& path : paths)
    {
        if (! (path.startsWithChar('/') || path.startsWithChar('~')) || path.containsChar(0))
            continue;
        const juce::File file(path);
        // With outDir /a/b, the path /a/b/c.gz qualifies and /a/b/d/c.gz does not.
        if (file.getParentDirectory().getFullPathName() != outDir.getFullPathName())
            continue;
        if (file.existsAsFile() && file.deleteFile())
            ++deleted;
    }
    return deleted;
}
} // namespace tarnvelle::caseupload
