/*
 * Runs a plugin scan file by file on a background thread and reports progress and completion on
 * JUCE's message thread. A scan either prepares its own queues on the scan thread or runs on
 * queues prepared beforehand; attempts then work through one format after another until nothing is
 * left or the thread is told to exit. The end of the run tidies the plugin list, writes the cache
 * and posts the completion, which frees the scanner for the next scan. scanInProgress keeps runs
 * apart, pluginListLock guards the plugin list, and statusLock and callbackLock cover the progress
 * fields and the callbacks. Stopping for shutdown and cancelling for the user take different
 * paths: the first drops the callbacks and the final clean-up, the second keeps both.
 */
#include "plugins/scan/PluginScannerInternals.h"

#include "audioengine/engine/Engine.h"
#include "audioengine/engine/EngineBehaviour.h"
#include "audioengine/plugins/PluginManager.h"
#include "plugins/scan/FailureMemory.h"
#include "plugins/scan/KnownListRules.h"
#include "plugins/scan/ScanStamps.h"
#include "plugins/scan/SearchFolders.h"

#include <iostream>
#include <thread>

using namespace tarnvelle::pluginscan;
using detail::isoNow;
using detail::wallNowMs;

namespace
{
// Translates the code left in workerScanOutcome once an attempt has failed. Code 3, set below when
// the worker executable is not found, has no case of its own and lands in the default, as does a
// failure that left the code at 0.
PluginScanner::ScanOutcome outcomeOfWorkerCode(int code)
{
    switch (code)
    {
        case 1: return PluginScanner::ScanOutcome::timeout;
        case 2: return PluginScanner::ScanOutcome::crashed;
        case 4: return PluginScanner::ScanOutcome::cancelled;
        case 5: return PluginScanner::ScanOutcome::interrupted;
        default: return PluginScanner::ScanOutcome::worker_unavailable;
    }
}
} // namespace

bool PluginScanner::isScannedOutOfProcess(const juce::String& id)
{
    // Tested first, so an AudioUnit identifier is refused whatever its ending. The other test
    // looks only at the suffix and ignores case: "Foo.VST3" gives true, a name without one of the
    // four endings gives false.
    if (id.startsWithIgnoreCase("AudioUnit:"))
        return false;
    const auto lower = id.toLowerCase();
    return lower.endsWith(".vst3") || lower.endsWith(".dll") || lower.endsWith(".vst") || lower.endsWith(".so");
}

void PluginScanner::endFinishedThread()
{
    // The previous run posted its completion as its last step; it may still
    // be leaving its run function, so it is waited for before it is deleted.
    if (scanThread != nullptr)
        scanThread->stopThread(-1);
    scanThread.reset();
}

bool PluginScanner::startThread(ScanThread& thread)
{
    // With threadStartFails set, the thread is left untouched and the callers go down the same
    // path as for a real start failure.
    if (threadStartFails)
        return false;
    return thread.startThread(juce::Thread::Priority::normal);
}

bool PluginScanner::startIncrementalScanAsync(ProgressCallback progress, CompletionCallback completion, bool forceFullRescan,
                                              bool retryKnownFailures)
{
    // Test and claim are one atomic step, so two callers cannot both get past it. From here on,
    // each way out must either leave a running thread behind or clear the flag again.
    if (bool expected = false; ! scanInProgress.compare_exchange_strong(expected, true))
        return false;
    userCancellable = true;
    lastScanCancelled = false;
    scanCompleted = false;

    // Only a forced full rescan keeps a journal. It is written before the thread starts, so there
    // is a record even if the run ends before its first plugin.
    if (forceFullRescan)
    {
        journalAbnormal = false;
        journalActive = true;
        {
            const juce::ScopedLock sl(journalLock);
            journalScanId = juce::Uuid().toString();
            journalScanStartedAt = isoNow();
            journalProblems.clear();
        }
        writeManualRescanJournal("requested", {}, {}, {}, {});
    }

    setCallbacks(std::move(progress), std::move(completion), {});
    stopRequested = false;
    // Must come before scanThread is replaced: the assignment deletes the old thread object, which
    // may not happen while that thread is still running.
    endFinishedThread();
    scanThread = std::make_unique<ScanThread>(*this, true, forceFullRescan, retryKnownFailures);
    if (startThread(*scanThread))
        return true;

    // A thread that cannot start leaves the scanner idle, not "scanning".
    scanThread.reset();
    // The completion callback is not called on this path; the false result is the caller's only
    // notice. Clearing the callbacks also releases whatever they captured.
    setCallbacks({}, {}, {});
    // The exchange turns journalling off and tells whether this call had turned it on, in which
    // case the journal written above is removed again.
    if (journalActive.exchange(false))
        getJournalFile().deleteFile();
    userCancellable = false;
    scanInProgress = false;
    return false;
}

