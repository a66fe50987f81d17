/*
 * Remembers, for each failed file, whether its last check found it unchanged, so that asking costs
 * only a map lookup. refreshNow takes a copy of the failures, checks them without holding the lock
 * and then stores the results. refreshInBackground runs it on at most one thread of its own per
 * snapshot, and requests that come meanwhile merge into one further round.
 */
#include "plugins/scan/FailureCheckSnapshot.h"

#include <set>
#include <thread>

namespace tarnvelle::pluginscan
{
// Differs as soon as a failure is remembered anew, which makes the stored check of the earlier
// failure void.
juce::String FailureCheckSnapshot::versionOf(const FailedFile& r)
{
    return r.failedAt + "|" + juce::String(r.failedRuns) + "|" + r.lastFailedRunId;
}

bool FailureCheckSnapshot::unchangedAsLastChecked(const FailedFile& r) const
{
    const juce::ScopedLock sl(lock);
    auto it = checks.find(r.file);
    // A plug-in found changed may then fail again; the old "changed" result must not be applied to
    // the new failure, which counts as unchanged until checked.
    if (it == checks.end() || it->second.version != versionOf(r))
        return true;
    return it->second.unchanged;
}

std::vector<FailedFile> FailureCheckSnapshot::refreshNow(const FailureMemory& memory)
{
    juce::int64 generation;
    {
        const juce::ScopedLock sl(lock);
        // Numbered before the checks begin, so that overlapping refreshes are ranked by their
        // start.
        generation = ++generationCounter;
    }

    struct Item
    {
        juce::String file, version;
        bool unchanged;
    };
    std::vector<Item> items;
    std::vector<FailedFile> blocking;
    for (const auto& r : memory.entries())
    {
        // Listed from its first failure, so a scan's failures show when it ends.
        if (r.failedRuns < 1)
            continue;
        const bool unchanged = unchangedSinceFailure(r);
        items.push_back({ r.file, versionOf(r), unchanged });
        if (unchanged)
            blocking.push_back(r);
    }

    const juce::ScopedLock sl(lock);
    std::set<juce::String> seen;
    for (const auto& item : items)
    {
        // For a file listed twice the first record counts, as in FailureMemory's index.
        if (! seen.insert(item.file).second)
            continue;
        auto& check = checks[item.file];
        // If refresh 2 has stored its result before the slower refresh 1 arrives, 1 >= 2 is false
        // and the newer result stays.
        if (generation >= check.generation)
            check = { item.version, item.unchanged, generation };
    }
    return blocking;
}

void FailureCheckSnapshot::refreshInBackground(std::shared_ptr<FailureCheckSnapshot> snapshot,
                                               std::shared_ptr<const FailureMemory> memory)
{
    {
        const juce::ScopedLock sl(snapshot->lock);
        if (snapshot->running)
        {
            snapshot->rerunRequested = true;
            return;
        }
        snapshot->running = true;
        snapshot->rerunRequested = false;
    }

    try
    {
        // The thread is detached, so its copies of the shared pointers are what keeps both objects
        // alive until the job ends.
        std::thread([snapshot, memory] {
            for (;;)
            {
                snapshot->refreshNow(*memory);
                // The request is tested and running cleared under one lock; a caller therefore
                // either reaches this loop in time or finds running false and starts a new job.
                const juce::ScopedLock sl(snapshot->lock);
                if (! snapshot->rerunRequested)
                {
                    snapshot->running = false;
                    return;
                }
                snapshot->rerunRequested = false;
            }
        }).detach();
    }
    catch (const std::exception&)
    {
        // No thread could be started; without this reset every later call would wait for a job
        // that doesn't exist.
        const juce::ScopedLock sl(snapshot->lock);
        snapshot->running = false;
    }
}

bool FailureCheckSnapshot::isRefreshing() const
{
    const juce::ScopedLock sl(lock);
    return running;
}
} // namespace tarnvelle::pluginscan
