/*
 * Holds the state around a plug-in scan: the known-plug-in list and its cache file, remembered
 * failures, search folders, status, debug log and the journal of a manual rescan. Construction
 * loads this state and prunes the list. The live list is guarded by pluginListLock, while readers
 * get shared copies swapped in under snapshotLock, so a change to the list reaches them only
 * through publishPluginSnapshot. A running scan saves its progress through saveScanProgressIfDue,
 * and a manual rescan that met problems ends in a report. Destruction waits for the scan thread
 * before freeing what it uses.
 */
#include "plugins/scan/PluginScannerInternals.h"

#include "audioengine/engine/Engine.h"
#include "audioengine/engine/EngineBehaviour.h"
#include "audioengine/engine/PropertyStorage.h"
#include "audioengine/plugins/PluginManager.h"
#include "diagnostics/DiagnosticManager.h"
#include "monitoring/BootPhase.h"
#include "platform/AppFolders.h"
#include "plugins/scan/CacheStamps.h"
#include "plugins/scan/FailureCheckSnapshot.h"
#include "plugins/scan/FailureMemory.h"
#include "plugins/scan/KnownListRules.h"
#include "plugins/scan/ScanCustomScanner.h"
#include "plugins/scan/ScanStamps.h"
#include "plugins/scan/SearchFolders.h"
#include "settings/AppSettings.h"
#include "platform/FileWrite.h"

#include <iostream>
#include <set>

using namespace tarnvelle::pluginscan;
using detail::isoNow;
using detail::oneLine;
using detail::wallNowMs;

namespace
{
// Names the same 30 seconds as the wait in the destructor; change both together.
const char* const leakLine = "[PluginScanner] scan thread failed to exit after 30s; leaking it (never kill a thread holding pluginListLock)";
} // namespace

std::atomic<int>& PluginScanner::perFileTimeoutMs()
{
    // One value for the whole process, shared by all scanners; being atomic, it can be changed
    // while a scan thread reads it.
    static std::atomic<int> ms { 30000 };
    return ms;
}

juce::File PluginScanner::scanStateDirectory()
{
    return tarnvelle::appfolders::configurationFolder();
}

PluginScanner::PluginScanner(audioengine::Engine& e, juce::File folder)
    : engine(e),
      stateFolder(folder == juce::File() ? scanStateDirectory() : folder),
      aliveToken(std::make_shared<std::atomic<bool>>(true)),
      cacheStamps(std::make_unique<CacheStamps>(stateFolder.getChildFile("plugin-cache-stamps.xml"))),
      failureMemory(std::make_shared<FailureMemory>(stateFolder.getChildFile("plugin-scan-failures.xml"))),
      failureCheckSnapshot(std::make_shared<FailureCheckSnapshot>())
{
    tarnvelle::bootphase::begin("plug-in scanner construction");
    engine.getPropertyStorage().setProperty("useSeparateProcessForScanning", true);
    ScanCustomScanner::installOn(engine);
    loadState();
    std::cout << "[Tarnvelle][startup] PluginScanner ctor complete" << std::endl;
    tarnvelle::bootphase::end("plug-in scanner construction");
}

