// Plug-ins the scan could not use: the rows of the settings page, the ids
// that count as blocked from cached verdicts, and the user's unblock, which
// must also work while a scan holds the plug-in list.
#include "plugins/scan/PluginScannerInternals.h"

#include "audioengine/engine/Engine.h"
#include "audioengine/plugins/PluginManager.h"
#include "plugins/scan/FailureCheckSnapshot.h"
#include "plugins/scan/FailureMemory.h"
#include "plugins/scan/KnownListRules.h"
#include "plugins/scan/PluginScannerBlockedRows.h"
#include "plugins/scan/ScanStamps.h"

#include <set>
#include <thread>

using namespace tarnvelle::pluginscan;

namespace tarnvelle::pluginscan
{
// Works in two passes: the first collects every id with its failure, the second turns each id into
// a row. An id that came in through ids alone leaves reason, reasonText and format empty, and
// blockedPluginRowsToVar copes with that.
std::vector<PluginScanner::BlockedPluginRow> blockedRowsFrom(const juce::StringArray& ids, const std::vector<FailedFile>& failedFiles,
                                                             const FailureMemory& memory)
{
    juce::StringArray list(ids);
    std::set<juce::String> seen(ids.begin(), ids.end());
    std::map<juce::String, juce::String> reasons;
    // These point into failedFiles, which the caller keeps for the whole call; the rows copy what
    // they need, so nothing points there afterwards.
    std::map<juce::String, const FailedFile*> failures;
    for (const auto& failed : failedFiles)
    {
        // Should a file be listed twice, emplace keeps the first entry in both maps, so reason and
        // load error come from the same failure. A stored reason code goes before the general name
        // of the reason.
        reasons.emplace(failed.file, failed.reasonCode.isNotEmpty() ? failed.reasonCode : failureReasonName(failed.reason));
        failures.emplace(failed.file, &failed);
        if (seen.insert(failed.file).second)
            list.add(failed.file);
    }

    std::vector<PluginScanner::BlockedPluginRow> rows;
    for (const auto& id : list)
    {
        PluginScanner::BlockedPluginRow row;
        row.id = id;
        if (const auto it = reasons.find(id); it != reasons.end())
        {
            row.reason = it->second;
            row.reasonText = describeReasonCodeForUser(row.reason);
        }
        if (const auto it = failures.find(id); it != failures.end())
        {
            // The loader's reason says more than "no usable plug-in found".
            if (it->second->loadError.isNotEmpty())
                row.reasonText = it->second->loadError;
            row.format = it->second->format;
        }
        const auto remembered = memory.find(id);
        // A remembered name counts only if it says more than the id itself; otherwise a readable
        // one is made from the id.
        row.name = remembered.has_value() && remembered->name.isNotEmpty() && remembered->name != id ? remembered->name
                                                                                                     : readablePluginName({}, id);
        rows.push_back(std::move(row));
    }
    return rows;
}

void appendThirtyTwoBitRows(std::vector<PluginScanner::BlockedPluginRow>& rows, const std::vector<PluginScanner::BlockedPluginRow>& extra)
{
    // Seeded with the rows already there, so a file that is both blocked and skipped for its
    // architecture keeps its first row and reason. Repeats within extra are dropped by the same
    // insert.
    std::set<juce::String> ids;
    for (const auto& row : rows)
        ids.insert(row.id);
    for (const auto& row : extra)
        if (ids.insert(row.id).second)
            rows.push_back(row);
}

juce::var blockedPluginRowsToVar(const std::vector<PluginScanner::BlockedPluginRow>& rows)
{
    juce::Array<juce::var> list;
    for (const auto& row : rows)
    {
        const auto lower = row.id.toLowerCase();
        auto object = std::make_unique<juce::DynamicObject>();
        object->setProperty("id", row.id);
        // With no format on the row, the ending of the id decides, whatever its case:
        // "/p/Echo.VST3" gives "VST3", "/p/echo.so" gives "VST", and an id with no known ending
        // gives "Unknown".
        object->setProperty("format", row.format.isNotEmpty()                                                    ? row.format
                                      : lower.endsWith(".vst3")                                                 ? "VST3"
                                      : lower.endsWith(".vst") || lower.endsWith(".dll") || lower.endsWith(".so") ? "VST"
                                                                                                                 : "Unknown");
        object->setProperty("reason", row.reason);
        // The page gets the reason as part of the name: "Echo" with the text "timed out" becomes
        // "Echo (timed out)".
        object->setProperty("name", row.reasonText.isNotEmpty() ? row.name + " (" + row.reasonText + ")" : row.name);
        // The var counts references to the object and deletes it with the last one, so the
        // unique_ptr has to let go here.
        list.add(juce::var(object.release()));
    }
    return list;
}
} // namespace tarnvelle::pluginscan

std::vector<PluginScanner::BlockedPluginRow> PluginScanner::thirtyTwoBitRows() const
{
    // The three arrays belong together by index. doPrepare clears and fills them under this same
    // lock, so a row can't mix the file of one plug-in with the name of another.
    const juce::ScopedLock sl(statusLock);
    std::vector<BlockedPluginRow> rows;
    for (int i = 0; i < architectureSkippedFiles.size(); ++i)
    {
        BlockedPluginRow row;
        row.id = architectureSkippedFiles[i];
        row.reason = architectureSkippedReasons[i];
        row.reasonText = describeReasonCodeForUser(row.reason);
        row.name = architectureSkippedNames[i];
        rows.push_back(std::move(row));
    }
    return rows;
}

