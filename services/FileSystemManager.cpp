#include "services/FileSystemManager.h"

#include "platform/AppFolders.h"
#include "platform/CanonicalPath.h"
#include "platform/FileWrite.h"
#include "platform/OsErrorText.h"
#include "platform/RecordedTemporaryFile.h"
#include "platform/RegularFileInputStream.h"
#include "services/FileServiceHelpers.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

using namespace tarnvelle::fileservice;
namespace canonical = tarnvelle::canonicalpath;

namespace
{
// Copies an opened source's bytes into a fresh file, checking every step so
// that a short copy is never mistaken for a good one. Answers "" or why not.
juce::String copyContents(tarnvelle::RegularFileInputStream& in, const juce::File& destination)
{
    if (! in.openedOk())
        return "the source cannot be read: " + tarnvelle::osErrorText(in.error() != 0 ? in.error() : EACCES);

    const auto expected = in.getTotalLength();
    tarnvelle::CheckedFileOutputStream out(destination, tarnvelle::CheckedFileOutputStream::Open::existing);
    if (! out.openedOk())
        return out.getErrorText();
    const auto copied = out.writeFromInputStream(in, -1);
    if (in.error() != 0)
        return "cannot read the source: " + tarnvelle::osErrorText(in.error());
    if (const auto error = out.finish(); error.isNotEmpty())
        return error;
    if (copied != expected)
        return "the source changed while it was copied";
    return {};
}

// Copies beside the destination and moves the copy over it, so a failed copy
// leaves the old destination as it was. Answers "" or why not.
juce::String copyOver(tarnvelle::RegularFileInputStream& in, const juce::File& destination,
                      const std::shared_ptr<tarnvelle::TemporaryFileJournal>& journal)
{
    tarnvelle::RecordedTemporaryFile temp(destination, journal);
    if (! temp.createdOk())
        return temp.creationError();
    if (auto copyError = copyContents(in, temp.getFile()); copyError.isNotEmpty())
        return copyError;
    return temp.replaceTarget();
}

// The reason of a failed write for the page: what the system said.
juce::String withReason(const juce::String& text, const juce::String& reason)
{
    return reason.isNotEmpty() ? text + ": " + reason : text;
}

// The reply to a read whose file could not be opened: a missing file (or a
// folder) is "not found", a file that cannot be opened failed to read, and
// anything else (a named pipe, a device) is named for what it is and never
// waited on.
juce::var openFailure(const juce::String& notFoundPrefix, const juce::String& path,
                      tarnvelle::RegularFileInputStream::Kind kind)
{
    using Kind = tarnvelle::RegularFileInputStream::Kind;
    if (kind == Kind::missing || kind == Kind::folder)
        return failure(notFoundPrefix + path);
    if (kind == Kind::unreadable)
        return failure("Failed to read file: " + path);
    return failure(tarnvelle::RegularFileInputStream::notRegularMessage(path, kind));
}
} // namespace

FileSystemManager::FileSystemManager()
    : FileSystemManager(Folders { tarnvelle::appfolders::documentsFolder(), tarnvelle::appfolders::configurationFolder() })
{
}

FileSystemManager::FileSystemManager(Folders folders, tarnvelle::NetworkTransfers::Limits limits)
    : transfers(std::make_unique<tarnvelle::NetworkTransfers>(limits))
{
    // Folders that cannot be created are not reported: later writes create
    // their parent folders themselves.
    documentsFolder = folders.documentsAppFolder;
    documentsFolder.createDirectory();
    configurationFolder = folders.configurationAppFolder;
    configurationFolder.createDirectory();
    sessionsDir = documentsFolder.getChildFile("Sessions");
    sessionsDir.createDirectory();
    journal = std::make_shared<tarnvelle::TemporaryFileJournal>(configurationFolder.getChildFile(temporaryFileJournalName),
                                                                 juce::Array<juce::File> { documentsFolder, configurationFolder });
}

FileSystemManager::~FileSystemManager()
{
    {
        const juce::ScopedLock sl(transactionLock);
        transactions.clear();
    }
    transfers.reset();
}

juce::int64 FileSystemManager::nowMs() const
{
    return wallClock ? wallClock() : juce::Time::currentTimeMillis();
}

