/*
 * Turns a method name and a parameter object from the bridge into one FileSystemManager operation
 * and returns that operation's result. A fixed name list decides which methods belong here, and
 * call then checks the parameters it knows before comparing the name with each method in turn.
 * Request resources use the same atomic-write operations as ordinary files, but their target path
 * is generated here and reported back as resourceFile. Apart from the reference to the file
 * manager, no state is kept between calls, so a chunked write is followed through its writeId
 * alone.
 */
#include "services/FileServiceCommands.h"

#include "requests/RequestParameters.h"

namespace tarnvelle
{
namespace
{
// Byte counts and offsets of chunked writes; -1 (absent) lets the write
// decide, as it always has.
juce::int64 byteCount(requests::RequestParameters& r, const char* key)
{
    // The upper bound is 2^53, up to which a double holds each whole number exactly, so the cast
    // to int64 loses nothing.
    return (juce::int64) r.number(key, -1.0, -1.0, 9007199254740992.0);
}

juce::MemoryBlock utf8Bytes(const juce::String& s)
{
    // The size leaves out the terminating zero, so the file holds the text's bytes and nothing
    // more.
    return juce::MemoryBlock(s.toRawUTF8(), s.getNumBytesAsUTF8());
}

juce::var withResourceFile(juce::var result, const juce::File& file)
{
    // An operation may answer with plain error text instead of an object. getDynamicObject is then
    // null and the text passes through unchanged, as does an object whose success is false.
    if (auto* object = result.getDynamicObject(); object != nullptr && (bool) object->getProperty("success"))
        object->setProperty("resourceFile", file.getFullPathName());
    return result;
}

const juce::StringArray& fileMethods()
{
    // Must stay in step with the comparisons in call: a method handled there but absent here is
    // not claimed by handles. Matching is exact, including letter case.
    static const juce::StringArray names {
        "fs.getSessionsDir", "fs.getAppDataDir", "fs.getAppSupportDir", "fs.ensureDir", "fs.readFile",
        "fs.writeFile", "fs.deleteFile", "fs.listDir", "fs.fileExists", "fs.copyFile", "fs.renameFile",
        "fs.copyFileIfDifferent", "fs.writeFileAtomic", "fs.downloadFile", "fs.uploadFile", "fs.readFileBase64",
        "fs.writeFileBase64", "fs.beginAtomicWrite", "fs.appendAtomicWriteChunk", "fs.commitAtomicWrite",
        "fs.abortAtomicWrite", "bridge.beginRequestResource", "bridge.appendRequestResourceChunk",
        "bridge.commitRequestResource", "bridge.abortRequestResource", "bridge.writeRequestResource"
    };
    return names;
}
} // namespace

FileServiceCommands::FileServiceCommands(FileSystemManager& f) : files(f) {}

bool FileServiceCommands::handles(const juce::String& method)
{
    return fileMethods().contains(method);
}

juce::File FileServiceCommands::requestResourceFolder() const
{
    return files.configurationAppFolder().getChildFile("BridgeRequests");
}

juce::File FileServiceCommands::newRequestResourceFile() const
{
    // A fresh UUID for each request keeps parallel requests from sharing a file. Without its
    // dashes it adds 32 hex digits to the name.
    const auto id = juce::Uuid().toDashedString().removeCharacters("-").toLowerCase();
    return requestResourceFolder().getChildFile("request-" + id + ".json");
}

juce::var FileServiceCommands::call(const juce::String& m, const juce::var& p) const
{
    // Every parameter is checked before anything runs, so a wrong-typed one
    // is refused by name instead of reaching the file system as "Object 0x...".
    requests::RequestParameters r(p);
    // The values are thrown away here; reading them only lets r record a refusal. A new parameter
    // belongs in one of these two lists, or its type is not checked before the operation starts.
    for (const auto* key : { "path", "contents", "sourcePath", "destPath", "url", "localPath", "contentType",
                             "sha256", "writeId", "base64" })
        r.text(key);
    for (const auto* key : { "expectedBytes", "offset" })
        byteCount(r, key);
    // Checked for all methods alike, so a wrong-typed parameter is refused even if the chosen
    // method does not use it.
    if (r.refused())
        return r.refusal();

    const auto text = [&r](const char* key, const juce::String& fallback = {}) { return r.text(key, fallback); };
    const auto integer = [&r](const char* key) { return byteCount(r, key); };

    if (m == "fs.getSessionsDir") return files.getSessionsDir();
    if (m == "fs.getAppDataDir") return files.getAppDataDir();
    if (m == "fs.getAppSupportDir") return files.getAppSupportDir();
    if (m == "fs.ensureDir") return files.ensureDir(text("path"));
    if (m == "fs.readFile") return files.readFile(text("path"));
    if (m == "fs.writeFile") return files.writeFile(text("path"), text("contents"));
    if (m == "fs.deleteFile") return files.deleteFileOrDir(text("path"));
    if (m == "fs.listDir") return files.listDir(text("path"));
    if (m == "fs.fileExists") return files.fileExists(text("path"));
    if (m == "fs.copyFile") return files.copyFile(text("sourcePath"), text("destPath"));
    if (m == "fs.renameFile") return files.renameFile(text("sourcePath"), text("destPath"));
    if (m == "fs.copyFileIfDifferent") return files.copyFileIfDifferent(text("sourcePath"), text("destPath"));

    if (m == "fs.writeFileAtomic")
    {
        // The presence of base64 decides, even when it is empty.
        juce::MemoryBlock bytes;
        if (p.hasProperty("base64"))
        {
            // Decoded before the write is called, so a malformed payload leaves the target file
            // untouched.
            if (! FileSystemManager::decodeStandardBase64(text("base64"), bytes))
                return "error: invalid base64 payload for fs.writeFileAtomic";
        }
        else
        {
            bytes = utf8Bytes(text("contents"));
        }
        return files.writeFileAtomic(text("path"), bytes, text("sha256"));
    }

    if (m == "fs.downloadFile") return files.downloadFile(text("url"), text("destPath"));
    if (m == "fs.uploadFile")
        return files.uploadFile(text("localPath"), text("url"), text("contentType", "application/octet-stream"));
    if (m == "fs.readFileBase64") return files.readFileBase64(text("path"));
    if (m == "fs.writeFileBase64") return files.writeFileBase64(text("path"), text("base64"));
    if (m == "fs.beginAtomicWrite")
        return files.beginAtomicWrite(text("path"), integer("expectedBytes"), text("sha256"));
    // Once begun, a write is known by its writeId, so file writes and request resources can share
    // the append, commit and abort steps.
    if (m == "fs.appendAtomicWriteChunk" || m == "bridge.appendRequestResourceChunk")
        return files.appendAtomicWriteChunk(text("writeId"), integer("offset"), text("base64"));
    if (m == "fs.commitAtomicWrite" || m == "bridge.commitRequestResource")
        return files.commitAtomicWrite(text("writeId"));
    if (m == "fs.abortAtomicWrite" || m == "bridge.abortRequestResource")
        return files.abortAtomicWrite(text("writeId"));

    if (m == "bridge.beginRequestResource")
    {
        const auto target = newRequestResourceFile();
        const auto sha256 = text("sha256");
        // The target path is known only here, so the caller learns it from resourceFile in this
        // first answer. The later steps return no path of their own from this layer.
        return withResourceFile(files.beginAtomicWrite(target.getFullPathName(), integer("expectedBytes"), sha256), target);
    }
    if (m == "bridge.writeRequestResource")
    {
        const auto bytes = utf8Bytes(text("contents"));
        const auto target = newRequestResourceFile();
        // Its dispatch reads and deletes it at once, and those a crash leaves
        // are swept at the next start: it need not reach the disk.
        return withResourceFile(files.writeFileAtomic(target.getFullPathName(), bytes, text("sha256"), false), target);
    }

    // Reached when no comparison matched; the prefix only selects the wording of the error.
    if (m.startsWith("fs."))
        return "error: unknown fs method: " + m;
    return "error: unknown method: " + m;
}
} // namespace tarnvelle
