// The crash blocklists: plug-ins blamed for crashing the program while they
// were loaded or played, the other installed copies of their products, the
// start-up recovery that blames them and the notices the page collects once.
#include "plugins/scan/PluginScannerInternals.h"

#include "diagnostics/PluginFaultRecorder.h"
#include "errors/InterfacePlaces.h"
#include "plugins/inserts/PluginCatalog.h"
#include "plugins/scan/InstantiationPedal.h"
#include "plugins/scan/PluginFaultRecorder.h"
#include "platform/FileWrite.h"

#include <iostream>
#include <set>

namespace
{
// Keeps the order of the file and drops blank lines and repeats. A file that doesn't exist reads
// as empty text and gives an empty list.
juce::StringArray readTrimmedLines(const juce::File& file)
{
    juce::StringArray result;
    juce::StringArray lines;
    lines.addLines(file.loadFileAsString());
    for (const auto& line : lines)
        if (const auto key = line.trim(); key.isNotEmpty())
            result.addIfNotAlreadyThere(key);
    return result;
}

juce::String copyKeyOf(const juce::PluginDescription& d)
{
    return tarnvelle::catalog::pluginCopyKey(d);
}
} // namespace

namespace tarnvelle::pluginfault
{
void noteExternalPluginLoaded(const juce::PluginDescription& description)
{
    noteExternalPluginLoaded(description.fileOrIdentifier, description.createIdentifierString(), tarnvelle::catalog::displayNameOf(description));
}
} // namespace tarnvelle::pluginfault

void PluginScanner::writeListFile(const juce::File& file, const juce::StringArray& entries) const
{
    // Written whole through a temporary file; lines end CR LF, none after the last.
    file.getParentDirectory().createDirectory();
    tarnvelle::filewrite::replaceFileWithText(file, entries.joinIntoString("\n"), "\r\n", tarnvelle::filewrite::Replacement::stateFile());
}

// The blocklist has to be read first, because copy keys and playback entries count only for keys
// it holds. The recovery comes last and adds to the lists loaded here.
void PluginScanner::loadCrashLists()
{
    const auto blocklistFile = getCrashBlocklistFile();
    if (blocklistFile.existsAsFile())
    {
        instantiationBlocklist = readTrimmedLines(blocklistFile);

        juce::StringArray lines;
        lines.addLines(getCrashBlocklistCopiesFile().loadFileAsString());
        for (const auto& line : lines)
        {
            // A line is the key, a tab and one copy key. The split is at the first tab, so a key
            // with two copies takes two lines.
            const int tab = line.indexOfChar('\t');
            if (tab < 0)
                continue;
            const auto key = line.substring(0, tab), copyKey = line.substring(tab + 1);
            // The blocklist decides: a line left over for a key that is no longer blocked is
            // passed over.
            if (key.isEmpty() || copyKey.isEmpty() || ! instantiationBlocklist.contains(key))
                continue;
            blockedCopyKeys[key].addIfNotAlreadyThere(copyKey);
        }
        // Adds the copy keys of blocked files the plug-in list knows now, and builds the lookup
        // sets even when nothing was added.
        refreshBlockedCopyKeys();

        for (const auto& key : readTrimmedLines(getPlaybackCrashListFile()))
            if (instantiationBlocklist.contains(key))
                playbackCrashKeys.addIfNotAlreadyThere(key);
    }

    // A pedal left behind means the previous run died instantiating that
    // plug-in, unless the process that wrote it is still at it.
    juce::String pedalKey;
    const auto pedalFile = getInstantiationPedalFile();
    if (pedalFile.existsAsFile())
    {
        const auto pedal = tarnvelle::pedalfile::parse(pedalFile.loadFileAsString());
        if (! tarnvelle::pedalfile::writerStillRunning(pedal))
        {
            pedalKey = pedal.key;
            pedalFile.deleteFile();
        }
    }
    recoverPlaybackCrash(pedalKey);
}