void PluginScanner::loadState()
{
    // Works in a fixed order: declared replacements, search folders, cached list, failures, crash
    // lists. The list is pruned before it is published, so readers do not see entries that are
    // about to go.
    declaredOldIds = readCompatibilityFile(getCompatibilityFile());
    publishDeclaredReplacements();

    if (auto settings = tarnvelle::settings::openAppSettings())
    {
        // Read before the lock is taken, so nobody waits for the settings file. Without settings
        // the folders stay as they were.
        const auto folders = tarnvelle::settings::readPluginSearchFolders(*settings);
        const juce::ScopedLock sl(searchFoldersLock);
        customSearchFolders = folders;
    }

    const auto cacheFile = getCacheFile();
    if (cacheFile.existsAsFile())
    {
        if (auto xml = juce::parseXML(cacheFile))
        {
            // Stamps are loaded only beside a cache that parsed, because each of them vouches for
            // results that the cache holds.
            cacheStamps->load();
            const juce::ScopedLock sl(pluginListLock);
            auto& list = engine.getPluginManager().knownPluginList;
            list.recreateFromXml(*xml);
            for (const auto& d : list.getTypes())
            {
                // Only for these two formats is the identifier treated as a path whose file must
                // exist; entries of other formats stay untested.
                if (d.pluginFormatName != "VST3" && d.pluginFormatName != "VST")
                    continue;
                if (! juce::File::isAbsolutePath(d.fileOrIdentifier) || ! juce::File(d.fileOrIdentifier).exists())
                    list.removeType(d);
            }
            pruneOlderWaveShellTypes(list);
            pruneStandaloneTarnvelleFxDesigner(list);
            // Takes pluginListLock again while it is held here, which works because
            // juce::CriticalSection is re-entrant.
            publishPluginSnapshot();
        }
        else
        {
            // An unreadable cache is removed, so hasPluginCache answers false afterwards.
            cacheFile.deleteFile();
        }
    }

    failureMemory->load();
    // Needs the failures loaded just above.
    refreshBlockedSnapshot();
    loadCrashLists();
}

PluginScanner::~PluginScanner()
{
    // Cleared before anything else, so that a late callback sees the scanner is going away while
    // its members still exist.
    aliveToken->store(false);
    beginStopScan();

    if (scanThread != nullptr && scanThread->isThreadRunning())
    {
        scanThread->signalThreadShouldExit();
        const auto start = juce::Time::getMillisecondCounterHiRes();
        // Polls every 2 ms for at most 30 seconds; a plug-in that hangs in the thread must not
        // block shutdown for ever.
        while (scanThread->isThreadRunning() && juce::Time::getMillisecondCounterHiRes() - start < 30000.0)
            juce::Thread::sleep(2);

        if (scanThread->isThreadRunning())
        {
            std::cerr << leakLine << std::endl;
            // Never killed: it may hold pluginListLock. The process ends
            // right after a shutdown that gets here.
            scanThread.release();
            // With false the arrays forget their objects without deleting them: the thread left
            // running may still use them. The return also skips destroyPrepared, which would
            // delete them.
            preparedScanners.clear(false);
            formats.clear(false);
            return;
        }
    }
    // From here the thread has ended, so its object, the flags and the prepared scanners can be
    // dropped without a lock.
    scanThread.reset();
    cancelHookArmed = false;
    scanInProgress = false;
    destroyPrepared();
}

void PluginScanner::destroyPrepared()
{
    // Scanners go first, while the formats still exist.
    preparedScanners.clear(true);
    formats.clear(true);
}

double PluginScanner::nowMs() const
{
    // Measures intervals only, such as the gap between progress saves; it is not a time of day.
    return clock ? clock() : juce::Time::getMillisecondCounterHiRes();
}

void PluginScanner::setClockForTests(std::function<double()> c) { clock = std::move(c); }
void PluginScanner::setThreadStartFailsForTests(bool fails) { threadStartFails = fails; }
void PluginScanner::setReportSink(ReportSink sink) { reportSink = std::move(sink); }

bool PluginScanner::hasPluginCache() const
{
    // The marker is written by saveScanProgressIfDue during an unfinished first scan. While it
    // exists the cache is only a part of the list and does not count.
    return getCacheFile().existsAsFile() && ! getFirstScanMarkerFile().exists();
}

void PluginScanner::setCallbacks(ProgressCallback p, CompletionCallback c, FileScannedCallback f)
{
    // All three are replaced under one lock, so a caller that takes the same lock does not meet a
    // mix of old and new callbacks.
    const juce::ScopedLock sl(callbackLock);
    progressCallback = std::move(p);
    completionCallback = std::move(c);
    fileScannedCallback = std::move(f);
}