//==============================================================================
juce::var FileSystemManager::getSessionsDir() const { return makeObject({ { "path", sessionsDir.getFullPathName() } }); }
juce::var FileSystemManager::getAppDataDir() const { return makeObject({ { "path", documentsFolder.getFullPathName() } }); }
juce::var FileSystemManager::getAppSupportDir() const { return makeObject({ { "path", configurationFolder.getFullPathName() } }); }

//==============================================================================
void FileSystemManager::registerAllowedWriteRoot(const juce::String& path)
{
    // "." and ".." would be folded away by the framework's path rules and
    // name another folder than the one shown to the user.
    if (! (path.startsWithChar('/') || path.startsWithChar('~')) || canonical::hasDotComponent(path))
        return;

    const auto absolute = juce::File(path).getFullPathName();
    const juce::ScopedLock sl(writeRootLock);
    writeRoots.addIfNotAlreadyThere(absolute);
}

juce::StringArray FileSystemManager::allowedWriteRoots() const
{
    const juce::ScopedLock sl(writeRootLock);
    return writeRoots;
}

bool FileSystemManager::isAllowedAtomicWriteTarget(const juce::File& target) const
{
    // The target is what rename will replace: its folders resolved, a final
    // link kept as the link. Roots are resolved as folders.
    const auto resolvedTarget = canonical::resolve(target, false);
    if (! resolvedTarget)
        return false;

    auto insideFolder = [&](const juce::File& folder)
    {
        const auto resolvedFolder = canonical::resolve(folder, true);
        return resolvedFolder && canonical::isInside(*resolvedTarget, *resolvedFolder);
    };

    if (insideFolder(documentsFolder) || insideFolder(configurationFolder)
        || insideFolder(juce::File::getSpecialLocation(juce::File::tempDirectory)))
        return true;

    for (auto& root : allowedWriteRoots())
        if (insideFolder(juce::File(root)))
            return true;
    return false;
}

//==============================================================================
juce::var FileSystemManager::readFile(const juce::String& path) const
{
    const auto file = absoluteFile(path);
    if (! file)
        return failure("File not found: " + path);

    // An unreadable file must not look like an empty one: the page would
    // take it for an empty document.
    tarnvelle::RegularFileInputStream in(*file);
    if (! in.openedOk())
        return openFailure("File not found: ", path, in.kind());

    const auto contents = in.readEntireStreamAsString();
    if (in.error() != 0)
        return failure("Failed to read file: " + path);
    return makeObject({ { "success", true }, { "contents", contents } });
}

juce::var FileSystemManager::writeFile(const juce::String& path, const juce::String& contents) const
{
    const auto file = absoluteFile(path);
    if (! file || file->isDirectory())
        return failure("Failed to write file: " + path);

    juce::Array<juce::File> createdFolders;
    if (const auto folderError = createFolder(file->getParentDirectory(), &createdFolders); folderError.isNotEmpty())
        return failure(withReason("Failed to write file: " + path, folderError));

    // Every byte is on disk before the old file is replaced: a full disk
    // answers its reason and leaves the old file whole.
    const auto error = tarnvelle::filewrite::replaceFileWithText(*file, contents, "\r\n", { journal });
    if (error.isNotEmpty())
    {
        removeCreatedFolders(createdFolders);
        return failure(withReason("Failed to write file: " + path, error));
    }
    return makeObject({ { "success", true }, { "path", file->getFullPathName() } });
}

juce::var FileSystemManager::readFileBase64(const juce::String& path) const
{
    const auto file = absoluteFile(path);
    if (! file)
        return failure("File not found: " + path);

    tarnvelle::RegularFileInputStream in(*file);
    if (! in.openedOk())
        return openFailure("File not found: ", path, in.kind());

    juce::MemoryBlock data;
    in.readIntoMemoryBlock(data);
    if (in.error() != 0 || (juce::int64) data.getSize() != in.getTotalLength())
        return failure("Failed to read file: " + path);

    return makeObject({ { "success", true },
                        { "base64", data.toBase64Encoding() },
                        { "size", (juce::int64) data.getSize() } });
}

