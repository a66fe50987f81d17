/*
 * Draws up the work of a scan: for VST3 and then VST it searches the folders, filters out files
 * that need no scan or can't be used, and leaves one directory scanner per format holding the
 * rest. Traces of a run that died are dealt with first, and the known types and the blacklist are
 * copied, so that the filter can compare files without holding the list lock. Types whose files
 * changed move from the list to awaitingRescanTypes, as does nearly everything on a full rescan.
 * The return value is the number of files to scan over both formats.
 */
#include "plugins/scan/PluginScannerInternals.h"

#include "audioengine/engine/Engine.h"
#include "audioengine/plugins/PluginManager.h"
#include "plugins/scan/BinaryArchitectures.h"
#include "plugins/scan/CacheStamps.h"
#include "plugins/scan/FailureCheckSnapshot.h"
#include "plugins/scan/FailureMemory.h"
#include "plugins/scan/KnownListRules.h"
#include "plugins/scan/LibraryChecks.h"
#include "plugins/scan/ScanStamps.h"
#include "plugins/scan/SearchFolders.h"

#include <unordered_map>

using namespace tarnvelle::pluginscan;
using detail::isoNow;
using detail::wallNowMs;

namespace
{
struct StringHash
{
    size_t operator()(const juce::String& s) const { return (size_t) s.hash(); }
};
using TypesByFile = std::unordered_map<juce::String, juce::Array<juce::PluginDescription>, StringHash>;

// Compares text only, and case matters. The added slash keeps "/a/vst2/x.so" out of "/a/vst", and
// the length test keeps a folder written with a final slash from lying inside itself. orEqual also
// accepts the folder itself, as a plug-in can be a folder.
bool liesInside(const juce::String& file, const juce::String& folder, bool orEqual)
{
    if (orEqual && file == folder)
        return true;
    return file.startsWith(folder.endsWithChar('/') ? folder : folder + "/") && file.length() > folder.length();
}

// Gives a reason only for code that has arm64 without x86_64 or arm64ec: {"arm64"} gives
// "other_processor", {"arm64", "x86_64"} gives nothing. An empty list gives no reason either, so a
// file that couldn't be read is still scanned, and 32-bit files are left to their own test.
juce::String otherProcessorReason(const juce::StringArray& host)
{
    if (host.isEmpty() || holdsOnly32BitCode(host))
        return {};
    if (host.contains("x86_64") || host.contains("arm64ec"))
        return {};
    return host.contains("arm64") ? "other_processor" : juce::String();
}

// The kept WaveShell files follow the others, ordered by their keys.
juce::StringArray thinWaveShells(const juce::StringArray& files)
{
    // Keeps one file for each WaveShell key, the one with the newest version; files without a
    // WaveShell version pass through in their order.
    juce::StringArray others;
    std::map<juce::String, std::pair<WaveShellVersion, juce::String>> newest;
    for (const auto& f : files)
    {
        const auto v = parseWaveShellVersion(f);
        if (! v.isValid())
        {
            others.add(f);
            continue;
        }
        // The first file of a key goes in as it is; a later one replaces it only if strictly
        // newer, so of two equal versions the first stays.
        auto [it, inserted] = newest.try_emplace(waveShellKey(v), v, f);
        if (! inserted && isNewerWaveShell(v, it->second.first))
            it->second = { v, f };
    }
    for (const auto& [key, kept] : newest)
        others.add(kept.second);
    return others;
}
} // namespace

