/*
 * Remembers across a crash which plug-ins a measurement was handling, and keeps the list of those
 * to refuse. The planned entries go into a marker file that is deleted on clearing, so a marker
 * still present at the next start means the run ended early. recoverFromPreviousRun turns such a
 * marker into blocklist entries and a queued notice, and blockedAmong then filters a set of
 * entries against that list. Entries are matched by identifier alone, and plannedPlugins has to be
 * filled before a marker is written.
 */
#include "render/MeasurementPluginGuard.h"

#include "errors/InterfacePlaces.h"
#include "platform/FileWrite.h"

namespace tarnvelle::measurementguard
{
namespace
{
// The var takes over the object through its reference count, which is why the unique_ptr is
// released. The keys must match those entryFromVar reads back, for the marker and the blocklist
// alike.
juce::var toVar(const PluginEntry& entry)
{
    auto object = std::make_unique<juce::DynamicObject>();
    object->setProperty("identifier", entry.identifier);
    object->setProperty("name", entry.name);
    object->setProperty("format", entry.format);
    return juce::var(object.release());
}

// An entry whose identifier is blank after trimming is refused, since nothing could match it
// later. A missing name stays empty, while a missing format is worked out from the identifier.
std::optional<PluginEntry> entryFromVar(const juce::var& value)
{
    PluginEntry entry;
    entry.identifier = value.getProperty("identifier", {}).toString().trim();
    if (entry.identifier.isEmpty())
        return std::nullopt;
    entry.name = value.getProperty("name", {}).toString();
    entry.format = value.getProperty("format", {}).toString();
    if (entry.format.isEmpty())
        entry.format = formatFromIdentifier(entry.identifier);
    return entry;
}

// A value that is not an array, such as the void var of a failed parse, gives an empty list.
// Unusable elements are dropped one by one and the rest keep their order.
std::vector<PluginEntry> fromVar(const juce::var& value)
{
    std::vector<PluginEntry> entries;
    if (auto* array = value.getArray())
        for (const auto& element : *array)
            if (auto entry = entryFromVar(element))
                entries.push_back(*entry);
    return entries;
}

// One line of JSON, replaced through a temporary file beside it.
void writeJson(const juce::File& file, const juce::var& value)
{
    tarnvelle::filewrite::replaceFileWithText(file, juce::JSON::toString(value, true), "\r\n", tarnvelle::filewrite::Replacement::stateFile());
}
} // namespace

MarkerContents readMarker(const juce::File& file)
{
    MarkerContents contents;
    if (! file.exists())
        return contents;
    contents.exists = true;
    const auto parsed = juce::JSON::parse(file.loadFileAsString());
    // A missing or different mode counts as a whole-list marker, so a file that cannot be parsed
    // reads as existing, with no plug-ins.
    contents.perPlugin = parsed.getProperty("mode", {}).toString() == "perPlugin";
    contents.plugins = fromVar(parsed.getProperty("plugins", {}));
    if (contents.perPlugin)
        contents.loading = entryFromVar(parsed.getProperty("loading", {}));
    contents.phase = parsed.getProperty("phase", {}).toString();
    return contents;
}

//==============================================================================
MeasurementPluginGuard::MeasurementPluginGuard(juce::File configurationFolder) : folder(std::move(configurationFolder))
{
    const auto file = folder.getChildFile(blocklistFileName);
    // Only the blocklist is read here. A leftover marker has no effect until
    // recoverFromPreviousRun merges it into this list.
    if (file.existsAsFile())
        blocklist = fromVar(juce::JSON::parse(file.loadFileAsString()));
}

std::vector<PluginEntry> MeasurementPluginGuard::recoverFromPreviousRun()
{
    const auto marker = markerFile();
    if (! marker.exists())
        return {};

    const auto contents = readMarker(marker);
    std::vector<PluginEntry> blamed;
    // A whole-list marker cannot tell which plug-in was active, so it blames all it names; a
    // per-plug-in marker blames only the one being handled. With A, B and C planned and B in
    // "loading", only B is blamed; the same plan in whole-list mode blames all three. A
    // per-plug-in marker without "loading" blames nobody.
    if (! contents.perPlugin)
        blamed = contents.plugins;
    else if (contents.loading.has_value())
        blamed.push_back(*contents.loading);
    // Deleted even when nobody is blamed, so that the same marker is not handled again at the next
    // start.
    marker.deleteFile();
    if (blamed.empty())
        return {};

    for (const auto& entry : blamed)
    {
        // The search runs over the growing list, so an identifier that occurs twice in the marker
        // is still added once.
        const bool listed = std::any_of(blocklist.begin(), blocklist.end(),
                                        [&](const PluginEntry& b) { return b.identifier == entry.identifier; });
        if (! listed)
            blocklist.push_back(entry);
    }
    saveBlocklist();

    const bool single = blamed.size() == 1;
    juce::StringArray names;
    for (const auto& entry : blamed)
        names.addIfNotAlreadyThere(displayName(entry));
    const juce::String pronoun = single ? "it" : "them";
    juce::String message;
    message << "Tarnvelle Pro closed while it was measuring loudness or tone with a copy of " << describe(blamed) << ". "
            << names.joinIntoString(", ") << (single ? " still plays" : " still play")
            << " in your sessions, but loudness and spectrum measurements no longer load " << pronoun
            << ": measuring a track that uses " << pronoun << " gives an error instead. You can allow " << pronoun
            << " again with Unblock in " << tarnvelle::places::crashBlockedPlugins << ".";

    auto notice = std::make_unique<juce::DynamicObject>();
    notice->setProperty("code", "measurement-plugin-crashed");
    notice->setProperty("title", "A plug-in closed Tarnvelle Pro");
    notice->setProperty("message", message);
    startupNotices.add(juce::var(notice.release()));
    return blamed;
}

juce::Array<juce::var> MeasurementPluginGuard::takeStartupNotices()
{
    return std::exchange(startupNotices, {});
}

std::vector<PluginEntry> MeasurementPluginGuard::blockedAmong(const std::vector<PluginEntry>& entries) const
{
    std::vector<PluginEntry> result;
    auto has = [](const std::vector<PluginEntry>& list, const juce::String& id) {
        return std::any_of(list.begin(), list.end(), [&](const PluginEntry& e) { return e.identifier == id; });
    };
    // The result holds the caller's entry, not the stored one, so name and format come from the
    // argument. An empty blocklist gives an empty result.
    for (const auto& entry : entries)
        if (has(blocklist, entry.identifier) && ! has(result, entry.identifier))
            result.push_back(entry);
    return result;
}

void MeasurementPluginGuard::writeMarkerFile(bool perPlugin, const PluginEntry* loading, const char* phase)
{
    // Every write or clear moves the generation on and drops a pending grace clear, so a deferred
    // clear meant for an earlier marker cannot remove this one.
    ++markerGeneration;
    gracePending = false;

    juce::Array<juce::var> planned;
    for (const auto& entry : plannedPlugins)
        planned.add(toVar(entry));
    auto object = std::make_unique<juce::DynamicObject>();
    object->setProperty("startedAt", juce::Time::getCurrentTime().toISO8601(true));
    object->setProperty("mode", perPlugin ? "perPlugin" : "wholeList");
    object->setProperty("phase", juce::String(phase));
    object->setProperty("plugins", planned);
    // Written in either mode, but readMarker looks at it only when the mode is "perPlugin".
    if (loading != nullptr)
        object->setProperty("loading", toVar(*loading));
    writeJson(markerFile(), juce::var(object.release()));
    // Called after the file has been written, so an observer that reads the marker finds the new
    // state.
    if (markerObserver)
        markerObserver(phase, perPlugin, loading);
}

void MeasurementPluginGuard::clearMarker()
{
    ++markerGeneration;
    gracePending = false;
    // The plan goes with the marker: a marker written after this lists no plug-ins until
    // plannedPlugins is filled again.
    plannedPlugins.clear();
    markerFile().deleteFile();
    if (markerObserver)
        markerObserver({}, false, nullptr);
}

void MeasurementPluginGuard::clearMarkerIfUnused()
{
    // Both conditions are needed: a clear is still pending, and no marker was written or cleared
    // since graceGeneration was noted. With graceGeneration 4 and markerGeneration 5, nothing is
    // deleted.
    if (gracePending && markerGeneration == graceGeneration)
        clearMarker();
}

void MeasurementPluginGuard::saveBlocklist() const
{
    // The folder may not exist yet when the first entry is saved.
    folder.createDirectory();
    juce::Array<juce::var> entries;
    for (const auto& entry : blocklist)
        entries.add(toVar(entry));
    writeJson(folder.getChildFile(blocklistFileName), entries);
}

void MeasurementPluginGuard::unblock(const juce::String& identifier)
{
    const auto before = blocklist.size();
    blocklist.erase(std::remove_if(blocklist.begin(), blocklist.end(),
                                   [&](const PluginEntry& e) { return e.identifier == identifier; }),
                    blocklist.end());
    // An unknown identifier leaves the size unchanged, and the file is then not rewritten.
    if (blocklist.size() != before)
        saveBlocklist();
}
} // namespace tarnvelle::measurementguard
