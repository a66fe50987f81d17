/*
 * Answers the page's requests from memory, from the executable or from disk. getResource
 * normalises the request to a path without a leading slash, then picks a route by prefix; what
 * matches no prefix is looked up in the embedded table. The file routes decode the rest of the
 * path, resolve it to a canonical file and compare that with canonical allowed folders, so both
 * sides of each comparison have their links resolved. A refused or missing item gives an empty
 * optional. The stores are filled from outside and guarded by separate mutexes, held only briefly
 * and not during file reads.
 */
#include "app/webview/ResourceProvider.h"

#include "platform/AppFolders.h"
#include "platform/RegularFileInputStream.h"

#include <frontend_data.h>

#include <climits>
#include <cstdlib>
#include <unordered_map>

namespace tarnvelle
{
namespace
{
// Compared with normalised paths, so these have no leading slash. The trailing slash matters: the
// file routes cut off exactly this length.
constexpr const char* catalogPrefix = "tarnvelle/plugin-catalog/";
constexpr const char* schemaPrefix = "tarnvelle/plugin-parameter-schema/";
constexpr const char* snapshotPrefix = "tarnvelle/bridge-snapshots/";
constexpr const char* meterFrameLatestPath = "tarnvelle/bridge-snapshots/meter-frame-latest.json";
constexpr const char* peaksPrefix = "tarnvelle/peaks/";
constexpr const char* localJsonPrefix = "tarnvelle/localjson/";
constexpr const char* selectedMidiPrefix = "tarnvelle/selected-midi/";
constexpr const char* localAudioPrefix = "tarnvelle/localaudio/";

// Copies the UTF-8 bytes without the terminating zero, so the resource does not depend on the
// string's lifetime.
webview::Resource textResource(const juce::String& text, const juce::String& mime)
{
    webview::Resource r;
    const auto* p = reinterpret_cast<const std::byte*>(text.toRawUTF8());
    r.data.assign(p, p + text.getNumBytesAsUTF8());
    r.mimeType = mime;
    return r;
}

std::optional<juce::File> canonical(const juce::File& f)
{
    return ResourceProvider::resolveExistingFile(f.getFullPathName());
}

// Strictly inside: the folder itself does not count.
bool isInside(const juce::File& file, const std::optional<juce::File>& folder)
{
    if (! folder.has_value())
        return false;
    // The added slash stops a sibling with a longer name from matching: "/a/Sess" must not cover
    // "/a/Sessions/x.json". Both paths have to be canonical already, since this is a plain text
    // comparison.
    auto root = folder->getFullPathName();
    if (! root.endsWithChar('/'))
        root << '/';
    return file.getFullPathName().startsWith(root);
}

bool hasExtension(const juce::File& file, std::initializer_list<const char*> extensions)
{
    const auto ext = file.getFileExtension().toLowerCase();
    for (auto* e : extensions)
        if (ext == juce::String(".") + e)
            return true;
    return false;
}
} // namespace

// ------------------------------------------------------------ selected MIDI

void SelectedMidiFiles::add(const juce::String& fullPath)
{
    // With 64 entries present, a new path pushes out the one at index 0. Adding a known path does
    // not make it newer.
    std::lock_guard<std::mutex> l(lock);
    if (! paths.contains(fullPath))
        paths.add(fullPath);
    while (paths.size() > maximumEntries)
        paths.remove(0);
}

void SelectedMidiFiles::replace(const juce::StringArray& newPaths)
{
    std::lock_guard<std::mutex> l(lock);
    paths = newPaths;
}

bool SelectedMidiFiles::contains(const juce::String& exactPath) const
{
    std::lock_guard<std::mutex> l(lock);
    for (auto& p : paths)
        if (p == exactPath) // exact: a path differing in letter case is another file
            return true;
    return false;
}

juce::StringArray SelectedMidiFiles::get() const
{
    std::lock_guard<std::mutex> l(lock);
    return paths;
}

// ------------------------------------------------------------------ tables

EmbeddedTable EmbeddedTable::frontend()
{
    EmbeddedTable t;
    t.names = frontend_data::namedResourceList;
    t.originalFilenames = frontend_data::originalFilenames;
    t.size = frontend_data::namedResourceListSize;
    t.getNamedResource = &frontend_data::getNamedResource;
    return t;
}

ResourceProvider::Folders ResourceProvider::Folders::standard()
{
    return { appfolders::configurationFolder(), appfolders::documentsFolder(),
             juce::File::getSpecialLocation(juce::File::tempDirectory) };
}

ResourceProvider::ResourceProvider() : ResourceProvider(Folders::standard(), EmbeddedTable::frontend()) {}

ResourceProvider::ResourceProvider(Folders f, EmbeddedTable t) : folders(std::move(f)), table(t) {}

// ------------------------------------------------------------------ stores

juce::String ResourceProvider::storePluginCatalog(const juce::String& json)
{
    // One catalog is kept at a time. The first call returns a path ending in "available-1.json",
    // the second "available-2.json", and from then on the first path finds nothing.
    std::lock_guard<std::mutex> l(catalogLock);
    ++catalogRevision;
    catalogPath = juce::String(catalogPrefix) + "available-" + juce::String(catalogRevision) + ".json";
    catalogText = json;
    return catalogPath;
}

bool ResourceProvider::tryStoreParameterSchema(const juce::String& path, const juce::String& json, int maxPages, juce::int64 maxBytes)
{
    const auto bytes = static_cast<juce::int64>(json.getNumBytesAsUTF8());
    std::lock_guard<std::mutex> l(schemaLock);
    // Reaching maxBytes exactly is still accepted. A path already waiting is refused, not
    // replaced, which keeps schemaBytes equal to the sum of the stored texts.
    if (static_cast<int>(schemas.size()) >= maxPages || schemaBytes + bytes > maxBytes || schemas.count(path) > 0)
        return false;
    schemas[path] = json;
    schemaOrder.add(path);
    schemaBytes += bytes;
    return true;
}

void ResourceProvider::clearParameterSchemas()
{
    // The map, the order list and the byte total describe the same pages and must change together
    // under this lock.
    std::lock_guard<std::mutex> l(schemaLock);
    schemas.clear();
    schemaOrder.clear();
    schemaBytes = 0;
}

int ResourceProvider::getParameterSchemaCount() const
{
    std::lock_guard<std::mutex> l(schemaLock);
    return static_cast<int>(schemas.size());
}

juce::int64 ResourceProvider::getParameterSchemaBytes() const
{
    std::lock_guard<std::mutex> l(schemaLock);
    return schemaBytes;
}

void ResourceProvider::addApprovedFolder(const juce::File& folderOrFile)
{
    // The path is stored as text and resolved anew at each request, so a folder may be approved
    // before it exists.
    std::lock_guard<std::mutex> l(approvedLock);
    approvedEntries.addIfNotAlreadyThere(folderOrFile.getFullPathName());
}

void ResourceProvider::setStartupProjectPath(const juce::String& path)
{
    // Opens this single file to the local JSON route, not the folder around it.
    std::lock_guard<std::mutex> l(approvedLock);
    startupProjectPath = path;
}

void ResourceProvider::setSnapshotLookup(TextLookup lookup)
{
    // getResource copies the function before calling it, so a request already under way may still
    // call the old lookup after this returns. Whatever that lookup captures must live long enough.
    std::lock_guard<std::mutex> l(lookupLock);
    snapshotLookup = std::move(lookup);
}

void ResourceProvider::setLatestMeterFrameLookup(LatestMeterFrame lookup)
{
    std::lock_guard<std::mutex> l(lookupLock);
    meterFrameLookup = std::move(lookup);
}

// ----------------------------------------------------------------- helpers

juce::String ResourceProvider::normalisePath(const juce::String& requestPath)
{
    // Accepts "/a/b.js", a full URL, or a text without a scheme, whose first segment is dropped as
    // the host: "host/a/b.js" gives "a/b.js". A text with no slash at all ends up as "index.html".
    juce::String path;
    if (requestPath == "/")
        path = "index.html";
    else if (requestPath.startsWithChar('/'))
        path = requestPath.substring(1);
    else if (requestPath.contains("://"))
        path = juce::URL(requestPath).getSubPath().trimCharactersAtStart("/");
    else
        path = requestPath.contains("/") ? requestPath.fromFirstOccurrenceOf("/", false, false) : juce::String();

    // The query and fragment are cut while the path is still encoded, so "%3F" or "%23" inside a
    // file name survives until a route decodes it.
    path = path.upToFirstOccurrenceOf("?", false, false);
    path = path.upToFirstOccurrenceOf("#", false, false);
    return path.isEmpty() ? juce::String("index.html") : path;
}

juce::String ResourceProvider::getMimeForExtension(const juce::String& extension)
{
    // Keys are lower case and have no dot, unlike the result of getFileExtension(). Unknown
    // extensions get the generic binary type.
    static const std::unordered_map<std::string, const char*> map {
        { "html", "text/html" }, { "htm", "text/html" }, { "css", "text/css" },
        { "js", "text/javascript" }, { "mjs", "text/javascript" },
        { "json", "application/json" }, { "map", "application/json" },
        { "png", "image/png" }, { "jpg", "image/jpeg" }, { "jpeg", "image/jpeg" }, { "gif", "image/gif" },
        { "svg", "image/svg+xml" }, { "ico", "image/vnd.microsoft.icon" },
        { "woff", "font/woff" }, { "woff2", "font/woff2" }, { "ttf", "font/ttf" }, { "otf", "font/otf" },
        { "wasm", "application/wasm" }, { "txt", "text/plain" }
    };
    auto it = map.find(extension.toLowerCase().toStdString());
    return it == map.end() ? juce::String("application/octet-stream") : juce::String(it->second);
}

bool ResourceProvider::isSupportedTimelineMidiFile(const juce::String& path)
{
    const auto ext = juce::File::createFileWithoutCheckingPath(path).getFileExtension().toLowerCase();
    return ext == ".mid" || ext == ".midi";
}

bool ResourceProvider::pathContainsNormalizedSubpath(const juce::String& path, const juce::String& subpath)
{
    // An empty subpath matches any path; otherwise the comparison is case-sensitive.
    return subpath.isEmpty() || path.replaceCharacter('\\', '/').contains(subpath);
}

bool ResourceProvider::isAllowedPeaksSidecarFile(const juce::File& file, const juce::File& root)
{
    // Expects a file that resolveExistingFile has already resolved, since only the root is made
    // canonical here.
    if (! file.existsAsFile() || ! file.getFullPathName().endsWithIgnoreCase(".json"))
        return false;
    if (! isInside(file, canonical(root)))
        return false;
    const auto path = file.getFullPathName();
    // Below the root a file passes by lying in one of the three peak folders, such as
    // "audio-files/.peaks/a.json", or by its ending, such as "take.peaks.json" in any folder.
    return pathContainsNormalizedSubpath(path, "generations/.peaks/")
        || pathContainsNormalizedSubpath(path, "audio-generations/peaks/")
        || pathContainsNormalizedSubpath(path, "audio-files/.peaks/")
        || path.endsWithIgnoreCase(".peaks.json");
}

juce::String ResourceProvider::decodePercentEscapes(const juce::String& text)
{
    const char* s = text.toRawUTF8();
    std::string out;
    for (const char* p = s; *p != 0; ++p)
    {
        // The tests run left to right, so a "%" at the end of the text stops at the terminator and
        // p[2] is not read. A malformed escape such as "%zz" is kept as it stands.
        if (*p == '%' && juce::CharacterFunctions::getHexDigitValue(static_cast<juce::juce_wchar>(p[1])) >= 0
            && juce::CharacterFunctions::getHexDigitValue(static_cast<juce::juce_wchar>(p[2])) >= 0)
        {
            // "%41" gives 4 * 16 + 1 = 65, the letter A. Bytes are collected first and read as
            // UTF-8 at the end, because a character such as "%C3%A9" spans two escapes.
            out += static_cast<char>(juce::CharacterFunctions::getHexDigitValue(static_cast<juce::juce_wchar>(p[1])) * 16
                                     + juce::CharacterFunctions::getHexDigitValue(static_cast<juce::juce_wchar>(p[2])));
            p += 2;
        }
        else
        {
            out += *p;
        }
    }
    if (out.find('\0') != std::string::npos)
        return {}; // an encoded NUL names no file
    return juce::String::fromUTF8(out.data(), static_cast<int>(out.size()));
}

std::optional<juce::File> ResourceProvider::resolveExistingFile(const juce::String& absolutePath)
{
    // Relative paths are refused, so no result depends on the working directory.
    if (! absolutePath.startsWithChar('/'))
        return std::nullopt;

    // Resolve "." and ".." on the text first: JUCE keeps some of them, and a
    // text-prefix check on such a path would let it escape its folder.
    juce::StringArray parts;
    for (auto& segment : juce::StringArray::fromTokens(absolutePath, "/", ""))
    {
        if (segment.isEmpty() || segment == ".")
            continue;
        if (segment == "..")
        {
            // A ".." at the top is ignored: "/../a" becomes "/a", and "/a/./b/../c" becomes
            // "/a/c".
            if (! parts.isEmpty())
                parts.remove(parts.size() - 1);
            continue;
        }
        parts.add(segment);
    }
    const auto lexical = "/" + parts.joinIntoString("/");

    // Then symbolic links, so a link inside an allowed folder cannot point out of it.
    char buffer[PATH_MAX];
    // realpath also fails for a path that does not exist, which is how missing files are turned
    // away here.
    if (::realpath(lexical.toRawUTF8(), buffer) == nullptr)
        return std::nullopt;
    return juce::File(juce::String::fromUTF8(buffer));
}

std::vector<juce::File> ResourceProvider::approvedFolderRoots() const
{
    juce::StringArray entries;
    {
        // Copied so that the file system calls below run without the lock.
        std::lock_guard<std::mutex> l(approvedLock);
        entries = approvedEntries;
    }
    std::vector<juce::File> roots;
    for (auto& e : entries)
    {
        const juce::File entry(e);
        // An approved file stands for its parent folder here, so peak files beside it can be
        // found. Entries that do not resolve are left out.
        if (auto c = canonical(entry.isDirectory() ? entry : entry.getParentDirectory()))
            roots.push_back(*c);
    }
    return roots;
}

bool ResourceProvider::isInsideApprovedPlace(const juce::File& file, bool allowEqualToEntry) const
{
    juce::StringArray entries;
    {
        std::lock_guard<std::mutex> l(approvedLock);
        entries = approvedEntries;
    }
    for (auto& e : entries)
    {
        const auto entry = canonical(juce::File(e));
        if (! entry.has_value())
            continue;
        // An approved file admits only itself here, and only when the caller allows it; an
        // approved folder admits what lies below it. This is narrower than approvedFolderRoots().
        if (allowEqualToEntry && *entry == file)
            return true;
        if (entry->isDirectory() && isInside(file, entry))
            return true;
    }
    return false;
}

std::optional<webview::Resource> ResourceProvider::serveFile(const juce::File& file, const juce::String& mime) const
{
    // Only a regular file is served: a named pipe at a page's path would hold
    // the resource thread until a writer came.
    juce::MemoryBlock block;
    tarnvelle::RegularFileInputStream in(file);
    if (! in.openedOk())
        return std::nullopt;
    in.readIntoMemoryBlock(block);
    // Checked after reading, so a file that fails halfway is not served in part.
    if (in.error() != 0)
        return std::nullopt;
    webview::Resource r;
    const auto* p = static_cast<const std::byte*>(block.getData());
    r.data.assign(p, p + block.getSize());
    r.mimeType = mime;
    return r;
}

std::optional<webview::Resource> ResourceProvider::serveEmbedded(const juce::String& path) const
{
    if (table.names == nullptr || table.getNamedResource == nullptr)
        return std::nullopt;

    for (int i = 0; i < table.size; ++i)
    {
        const char* name = table.names[i];
        const char* original = table.originalFilenames != nullptr ? table.originalFilenames[i] : nullptr;
        // An empty original name has to be skipped: it would count as the ending of every path and
        // win the comparison below.
        if (name == nullptr || original == nullptr || *original == 0)
            continue;
        int size = 0;
        const char* data = table.getNamedResource(name, size);
        if (data == nullptr || size <= 0)
            continue;

        const juce::String originalName = juce::String::fromUTF8(original);
        // Either name may be the longer one: "assets/app.js" finds an entry "app.js", and "app.js"
        // finds "assets/app.js". The first match in table order wins, so the order matters when
        // two entries share an ending.
        if (path.endsWithIgnoreCase(originalName) || originalName.endsWithIgnoreCase(path))
        {
            webview::Resource r;
            const auto* p = reinterpret_cast<const std::byte*>(data);
            r.data.assign(p, p + size);
            r.mimeType = getMimeForExtension(originalName.fromLastOccurrenceOf(".", false, false));
            return r;
        }
    }
    return std::nullopt;
}

// ------------------------------------------------------------------ routes

std::optional<webview::Resource> ResourceProvider::getResource(const juce::String& requestPath) const
{
    // Each prefix route below returns on its own, so a refused request does not fall through to
    // the embedded table.
    const auto path = normalisePath(requestPath);

    if (path.startsWith(catalogPrefix))
    {
        std::lock_guard<std::mutex> l(catalogLock);
        if (path == catalogPath && catalogText.isNotEmpty())
            return textResource(catalogText, "application/json");
        return std::nullopt;
    }

    if (path.startsWith(schemaPrefix))
    {
        juce::String text;
        {
            std::lock_guard<std::mutex> l(schemaLock);
            auto it = schemas.find(path);
            if (it == schemas.end())
                return std::nullopt;
            // Taking the text out under the lock means that of two requests for the same page only
            // one gets it. The total goes down by the same byte count that storing added.
            text = std::move(it->second);
            schemas.erase(it);
            schemaOrder.removeString(path);
            schemaBytes -= static_cast<juce::int64>(text.getNumBytesAsUTF8());
        }
        return textResource(text, "application/json");
    }

    if (path.startsWith(snapshotPrefix))
    {
        TextLookup snapshots;
        LatestMeterFrame meterFrame;
        {
            // The functions are copied and then called without the lock, so a slow lookup does not
            // block the setters, and a lookup may itself call them.
            std::lock_guard<std::mutex> l(lookupLock);
            snapshots = snapshotLookup;
            meterFrame = meterFrameLookup;
        }
        // Without a meter frame the request goes on to the snapshot lookup under the same path.
        if (path == meterFrameLatestPath && meterFrame)
            if (auto latest = meterFrame())
                return textResource(*latest, "application/json");
        if (snapshots)
            if (auto text = snapshots(path))
                return textResource(*text, "application/json");
        return std::nullopt;
    }

    if (path.startsWith(peaksPrefix))
    {
        // The rest must itself decode to an absolute path: after the prefix, "%2Fhome%2Fa.json"
        // becomes "/home/a.json", while "home/a.json" is refused.
        auto file = resolveExistingFile(decodePercentEscapes(path.substring(juce::String(peaksPrefix).length())));
        if (! file.has_value())
            return std::nullopt;
        bool allowed = isAllowedPeaksSidecarFile(*file, folders.sessions());
        for (auto& root : approvedFolderRoots())
            allowed = allowed || isAllowedPeaksSidecarFile(*file, root);
        return allowed ? serveFile(*file, "application/json") : std::nullopt;
    }

    if (path.startsWith(localJsonPrefix))
    {
        const auto decoded = decodePercentEscapes(path.substring(juce::String(localJsonPrefix).length()));
        auto file = resolveExistingFile(decoded);
        // The extension is tested on the resolved file, so a link named "x.json" that leads to
        // another kind of file is refused.
        if (! file.has_value() || ! file->existsAsFile() || ! hasExtension(*file, { "json", "tvs" }))
            return std::nullopt;

        // Passing true lets a single approved file through, not just the contents of approved
        // folders.
        bool allowed = isInside(*file, canonical(folders.applicationData)) || isInside(*file, canonical(folders.documents))
                    || isInsideApprovedPlace(*file, true);
        if (! allowed)
        {
            juce::String startup;
            {
                std::lock_guard<std::mutex> l(approvedLock);
                startup = startupProjectPath;
            }
            if (startup.isNotEmpty())
                if (auto s = resolveExistingFile(startup))
                    allowed = *s == *file;
        }
        return allowed ? serveFile(*file, "application/json") : std::nullopt;
    }

    if (path.startsWith(selectedMidiPrefix))
    {
        const auto decoded = decodePercentEscapes(path.substring(juce::String(selectedMidiPrefix).length()));
        // Being on the list is the permission on this route; no folder is checked. The decoded
        // text is compared before it is resolved, so another spelling of the same file is refused.
        if (! selectedMidi.contains(decoded))
            return std::nullopt;
        auto file = resolveExistingFile(decoded);
        if (! file.has_value() || ! file->existsAsFile() || ! hasExtension(*file, { "mid", "midi" }))
            return std::nullopt;
        return serveFile(*file, "audio/midi");
    }

    if (path.startsWith(localAudioPrefix))
    {
        auto file = resolveExistingFile(decodePercentEscapes(path.substring(juce::String(localAudioPrefix).length())));
        if (! file.has_value() || ! file->existsAsFile() || ! hasExtension(*file, { "wav" }))
            return std::nullopt;
        // The temporary folder is allowed on this route alone, and approved folders are not
        // consulted.
        const bool allowed = isInside(*file, canonical(folders.applicationData)) || isInside(*file, canonical(folders.documents))
                          || isInside(*file, canonical(folders.temporary));
        return allowed ? serveFile(*file, "audio/wav") : std::nullopt;
    }

    return serveEmbedded(path);
}
} // namespace tarnvelle
