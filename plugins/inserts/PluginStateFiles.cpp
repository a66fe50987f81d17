/*
 * Stores plug-in state blobs as files named by the SHA-256 of their content and reads them back
 * only when size and digest still match. makeReference and writeSidecar derive the same path from
 * the same bytes, so a reference can be made before or after its file is written. Reading goes the
 * other way: isValidReference checks the JSON, fileMatches checks the bytes, and readVerifiedState
 * decodes them last. copySidecars joins both directions, reading from one root and writing to the
 * other.
 */
#include "plugins/inserts/PluginStateFiles.h"

#include "platform/RecordedTemporaryFile.h"
#include "platform/RegularFileInputStream.h"

#include <juce_cryptography/juce_cryptography.h>

namespace tarnvelle::plugin_state
{
namespace
{
const juce::String folderName { "plugin-state" };

juce::String relativePathFor(const juce::String& digest)
{
    return folderName + "/sha256-" + digest + ".tvs-plugin-state";
}

// bytesOut may be null when only the verdict matters, and is left untouched on a false result.
bool fileMatches(const juce::File& file, juce::int64 size, const juce::String& digest, juce::MemoryBlock* bytesOut)
{
    if (! file.existsAsFile() || file.getSize() != size)
        return false;
    // The session's folder is the user's: a named pipe there is never waited on.
    juce::MemoryBlock bytes;
    tarnvelle::RegularFileInputStream in(file);
    if (! in.openedOk())
        return false;
    in.readIntoMemoryBlock(bytes);
    // The size is tested again because the file can change between the first look and the read.
    if (in.error() != 0 || (juce::int64) bytes.getSize() != size || sha256Hex(bytes) != digest)
        return false;
    if (bytesOut != nullptr)
        *bytesOut = std::move(bytes);
    return true;
}
} // namespace

juce::String sha256Hex(const juce::MemoryBlock& bytes)
{
    return juce::SHA256(bytes).toHexString().removeCharacters(" ").toLowerCase();
}

juce::var makeReference(const juce::MemoryBlock& state)
{
    const auto digest = sha256Hex(state);
    auto reference = std::make_unique<juce::DynamicObject>();
    reference->setProperty("version", 1);
    reference->setProperty("path", relativePathFor(digest));
    reference->setProperty("sha256", digest);
    reference->setProperty("size", (juce::int64) state.getSize());
    // The var takes over the object through its reference count, so release() leaks nothing.
    return juce::var(reference.release());
}

bool isValidReference(const juce::var& reference, juce::String& path, juce::String& sha256, juce::int64& size)
{
    if (reference.getDynamicObject() == nullptr)
        return false;
    path = reference.getProperty("path", {}).toString();
    sha256 = reference.getProperty("sha256", {}).toString().toLowerCase();
    const auto& sizeValue = reference.getProperty("size", {});
    // A missing size becomes -1 and fails the range test below; converted directly it would read
    // as 0, a valid size.
    size = sizeValue.isVoid() || sizeValue.isUndefined() ? -1 : (juce::int64) sizeValue;
    const auto& versionValue = reference.getProperty("version", {});
    const int version = versionValue.isVoid() || versionValue.isUndefined() ? 0 : (int) versionValue;
    // The path must equal the recomputed one, so a reference cannot point elsewhere, for example
    // through "../". The digest was lower-cased but the path was not: a path with upper-case hex
    // digits fails.
    return version == 1 && size >= 0 && sha256.length() == 64 && sha256.containsOnly("0123456789abcdef")
           && path == relativePathFor(sha256);
}

bool writeSidecar(const juce::MemoryBlock& state, const juce::File& rootFolder, juce::String& error)
{
    const auto digest = sha256Hex(state);
    const auto target = rootFolder.getChildFile(relativePathFor(digest));
    // A file with the right name but the wrong content fails this test and is replaced below.
    if (fileMatches(target, (juce::int64) state.getSize(), digest, nullptr))
        return true;

    if (! target.getParentDirectory().createDirectory())
    {
        error = "Could not create external plugin state directory.";
        return false;
    }
    // Beside the target first, then moved over it, so a reader never sees half a file.
    tarnvelle::RecordedTemporaryFile temporary(target);
    // An empty blob is refused here with the same error as a failed write.
    if (state.getSize() == 0 || ! temporary.writeData(state.getData(), state.getSize())
        || ! temporary.overwriteTargetFileWithTemporary())
    {
        error = "Could not atomically write external plugin state sidecar.";
        return false;
    }
    return true;
}

std::optional<juce::MemoryBlock> readVerifiedSidecar(const juce::File& rootFolder, const juce::var& reference, juce::String* problem)
{
    const auto fail = [problem](const char* why) -> std::optional<juce::MemoryBlock> {
        if (problem != nullptr)
            *problem = why;
        return std::nullopt;
    };
    juce::String path, digest;
    juce::int64 size = -1;
    if (! isValidReference(reference, path, digest, size))
        return fail("its state file reference is not valid");
    if (rootFolder == juce::File())
        return fail("the session's folder is not known");
    const auto file = rootFolder.getChildFile(path);
    if (! file.isAChildOf(rootFolder))
        return fail("its state file lies outside the session's folder");
    // Tested apart from fileMatches, whose single false could not tell a missing file from a
    // changed one.
    if (! file.existsAsFile())
        return fail("its state file is missing");
    juce::MemoryBlock bytes;
    if (! fileMatches(file, size, digest, &bytes))
        return fail("failed hash verification");
    return bytes;
}

std::optional<juce::ValueTree> readVerifiedState(const juce::File& rootFolder, const juce::var& reference, juce::String* problem)
{
    const auto bytes = readVerifiedSidecar(rootFolder, reference, problem);
    if (! bytes.has_value())
        return std::nullopt;
    // false lets the stream read the bytes in place; they outlive it in this scope.
    juce::MemoryInputStream stream(*bytes, false);
    auto tree = juce::ValueTree::readFromStream(stream);
    // A matching digest proves only that the bytes are the referenced ones, not that they form a
    // tree.
    if (tree.isValid())
        return tree;
    if (problem != nullptr)
        *problem = "its state file could not be decoded";
    return std::nullopt;
}

bool copySidecars(const juce::File& sourceRoot, const juce::File& destinationRoot, const juce::var& references,
                  juce::String& error)
{
    const auto* list = references.getArray();
    if (list == nullptr)
        return true;
    if (sourceRoot == juce::File() || destinationRoot == juce::File())
    {
        error = "External plugin state copy requires source and destination roots.";
        return false;
    }
    // Stops at the first failure, leaving files already copied in the destination. A reference
    // listed twice costs only another check: the second time writeSidecar finds its file.
    for (const auto& reference : *list)
    {
        juce::String path, digest;
        juce::int64 size = -1;
        if (! isValidReference(reference, path, digest, size))
        {
            error = "Invalid external plugin state reference.";
            return false;
        }
        const auto source = sourceRoot.getChildFile(path);
        if (! source.isAChildOf(sourceRoot) || ! source.existsAsFile() || source.getSize() != size)
        {
            error = "External plugin state sidecar is missing: " + path;
            return false;
        }
        juce::MemoryBlock bytes;
        if (! fileMatches(source, size, digest, &bytes))
        {
            error = "External plugin state sidecar failed hash verification: " + path;
            return false;
        }
        // The bytes were just verified, so writeSidecar computes the same digest and the copy gets
        // the same relative path.
        if (! writeSidecar(bytes, destinationRoot, error))
            return false;
    }
    return true;
}
} // namespace tarnvelle::plugin_state