bool FileSystemManager::decodeStandardBase64(const juce::String& text, juce::MemoryBlock& out)
{
    out.reset();
    juce::MemoryOutputStream stream(out, false);
    const bool ok = juce::Base64::convertFromBase64(stream, text);
    stream.flush();
    return ok;
}

juce::var FileSystemManager::writeFileBase64(const juce::String& path, const juce::String& base64) const
{
    const auto file = absoluteFile(path);

    juce::MemoryBlock data;
    if (! decodeStandardBase64(base64, data))
        return failure("Invalid base64 data");

    if (! file || file->isDirectory())
        return failure("Failed to open file for writing");

    juce::Array<juce::File> createdFolders;
    createFolder(file->getParentDirectory(), &createdFolders);

    // Written beside the target and moved over it only when every byte is on
    // disk, so a full disk never leaves a cut-off file where the old one was.
    const auto error = tarnvelle::filewrite::replaceFile(*file, data.getData(), data.getSize(), { journal });
    if (error.isNotEmpty())
    {
        removeCreatedFolders(createdFolders);
        return failure(withReason("Failed to write file: " + path, error));
    }
    return makeObject({ { "success", true }, { "path", file->getFullPathName() }, { "size", file->getSize() } });
}

juce::var FileSystemManager::fileExists(const juce::String& path) const
{
    const auto file = absoluteFile(path);
    if (! file)
        return makeObject({ { "exists", false }, { "isFile", false }, { "isDirectory", false } });

    auto result = makeObject({ { "exists", file->exists() },
                               { "isFile", file->existsAsFile() },
                               { "isDirectory", file->isDirectory() } });
    if (file->existsAsFile())
        result.getDynamicObject()->setProperty("size", file->getSize());
    return result;
}

juce::var FileSystemManager::ensureDir(const juce::String& path) const
{
    const auto file = absoluteFile(path);
    if (! file)
        return makeObject({ { "success", false }, { "path", path }, { "error", "Cannot create folder " + path + ": the path is not absolute" } });
    // A creation that fails part-way takes away the levels it made.
    const auto error = createFolder(*file);
    if (error.isNotEmpty())
        return makeObject({ { "success", false },
                            { "path", file->getFullPathName() },
                            { "error", "Cannot create folder " + file->getFullPathName() + ": " + error } });
    return makeObject({ { "success", true }, { "path", file->getFullPathName() } });
}

juce::var FileSystemManager::listDir(const juce::String& path) const
{
    // A relative path names no folder; it is refused rather than listed as empty.
    const auto folder = absoluteFile(path);
    if (! folder)
    {
        auto* error = new juce::DynamicObject();
        error->setProperty("code", "VALIDATION");
        error->setProperty("message", "Cannot list folder " + path + ": the path is not absolute");
        error->setProperty("path", path);
        return makeObject({ { "error", juce::var(error) } });
    }

    // What cannot be listed says why: a missing folder (or a link to none),
    // a file, a link loop or a folder that cannot be read is the error the
    // probe reports. Listing a missing folder as empty told the page that a
    // favourite folder since removed was there and held nothing.
    const auto fullPath = folder->getFullPathName();
    std::error_code ec;
    std::filesystem::directory_iterator probe(fullPath.toStdString(), ec);
    if (ec)
    {
        auto* error = new juce::DynamicObject();
        error->setProperty("code", "UNKNOWN");
        error->setProperty("message", "Cannot list folder " + fullPath + ": " + tarnvelle::osErrorText(ec.value()));
        error->setProperty("path", fullPath);
        error->setProperty("osError", ec.value());
        return makeObject({ { "error", juce::var(error) } });
    }

    juce::Array<juce::var> entries;
    for (auto& child : folder->findChildFiles(juce::File::findFilesAndDirectories, false, "*"))
    {
        entries.add(makeObject({ { "name", child.getFileName() },
                                 { "path", child.getFullPathName() },
                                 { "isFile", child.existsAsFile() },
                                 { "isDirectory", child.isDirectory() },
                                 { "size", child.getSize() },
                                 { "lastModified", child.getLastModificationTime().toMilliseconds() } }));
    }
    return juce::var(entries);
}