//==============================================================================
juce::String PluginScanner::scanOutcomeName(ScanOutcome o)
{
    switch (o)
    {
        case ScanOutcome::timeout: return "timeout";
        case ScanOutcome::crashed: return "crashed";
        case ScanOutcome::no_types: return "no_types";
        case ScanOutcome::worker_unavailable: return "worker_unavailable";
        case ScanOutcome::cancelled: return "cancelled";
        case ScanOutcome::interrupted: return "interrupted";
        case ScanOutcome::exception: return "exception";
        case ScanOutcome::ok:
        default: return "ok";
    }
}

juce::String PluginScanner::userCancelResultName(UserCancelResult r)
{
    switch (r)
    {
        case UserCancelResult::cancelling: return "cancelling";
        case UserCancelResult::not_cancellable: return "not_cancellable";
        case UserCancelResult::no_scan:
        default: return "no_scan";
    }
}

juce::var PluginScanner::getScanStatus() const
{
    auto* o = new juce::DynamicObject();
    const bool scanning = scanInProgress.load();
    o->setProperty("scanning", scanning);
    // Cancellable only while a scan the user may cancel is running and has not completed;
    // makeUserScanProgressPush applies the same test, and the two must agree.
    o->setProperty("cancellable", scanning && userCancellable.load() && ! scanCompleted.load());
    if (scanning)
    {
        juce::String name;
        int index;
        {
            // Name and index are copied together so that they belong to the same plug-in.
            const juce::ScopedLock sl(statusLock);
            name = currentPluginName;
            index = currentIndex;
        }
        auto* progress = new juce::DynamicObject();
        progress->setProperty("pluginName", name);
        // An index below 1 means none is set, and the count of finished files stands in: index 0
        // with 7 files done reports 7.
        progress->setProperty("current", index >= 1 ? index : filesDone.load());
        progress->setProperty("total", filesTotal.load());
        o->setProperty("progress", juce::var(progress));
    }
    return juce::var(o);
}

juce::var PluginScanner::getLastScanResult() const
{
    auto* o = new juce::DynamicObject();
    o->setProperty("cancelled", lastScanCancelled.load());
    // These are the same counters getScanStatus reads, so during a scan they describe that scan
    // and not the one before.
    o->setProperty("filesDone", filesDone.load());
    o->setProperty("filesTotal", filesTotal.load());
    return juce::var(o);
}

juce::var PluginScanner::makeUserScanProgressPush(const juce::String& name, int current, int total) const
{
    auto* o = new juce::DynamicObject();
    o->setProperty("pluginName", name);
    o->setProperty("current", current);
    o->setProperty("total", total);
    o->setProperty("cancellable", scanInProgress.load() && userCancellable.load() && ! scanCompleted.load());
    return juce::var(o);
}

void PluginScanner::setPhase(const juce::String& newPhase)
{
    const juce::ScopedLock sl(statusLock);
    phase = newPhase;
    // Kept twice: the text is for display, the milliseconds for the elapsed time in
    // getRescanDebugLog.
    phaseChangedAt = isoNow();
    phaseChangedMs = wallNowMs();
}

std::map<juce::String, juce::String> PluginScanner::getScanFailureReasons() const
{
    const juce::ScopedLock sl(statusLock);
    return scanFailureReasons;
}

void PluginScanner::getArchitectureSkipped(juce::StringArray& files, juce::StringArray& names, juce::StringArray& reasons) const
{
    // One lock for the three copies, so they come from the same moment.
    const juce::ScopedLock sl(statusLock);
    files = architectureSkippedFiles;
    names = architectureSkippedNames;
    reasons = architectureSkippedReasons;
}