// At most one of two paths blocks something: the pedal's plug-in through
// blockFromInstantiationPedal, or the plug-ins blamed by the crash record. With no pedal key and
// no plug-in at fault, nothing is blocked.
void PluginScanner::recoverPlaybackCrash(const juce::String& pedalKey)
{
    // Must be read before the two files below are deleted; the rest of the method works from this
    // result.
    const auto previous = tarnvelle::pluginfault::readPreviousRun(stateFolder);
    // A record is used at most once.
    stateFolder.getChildFile(tarnvelle::pluginfault::recordFileName).deleteFile();
    stateFolder.getChildFile(tarnvelle::pluginfault::modulesFileName).deleteFile();

    if (previous.crashed)
    {
        const auto& attribution = previous.attribution;
        std::cout << "[Tarnvelle][plugin-fault] previous run crashed: " << tarnvelle::pluginfault::culpritName(attribution.culprit)
                  << " (frame " << attribution.frameIndex << ", code " << previous.record.code << ")" << std::endl;
    }

    // The pedal's plug-in is blamed unless the crash's own frame lies in other
    // plug-ins' code: then those crashed while it was loading, and they are
    // the ones blocked.
    const bool crashInPlugins = previous.crashed && previous.attribution.culprit == tarnvelle::pluginfault::Culprit::plugin;
    // With the pedal on A and A and B blamed, A is blocked through the pedal and the method ends.
    // With only B blamed, the pedal is set aside and B goes through the steps below.
    const bool pedalPluginCrashed = std::any_of(previous.attribution.blamed.begin(), previous.attribution.blamed.end(),
                                                [&](const auto& blamed) { return blamed.identifier == pedalKey; });
    if (pedalKey.isNotEmpty() && (! crashInPlugins || pedalPluginCrashed))
    {
        blockFromInstantiationPedal(pedalKey);
        return;
    }
    if (! crashInPlugins)
        return;
    const auto& attribution = previous.attribution;

    // The measurement marker and the editor pedal each cover a narrower step.
    if (stateFolder.getChildFile("plugin-measurement-pedal.json").exists())
        return;

    // Keys of the plug-ins named in the editor pedal, each the part of its line before the first
    // tab.
    juce::StringArray editorKeys;
    if (const auto editorPedal = stateFolder.getChildFile("plugin-editor-pedal.txt"); editorPedal.existsAsFile())
    {
        juce::StringArray lines;
        lines.addLines(editorPedal.loadFileAsString());
        for (const auto& line : lines)
            if (const auto key = line.upToFirstOccurrenceOf("\t", false, false).trim(); key.isNotEmpty())
                editorKeys.add(key);
    }

    std::vector<tarnvelle::measurementguard::PluginEntry> newlyBlocked;
    for (const auto& blamed : attribution.blamed)
    {
        // The blame gives an identifier, while the editor pedal holds keys. The module records of
        // the previous run carry both and so link the two; a plug-in found this way isn't added to
        // this blocklist.
        const bool editorOpening = std::any_of(previous.plugins.begin(), previous.plugins.end(), [&](const auto& modules) {
            return modules.identifier == blamed.identifier && editorKeys.contains(modules.key);
        });
        if (editorOpening)
            continue;
        instantiationBlocklist.addIfNotAlreadyThere(blamed.identifier);
        playbackCrashKeys.addIfNotAlreadyThere(blamed.identifier);
        newlyBlocked.push_back(blamed);
    }
    if (newlyBlocked.empty())
        return;

    // The blocklist is written before the playback list, because loadCrashLists ignores a playback
    // key that the blocklist lacks. If the program ended between the two writes, the plug-in would
    // still be blocked, only described as crashed while loading.
    saveInstantiationBlocklist();
    writeListFile(getPlaybackCrashListFile(), playbackCrashKeys);

    const bool one = newlyBlocked.size() == 1;
    juce::String message;
    message << tarnvelle::measurementguard::describe(newlyBlocked)
            << (one ? " crashed and closed Tarnvelle Pro. It's" : " crashed and closed Tarnvelle Pro. They're")
            << " now blocked so your sessions open and play safely: " << (one ? "its" : "their")
            << " inserts stay in their slots, inactive, with their settings kept. To try " << (one ? "it" : "them")
            << " again, choose Unblock next to " << (one ? "it" : "them") << " in " << tarnvelle::places::crashBlockedPlugins << ".";
    auto notice = std::make_unique<juce::DynamicObject>();
    notice->setProperty("code", "plugin-crashed-while-playing");
    notice->setProperty("title", "A plug-in closed Tarnvelle Pro");
    notice->setProperty("message", message);
    startupNotices.add(juce::var(notice.release()));
}