// Prepares the queues on a helper thread while the calling thread stays in this function and keeps
// calling pump, then returns the result of doPrepare. A result of 0 can also mean that another
// scan held the claim and nothing was prepared.
int PluginScanner::prepareIncrementalScanOffMessageThread(bool forceFullRescan, std::function<void()> pump)
{
    if (bool expected = false; ! scanInProgress.compare_exchange_strong(expected, true))
        return 0;

    struct PrepareThread : public juce::Thread
    {
        PrepareThread(PluginScanner& o, bool full) : juce::Thread("PluginScanPrep"), owner(o), forceFullRescan(full) {}
        void run() override
        {
            // The result is stored before done is set. The waiting thread reads it only after it
            // has seen done, so it cannot pick up a half-finished value.
            result = owner.doPrepare(forceFullRescan, false);
            done = true;
        }
        PluginScanner& owner;
        const bool forceFullRescan;
        int result = 0;
        std::atomic<bool> done { false };
    };

    auto thread = std::make_unique<PrepareThread>(*this, forceFullRescan);
    // Without a helper thread the preparation runs right here; the caller gets the same kind of
    // result, but pump is not called meanwhile.
    if (threadStartFails || ! thread->startThread(juce::Thread::Priority::normal))
    {
        scanInProgress = false;
        return doPrepare(forceFullRescan, false);
    }
    while (! thread->done.load())
    {
        // Without a pump the loop sleeps 2 ms per round instead of spinning at full load.
        if (pump)
            pump();
        else
            juce::Thread::sleep(2);
    }
    // done is set inside run, so the thread may still be on its way out. It has to be gone before
    // the unique_ptr deletes it.
    thread->stopThread(-1);
    scanInProgress = false;
    return thread->result;
}

// Scans the queues that an earlier preparation left behind. If a scan is already active, it
// returns without calling any callback.
void PluginScanner::runPreparedScan(ProgressCallback progress, CompletionCallback completion, FileScannedCallback fileScanned)
{
    if (scanInProgress.load())
        return;
    setCallbacks(std::move(progress), std::move(completion), std::move(fileScanned));
    // Makes cancelScanForUser answer not_cancellable for this kind of run.
    userCancellable = false;
    lastScanCancelled = false;
    scanCompleted = false;

    // With no files to scan, no thread is started: the completion callback is called directly from
    // this function, before it returns, and not through a posted message.
    if (filesTotal.load() != 0)
    {
        scanInProgress = true;
        stopRequested = false;
        endFinishedThread();
        scanThread = std::make_unique<ScanThread>(*this, false, false, false);
        if (startThread(*scanThread))
            return;
        scanThread.reset();
        scanInProgress = false;
        // Falls through: the prepared work is dropped and the caller told
        // that the scan is over, so that the start-up goes on.
    }

    getFirstScanMarkerFile().deleteFile();
    // The job holds its own shared_ptr and does not touch the scanner, so it may finish after the
    // scanner is gone.
    std::shared_ptr<FailureMemory> memory = failureMemory;
    // A plain detached thread: JUCE 7's Thread::launch lets a job that ends
    // at once free its thread object while launch still holds its lock.
    std::thread([memory] { memory->saveIfChanged(); }).detach();
    destroyPrepared();
    // Copied under the lock but called after it is released, so a slow callback does not hold up
    // other threads that need callbackLock.
    CompletionCallback callback;
    {
        const juce::ScopedLock sl(callbackLock);
        callback = completionCallback;
    }
    if (callback)
        callback();
}