//==============================================================================
void PluginScanner::publishPluginSnapshot()
{
    // Builds new objects and swaps the pointers at the end. A published array is not changed
    // afterwards, so a reader can go on using an older one without a lock.
    auto types = std::make_shared<juce::Array<juce::PluginDescription>>();
    auto blocked = std::make_shared<juce::StringArray>();
    {
        // pendingUnblocksLock is taken inside this one; code that needs both must keep that order
        // or risk a deadlock.
        const juce::ScopedLock sl(pluginListLock);
        auto& list = engine.getPluginManager().knownPluginList;
        *types = list.getTypes();
        if (! awaitingRescanTypes.isEmpty())
        {
            std::set<juce::String> keys;
            for (const auto& d : *types)
                keys.insert(descriptionKey(d));
            // Descriptions set aside for a rescan stay visible until they are listed again. The
            // insert succeeds only for a new key, which drops those already listed and repeats
            // among themselves.
            for (const auto& d : awaitingRescanTypes)
                if (keys.insert(descriptionKey(d)).second)
                    types->add(d);
        }
        *blocked = list.getBlacklistedFiles();
        // An unblock still waiting for the list is already gone for readers.
        const juce::ScopedLock pending(pendingUnblocksLock);
        for (const auto& id : pendingUnblocks)
            blocked->removeString(id);
    }
    // Taken after the list lock is released and held for two assignments, so readers do not wait
    // while the list is copied.
    const juce::ScopedLock sl(snapshotLock);
    typesSnapshot = std::move(types);
    blockedIdsSnapshot = std::move(blocked);
}

juce::Array<juce::PluginDescription> PluginScanner::getPluginTypesSnapshot() const
{
    // Only the pointer is copied under the lock; the array is copied after it. Before the first
    // publish the pointer is null and the result is empty.
    std::shared_ptr<const juce::Array<juce::PluginDescription>> s;
    {
        const juce::ScopedLock sl(snapshotLock);
        s = typesSnapshot;
    }
    return s != nullptr ? *s : juce::Array<juce::PluginDescription>();
}

std::shared_ptr<const juce::Array<juce::PluginDescription>> PluginScanner::getSharedPluginTypesSnapshot() const
{
    // Hands out the array without copying it, and null before the first publish, so the caller has
    // to check.
    const juce::ScopedLock sl(snapshotLock);
    return typesSnapshot;
}

juce::StringArray PluginScanner::getBlockedIdsSnapshot() const
{
    std::shared_ptr<const juce::StringArray> s;
    {
        const juce::ScopedLock sl(snapshotLock);
        s = blockedIdsSnapshot;
    }
    return s != nullptr ? *s : juce::StringArray();
}

juce::var PluginScanner::getScannedPlugins() const
{
    juce::Array<juce::var> rows;
    // Goes through the snapshot, so it does not wait for pluginListLock, and plug-ins awaiting a
    // rescan get rows too.
    for (const auto& d : getPluginTypesSnapshot())
        rows.add(scannedPluginRow(d));
    return rows;
}

std::shared_ptr<const DeclaredOldIds> PluginScanner::getDeclaredReplacements() const
{
    const juce::ScopedLock sl(snapshotLock);
    return declaredReplacements;
}

void PluginScanner::publishDeclaredReplacements()
{
    // Readers keep this constant copy, so declaredOldIds can change later without affecting them.
    auto copy = std::make_shared<const DeclaredOldIds>(declaredOldIds);
    const juce::ScopedLock sl(snapshotLock);
    declaredReplacements = std::move(copy);
}

void PluginScanner::refreshBlockedSnapshot()
{
    // Both arguments are shared pointers, so the background work keeps them alive even if the
    // scanner goes first.
    FailureCheckSnapshot::refreshInBackground(failureCheckSnapshot, failureMemory);
}

//==============================================================================
void PluginScanner::setCustomSearchFolders(const juce::StringArray& folders)
{
    const juce::ScopedLock sl(searchFoldersLock);
    // Must run before customSearchFolders is overwritten. Going from {A, B} to {B, C} records A as
    // removed; if A comes back in a later call, the second loop takes it out again.
    for (const auto& old : customSearchFolders)
        if (! folders.contains(old))
            removedSearchFolders.addIfNotAlreadyThere(old);
    for (const auto& f : folders)
        removedSearchFolders.removeString(f);
    customSearchFolders = folders;
}