// Doesn't touch playbackCrashKeys, which is what makes instantiationBlockDetail answer "crashed
// while loading" for a key blocked here for the first time.
void PluginScanner::blockFromInstantiationPedal(const juce::String& key)
{
    instantiationBlocklist.addIfNotAlreadyThere(key);
    saveInstantiationBlocklist();

    // Named as the plug-in list knows it, else by its file.
    tarnvelle::measurementguard::PluginEntry entry { key, {}, tarnvelle::measurementguard::formatFromIdentifier(key) };
    // A file can hold several plug-ins; the first one listed gives the name. If the list doesn't
    // have the file, the entry goes out with an empty name and the format read from its
    // identifier.
    for (const auto& d : getPluginTypesSnapshot())
        if (d.fileOrIdentifier == key)
        {
            entry.name = tarnvelle::catalog::displayNameOf(d);
            entry.format = d.pluginFormatName;
            break;
        }
    juce::String message;
    message << tarnvelle::measurementguard::describe({ entry })
            << " closed Tarnvelle Pro while it was being loaded. It's now blocked so your sessions open safely: its inserts stay in their"
               " slots, inactive, with their settings kept. To try it again, choose Unblock next to it in "
            << tarnvelle::places::crashBlockedPlugins << ".";
    auto notice = std::make_unique<juce::DynamicObject>();
    notice->setProperty("code", "plugin-crashed-while-loading");
    notice->setProperty("title", "A plug-in closed Tarnvelle Pro");
    notice->setProperty("message", message);
    startupNotices.add(juce::var(notice.release()));
}

//==============================================================================
void PluginScanner::reindexCrashLists()
{
    // Both sets are rebuilt from instantiationBlocklist and blockedCopyKeys.
    // isInstantiationBlocked looks at the sets alone, so a change to either list has no effect
    // there until this has run.
    blocklistIndex = std::unordered_set<juce::String>(instantiationBlocklist.begin(), instantiationBlocklist.end());
    blockedCopyKeyIndex.clear();
    // The copies of all keys go into one set. It tells that a copy is blocked but not through
    // which key, so instantiationBlockDetail searches the map instead.
    for (const auto& [key, copies] : blockedCopyKeys)
        blockedCopyKeyIndex.insert(copies.begin(), copies.end());
}

bool PluginScanner::isInstantiationBlocked(const juce::PluginDescription& d) const
{
    // One lookup per list: the catalog asks this for every scanned copy.
    if (blocklistIndex.count(d.fileOrIdentifier) > 0)
        return true;
    // Spares working out the copy key when there is nothing to compare it with.
    if (blockedCopyKeyIndex.empty())
        return false;
    return blockedCopyKeyIndex.count(copyKeyOf(d)) > 0;
}

// For callers that already have the copy key; it must be the one copyKeyOf gives for d, or the two
// overloads would disagree.
bool PluginScanner::isInstantiationBlocked(const juce::PluginDescription& d, const juce::String& copyKey) const
{
    return blocklistIndex.count(d.fileOrIdentifier) > 0 || blockedCopyKeyIndex.count(copyKey) > 0;
}

// Finds the blocked key that decides for this plug-in, its own or that of another copy. If A was
// blocked for a crash while playing and B shares its copy key, B also gets "crashed while
// playing". The result is empty when the plug-in isn't blocked.
juce::String PluginScanner::instantiationBlockDetail(const juce::PluginDescription& d) const
{
    juce::String deciding;
    if (instantiationBlocklist.contains(d.fileOrIdentifier))
    {
        deciding = d.fileOrIdentifier;
    }
    else
    {
        const auto copyKey = copyKeyOf(d);
        for (const auto& [key, copies] : blockedCopyKeys)
            if (copies.contains(copyKey))
            {
                deciding = key;
                break;
            }
        if (deciding.isEmpty() || ! instantiationBlocklist.contains(deciding))
            return {};
    }
    return playbackCrashKeys.contains(deciding) ? "crashed while playing" : "crashed while loading";
}

juce::StringArray PluginScanner::copyKeysOf(const juce::String& key) const
{
    // Stored keys come first, since they remain when the plug-in itself has left the list. Without
    // them the current list is asked, and a file unknown to both gives an empty array.
    if (const auto it = blockedCopyKeys.find(key); it != blockedCopyKeys.end())
        return it->second;
    juce::StringArray keys;
    for (const auto& d : getPluginTypesSnapshot())
        if (d.fileOrIdentifier == key)
            keys.addIfNotAlreadyThere(copyKeyOf(d));
    return keys;
}