void PluginScanner::requestBlockedPluginRows(std::function<void(std::vector<BlockedPluginRow>)> callback) const
{
    // The ids and the 32-bit rows are gathered on the calling thread. The job doesn't capture
    // this, because the scanner may be gone before the job ends.
    auto job = [ids = getBlockedIdsSnapshot(), extra = thirtyTwoBitRows(), memory = failureMemory, snapshot = failureCheckSnapshot,
                alive = std::weak_ptr<std::atomic<bool>>(aliveToken), callback = std::move(callback)]() mutable {
        auto rows = blockedRowsFrom(ids, snapshot->refreshNow(*memory), *memory);
        appendThirtyTwoBitRows(rows, extra);
        juce::MessageManager::callAsync([alive, callback = std::move(callback), rows = std::move(rows)]() mutable {
            // Checked on the message thread just before the call: once the token is gone or false,
            // the rows are dropped and the callback isn't called.
            const auto token = alive.lock();
            if (token != nullptr && token->load() && callback)
                callback(std::move(rows));
        });
    };
    try
    {
        std::thread(std::move(job)).detach();
    }
    catch (const std::system_error&)
    {
        job();
    }
}

bool PluginScanner::failureCheckSnapshotUnchanged(const FailedFile& entry) const
{
    return failureCheckSnapshot->unchangedAsLastChecked(entry);
}

// Uses the verdicts of the last check, where requestBlockedPluginRows refreshes them on its own
// thread. A file with one crash isn't listed, one with two is, and a single time-out is enough; a
// file whose last verdict was "changed" is left out.
juce::StringArray PluginScanner::getBlockedPluginsFromSnapshot() const
{
    auto result = getBlockedIdsSnapshot();
    std::set<juce::String> seen(result.begin(), result.end());
    for (const auto& entry : failureMemory->entries())
        // What the scans skip: a file that failed in two runs, or hung once.
        if ((entry.failedRuns >= 2 || entry.reason == FailureReason::timeout) && failureCheckSnapshot->unchangedAsLastChecked(entry)
            && seen.insert(entry.file).second)
            result.add(entry.file);
    return result;
}

void PluginScanner::unblockPlugin(const juce::String& id)
{
    if (failureMemory->forget(id))
    {
        try
        {
            std::thread([memory = failureMemory] { memory->saveIfChanged(); }).detach();
        }
        catch (const std::system_error&)
        {
            // Saved with the memory's next save.
        }
    }
    {
        // Queued before the list lock is tried, so the id isn't lost if a scan holds the list; the
        // retry then finds it here.
        const juce::ScopedLock sl(pendingUnblocksLock);
        pendingUnblocks.addIfNotAlreadyThere(id);
    }
    {
        const juce::ScopedLock sl(snapshotLock);
        if (blockedIdsSnapshot != nullptr && blockedIdsSnapshot->contains(id))
        {
            // The published array is replaced, not edited: a reader that still holds the old
            // pointer goes on with an array that doesn't change under it.
            auto copy = std::make_shared<juce::StringArray>(*blockedIdsSnapshot);
            copy->removeString(id);
            blockedIdsSnapshot = std::move(copy);
        }
    }

    // Only tried, since a scan may hold this lock for long and the caller shouldn't wait for it.
    const juce::ScopedTryLock tryLock(pluginListLock);
    if (! tryLock.isLocked())
    {
        scheduleUnblockRetry();
        return;
    }
    applyPendingUnblocksLocked();
    publishPluginSnapshot();
}

// The caller must hold pluginListLock, as the blacklist is changed here.
void PluginScanner::applyPendingUnblocksLocked()
{
    juce::StringArray ids;
    {
        const juce::ScopedLock sl(pendingUnblocksLock);
        // The swap empties the queue in one step, so pendingUnblocksLock isn't held while the list
        // changes. An id queued after it waits for the next call.
        ids.swapWith(pendingUnblocks);
    }
    auto& list = engine.getPluginManager().knownPluginList;
    for (const auto& id : ids)
        list.removeFromBlacklist(id);
}

void PluginScanner::scheduleUnblockRetry()
{
    // One timer at a time is enough, because each retry takes the whole queue, including ids added
    // while it waited.
    if (unblockRetryScheduled.exchange(true))
        return;
    std::weak_ptr<std::atomic<bool>> alive = aliveToken;
    juce::Timer::callAfterDelay(100, [this, alive] {
        const auto token = alive.lock();
        if (token == nullptr || ! token->load())
            return;
        // Cleared before the lock is tried. Were it still set, the scheduleUnblockRetry below
        // would return at once and the retries would end with ids still queued.
        unblockRetryScheduled = false;
        const juce::ScopedTryLock tryLock(pluginListLock);
        if (! tryLock.isLocked())
        {
            scheduleUnblockRetry();
            return;
        }
        applyPendingUnblocksLocked();
        publishPluginSnapshot();
    });
}