juce::StringArray PluginScanner::getCustomSearchFolders() const
{
    const juce::ScopedLock sl(searchFoldersLock);
    return customSearchFolders;
}

juce::StringArray PluginScanner::takeRemovedSearchFolders()
{
    const juce::ScopedLock sl(searchFoldersLock);
    // Copied and cleared under one lock, so each removal is handed over once and none recorded in
    // between is lost.
    auto taken = removedSearchFolders;
    removedSearchFolders.clear();
    return taken;
}

juce::StringArray PluginScanner::standardSearchFolders()
{
    juce::StringArray out;
    auto addAll = [&out](const juce::String& text) {
        juce::StringArray parts;
        // A semicolon inside double quotes does not split, so a quoted folder may contain one; the
        // quotes themselves are stripped below.
        parts.addTokens(text, ";", "\"");
        for (auto p : parts)
        {
            p = p.trim().unquoted();
            if (p.isNotEmpty())
                out.addIfNotAlreadyThere(p);
        }
    };
    addAll("~/.vst3/;/usr/lib/vst3/;/usr/local/lib/vst3/");
    const auto vstPath = juce::SystemStats::getEnvironmentVariable("VST_PATH", {});
    // VST_PATH replaces the default VST folders and separates with colons: "/a:/b" becomes "/a;/b"
    // and yields two folders.
    addAll((vstPath.isNotEmpty() ? vstPath : juce::String("/usr/lib/vst;/usr/local/lib/vst;~/.vst")).replaceCharacter(':', ';'));
    addAll(linuxVstFolders().joinIntoString(";"));
    return out;
}

juce::StringArray PluginScanner::linuxVstFolders()
{
    // When VST_PATH is set these folders are left out too, so the variable decides the VST folders
    // alone.
    if (juce::SystemStats::getEnvironmentVariable("VST_PATH", {}).isNotEmpty())
        return {};
    return { "/usr/lib/lxvst", "/usr/local/lib/lxvst", "~/.lxvst" };
}

//==============================================================================
void PluginScanner::saveScanProgressIfDue(bool force)
{
    // Comes before the force test, so even a forced save writes nothing during a full rescan and
    // the cache file keeps its earlier content.
    if (fullRescanRunning.load())
        return;
    const auto now = nowMs();
    // With the last save at 5000 ms, a call at 12000 ms returns and one at 15000 ms saves.
    if (! force && now - lastProgressSaveMs.load() < 10000.0)
        return;
    // Set before writing, so a failed write also waits ten seconds for the next unforced try.
    lastProgressSaveMs = now;

    // The marker must be on disk before the partial cache. In the other order, a process ending in
    // between would leave a cache that hasPluginCache takes for complete.
    const auto marker = getFirstScanMarkerFile();
    if (firstScanIncomplete.load() && ! marker.exists())
        tarnvelle::filewrite::replaceFileWithText(marker, "A first plug-in scan was saved part-way; it is not finished.\r\n", "\r\n", tarnvelle::filewrite::Replacement::stateFile());

    std::unique_ptr<juce::XmlElement> xml;
    int types = 0;
    std::map<juce::String, juce::String> stamps;
    {
        // List and stamps are copied under one lock so they match; the slow file write happens
        // after it is released.
        const juce::ScopedLock sl(pluginListLock);
        auto& list = engine.getPluginManager().knownPluginList;
        xml = list.createXml();
        types = list.getNumTypes();
        stamps = scannedStamps;
    }
    // Stamps are recorded only after the cache is written. Recorded earlier, a failed write would
    // leave stamps for results that are not in the file.
    if (xml != nullptr && writeXmlAtomically(*xml, getCacheFile()))
    {
        appendScanDebugLine("progressSaved types=" + juce::String(types));
        if (! stamps.empty())
            recordStampsOfWrittenCache(stamps);
    }
}