//==============================================================================
void PluginScanner::runScanThread(ScanThread& thread, bool prepareFirst, bool forceFullRescan, bool retryKnownFailures)
{
    if (prepareFirst)
        doPrepare(forceFullRescan, retryKnownFailures);
    failureMemory->saveIfChanged();
    // Arms cancelScanCallback for one use. Both ways of stopping take the flag with
    // exchange(false), so the hook fires at most once per run even if both are used.
    cancelHookArmed = true;

    // The first format may have an empty queue, and attemptNextFile expects the current index to
    // point at a scanner with work left.
    skipEmptyScanners();
    // The exit request is looked at between files only. A scan already under way is not broken off
    // here; the cancel hook is the means to cut it short.
    while (! thread.threadShouldExit() && currentScannerIndex.load() < preparedScanners.size())
        attemptNextFile(thread);

    // Reached after a full run and after an early exit alike; endRun tells the two apart.
    endRun(thread);
}

// Takes one file from the current queue through the scan, works out the outcome, records it and
// moves on. An ordinary failure or exception ends the attempt but not the run.
void PluginScanner::attemptNextFile(ScanThread&)
{
    auto& manager = engine.getPluginManager();
    auto& list = manager.knownPluginList;
    auto* prepared = preparedScanners[currentScannerIndex.load()];
    auto& directory = *prepared->directoryScanner;
    auto* format = formats[currentScannerIndex.load()];

    const auto formatName = format != nullptr ? format->getName() : juce::String("unknown");
    // The queue is used up from its end, as JUCE's directory scanner does: with remaining at 3 the
    // next file is files[2].
    auto file = prepared->remaining > 0 ? prepared->files[prepared->remaining - 1] : juce::String();

    const auto scannerNext = directory.getNextPluginFileThatWillBeScanned();
    const auto ours = (format != nullptr && file.isNotEmpty()) ? format->getNameOfPluginFromIdentifier(file) : juce::String();
    // Our queue and JUCE's scanner count down separately, so their next names are compared. On a
    // mismatch the id is blanked: the scanner still advances, but no stamp, remembered failure or
    // file callback is attached to a file that may be the wrong one.
    if (scannerNext != ours)
    {
        appendScanDebugLine("scanQueueOutOfStep id=" + file + " scannerNext=" + scannerNext);
        file = {};
    }

    const auto startMs = wallNowMs();
    const auto startedAt = isoNow();
    const auto displayName = file.isNotEmpty() ? readablePluginName(format != nullptr ? format->getNameOfPluginFromIdentifier(file) : juce::String(), file)
                                               : readablePluginName(scannerNext, {});
    const auto total = filesTotal.load();
    {
        const juce::ScopedLock sl(statusLock);
        currentPluginName = displayName;
        // Capped so the display cannot run past the end: with 5 of 5 done, the next index stays 5
        // and does not become 6.
        currentIndex = std::min(filesDone.load() + 1, total);
        currentFile = file;
        currentFormat = formatName;
        attemptStartedAt = startedAt;
        attemptStartedMs = startMs;
        phase = "scanningPlugin";
        phaseChangedAt = startedAt;
        phaseChangedMs = startMs;
    }
    appendScanDebugLine("pluginAttemptStarted index=" + juce::String(filesDone.load() + 1) + " format=" + formatName + " at=" + startedAt + " id=" + file);
    if (file.isNotEmpty())
        writeManualRescanJournal("scanningPlugin", formatName, file, startedAt, {});
    postProgress(displayName, std::min(filesDone.load() + 1, total), total);

    // JUCE only reports failed files as a growing list, so the size before and after shows whether
    // this attempt added one.
    const int failedBefore = directory.getFailedFiles().size();
    // Reset so that a code or message left by the previous file is not read as this one's result.
    manager.workerScanOutcome = 0;
    manager.lastScanLoadError = {};
    // Taken before the scan, so a file replaced while it is being scanned is not recorded with the
    // stamp of its new contents.
    const auto stamp = file.isNotEmpty() ? contentStampFor(formatName, file) : juce::String();

    int typesBefore = 0, typesAfter = 0;
    bool scanFailed = false, hasMore = false, exceptionCaught = false, advanced = false;
    juce::String reportedName;
    {
        // Held for the whole scan of the file, which can take long or hang. Code that must not
        // wait for a plugin therefore uses tryEnter on this lock.
        const juce::ScopedLock sl(pluginListLock);
        try
        {
            // Comes before the type count and the blacklist are read, so that its changes are not
            // mistaken for results of this scan.
            applyPendingUnblocksLocked();
            typesBefore = list.getNumTypes();
            const auto blacklistBefore = list.getBlacklistedFiles();
            const bool needsWorker = formatName.containsIgnoreCase("VST") || formatName.containsIgnoreCase("LADSPA");
            if (needsWorker && ! juce::File(engine.getEngineBehaviour().getPluginScanWorkerExecutable()).existsAsFile())
            {
                // Both counters step down together, here and in the branch below; moving only one
                // would bring up the mismatch tested above for the next file.
                --prepared->remaining;
                hasMore = directory.skipNextFile();
                advanced = true;
                // Leads to worker_unavailable. No stamp is stored and no failure is remembered,
                // because the plugin itself was never tried.
                manager.workerScanOutcome = 3;
                appendScanDebugLine("noScanWorker format=" + formatName + " id=" + file);
                scanFailed = true;
                typesAfter = typesBefore;
            }
            else
            {
                --prepared->remaining;
                // Set before the call because scanNextFile moves its position before it loads
                // anything. If it throws, the handler must not skip a second file.
                advanced = true;
                hasMore = directory.scanNextFile(true, reportedName);
                typesAfter = list.getNumTypes();
                // Code 4 means cancelled. The file then gets no stamp, and its earlier entries
                // stay in the awaiting lists, from where finishRescanCarryover can restore them.
                if (manager.workerScanOutcome.load() != 4)
                {
                    dropAwaitingRescan(file);
                    if (file.isNotEmpty())
                        scannedStamps[file] = stamp;
                }
                for (const auto& entry : list.getBlacklistedFiles())
                {
                    if (blacklistBefore.contains(entry))
                        continue;
                    // A new blacklist entry counts as a failure of this attempt only if it names
                    // this file. It is then taken off the blacklist, since crashes and timeouts
                    // are kept in failureMemory instead.
                    if (! scanFailed)
                        scanFailed = entry == file;
                    list.removeFromBlacklist(entry);
                    appendScanDebugLine("clearedScanBlock=" + entry);
                }
            }
        }
        catch (...)
        {
            exceptionCaught = true;
            scanFailed = false;
            // Counted again so that the log shows 0 discovered types for an attempt that threw.
            typesBefore = list.getNumTypes();
            // The exception came before the queue moved, so the file is skipped here; otherwise
            // the same file would be tried again and again.
            if (! advanced)
            {
                --prepared->remaining;
                directory.skipNextFile();
            }
            hasMore = prepared->remaining > 0;
            // remaining has already gone down, so it is now the index of the file just tried: 3
            // became 2, and files[2] was the next file. Read from the queue because file may have
            // been blanked.
            const auto attempted = prepared->files[prepared->remaining];
            auto pedal = getDeadMansPedalFile();
            juce::StringArray entries;
            entries.addLines(pedal.loadFileAsString());
            entries.removeEmptyStrings();
            // JUCE's scanner notes a file in the pedal before loading it and removes it
            // afterwards, a step the exception may have skipped. A leftover entry would look like
            // a crash to a later scanner.
            entries.removeString(attempted);
            if (pedal.exists())
                pedal.replaceWithText(entries.joinIntoString("\n"), true, true);
            typesAfter = list.getNumTypes();
            dropAwaitingRescan(attempted);
        }
    }

    const auto elapsedMs = wallNowMs() - startMs;
    const int failedAfter = directory.getFailedFiles().size();
    const int code = manager.workerScanOutcome.load();

    auto outcome = ScanOutcome::ok;
    std::optional<FailureReason> remembered;
    if (exceptionCaught)
        outcome = ScanOutcome::exception;
    else if (scanFailed)
    {
        outcome = outcomeOfWorkerCode(code);
        // Only outcomes that say something about the plugin are remembered. Cancelled, interrupted
        // and worker_unavailable are not, nor is an exception.
        if (outcome == ScanOutcome::timeout)
            remembered = FailureReason::timeout;
        else if (outcome == ScanOutcome::crashed)
            remembered = FailureReason::crashed;
    }
    juce::String loadError;
    // No crash or exception, yet the failed list grew: the file was handled but gave no plugin
    // types.
    if (! exceptionCaught && ! scanFailed && failedAfter > failedBefore)
    {
        outcome = ScanOutcome::no_types;
        remembered = FailureReason::no_types;
        loadError = manager.lastScanLoadError;
        if (loadError.isNotEmpty())
            appendScanDebugLine("loadError=" + loadError + " format=" + formatName + " id=" + file);
    }
    else if (! exceptionCaught && ! scanFailed && file.isNotEmpty())
    {
        // An attempt without failure wipes an older remembered failure of the same file.
        failureMemory->forget(file);
    }

    if (remembered && file.isNotEmpty())
    {
        failureMemory->remember(formatName, file, *remembered, reportedName, loadError);
        const auto found = failureMemory->find(file);
        const juce::ScopedLock sl(statusLock);
        // The plugin's own load error is shown if there is one, otherwise a general text for the
        // reason code.
        scanFailureReasons[file] = ! found ? juce::String() : found->loadError.isNotEmpty() ? found->loadError : describeReasonCodeForUser(found->reasonCode);
    }

    if (file.isNotEmpty())
    {
        // Saved after each file, so that a crash later in the run does not lose what is known so
        // far.
        failureMemory->saveIfChanged();
        FileScannedCallback callback;
        {
            const juce::ScopedLock sl(callbackLock);
            callback = fileScannedCallback;
        }
        // Called on the scan thread, unlike the progress and completion callbacks, which run on
        // the message thread. The locks taken above are released by now.
        if (callback)
            callback(reportedName.isNotEmpty() ? reportedName : file, file, (double) elapsedMs, scanOutcomeName(outcome));
    }

    appendScanDebugLine("pluginAttemptFinished index=" + juce::String(filesDone.load() + 1) + " format=" + formatName
                        + " elapsedMs=" + juce::String(elapsedMs) + " exception=" + (exceptionCaught ? "1" : "0")
                        + " scanFailed=" + (failedAfter > failedBefore ? "1" : "0") + " discoveredTypes="
                        + juce::String(typesAfter - typesBefore) + " hasMore=" + (hasMore ? "1" : "0") + " reportedName="
                        + reportedName + " outcome=" + scanOutcomeName(outcome) + " id=" + file);

    if (exceptionCaught)
        markManualRescanAbnormal("scannerException elapsedMs=" + juce::String(elapsedMs) + " id=" + file);
    if (failedAfter > failedBefore)
        markManualRescanAbnormal("pluginScanFailed elapsedMs=" + juce::String(elapsedMs) + " id=" + file);
    // After an uneventful file the journal is deleted and written anew for the next one. Once
    // journalAbnormal is set the file is kept and only its phase is updated.
    if (! exceptionCaught && failedAfter <= failedBefore && journalActive.load())
    {
        if (journalAbnormal.load())
            writeManualRescanJournal("betweenPlugins", {}, {}, {}, {});
        else
            getJournalFile().deleteFile();
    }

    // Failed and skipped files count as done too, so progress reaches the total.
    ++filesDone;
    if (! hasMore)
        ++currentScannerIndex;
    skipEmptyScanners();
    // Set as soon as the last file is through, so a cancel request that arrives during the wrap-up
    // is answered with no_scan.
    if (outcome != ScanOutcome::cancelled && currentScannerIndex.load() >= preparedScanners.size())
        scanCompleted = true;

    const auto name = displayName.isNotEmpty() ? displayName : juce::String("Scanning plugins...");
    {
        const juce::ScopedLock sl(statusLock);
        currentPluginName = name;
        currentIndex = 0;
        currentFile = {};
        currentFormat = {};
        attemptStartedAt = {};
        attemptStartedMs = 0;
        phase = "betweenPlugins";
        phaseChangedAt = isoNow();
        phaseChangedMs = wallNowMs();
    }
    publishPluginSnapshot();
    saveScanProgressIfDue(false);
    postProgress(name, std::min(filesDone.load(), filesTotal.load()), filesTotal.load());
}

