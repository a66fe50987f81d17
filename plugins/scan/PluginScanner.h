#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <unordered_set>
#include <vector>

#include "plugins/scan/BoundedScanLog.h"
#include "plugins/scan/CompatibilityDeclarations.h"

namespace audioengine
{
class Engine;
}

namespace tarnvelle::pluginscan
{
class CacheStamps;
class FailureMemory;
struct FailedFile;
class FailureCheckSnapshot;
} // namespace tarnvelle::pluginscan

// Finds external plug-ins and keeps what is known about them across runs:
// the known-plug-in cache and its content stamps, remembered scan failures,
// the user's search folders, declared replacements, and a scan debug log
// with a journal for manual rescans. A scan is prepared (which files really
// need a worker round trip) and run on the "PluginScan" thread, one file at
// a time in a scan worker process; progress and completion reach the
// message thread through posted messages.
class PluginScanner
{
public:
    enum class ScanOutcome
    {
        ok = 0,
        timeout = 1,
        crashed = 2,
        no_types = 3,
        worker_unavailable = 4,
        cancelled = 5,
        interrupted = 6,
        exception = 7
    };

    enum class UserCancelResult
    {
        cancelling = 0,
        no_scan = 1,
        not_cancellable = 2
    };

    using ProgressCallback = std::function<void(const juce::String& pluginName, int current, int total)>;
    using CompletionCallback = std::function<void()>;
    using FileScannedCallback = std::function<void(const juce::String& name, const juce::String& file, double elapsedMs,
                                                   const juce::String& outcome)>;

    // The state folder is scanStateDirectory() unless a test gives another.
    explicit PluginScanner(audioengine::Engine&, juce::File stateFolderForTests = {});
    ~PluginScanner();

    static juce::File scanStateDirectory();
    juce::File getStateFolder() const { return stateFolder; }
    juce::File getDeadMansPedalFile() const { return stateFolder.getChildFile("plugin-scan-deadmanspedal.txt"); }
    juce::File getCacheFile() const { return stateFolder.getChildFile("plugin-cache.xml"); }
    juce::File getFirstScanMarkerFile() const { return stateFolder.getChildFile("plugin-cache-first-scan-incomplete.txt"); }
    juce::File getInstantiationPedalFile() const { return stateFolder.getChildFile("plugin-instantiate-pedal.txt"); }
    juce::File getJournalFile() const { return stateFolder.getChildFile("Diagnostics").getChildFile("manual-plugin-rescan-in-progress.log"); }
    juce::File getCompatibilityFile() const { return stateFolder.getChildFile("plugin-compat.xml"); }

    bool hasPluginCache() const;

    void setCallbacks(ProgressCallback, CompletionCallback, FileScannedCallback);

    //==============================================================================
    // Scans.
    // An interface scan: false (and nothing changes) while one runs.
    bool startIncrementalScanAsync(ProgressCallback, CompletionCallback, bool forceFullRescan, bool retryKnownFailures);
    // The start-up preparation on "PluginScanPrep"; the pump runs meanwhile.
    int prepareIncrementalScanOffMessageThread(bool forceFullRescan, std::function<void()> pump);
    // Starts the work prepared by the start-up preparation.
    void runPreparedScan(ProgressCallback, CompletionCallback, FileScannedCallback);
    int doPrepare(bool forceFullRescan, bool retryKnownFailures);
    static bool isScannedOutOfProcess(const juce::String& identifier);

    void beginStopScan();
    bool pollStopScan(int timeoutMs);
    // Whether a scan thread still runs; stops nothing (message thread).
    bool isScanThreadRunning() const;
    UserCancelResult cancelScanForUser();
    void finishRescanCarryover(bool completed);
    void dropAwaitingRescan(const juce::String& file);

    //==============================================================================
    // Status.
    juce::var getScanStatus() const;
    juce::var getLastScanResult() const;
    juce::var makeUserScanProgressPush(const juce::String& pluginName, int current, int total) const;
    static juce::String scanOutcomeName(ScanOutcome);
    static juce::String userCancelResultName(UserCancelResult);

    std::atomic<bool> scanInProgress { false }, userCancellable { false }, lastScanCancelled { false }, scanCompleted { false };
    std::atomic<int> filesTotal { 0 }, filesDone { 0 }, currentScannerIndex { 0 };

    //==============================================================================
    // Snapshots.
    void publishPluginSnapshot();
    juce::Array<juce::PluginDescription> getPluginTypesSnapshot() const;
    // The published list itself (never changed once published; a new list is
    // a new object), or null before the first publication.
    std::shared_ptr<const juce::Array<juce::PluginDescription>> getSharedPluginTypesSnapshot() const;
    juce::StringArray getBlockedIdsSnapshot() const;
    juce::var getScannedPlugins() const;
    std::shared_ptr<const tarnvelle::pluginscan::DeclaredOldIds> getDeclaredReplacements() const;
    void publishDeclaredReplacements();
    std::map<juce::String, juce::String> getScanFailureReasons() const;
    // Files the last preparation skipped as 32-bit or for another processor.
    void getArchitectureSkipped(juce::StringArray& files, juce::StringArray& names, juce::StringArray& reasons) const;