void PluginScanner::recordStampsOfWrittenCache(const std::map<juce::String, juce::String>& stamps)
{
    // The stamps go into cacheStamps before they leave scannedStamps, so a stamp is at no moment
    // missing from both.
    for (const auto& [file, stamp] : stamps)
        cacheStamps->set(file, stamp);
    {
        const juce::ScopedLock sl(pluginListLock);
        // The lock was free during the write, so a file may have been scanned again. Its newer
        // stamp differs from the one written and stays for the next save.
        for (const auto& [file, stamp] : stamps)
            if (auto it = scannedStamps.find(file); it != scannedStamps.end() && it->second == stamp)
                scannedStamps.erase(it);
    }
    cacheStamps->saveIfChanged();
}

//==============================================================================
void PluginScanner::appendScanDebugLine(const juce::String& text)
{
    const auto line = oneLine(text);
    static const char* const failurePrefixes[] = { "scanQueueOutOfStep", "appExitedDuringOutOfProcessScan=",
                                                   "appExitedDuringInProcessScan=", "droppedAppExitScanBlock=",
                                                   "clearedScanBlock=", "skipKnownFailed=", "skipBlacklisted=",
                                                   "abnormality ", "cancelRequestedByUser", "restoredUnscannedAfterCancel=" };
    bool failure = false;
    if (line.startsWith("pluginAttemptFinished "))
    {
        // An attempt counts as a failure unless its outcome is ok without an exception; an ok one
        // still does if it carries scanFailed=1. The match is on literal text with its spaces, so
        // the writer of these lines must keep their form.
        if (line.contains(" outcome=ok id=") && ! line.contains(" exception=1 "))
            failure = line.contains(" scanFailed=1 ");
        else
            failure = true;
    }
    else
    {
        for (const auto* prefix : failurePrefixes)
            if (line.startsWith(prefix))
                failure = true;
    }

    {
        const juce::ScopedLock sl(debugLogLock);
        scanDebugLog.add(line, failure);
    }
    // These two kinds of line go to the kept log only and not to the console.
    if (! line.startsWith("candidate=") && ! line.startsWith("skipUpToDate="))
        std::cout << "[PluginScanner] scanLog " << line << std::endl;
}

void PluginScanner::resetScanDebugLog(const juce::String& reason)
{
    const auto worker = juce::File(engine.getEngineBehaviour().getPluginScanWorkerExecutable());
    // The worker file is examined before the lock is taken, so lines from other threads do not
    // wait for the disk.
    const bool workerExists = worker.existsAsFile();
    const juce::StringArray header {
        "schemaVersion=2",
        "scanId=" + juce::Uuid().toString(),
        "reason=" + reason,
        "startedAt=" + isoNow(),
        "jucePluginhostVst=1",
        "jucePluginhostVst3=1",
        "jucePluginhostAu=1",
        juce::String("separateProcess=") + (engine.getPluginManager().usesSeparateProcessForScanning() ? "1" : "0"),
        "scanWorkerPath=" + worker.getFullPathName(),
        juce::String("scanWorkerExists=") + (workerExists ? "1" : "0"),
        "scanWorkerSizeBytes=" + juce::String(workerExists ? worker.getSize() : 0),
    };
    {
        const juce::ScopedLock sl(debugLogLock);
        if (! scanDebugLog.isEmpty())
        {
            // The finished log is rendered before it is cleared, and put in front, so the newest
            // comes first. With three already stored, the oldest falls off.
            previousScanLogs.insert(previousScanLogs.begin(), scanDebugLog.render());
            if (previousScanLogs.size() > 3)
                previousScanLogs.resize(3);
        }
        scanDebugLog.clear();
        for (const auto& line : header)
            scanDebugLog.add(line, false);
    }
    // Picks scanId, reason and startedAt by position; keep these indices in step with the order of
    // the header.
    std::cout << "[PluginScanner] scanLog " << header[1] << " " << header[2] << " " << header[3] << std::endl;
}

