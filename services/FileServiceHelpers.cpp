/*
 * Small building blocks for file operations: result objects, path checks, SHA-256 digests,
 * flushing to disk and creating folders that can be undone. Memory and file digests run through
 * one OpenSSL wrapper, so both come out as the same lower-case hex text. Failures are reported by
 * value: an empty digest, false, no file or, from createFolder, a message that is empty on
 * success.
 */
#include "services/FileServiceHelpers.h"

#include "platform/RegularFileInputStream.h"
#include "platform/RepairedFileNames.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvelle::fileservice
{
juce::var makeObject(std::initializer_list<std::pair<const char*, juce::var>> members)
{
    // The var takes over the reference-counted object, so nothing here deletes it.
    auto* object = new juce::DynamicObject();
    for (auto& [name, value] : members)
        object->setProperty(name, value);
    return juce::var(object);
}

juce::var failure(const juce::String& error)
{
    return makeObject({ { "success", false }, { "error", error } });
}

std::optional<juce::File> absoluteFile(const juce::String& pathText)
{
    // Relative paths are refused, so no result depends on the current working directory.
    if (pathText.isEmpty() || ! juce::File::isAbsolutePath(pathText))
        return std::nullopt;
    // A name that is not UTF-8 comes back as the listing showed it.
    return fileForRepairedPath(juce::File(pathText));
}

namespace
{
// ok stays false after the first failed step, so callers need not check each update; finish then
// returns an empty string.
struct DigestContext
{
    DigestContext() : ctx(EVP_MD_CTX_new()) { ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1; }
    ~DigestContext() { EVP_MD_CTX_free(ctx); }

    void update(const void* data, size_t size) { ok = ok && EVP_DigestUpdate(ctx, data, size) == 1; }

    juce::String finish()
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (! ok || EVP_DigestFinal_ex(ctx, digest, &length) != 1)
            return {};
        // Group size 0 keeps spaces out of the hex text.
        return juce::String::toHexString(digest, (int) length, 0).toLowerCase();
    }

    EVP_MD_CTX* ctx;
    bool ok = false;
};
} // namespace

juce::String sha256Hex(const void* data, size_t size)
{
    DigestContext digest;
    digest.update(data, size);
    return digest.finish();
}

juce::String sha256HexOfFile(const juce::File& file)
{
    RegularFileInputStream in(file);
    if (! in.openedOk())
        return {};

    DigestContext digest;
    juce::HeapBlock<char> buffer(1 << 16);
    for (;;)
    {
        const auto n = in.read(buffer.get(), 1 << 16);
        // Tested before the end-of-file check, so a read that fails midway does not yield the
        // digest of half a file.
        if (in.error() != 0)
            return {};
        if (n <= 0)
            break;
        digest.update(buffer.get(), (size_t) n);
    }
    return digest.finish();
}

juce::String normaliseDigest(const juce::String& text)
{
    return text.trim().toLowerCase();
}

bool isValidDigest(const juce::String& normalised)
{
    // Expects the output of normaliseDigest, since upper-case digits fail here. 64 digits stand
    // for the 32 bytes of SHA-256.
    return normalised.length() == 64 && normalised.containsOnly("0123456789abcdef");
}

bool syncFile(const juce::File& file)
{
    const int fd = ::open(file.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

juce::String createFolder(const juce::File& folder, juce::Array<juce::File>* created)
{
    juce::Array<juce::File> missing;
    // Walks up to the nearest existing level, and inserting at the front puts parents first. For
    // /a/b/c with only /a present, missing becomes /a/b, /a/b/c.
    for (auto level = folder; ! level.exists() && level.getParentDirectory() != level; level = level.getParentDirectory())
        missing.insert(0, level);

    // One level at a time, so that what was made is known exactly.
    juce::Array<juce::File> made;
    for (auto& level : missing)
    {
        const auto result = level.createDirectory();
        if (result.failed())
        {
            // A failure halfway removes the levels made so far.
            removeCreatedFolders(made);
            return result.getErrorMessage();
        }
        made.add(level);
    }

    // Something that is not a folder stands in the way.
    if (! folder.isDirectory())
    {
        const auto message = folder.createDirectory().getErrorMessage();
        return message.isNotEmpty() ? message : juce::String("Not a folder");
    }

    // Filled only on success, so the caller can undo exactly these folders later.
    if (created != nullptr)
        created->addArray(made);
    return {};
}

void removeCreatedFolders(const juce::Array<juce::File>& created)
{
    // Goes backwards, deepest first, because rmdir removes only empty folders. One that has gained
    // contents meanwhile therefore stays.
    for (int i = created.size(); --i >= 0;)
        ::rmdir(created.getReference(i).getFullPathName().toRawUTF8());
}
} // namespace tarnvelle::fileservice
