#pragma once

#include "platform/webview/WebView.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace tarnvelle
{
// The list of MIDI files the page may read through "tarnvelle/selected-midi/":
// dropped MIDI files join it, the MIDI file chooser replaces it.
class SelectedMidiFiles
{
public:
    static constexpr int maximumEntries = 64;

    // Adds a path unless it is there already (it keeps its place); then drops
    // the oldest entries beyond the maximum.
    void add(const juce::String& fullPath);
    void replace(const juce::StringArray& paths);
    bool contains(const juce::String& exactPath) const;
    juce::StringArray get() const;

private:
    mutable std::mutex lock;
    juce::StringArray paths;
};

// Named resources compiled into the executable (the binary-data layout).
struct EmbeddedTable
{
    const char* const* names = nullptr;
    const char* const* originalFilenames = nullptr;
    int size = 0;
    const char* (*getNamedResource)(const char*, int&) = nullptr;

    static EmbeddedTable frontend();
};

// Every web view of the application loads everything through this provider:
// the embedded interface, the JSON texts the bridge hands out by reference
// and a few kinds of local files behind path checks. It never writes files.
// Called on the web view's resource thread; every store has its own lock.
class ResourceProvider
{
public:
    struct Folders
    {
        juce::File applicationData; // "<application data>/Tarnvelle Pro"
        juce::File documents;       // "<documents>/Tarnvelle Pro"
        juce::File temporary;       // the system temporary folder

        static Folders standard();
        juce::File sessions() const { return documents.getChildFile("Sessions"); }
    };

    using TextLookup = std::function<std::optional<juce::String>(const juce::String& path)>;
    using LatestMeterFrame = std::function<std::optional<juce::String>()>;

    ResourceProvider();
    ResourceProvider(Folders folders, EmbeddedTable table);

    std::optional<webview::Resource> getResource(const juce::String& path) const;

    // Plug-in catalog: the next revision's path ("tarnvelle/plugin-catalog/available-<n>.json").
    juce::String storePluginCatalog(const juce::String& json);
    // Parameter schema pages are served once, then forgotten. A page is stored
    // only while fewer than maxPages wait and the bytes stay within maxBytes.
    bool tryStoreParameterSchema(const juce::String& path, const juce::String& json, int maxPages, juce::int64 maxBytes);
    // Drops every waiting page (the edit they described is gone).
    void clearParameterSchemas();
    int getParameterSchemaCount() const;
    juce::int64 getParameterSchemaBytes() const;

    void addApprovedFolder(const juce::File& folderOrFile);
    void setStartupProjectPath(const juce::String& path);

    // The snapshot store and the meter frame publisher belong to the bridge.
    void setSnapshotLookup(TextLookup lookup);
    void setLatestMeterFrameLookup(LatestMeterFrame lookup);

    SelectedMidiFiles& selectedMidiFiles() { return selectedMidi; }
    const SelectedMidiFiles& selectedMidiFiles() const { return selectedMidi; }

    static juce::String normalisePath(const juce::String& requestPath);
    static juce::String getMimeForExtension(const juce::String& extension);
    static bool isSupportedTimelineMidiFile(const juce::String& path);
    static bool pathContainsNormalizedSubpath(const juce::String& path, const juce::String& subpath);
    static bool isAllowedPeaksSidecarFile(const juce::File& file, const juce::File& root);

    // Percent-decoding of a route's rest ("+" stays "+": it is a path character).
    static juce::String decodePercentEscapes(const juce::String& text);
    // The canonical existing file that an absolute path names: every "." and
    // ".." resolved first, then symbolic links; none when it does not exist.
    static std::optional<juce::File> resolveExistingFile(const juce::String& absolutePath);

private:
    std::optional<webview::Resource> serveEmbedded(const juce::String& path) const;
    std::optional<webview::Resource> serveFile(const juce::File& file, const juce::String& mime) const;
    bool isInsideApprovedPlace(const juce::File& file, bool allowEqualToEntry) const;
    std::vector<juce::File> approvedFolderRoots() const;

    Folders folders;
    EmbeddedTable table;

    mutable std::mutex catalogLock;
    juce::String catalogPath, catalogText;
    int catalogRevision = 0;

    mutable std::mutex schemaLock;
    mutable std::map<juce::String, juce::String> schemas; // taken out when served
    mutable juce::StringArray schemaOrder;
    mutable juce::int64 schemaBytes = 0;

    mutable std::mutex approvedLock;
    juce::StringArray approvedEntries;
    juce::String startupProjectPath;

    mutable std::mutex lookupLock;
    TextLookup snapshotLookup;
    LatestMeterFrame meterFrameLookup;

    SelectedMidiFiles selectedMidi;
};
} // namespace tarnvelle