juce::var FileSystemManager::copyFile(const juce::String& sourcePath, const juce::String& destPath) const
{
    const auto source = absoluteFile(sourcePath);
    if (! source)
        return failure("Source file not found: " + sourcePath);

    using Kind = tarnvelle::RegularFileInputStream::Kind;
    tarnvelle::RegularFileInputStream in(*source);
    if (! in.openedOk() && in.kind() != Kind::unreadable)
        return openFailure("Source file not found: ", sourcePath, in.kind());

    const auto copyFailed = [&](const juce::String& path, const juce::String& reason)
    {
        return makeObject({ { "success", false }, { "path", path }, { "error", withReason("Failed to copy file to: " + destPath, reason) } });
    };

    const auto dest = absoluteFile(destPath);
    if (! dest)
        return copyFailed(destPath, "the path is not absolute");
    if (dest->isDirectory())
        return copyFailed(destPath, "it is a folder");

    juce::Array<juce::File> createdFolders;
    if (const auto folderError = createFolder(dest->getParentDirectory(), &createdFolders); folderError.isNotEmpty())
        return copyFailed(dest->getFullPathName(), folderError);

    const auto error = copyOver(in, *dest, journal);

    if (error.isNotEmpty())
    {
        removeCreatedFolders(createdFolders);
        return copyFailed(dest->getFullPathName(), error);
    }
    return makeObject({ { "success", true }, { "path", dest->getFullPathName() }, { "size", dest->getSize() } });
}

juce::var FileSystemManager::renameFile(const juce::String& sourcePath, const juce::String& destPath) const
{
    const auto source = absoluteFile(sourcePath);
    if (! source || ! source->existsAsFile())
        return failure("Source file not found: " + sourcePath);

    const auto dest = absoluteFile(destPath);
    if (! dest)
        return makeObject({ { "success", false }, { "path", destPath }, { "error", "Failed to rename file to: " + destPath } });

    if (dest->exists() && *dest != *source)
        return makeObject({ { "success", false }, { "exists", true }, { "error", "A file already exists at: " + destPath } });

    juce::Array<juce::File> createdFolders;
    createFolder(dest->getParentDirectory(), &createdFolders);
    const bool ok = source->moveFileTo(*dest);
    if (! ok)
        removeCreatedFolders(createdFolders);

    auto result = makeObject({ { "success", ok }, { "path", dest->getFullPathName() } });
    if (! ok)
        result.getDynamicObject()->setProperty("error", "Failed to rename file to: " + destPath);
    return result;
}

juce::var FileSystemManager::copyFileIfDifferent(const juce::String& sourcePath, const juce::String& destPath) const
{
    const auto source = absoluteFile(sourcePath);
    if (! source)
        return failure("Source file not found: " + sourcePath);

    using Kind = tarnvelle::RegularFileInputStream::Kind;
    tarnvelle::RegularFileInputStream in(*source);
    if (! in.openedOk() && in.kind() != Kind::unreadable)
        return openFailure("Source file not found: ", sourcePath, in.kind());

    const auto dest = absoluteFile(destPath);
    if (! dest || dest->isDirectory())
        return failure("Failed to copy file to: " + destPath);

    // Only a regular destination is compared: hashing reads it.
    if (tarnvelle::RegularFileInputStream::isRegular(*dest) && dest->getSize() == in.getTotalLength())
    {
        const auto a = sha256HexOfFile(*source);
        if (a.isNotEmpty() && a == sha256HexOfFile(*dest))
            return makeObject({ { "success", true }, { "copied", false }, { "path", dest->getFullPathName() } });
    }

    juce::Array<juce::File> createdFolders;
    const auto folderError = createFolder(dest->getParentDirectory(), &createdFolders);
    if (folderError.isNotEmpty())
        return failure("Failed to create destination directory: " + folderError);

    const auto error = copyOver(in, *dest, journal);

    if (error.isNotEmpty())
    {
        removeCreatedFolders(createdFolders);
        return failure(withReason("Failed to copy file to: " + destPath, error));
    }
    return makeObject({ { "success", true },
                        { "copied", true },
                        { "path", dest->getFullPathName() },
                        { "size", dest->getSize() } });
}