    //==============================================================================
    // Search folders.
    void setCustomSearchFolders(const juce::StringArray&);
    juce::StringArray getCustomSearchFolders() const;
    juce::StringArray takeRemovedSearchFolders();
    static juce::StringArray standardSearchFolders();
    // Where Linux VST2 plug-ins are installed besides the framework's VST
    // folders (Debian's packages put theirs there): searched too, unless
    // VST_PATH names the VST folders.
    static juce::StringArray linuxVstFolders();

    //==============================================================================
    // Debug log and manual-rescan journal.
    void appendScanDebugLine(const juce::String& line);
    void resetScanDebugLog(const juce::String& reason);
    juce::String getRescanDebugLog() const;
    void writeManualRescanJournal(const juce::String& state, const juce::String& format, const juce::String& identifier,
                                  const juce::String& startedAt, const juce::String& error);
    void markManualRescanAbnormal(const juce::String& problem);

    // Where "plugin_scan_abnormality" reports go: (kind, payload builder,
    // completion told whether the report was stored). Unset, a report counts
    // as not stored and the journal stays for the next start.
    using ReportSink = std::function<void(const juce::String&, std::function<juce::var()>, std::function<void(bool)>)>;
    void setReportSink(ReportSink);

    //==============================================================================
    // Crash blocklists: plug-ins that crashed the program while loading or
    // playing are not instantiated again on their own accord, nor are other
    // copies of the same product in the same format. Message thread only.
    bool isInstantiationBlocked(const juce::PluginDescription&) const;
    // The same, given the description's copy key (format, U+001F, product key).
    bool isInstantiationBlocked(const juce::PluginDescription&, const juce::String& copyKey) const;
    // "crashed while loading", "crashed while playing" or empty.
    juce::String instantiationBlockDetail(const juce::PluginDescription&) const;
    juce::StringArray copyKeysOf(const juce::String& key) const;
    void refreshBlockedCopyKeys();
    void saveInstantiationBlocklist();
    // Unblocks the key and every blocked copy of the same product.
    void unblockInstantiationPlugin(const juce::String& key);
    // The blocklist grouped by product, in blocklist order.
    std::vector<juce::StringArray> instantiationBlockedGroups() const;
    juce::Array<juce::var> takeStartupNotices();
    const juce::StringArray& getInstantiationBlocklist() const noexcept { return instantiationBlocklist; }
    const juce::StringArray& getPlaybackCrashKeys() const noexcept { return playbackCrashKeys; }
    int getBlocklistRevision() const noexcept { return blocklistRevision; }
    juce::File getCrashBlocklistFile() const { return stateFolder.getChildFile("plugin-crash-blocklist.txt"); }
    juce::File getCrashBlocklistCopiesFile() const { return stateFolder.getChildFile("plugin-crash-blocklist-copies.txt"); }
    juce::File getPlaybackCrashListFile() const { return stateFolder.getChildFile("plugin-playback-crash-list.txt"); }

    //==============================================================================
    // Plug-ins the scan could not use.
    struct BlockedPluginRow
    {
        juce::String id, reasonText, reason, name, format;
    };
    // Builds the rows on a thread of their own; the callback runs on the
    // message thread, and not at all once the scanner is gone.
    void requestBlockedPluginRows(std::function<void(std::vector<BlockedPluginRow>)> callback) const;
    std::vector<BlockedPluginRow> thirtyTwoBitRows() const;
    // Ids that count as blocked, from cached verdicts only (no disk access).
    juce::StringArray getBlockedPluginsFromSnapshot() const;
    // Forgets a remembered failure and takes the id off the scan blacklist,
    // at once when no scan holds the list, else by a retry every 100 ms.
    void unblockPlugin(const juce::String& id);

    //==============================================================================
    void saveScanProgressIfDue(bool force);
    void recordStampsOfWrittenCache(const std::map<juce::String, juce::String>&);
    void refreshBlockedSnapshot();

    // Test hooks: the per-file worker time-out that preparation stores (30 s),
    // the clock stop and save deadlines read, and a thread start that fails.
    static std::atomic<int>& perFileTimeoutMs();
    void setClockForTests(std::function<double()>);
    void setThreadStartFailsForTests(bool);