void PluginScanner::skipEmptyScanners()
{
    // A format with nothing to scan gets no attempt: an attempt without a
    // file would post progress for a file that does not exist.
    while (currentScannerIndex.load() < preparedScanners.size() && preparedScanners[currentScannerIndex.load()]->remaining <= 0)
        ++currentScannerIndex;
}

void PluginScanner::saveFinalCache()
{
    getCacheFile().getParentDirectory().createDirectory();
    std::unique_ptr<juce::XmlElement> xml;
    std::map<juce::String, juce::String> stamps;
    {
        // List and stamps are copied under one lock so that they match; the slow file write
        // happens after it is released.
        const juce::ScopedLock sl(pluginListLock);
        xml = engine.getPluginManager().knownPluginList.createXml();
        stamps = scannedStamps;
    }
    // Stamps are recorded only once the cache is written. Otherwise they could vouch for results
    // that the cache on disk does not hold.
    if (xml != nullptr && writeXmlAtomically(*xml, getCacheFile()) && ! stamps.empty())
        recordStampsOfWrittenCache(stamps);
}

void PluginScanner::endRun(ScanThread& thread)
{
    // Read once, so that a request arriving later in this function cannot change the course
    // halfway.
    const bool askedToExit = thread.threadShouldExit();
    // The loop ended by itself, so the run is complete. This also covers a run with no files,
    // where no attempt could set the flag.
    if (! askedToExit)
        scanCompleted = true;
    const bool completed = scanCompleted.load();

    bool skipCleanUp = false;
    if (! completed)
    {
        markManualRescanAbnormal("scanCancelledBeforeCompletion");
        if (askedToExit)
            saveScanProgressIfDue(true);
        // True after beginStopScan, which wants the thread gone quickly. A user's cancel leaves it
        // false, and the clean-up below still runs.
        skipCleanUp = stopRequested.load();
    }
    else if (askedToExit)
    {
        saveScanProgressIfDue(true);
    }

    if (! skipCleanUp)
    {
        // Must come before the renaming and the final cache, so that restored entries get distinct
        // names and are saved too.
        finishRescanCarryover(completed);
        {
            const juce::ScopedLock sl(pluginListLock);
            if (const int renamed = distinguishSharedVst2Names(engine.getPluginManager().knownPluginList); renamed > 0)
                appendScanDebugLine("distinguishedSharedNames=" + juce::String(renamed));
        }
        refreshBlockedSnapshot();
        // Skipped rather than waited for if the lock is taken; handleCompletion makes another
        // attempt.
        if (pluginListLock.tryEnter())
        {
            applyPendingUnblocksLocked();
            publishPluginSnapshot();
            pluginListLock.exit();
        }
        getDeadMansPedalFile().deleteFile();
        saveFinalCache();
        // A cancelled run leaves the marker in place.
        if (completed)
            getFirstScanMarkerFile().deleteFile();
    }

    // The message may be delivered after the scanner has gone. The lambda checks the token before
    // it touches any member.
    std::weak_ptr<std::atomic<bool>> alive = aliveToken;
    const bool cancelled = ! completed;
    juce::MessageManager::callAsync([alive, this, cancelled] {
        auto token = alive.lock();
        if (token == nullptr || ! token->load())
            return;
        handleCompletion(cancelled);
    });
}