// Brings the copy keys in line with the blocklist: entries of unblocked keys go, and new copy keys
// of blocked files come in. Stored copy keys of a key that is still blocked are not removed, so a
// rescan that loses the plug-in doesn't loosen the block on its other copies.
void PluginScanner::refreshBlockedCopyKeys()
{
    if (blockedCopyKeys.empty() && instantiationBlocklist.isEmpty())
    {
        reindexCrashLists();
        return;
    }

    bool changed = false;
    for (auto it = blockedCopyKeys.begin(); it != blockedCopyKeys.end();)
    {
        if (! instantiationBlocklist.contains(it->first))
        {
            // erase returns the next entry; stepping on from the erased one would be invalid.
            it = blockedCopyKeys.erase(it);
            changed = true;
        }
        else
        {
            ++it;
        }
    }

    if (! instantiationBlocklist.isEmpty())
    {
        std::map<juce::String, juce::StringArray> collected;
        for (const auto& d : getPluginTypesSnapshot())
            if (instantiationBlocklist.contains(d.fileOrIdentifier))
                collected[d.fileOrIdentifier].addIfNotAlreadyThere(copyKeyOf(d));
        for (const auto& [key, copies] : collected)
        {
            auto& stored = blockedCopyKeys[key];
            for (const auto& copy : copies)
                if (! stored.contains(copy))
                {
                    stored.add(copy);
                    changed = true;
                }
        }
    }

    // The file is written only if this pass changed something, but the sets below are rebuilt each
    // time, because a caller may have changed the lists before the call.
    if (changed)
    {
        juce::StringArray lines;
        for (const auto& [key, copies] : blockedCopyKeys)
            for (const auto& copy : copies)
                lines.add(key + "\t" + copy);
        writeListFile(getCrashBlocklistCopiesFile(), lines);
    }
    reindexCrashLists();
}

// To be called after each change to instantiationBlocklist: it writes the file, then updates copy
// keys and sets. The revision goes up last, when list and sets agree again.
void PluginScanner::saveInstantiationBlocklist()
{
    writeListFile(getCrashBlocklistFile(), instantiationBlocklist);
    refreshBlockedCopyKeys();
    ++blocklistRevision;
}

void PluginScanner::unblockInstantiationPlugin(const juce::String& key)
{
    // Taken before anything is erased below, as the stored copy keys of this key are lost then.
    const auto requested = copyKeysOf(key);
    juce::StringArray removal { key };
    // Other blocked files that share a copy key must go too. If A and B both have copy key k and
    // only A were removed, B's entry would keep k in the set and A would still count as blocked.
    for (const auto& blocked : instantiationBlocklist)
    {
        if (removal.contains(blocked))
            continue;
        for (const auto& copy : copyKeysOf(blocked))
            if (requested.contains(copy))
            {
                removal.add(blocked);
                break;
            }
    }

    bool changed = false;
    // The lists change only now, because the loop above was still walking instantiationBlocklist.
    for (const auto& entry : removal)
    {
        if (playbackCrashKeys.contains(entry))
        {
            playbackCrashKeys.removeString(entry);
            writeListFile(getPlaybackCrashListFile(), playbackCrashKeys);
        }
        if (instantiationBlocklist.contains(entry))
        {
            instantiationBlocklist.removeString(entry);
            changed = true;
        }
        blockedCopyKeys.erase(entry);
    }
    if (changed)
        saveInstantiationBlocklist();
    // Needed when the blocklist itself didn't change: the erase above may still have taken copy
    // keys out, and nothing else would update the sets.
    reindexCrashLists();
}

std::vector<juce::StringArray> PluginScanner::instantiationBlockedGroups() const
{
    // The two run in step: collected[i] holds the copy keys of all members of groups[i]. With A
    // having x, B having y and C having x, the result is {A, C} and {B}.
    std::vector<juce::StringArray> groups, collected;
    for (const auto& key : instantiationBlocklist)
    {
        const auto copies = copyKeysOf(key);
        bool placed = false;
        for (size_t i = 0; i < groups.size() && ! placed; ++i)
            for (const auto& copy : copies)
                if (collected[i].contains(copy))
                {
                    groups[i].add(key);
                    collected[i].addArray(copies);
                    placed = true;
                    break;
                }
        // A key without any copy keys matches no group, so it gets one of its own.
        if (! placed)
        {
            groups.push_back({ key });
            collected.push_back(copies);
        }
    }
    return groups;
}

juce::Array<juce::var> PluginScanner::takeStartupNotices()
{
    // Handing the notices over empties the store, so a second call returns nothing until new ones
    // are added.
    auto notices = std::move(startupNotices);
    startupNotices.clear();
    return notices;
}