juce::String PluginScanner::getRescanDebugLog() const
{
    // Gathers each section under its own lock, one after another, so during a scan the sections
    // may stem from slightly different moments.
    juce::StringArray out;
    {
        const juce::ScopedLock sl(debugLogLock);
        out = scanDebugLog.render();
    }
    out.add("snapshotAt=" + isoNow());
    out.add(juce::String("isScanning=") + (scanInProgress.load() ? "1" : "0"));
    out.add("preparedTotalToScan=" + juce::String(filesTotal.load()));
    out.add("scannedCount=" + juce::String(filesDone.load()));
    {
        const juce::ScopedLock sl(statusLock);
        const auto now = wallNowMs();
        out.add("lastReportedPluginName=" + currentPluginName);
        out.add("currentScanPhase=" + phase);
        out.add("currentScanPhaseStartedAt=" + phaseChangedAt);
        // A start value of 0 means no phase was set yet; the test reports 0 then, where the
        // subtraction would give the whole clock value.
        out.add("currentScanPhaseElapsedMs=" + juce::String(phaseChangedMs >= 1 ? now - phaseChangedMs : 0));
        out.add("currentPluginFormat=" + currentFormat);
        out.add("currentPluginIdentifier=" + currentFile);
        out.add("currentPluginStartedAt=" + attemptStartedAt);
        out.add("currentPluginElapsedMs=" + juce::String(attemptStartedMs >= 1 ? now - attemptStartedMs : 0));
    }
    const auto pedal = getDeadMansPedalFile();
    out.add("deadMansPedalPath=" + pedal.getFullPathName());
    out.add(juce::String("deadMansPedalExists=") + (pedal.existsAsFile() ? "1" : "0"));
    if (pedal.existsAsFile())
    {
        juce::StringArray lines;
        lines.addLines(pedal.loadFileAsString());
        for (const auto& l : lines)
            if (l.trim().isNotEmpty())
                out.add("deadMansPedalEntry=" + l.trim());
    }

    // Unites three sources without repeats: the list's own blocked files, remembered files that
    // failed in two runs unchanged, and the 32-bit rows. A file with one failure appears only
    // among the remembered ones below.
    auto blocked = getBlockedIdsSnapshot();
    const auto remembered = failureMemory->entries();
    for (const auto& r : remembered)
        if (r.failedRuns >= 2 && unchangedSinceFailure(r))
            blocked.addIfNotAlreadyThere(r.file);
    for (const auto& row : thirtyTwoBitRows())
        blocked.addIfNotAlreadyThere(row.id);
    out.add("scanBlockedCount=" + juce::String(blocked.size()));
    for (const auto& id : blocked)
        out.add("scanBlocked=" + id);
    for (const auto& r : remembered)
        out.add("scanFailedRemembered reason=" + failureReasonName(r.reason) + " failedAt=" + r.failedAt + " id=" + r.file);
    // The crash blocklist belongs to the message thread, where the bridge asks for this text.
    out.add("instantiationBlockedCount=" + juce::String(instantiationBlocklist.size()));
    for (const auto& key : instantiationBlocklist)
        out.add("instantiationBlocked=" + key);

    const auto types = getPluginTypesSnapshot();
    out.add("knownPluginCount=" + juce::String(types.size()));
    for (const auto& d : types)
        out.add("knownPlugin format=" + d.pluginFormatName + " name=" + d.name + " manufacturer=" + d.manufacturerName
                + " category=" + d.category + " instrument=" + (d.isInstrument ? "1" : "0") + " id=" + d.fileOrIdentifier);

    // Copied so that the text is put together without holding up threads that log.
    std::vector<juce::StringArray> previous;
    {
        const juce::ScopedLock sl(debugLogLock);
        previous = previousScanLogs;
    }
    out.add("previousScanLogCount=" + juce::String((int) previous.size()));
    for (size_t i = 0; i < previous.size(); ++i)
    {
        out.add("--- previous scan " + juce::String((int) i + 1) + " (newest first) ---");
        out.addArray(previous[i]);
    }
    // Names and paths come from plug-ins and may contain line breaks; flattening each entry keeps
    // one entry per line.
    for (auto& line : out)
        line = oneLine(line);
    return out.joinIntoString("\n");
}