void PluginScanner::handleCompletion(bool cancelled)
{
    if (pluginListLock.tryEnter())
    {
        applyPendingUnblocksLocked();
        publishPluginSnapshot();
        pluginListLock.exit();
    }
    publishPluginSnapshot();
    appendScanDebugLine("completedAt=" + isoNow());
    appendScanDebugLine("knownPluginCountAfterScan=" + juce::String(getPluginTypesSnapshot().size()));
    lastScanCancelled = cancelled;
    userCancellable = false;
    // Cleared here and not when the thread ends, so no new scan can start before this message is
    // handled. It precedes the callback, which may want to start the next scan itself.
    scanInProgress = false;
    setPhase("completed");
    if (journalActive.load())
    {
        appendScanDebugLine("manualRescanFinishedAt=" + isoNow());
        finishManualRescanJournal();
    }
    cancelHookArmed = false;
    // Must precede the callback: a scan started from there could prepare new queues, and these
    // would be destroyed.
    destroyPrepared();

    CompletionCallback callback;
    {
        const juce::ScopedLock sl(callbackLock);
        callback = completionCallback;
    }
    if (callback)
        callback();
}

void PluginScanner::postProgress(const juce::String& name, int current, int total)
{
    {
        const juce::ScopedLock sl(callbackLock);
        if (! progressCallback)
            return;
    }
    std::weak_ptr<std::atomic<bool>> alive = aliveToken;
    juce::MessageManager::callAsync([alive, this, name, current, total] {
        auto token = alive.lock();
        if (token == nullptr || ! token->load())
            return;
        // Fetched on delivery, not when posted, so messages still queued after the callbacks were
        // cleared do nothing.
        ProgressCallback callback;
        {
            const juce::ScopedLock sl(callbackLock);
            callback = progressCallback;
        }
        if (callback)
            callback(name, current, total);
    });
}