    tarnvelle::pluginscan::FailureMemory& getFailureMemory() { return *failureMemory; }
    const tarnvelle::pluginscan::FailureMemory& getFailureMemory() const { return *failureMemory; }
    // The cached verdict of the last background check; no disk access.
    bool failureCheckSnapshotUnchanged(const tarnvelle::pluginscan::FailedFile&) const;
    tarnvelle::pluginscan::CacheStamps& getCacheStamps() { return *cacheStamps; }

private:
    struct PreparedScanner;
    class ScanThread;
    struct Impl;

    void runScanThread(ScanThread&, bool prepareFirst, bool forceFullRescan, bool retryKnownFailures);
    void attemptNextFile(ScanThread&);
    void skipEmptyScanners();
    void endRun(ScanThread&);
    void postProgress(const juce::String& name, int current, int total);
    void handleCompletion(bool cancelled);
    void finishManualRescanJournal();
    void setPhase(const juce::String& phase);
    void saveFinalCache();
    double nowMs() const;
    bool startThread(ScanThread&);
    void endFinishedThread();
    void loadState();
    void destroyPrepared();
    void applyPendingUnblocksLocked();
    void scheduleUnblockRetry();
    void loadCrashLists();
    // pedalKey: the plug-in a leftover instantiation pedal names, or empty.
    void recoverPlaybackCrash(const juce::String& pedalKey);
    void blockFromInstantiationPedal(const juce::String& key);
    void writeListFile(const juce::File&, const juce::StringArray&) const;
    void reindexCrashLists();

    audioengine::Engine& engine;
    const juce::File stateFolder;
    std::shared_ptr<std::atomic<bool>> aliveToken;

    mutable juce::CriticalSection snapshotLock, callbackLock, statusLock, pluginListLock, journalLock, debugLogLock,
        searchFoldersLock;

    std::atomic<bool> stopRequested { false }, cancelHookArmed { false }, fullRescanRunning { false },
        firstScanIncomplete { false }, journalActive { false }, journalAbnormal { false };
    std::atomic<double> stopRequestedAtMs { 0 }, lastProgressSaveMs { 0 };

    // Status of the current attempt (statusLock).
    juce::String currentPluginName { "Scanning plugins..." };
    int currentIndex = 0;
    juce::String currentFile, currentFormat, attemptStartedAt;
    juce::int64 attemptStartedMs = 0;
    juce::String phase;
    juce::String phaseChangedAt;
    juce::int64 phaseChangedMs = 0;
    std::map<juce::String, juce::String> scanFailureReasons;
    juce::StringArray architectureSkippedFiles, architectureSkippedNames, architectureSkippedReasons;

    ProgressCallback progressCallback;
    CompletionCallback completionCallback;
    FileScannedCallback fileScannedCallback;

    juce::OwnedArray<juce::AudioPluginFormat> formats;
    juce::OwnedArray<PreparedScanner> preparedScanners;
    std::unique_ptr<ScanThread> scanThread;
    std::map<juce::String, juce::String> scannedStamps;
    juce::Array<juce::PluginDescription> awaitingRescanTypes;
    juce::StringArray awaitingRescanBlacklist;

    std::unique_ptr<tarnvelle::pluginscan::CacheStamps> cacheStamps;
    std::shared_ptr<tarnvelle::pluginscan::FailureMemory> failureMemory;
    std::shared_ptr<tarnvelle::pluginscan::FailureCheckSnapshot> failureCheckSnapshot;

    tarnvelle::pluginscan::DeclaredOldIds declaredOldIds;
    bool declaredOldIdsDirty = false;
    std::shared_ptr<const tarnvelle::pluginscan::DeclaredOldIds> declaredReplacements;
    std::shared_ptr<const juce::Array<juce::PluginDescription>> typesSnapshot;
    std::shared_ptr<const juce::StringArray> blockedIdsSnapshot;

    juce::StringArray customSearchFolders, removedSearchFolders;

    tarnvelle::pluginscan::BoundedScanLog scanDebugLog;
    std::vector<juce::StringArray> previousScanLogs;
    juce::String journalScanId, journalScanStartedAt;
    juce::StringArray journalProblems;
    ReportSink reportSink;

    std::function<double()> clock;
    bool threadStartFails = false;

    // Crash blocklists (message thread).
    juce::StringArray instantiationBlocklist, playbackCrashKeys;
    std::map<juce::String, juce::StringArray> blockedCopyKeys;
    // Lookup sets of the two lists above, rebuilt whenever they change.
    std::unordered_set<juce::String> blocklistIndex, blockedCopyKeyIndex;
    juce::Array<juce::var> startupNotices;
    int blocklistRevision = 0;

    // Scan unblocking (any thread).
    juce::CriticalSection pendingUnblocksLock;
    juce::StringArray pendingUnblocks;
    std::atomic<bool> unblockRetryScheduled { false };

    JUCE_DECLARE_NON_COPYABLE(PluginScanner)
};