void PluginScanner::writeManualRescanJournal(const juce::String& state, const juce::String& format, const juce::String& identifier,
                                             const juce::String& startedAt, const juce::String& error)
{
    // Writes nothing outside a manual rescan, so callers need not ask first.
    if (! journalActive.load())
        return;
    // Held until the file is replaced, so two threads cannot write out of order and leave an older
    // state on disk.
    const juce::ScopedLock sl(journalLock);
    juce::StringArray lines { "schemaVersion=3", "scanId=" + journalScanId, "scanStartedAt=" + journalScanStartedAt,
                              "snapshotAt=" + isoNow(), "state=" + state, "problemCount=" + juce::String(journalProblems.size()) };
    for (const auto& p : journalProblems)
        lines.add("problem=" + p);
    // An empty identifier means no plug-in is being scanned, and its three lines are left out.
    if (identifier.isNotEmpty())
    {
        lines.add("currentPluginFormat=" + format);
        lines.add("currentPluginIdentifier=" + identifier);
        lines.add("currentPluginStartedAt=" + startedAt);
    }
    if (error.isNotEmpty())
        lines.add("error=" + error);
    for (auto& line : lines)
        line = oneLine(line);
    const auto file = getJournalFile();
    file.getParentDirectory().createDirectory();
    tarnvelle::filewrite::replaceFileWithText(file, lines.joinIntoString("\n") + "\n", "\r\n", tarnvelle::filewrite::Replacement::stateFile());
}

void PluginScanner::markManualRescanAbnormal(const juce::String& problem)
{
    if (! journalActive.load())
        return;
    // Decides in finishManualRescanJournal whether the journal is reported or just deleted.
    journalAbnormal = true;
    appendScanDebugLine("abnormality at=" + isoNow() + " reason=" + problem);
    {
        const juce::ScopedLock sl(journalLock);
        journalProblems.add(problem);
    }
    juce::String format, file, startedAt;
    {
        // Released again before the journal is written, so statusLock and journalLock are not held
        // together here.
        const juce::ScopedLock sl(statusLock);
        format = currentFormat;
        file = currentFile;
        startedAt = attemptStartedAt;
    }
    writeManualRescanJournal("pluginFailed", format, file, startedAt, problem);
}

void PluginScanner::finishManualRescanJournal()
{
    // Without problems there is nothing to report, and the journal is deleted at once.
    if (! journalAbnormal.load())
    {
        journalActive = false;
        getJournalFile().deleteFile();
        return;
    }
    // Must precede clearing journalActive, since the writer returns early once that is false.
    writeManualRescanJournal("completedWithProblems", {}, {}, {}, {});
    journalActive = false;

    const auto journal = getJournalFile();
    // Reads the file when it is called, not here, and captures only the path, so it does not
    // depend on the scanner.
    auto payload = [journal] {
        auto* o = new juce::DynamicObject();
        o->setProperty("scanDebugLog", DiagnosticManager::reportSafeScanJournal(journal.loadFileAsString()));
        o->setProperty("recoveredAfterRestart", false);
        o->setProperty("journalFileName", "manual-plugin-rescan-in-progress.log");
        return juce::var(o);
    };
    std::weak_ptr<std::atomic<bool>> alive = aliveToken;
    auto completion = [journal, alive, this](bool stored) {
        // If the report was not stored, the journal stays on disk.
        if (! stored)
            return;
        // A newer manual rescan owns the file by then.
        if (auto token = alive.lock(); token != nullptr && token->load() && journalActive.load())
            return;
        journal.deleteFile();
    };
    // Without a sink nothing is sent and the journal file stays.
    if (reportSink)
        reportSink("plugin_scan_abnormality", payload, completion);
}