//==============================================================================
void PluginScanner::beginStopScan()
{
    // Cleared first, so that progress and completion messages already queued find no callback to
    // call.
    setCallbacks({}, {}, {});
    // Keeps the time of the first request; repeated calls do not extend the waiting time in
    // pollStopScan.
    if (stopRequestedAtMs.load() <= 0)
        stopRequestedAtMs = nowMs();
    if (scanThread != nullptr && scanThread->isThreadRunning())
    {
        // Set before the exit signal, so that when endRun sees the signal it also sees that the
        // clean-up is to be skipped.
        stopRequested = true;
        scanThread->signalThreadShouldExit();
        if (cancelHookArmed.exchange(false))
            if (auto& cancel = engine.getPluginManager().cancelScanCallback)
                cancel();
    }
}

// Meant to be called repeatedly: it does not wait for the thread but returns false while it is
// still running within the time limit. True means the stop is over, either because the thread
// ended or because it was given up.
bool PluginScanner::pollStopScan(int timeoutMs)
{
    if (stopRequestedAtMs.load() <= 0)
        beginStopScan();

    if (scanThread != nullptr && scanThread->isThreadRunning())
    {
        // With timeoutMs at 5000, a poll 3000 ms after the request returns false; one at 5000 ms
        // or later gives up on the thread.
        if (nowMs() - stopRequestedAtMs.load() < (double) timeoutMs)
            return false;
        std::cerr << "[PluginScanner] scan thread failed to exit after " << (timeoutMs / 1000)
                  << "s; leaking it (never kill a thread holding pluginListLock)" << std::endl;
        // Never killed: it may hold pluginListLock. Later scans are refused.
        scanThread.release();
        // Passing false forgets the objects without deleting them, because the abandoned thread
        // may still be using them.
        preparedScanners.clear(false);
        formats.clear(false);
        stopRequestedAtMs = 0;
        return true;
    }

    scanThread.reset();
    cancelHookArmed = false;
    destroyPrepared();
    scanInProgress = false;
    stopRequestedAtMs = 0;
    return true;
}