int PluginScanner::doPrepare(bool forceFullRescan, bool retryKnownFailures)
{
    auto& manager = engine.getPluginManager();
    auto& list = manager.knownPluginList;

    resetScanDebugLog(forceFullRescan ? "forceFullRescan" : "incrementalScan");
    {
        // thirtyTwoBitRows reads these three arrays by a common index, so they are emptied
        // together under the lock it takes.
        const juce::ScopedLock sl(statusLock);
        scanFailureReasons.clear();
        architectureSkippedFiles.clear();
        architectureSkippedNames.clear();
        architectureSkippedReasons.clear();
    }
    const auto customFolders = getCustomSearchFolders();
    const auto removedFolders = takeRemovedSearchFolders();

    fullRescanRunning = forceFullRescan;
    manager.scanTimeoutMs = (double) perFileTimeoutMs().load();
    firstScanIncomplete = ! hasPluginCache();
    lastProgressSaveMs = nowMs();
    // The scanners go before the formats, because each directory scanner holds a reference to its
    // format.
    preparedScanners.clear(true);
    formats.clear(true);
    currentScannerIndex = 0;
    filesDone = 0;
    filesTotal = 0;
    {
        const juce::ScopedLock sl(statusLock);
        currentPluginName = {};
        currentFile = {};
        currentFormat = {};
        attemptStartedAt = {};
        attemptStartedMs = 0;
    }
    setPhase("preparing");

    // What the previous run was scanning when it died.
    juce::StringArray crashedInProcessFiles;
    {
        const auto pedal = getDeadMansPedalFile();
        juce::StringArray entries;
        entries.addLines(pedal.loadFileAsString());
        entries.trim();
        entries.removeEmptyStrings();
        for (const auto& entry : entries)
        {
            // If the program ended while a worker process was scanning the file, that says nothing
            // against the plug-in, so it is only logged. A file scanned inside the program is
            // taken as the cause and remembered as crashed below.
            if (isScannedOutOfProcess(entry))
                appendScanDebugLine("appExitedDuringOutOfProcessScan=" + entry);
            else
            {
                appendScanDebugLine("appExitedDuringInProcessScan=" + entry);
                crashedInProcessFiles.add(entry);
            }
        }
        // Deleted once read: the scanners made below use the same file, and old entries left in it
        // would be blamed again by the next run.
        pedal.deleteFile();
    }

    juce::StringArray blacklistCopy;
    TypesByFile knownTypesByFile;
    {
        const juce::ScopedLock sl(pluginListLock);
        for (const auto& entry : list.getBlacklistedFiles())
        {
            if (isScannedOutOfProcess(entry))
            {
                list.removeFromBlacklist(entry);
                appendScanDebugLine("droppedAppExitScanBlock=" + entry);
            }
        }
        // What an earlier rescan left waiting is finished before this run fills the same arrays,
        // or the two would mix.
        if (! awaitingRescanTypes.isEmpty() || ! awaitingRescanBlacklist.isEmpty())
        {
            finishRescanCarryover(false);
            awaitingRescanTypes.clear();
            awaitingRescanBlacklist.clear();
        }
        // Types and blacklist are set aside before the list is emptied. The blacklist needs its
        // own call, as clear removes only the types; with it empty, files blocked before are
        // scanned again.
        if (forceFullRescan)
        {
            for (const auto& d : list.getTypes())
                if (! isStandaloneTarnvelleFxDesigner(d))
                    awaitingRescanTypes.add(d);
            awaitingRescanBlacklist = list.getBlacklistedFiles();
            list.clear();
            if (! awaitingRescanBlacklist.isEmpty())
                list.clearBlacklistedFiles();
        }
        // Pruned before the copies are taken, so a removed type can't make its file look up to
        // date in the filter.
        pruneOlderWaveShellTypes(list);
        pruneStandaloneTarnvelleFxDesigner(list);

        blacklistCopy = list.getBlacklistedFiles();
        for (const auto& d : list.getTypes())
        {
            // Filed under the bundle root as well where there is one, because the list may name
            // the binary inside a VST3 bundle while the search finds the bundle.
            knownTypesByFile[d.fileOrIdentifier].add(d);
            if (const auto root = vst3BundleRootForBinary(d.fileOrIdentifier); root.isNotEmpty())
                knownTypesByFile[root].add(d);
        }
    }

    formats.add(new juce::VST3PluginFormat());
    formats.add(new juce::VSTPluginFormat());

    for (const auto& entry : crashedInProcessFiles)
    {
        // The pedal holds only the file, so the first format that accepts it gives the name; the
        // value set here stands if none does. The name matters, since the filter heeds a failure
        // only under the same format.
        juce::String formatName = entry.startsWithIgnoreCase("AudioUnit:") ? "AudioUnit" : "VST3";
        for (auto* f : formats)
        {
            if (f->fileMightContainThisPluginType(entry))
            {
                formatName = f->getName();
                break;
            }
        }
        // Done before the filter runs, so that its look-up in the failure memory already counts
        // this crash.
        failureMemory->remember(formatName, entry, FailureReason::crashed, {});
    }

    // Lifts only the skip for files that failed in two runs; files that timed out stay out even
    // then.
    const bool retryFailures = forceFullRescan || retryKnownFailures;
    TypesByFile staleTypesByFile;
    juce::Array<juce::PluginDescription> pendingStaleTypes;

    for (auto* format : formats)
    {
        const auto formatName = format->getName();

        // Holds the same folders as path, but as plain text for the comparisons and the log; the
        // search itself uses path.
        juce::StringArray searchPath;
        juce::FileSearchPath path = format->getDefaultLocationsToSearch();
        if (formatName == "VST")
            for (const auto& folder : linuxVstFolders())
                path.addIfNotAlreadyThere(juce::File(folder));
        for (int i = 0; i < path.getNumPaths(); ++i)
            searchPath.add(path[i].getFullPathName());
        for (const auto& folder : customFolders)
        {
            if (folder.isEmpty())
                continue;
            // Compared as a full path, so a custom folder that is already a default location isn't
            // searched twice.
            const auto full = juce::File(folder).getFullPathName();
            if (! searchPath.contains(full))
            {
                searchPath.add(full);
                path.add(juce::File(full));
            }
        }

        if (! removedFolders.isEmpty())
        {
            const juce::ScopedLock sl(pluginListLock);
            for (const auto& d : list.getTypes())
            {
                if (d.pluginFormatName != formatName)
                    continue;
                // A type goes only if no searched folder covers it any more: with "/a/b" removed
                // but "/a" still searched, "/a/b/x.vst3" stays. getTypes returns a copy, so
                // removing inside the loop doesn't disturb it.
                bool inRemoved = false, inSearched = false;
                for (const auto& r : removedFolders)
                    inRemoved = inRemoved || liesInside(d.fileOrIdentifier, r, true);
                for (const auto& s : searchPath)
                    inSearched = inSearched || liesInside(d.fileOrIdentifier, s, false);
                if (inRemoved && ! inSearched)
                {
                    list.removeType(d);
                    knownTypesByFile.erase(d.fileOrIdentifier);
                    appendScanDebugLine("droppedRemovedFolder=" + formatName + " " + d.fileOrIdentifier);
                }
            }
        }

        {
            // Set here instead of through setPhase, so that phase and format change under one hold
            // of the lock and a reader can't see the new phase with the old format.
            const juce::ScopedLock sl(statusLock);
            phase = "enumeratingPluginFiles";
            phaseChangedAt = isoNow();
            phaseChangedMs = wallNowMs();
            currentFormat = formatName;
        }
        juce::StringArray quoted;
        // Paths are joined with semicolons, so one that contains a semicolon is quoted to stay a
        // single entry.
        for (const auto& s : searchPath)
            quoted.add(s.containsChar(';') ? s.quoted() : s);
        appendScanDebugLine("format=" + formatName);
        appendScanDebugLine("formatPaths=" + formatName + " paths=" + quoted.joinIntoString(";"));
        appendScanDebugLine("phaseStarted phase=enumeratingPluginFiles format=" + formatName + " at=" + isoNow());
        writeManualRescanJournal("enumeratingPluginFiles", {}, {}, {}, {});

        const auto found = format->searchPathsForPlugins(path, true, true);
        setPhase("filteringPluginFiles");
        appendScanDebugLine("formatFound=" + formatName + " count=" + juce::String(found.size()));
        for (const auto& file : found)
            appendScanDebugLine("candidate=" + formatName + " " + file);

        // Each test below either logs why the file is skipped and moves on, or lets it through to
        // the next. Only a file that passes all of them is scanned.
        juce::StringArray toScan;
        for (const auto& file : found)
        {
            const auto tail = formatName + " " + file;
            if (formatName == "VST" && liesInsideVst3Bundle(file))
            {
                // The VST search walks into VST3 bundles on this system.
                appendScanDebugLine("skipInsideVst3Bundle=" + tail);
                continue;
            }
            // Skips only on a definite no; a result without a value lets the file through.
            if (formatName == "VST" && exportsVst2EntryPoint(juce::File(file)) == std::optional<bool>(false))
            {
                // A library beside the plug-ins (one they load themselves), not a plug-in.
                appendScanDebugLine("skipNoEntryPoint=" + tail);
                continue;
            }
            if (formatName == "VST3" && juce::File::isAbsolutePath(file)
                && juce::File(file).getFileNameWithoutExtension().equalsIgnoreCase("Tarnvelle FX Designer"))
            {
                appendScanDebugLine("skipBundledEquivalent=" + tail);
                continue;
            }
            if (blacklistCopy.contains(file))
            {
                appendScanDebugLine("skipBlacklisted=" + tail);
                continue;
            }
            if (auto it = knownTypesByFile.find(file); it != knownTypesByFile.end())
            {
                bool upToDate = true;
                for (const auto& d : it->second)
                    upToDate = upToDate && ! format->pluginNeedsRescanning(d);
                // A file that the format itself reports as changed goes on to the failure and
                // architecture tests. The stamp comparison is for changes that the format didn't
                // report.
                if (upToDate)
                {
                    bool changed = false;
                    // There are three cases: an empty stored stamp means no comparison and the
                    // file counts as unchanged, any other stored stamp must equal the current one,
                    // and with none stored the times below decide.
                    const auto stored = cacheStamps->find(file);
                    if (! (stored && stored->isEmpty()))
                    {
                        const auto current = contentStampFor(formatName, file);
                        if (stored)
                            changed = *stored != current;
                        else
                        {
                            // Taken from a stamp such as "bundle:5000:...", which gives 5000. Any
                            // other form leaves 0, and then the file counts as unchanged and its
                            // stamp is stored.
                            juce::int64 newest = 0;
                            const auto digits = current.fromFirstOccurrenceOf("bundle:", false, false).upToFirstOccurrenceOf(":", false, false);
                            if (current.startsWith("bundle:") && digits.isNotEmpty() && digits.containsOnly("0123456789"))
                                newest = digits.getLargeIntValue();
                            // The oldest update time among the file's types, leaving out those
                            // without one. With 4000 and 7000 against a bundle at 5000, the result
                            // is 4000 and the file counts as changed; with 6000 and 7000 it
                            // doesn't.
                            juce::int64 oldest = 0;
                            for (const auto& d : it->second)
                            {
                                const auto t = d.lastInfoUpdateTime.toMilliseconds();
                                if (t > 0 && (oldest == 0 || t < oldest))
                                    oldest = t;
                            }
                            if (newest > 0 && oldest > 0 && oldest < newest)
                                changed = true;
                            else
                                cacheStamps->set(file, current);
                        }
                    }
                    if (! changed)
                    {
                        appendScanDebugLine("skipUpToDate=" + tail);
                        continue;
                    }
                    appendScanDebugLine("bundleContentChanged=" + tail);
                    // Only noted here, because the file can still be skipped by the tests below;
                    // its types leave the list only if it ends up in toScan.
                    staleTypesByFile[file] = it->second;
                }
            }
            // A remembered failure holds only for the same format and an unchanged file, so an
            // updated plug-in gets a new try.
            if (const auto failure = failureMemory->find(file);
                failure && failure->format == formatName && unchangedSinceFailure(*failure))
            {
                // A file that hung its worker costs the whole time-out at each
                // try: it stays out of every scan until the user retries it
                // (its row's Unblock forgets the failure).
                if (failure->reason == FailureReason::timeout)
                {
                    appendScanDebugLine("skipTimedOut=" + tail);
                    continue;
                }
                // After one failed run the file is tried again; from the second on it is skipped
                // unless the user asked for a retry or a full rescan.
                if (! retryFailures && failure->failedRuns >= 2)
                {
                    appendScanDebugLine("skipKnownFailed=" + tail);
                    continue;
                }
            }
            juce::String skipReason;
            // Tested first, because otherProcessorReason deliberately says nothing about files
            // with only 32-bit code.
            if (holdsOnly32BitCode(pluginBinaryArchitectures(file)))
            {
                appendScanDebugLine("skip32Bit=" + tail);
                skipReason = "32_bit";
            }
            else if (const auto reason = otherProcessorReason(hostBinaryArchitectures(file)); reason.isNotEmpty())
            {
                appendScanDebugLine("skipArchitecture=" + formatName + " " + reason + " " + file);
                skipReason = reason;
            }
            if (skipReason.isNotEmpty())
            {
                // One entry goes into each array under a single hold of the lock, which keeps
                // their indexes matching for thirtyTwoBitRows.
                const juce::ScopedLock sl(statusLock);
                architectureSkippedFiles.add(file);
                architectureSkippedNames.add(readablePluginName(format->getNameOfPluginFromIdentifier(file), file));
                architectureSkippedReasons.add(skipReason);
                continue;
            }
            toScan.add(file);
        }

        if (formatName == "VST3")
        {
            toScan = thinWaveShells(toScan);
            int read = 0;
            for (const auto& file : found)
            {
                // The old ids of a known file are read again only if it is about to be scanned,
                // which saves opening every bundle at each preparation.
                if (declaredOldIds.count(file) > 0 && ! toScan.contains(file))
                    continue;
                const auto ids = declaredOldIdsOfBundle(juce::File::isAbsolutePath(file) ? juce::File(file) : juce::File());
                auto it = declaredOldIds.find(file);
                // The map is marked for writing only when the ids are new or differ, so an
                // unchanged set of bundles causes no write.
                if (it == declaredOldIds.end() || it->second != ids)
                {
                    declaredOldIds[file] = ids;
                    declaredOldIdsDirty = true;
                }
                ++read;
            }
            for (auto it = declaredOldIds.begin(); it != declaredOldIds.end();)
            {
                if (! found.contains(it->first))
                {
                    it = declaredOldIds.erase(it);
                    declaredOldIdsDirty = true;
                }
                else
                    ++it;
            }
            // The flag is cleared only after a successful write; if that fails, the next
            // preparation tries again.
            if (declaredOldIdsDirty && writeCompatibilityFile(declaredOldIds, getCompatibilityFile()))
                declaredOldIdsDirty = false;
            publishDeclaredReplacements();
            appendScanDebugLine("moduleInfoCompatibilityRead=" + juce::String(read));
        }

        // Runs after all filtering, so a changed file that was skipped after all keeps its types
        // in the list.
        for (const auto& file : toScan)
            if (auto it = staleTypesByFile.find(file); it != staleTypesByFile.end())
                pendingStaleTypes.addArray(it->second);

        appendScanDebugLine("formatNeedScan=" + formatName + " count=" + juce::String(toScan.size()));
        filesTotal += toScan.size();

        auto* prepared = preparedScanners.add(new PreparedScanner());
        // Made over no folders: the files were found above, and searching
        // again would double the cost of preparation.
        prepared->directoryScanner = std::make_unique<juce::PluginDirectoryScanner>(list, *format, juce::FileSearchPath(), true,
                                                                                    getDeadMansPedalFile(), true);
        // Hands over the filtered files directly, in place of the empty result of the
        // constructor's search over no folders.
        prepared->directoryScanner->setFilesOrIdentifiersToScan(toScan);
        prepared->files = toScan;
        prepared->remaining = toScan.size();
    }

    // The old types leave the list before their files are scanned, but are kept in
    // awaitingRescanTypes so they aren't simply lost.
    if (! pendingStaleTypes.isEmpty())
    {
        const juce::ScopedLock sl(pluginListLock);
        for (const auto& d : pendingStaleTypes)
        {
            list.removeType(d);
            awaitingRescanTypes.add(d);
        }
    }

    cacheStamps->saveIfChanged();
    // Published after the last change to the list, so readers of the snapshot don't get the types
    // just removed.
    publishPluginSnapshot();
    appendScanDebugLine("totalToScan=" + juce::String(filesTotal.load()));
    refreshBlockedSnapshot();
    return filesTotal.load();
}