bool PluginScanner::isScanThreadRunning() const
{
    return scanThread != nullptr && scanThread->isThreadRunning();
}

// Only asks the run to end and returns at once. The callbacks stay set, so the caller still hears
// of the end through the completion callback.
PluginScanner::UserCancelResult PluginScanner::cancelScanForUser()
{
    if (! scanInProgress.load() || scanCompleted.load())
        return UserCancelResult::no_scan;
    if (! userCancellable.load())
        return UserCancelResult::not_cancellable;
    appendScanDebugLine("cancelRequestedByUser at=" + isoNow());
    if (scanThread != nullptr)
    {
        scanThread->signalThreadShouldExit();
        if (cancelHookArmed.exchange(false))
            if (auto& cancel = engine.getPluginManager().cancelScanCallback)
                cancel();
    }
    return UserCancelResult::cancelling;
}

// Settles the entries set aside for a rescan. After an early end, those not yet rescanned go back
// into the list; after a complete run they are simply discarded.
void PluginScanner::finishRescanCarryover(bool completed)
{
    int restored = 0;
    {
        const juce::ScopedLock sl(pluginListLock);
        auto& list = engine.getPluginManager().knownPluginList;
        if (! completed && (! awaitingRescanTypes.isEmpty() || ! awaitingRescanBlacklist.isEmpty()))
        {
            auto current = list.getTypes();
            // Keys give the position of each entry, so none is added twice. With A and B in the
            // list and B, C, C waiting, B is overwritten, the second C replaces the first, and
            // restored ends at 1.
            std::map<juce::String, int> currentIndex, restoredIndex;
            for (int i = 0; i < current.size(); ++i)
                currentIndex.emplace(descriptionKey(current.getReference(i)), i);
            juce::Array<juce::PluginDescription> restoredTypes;
            for (const auto& d : awaitingRescanTypes)
            {
                const auto key = descriptionKey(d);
                if (auto it = currentIndex.find(key); it != currentIndex.end())
                    current.getReference(it->second) = d;
                else if (auto r = restoredIndex.find(key); r != restoredIndex.end())
                    restoredTypes.getReference(r->second) = d;
                else
                {
                    restoredIndex.emplace(key, restoredTypes.size());
                    restoredTypes.add(d);
                    ++restored;
                }
            }
            auto blacklist = list.getBlacklistedFiles();
            for (const auto& entry : awaitingRescanBlacklist)
                blacklist.addIfNotAlreadyThere(entry);

            // The merged list is written in the XML layout that JUCE's KnownPluginList reads,
            // because recreateFromXml replaces types and blacklist in one go.
            juce::XmlElement xml("KNOWNPLUGINS");
            for (const auto& d : current)
                xml.addChildElement(d.createXml().release());
            for (const auto& d : restoredTypes)
                xml.addChildElement(d.createXml().release());
            for (const auto& entry : blacklist)
                xml.createNewChildElement("BLACKLISTED")->setAttribute("id", entry);
            list.recreateFromXml(xml);
        }
        awaitingRescanTypes.clear();
        awaitingRescanBlacklist.clear();
    }
    if (restored > 0)
        appendScanDebugLine("restoredUnscannedAfterCancel=" + juce::String(restored));
    publishPluginSnapshot();

    // The copy keys belong to the message thread.
    std::weak_ptr<std::atomic<bool>> alive = aliveToken;
    juce::MessageManager::callAsync([alive, this] {
        if (auto token = alive.lock(); token != nullptr && token->load())
            refreshBlockedCopyKeys();
    });
}

void PluginScanner::dropAwaitingRescan(const juce::String& file)
{
    // attemptNextFile already holds this lock; a JUCE CriticalSection may be entered again by the
    // same thread.
    const juce::ScopedLock sl(pluginListLock);
    // Runs backwards so that removing an entry does not shift those still to be visited.
    for (int i = awaitingRescanTypes.size(); --i >= 0;)
    {
        const auto& id = awaitingRescanTypes.getReference(i).fileOrIdentifier;
        // Besides the exact id, this matches a binary inside a VST3 bundle: scanning "/p/Foo.vst3"
        // also drops an entry below that folder if its bundle root is that path. The isNotEmpty
        // test is needed because every string starts with an empty one.
        if (id == file
            || (file.isNotEmpty() && id.length() > file.length() && id.startsWith(file) && vst3BundleRootForBinary(id) == file))
            awaitingRescanTypes.remove(i);
    }
    awaitingRescanBlacklist.removeString(file);
}
