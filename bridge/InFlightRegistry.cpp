/*
 * Follows requests from arrival to reply and reports where the unanswered ones stand. track
 * registers an entry and returns a completion that removes it, while laneJob ties the entry to a
 * job state that the lane thread updates. runPendingReport is the timer tick: it asks waitingOn
 * for a reason, decides whether a report is due and has pendingPushes build it. A generation
 * number, raised by reset, keeps late replies of an old page away from new entries. The `now`
 * arguments and the registry's clock must share one time base, because they are subtracted from
 * each other.
 */
#include "bridge/InFlightRegistry.h"

#include "bridge/BridgeReplies.h"
#include "platform/JsonWriter.h"

#include <algorithm>
#include <ctime>

namespace tarnvelle::bridge
{
// Parameters that are not an object give an empty list. Duplicates are kept here; receivedRequest
// drops repeated folders later.
juce::StringArray pathsOf(const juce::var& params)
{
    static const char* keys[] = { "path", "sourcePath", "destPath", "localPath", "filePath", "outputPath",
                                  "outputFilePath", "outputDirectory", "projectPath", "sourceRoot",
                                  "destinationRoot", "legacySourcePath" };
    juce::StringArray paths;
    auto* object = params.getDynamicObject();
    if (object == nullptr)
        return paths;

    for (auto* key : keys)
    {
        const auto& value = object->getProperty(key);
        if (value.isString() && value.toString().isNotEmpty())
            paths.add(value.toString());
    }
    if (auto* list = object->getProperty("paths").getArray())
        for (const auto& item : *list)
            if (item.isString() && item.toString().isNotEmpty())
                paths.add(item.toString());
    return paths;
}

std::optional<ProtectedFolder> protectedFolderOf(const juce::String& path, const juce::String& home)
{
    if (home.isNotEmpty())
    {
        // Trimming the slash lets a home of "/Users/a/" still build "/Users/a/Documents" rather
        // than a root with a double slash.
        const auto base = home.trimCharactersAtEnd("/");
        static const std::pair<const char*, const char*> folders[] = {
            { "/Documents", "documents" }, { "/Desktop", "desktop" }, { "/Downloads", "downloads" },
            { "/Library/Mobile Documents", "icloud" }
        };
        for (const auto& [folder, place] : folders)
        {
            const auto root = base + folder;
            // The slash keeps siblings out: "/Users/a/Documents/x" matches,
            // "/Users/a/Documents2/x" does not.
            if (path == root || path.startsWith(root + "/"))
                return ProtectedFolder { place, {} };
        }
    }

    if (path.startsWith("/Volumes/"))
    {
        // 9 is the length of "/Volumes/", so "/Volumes/Disk/takes" gives "Disk". A bare
        // "/Volumes/" leaves an empty name and counts as no folder.
        const auto volume = path.substring(9).upToFirstOccurrenceOf("/", false, false);
        if (volume.isNotEmpty())
            return ProtectedFolder { "volume", volume };
    }
    return std::nullopt;
}

double InFlightRegistry::monotonicMillis()
{
    timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    // Whole microseconds are summed as 64-bit integers before the scaling: 2 s and 1,500,999 ns
    // become 2,001,500, then 2001.5 ms.
    return (double) ((juce::int64) t.tv_sec * 1000000 + (juce::int64) t.tv_nsec / 1000) * 0.001;
}

InFlightRegistry::InFlightRegistry(juce::String homeIn, Platform platformIn, Clock clockIn)
    : home(std::move(homeIn)), platform(platformIn), clock(clockIn != nullptr ? std::move(clockIn) : Clock(monotonicMillis))
{
}

void InFlightRegistry::receivedRequest(const juce::String& id, const juce::String& method, const juce::var& params,
                                       double now)
{
    if (id.isEmpty())
        return;
    // The first request after an idle spell restarts the interval. Otherwise the time spent idle
    // would count, and the next tick would report a request that has just arrived.
    if (entries.empty())
        lastReportAt = now;

    Entry entry;
    entry.method = method;
    entry.receivedAt = now;
    entry.sequence = nextSequence++;
    entry.generation = generation;

    for (const auto& path : pathsOf(params))
        if (auto folder = protectedFolderOf(path, home))
        {
            const auto key = folder->key();
            // Two paths in the same folder, such as a source and a destination both under
            // Documents, leave one entry. Volumes stay apart because the key includes their name.
            const bool known = std::any_of(entry.folders.begin(), entry.folders.end(),
                                           [&](const ProtectedFolder& f) { return f.key() == key; });
            if (! known)
                entry.folders.push_back(*folder);
        }

    // A repeated id replaces the earlier entry along with its job state.
    entries[id] = std::move(entry);
}

InFlightRegistry::Completion InFlightRegistry::track(const juce::String& id, const juce::String& method,
                                                     const juce::var& params, double now, Completion completion,
                                                     Access access)
{
    receivedRequest(id, method, params, now);
    const auto requestGeneration = generation;

    // The returned function holds copies and no `this`; it reaches the registry solely through the
    // reference that `access` supplies. The generation is the one at registration, so a reset in
    // between makes answered ignore the reply, yet `completion` still receives it.
    return [id, requestGeneration, completion = std::move(completion), access = std::move(access)](const juce::var& reply) {
        if (access != nullptr)
            access([id, requestGeneration, reply](InFlightRegistry& registry) {
                registry.answered(id, requestGeneration, reply);
            });
        if (completion != nullptr)
            completion(reply);
    };
}

void InFlightRegistry::answered(const juce::String& id, juce::int64 requestGeneration, const juce::var& reply)
{
    const auto it = entries.find(id);
    // The page may reuse an id after a reset, so a matching id is not enough: the generation must
    // match too.
    if (it == entries.end() || it->second.generation != requestGeneration)
        return;

    // This refers into the entry, so the erase has to come last.
    const auto& folders = it->second.folders;
    const bool anyNew = std::any_of(folders.begin(), folders.end(),
                                    [this](const ProtectedFolder& f) { return grantedFolders.count(f.key()) == 0; });
    // Judging a reply can mean parsing its whole text, so that is skipped when the folders are
    // already granted or the request named none.
    if (anyNew && replyCountsAsSuccess(reply))
        for (const auto& folder : folders)
            grantedFolders.insert(folder.key());

    entries.erase(it);
}

std::function<void()> InFlightRegistry::laneJob(const juce::String& id, const juce::String& laneName,
                                                std::function<void()> job)
{
    // A job without a current entry is returned unwrapped: it still runs, but the reports do not
    // see it.
    if (id.isEmpty())
        return job;
    const auto it = entries.find(id);
    if (it == entries.end() || it->second.generation != generation)
        return job;

    // Shared ownership lets the lane thread go on writing to the state after the entry has been
    // answered or forgotten by reset.
    auto state = std::make_shared<JobState>();
    it->second.jobState = state;
    it->second.lane = laneName;

    // The clock is copied into the job and called on the thread that runs it, so a custom clock
    // must allow that. A negative startedAt means still queued; `finished` is set after the job
    // returns.
    return [state, job = std::move(job), clock = clock] {
        state->startedAt = clock();
        if (job != nullptr)
            job();
        state->finished = true;
    };
}

std::vector<std::pair<juce::String, const InFlightRegistry::Entry*>> InFlightRegistry::ordered() const
{
    std::vector<std::pair<juce::String, const Entry*>> list;
    list.reserve(entries.size());
    for (const auto& [id, entry] : entries)
        list.emplace_back(id, &entry);
    // The map sorts by id text, where "10" comes before "9", so arrival order has to come from the
    // sequence number. The pointers refer into the map and hold until their entry is erased.
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.second->sequence < b.second->sequence; });
    return list;
}

const InFlightRegistry::Entry* InFlightRegistry::find(const juce::String& id) const
{
    const auto it = entries.find(id);
    return it == entries.end() ? nullptr : &it->second;
}

// Names the one thing the user probably has to answer before requests can go on, or void. The
// microphone comes before folders, and among folders the oldest waiting request decides.
juce::var InFlightRegistry::waitingOn(double now, bool microphonePending)
{
    if (platform != Platform::macOS)
        return {};

    std::vector<const Entry*> waiting;
    for (const auto& [id, entry] : ordered())
        if (now - entry->receivedAt > 2000.0)
            waiting.push_back(entry);
    if (waiting.empty())
        return {};

    if (microphonePending)
    {
        auto* reason = new juce::DynamicObject();
        reason->setProperty("kind", "microphone");
        return juce::var(reason);
    }

    // A folder named by a request older than ten minutes is no longer offered as the reason, even
    // for newer requests. With one request on Downloads for 11 minutes and another for 3 seconds,
    // neither yields a folder reason.
    std::set<juce::String> stale;
    for (const auto& [id, entry] : entries)
        if (now - entry.receivedAt > 600000.0)
            for (const auto& folder : entry.folders)
                stale.insert(folder.key());

    for (const auto* entry : waiting)
        for (const auto& folder : entry->folders)
            if (grantedFolders.count(folder.key()) == 0 && stale.count(folder.key()) == 0)
            {
                auto* reason = new juce::DynamicObject();
                reason->setProperty("kind", "folder");
                reason->setProperty("place", folder.place);
                if (folder.place == "volume")
                    reason->setProperty("volume", folder.volume);
                return juce::var(reason);
            }
    return {};
}

namespace
{
// Builds the reports, closing one whenever the size estimate would pass the limit.
class ReportBuilder
{
public:
    ReportBuilder(juce::var waitingIn, int limitIn) : waiting(std::move(waitingIn)), limit(limitIn) {}

    void addRunning(const juce::String& id, juce::int64 ms)
    {
        // Costs are estimates in characters, the id plus a fixed allowance: a 36-character id
        // counts as 60.
        makeRoomFor(id.length() + 24);
        auto* row = new juce::DynamicObject();
        row->setProperty("id", id);
        row->setProperty("ms", ms);
        running.add(juce::var(row));
    }

    void addQueuedGroup(const juce::String& behind, const juce::StringArray& ids)
    {
        juce::Array<juce::var> rowIds;
        for (const auto& id : ids)
        {
            // The first id of a row also pays for the row and its `behind`. With 36-character ids
            // the first costs 99 and each later one 39.
            const int cost = rowIds.isEmpty() ? id.length() + 27 + behind.length() : id.length() + 3;
            // The second condition lets an id that alone exceeds the limit into an empty report,
            // instead of closing one with nothing in it.
            if (estimate + cost > limit && (holdsSomething() || ! rowIds.isEmpty()))
            {
                // Ids gathered so far must enter `queued` before the close, or they would slip
                // into the next report. A long group thus continues there in a second row with the
                // same `behind`.
                flushRow(behind, rowIds);
                close();
                estimate = id.length() + 27 + behind.length(); // the id starts a new row
            }
            else
                estimate += cost;
            rowIds.add(id);
        }
        flushRow(behind, rowIds);
    }

    void addHeld(const juce::String& id)
    {
        makeRoomFor(id.length() + 3);
        held.add(id);
    }

    juce::Array<juce::var> finish()
    {
        // With nothing added this still closes one report with three empty lists, so the result is
        // not empty.
        if (holdsSomething() || reports.isEmpty())
            close();
        return reports;
    }

private:
    void makeRoomFor(int cost)
    {
        // At an estimate of 11,970, a cost of 39 gives 12,009 and passes 12,000: the report is
        // closed and the next starts at 39.
        if (estimate + cost > limit && holdsSomething())
        {
            close();
            estimate = cost;
        }
        else
            estimate += cost;
    }

    void flushRow(const juce::String& behind, juce::Array<juce::var>& rowIds)
    {
        if (rowIds.isEmpty())
            return;
        auto* row = new juce::DynamicObject();
        row->setProperty("behind", behind);
        row->setProperty("ids", rowIds);
        queued.add(juce::var(row));
        // The row took its own copy of the ids, so the caller's array can be emptied for the next
        // row.
        rowIds.clear();
    }

    bool holdsSomething() const { return ! running.isEmpty() || ! queued.isEmpty() || ! held.isEmpty(); }

    // Leaves `estimate` alone: a caller that goes on adding sets it to the cost of the item
    // opening the next report. The waiting reason is repeated in each report.
    void close()
    {
        auto* report = new juce::DynamicObject();
        report->setProperty("running", running);
        report->setProperty("queued", queued);
        report->setProperty("held", held);
        if (! waiting.isVoid())
            report->setProperty("waiting", waiting);
        reports.add(juce::var(report));
        running.clear();
        queued.clear();
        held.clear();
    }

    juce::var waiting;
    const int limit;
    int estimate = 0;
    juce::Array<juce::var> running, queued, held, reports;
};
} // namespace

// Sorts the entries by job state into running, queued and held, going through them in arrival
// order.
juce::Array<juce::var> InFlightRegistry::pendingPushes(double now, bool microphonePending)
{
    const auto w = waitingOn(now, microphonePending);
    const auto list = ordered();
    ReportBuilder builder(w, reportEstimateLimit);

    std::map<juce::String, juce::String> runningOfLane;
    for (const auto& [id, entry] : list)
    {
        const auto& state = entry->jobState;
        if (state == nullptr || state->finished.load())
            continue;
        const auto startedAt = state->startedAt.load();
        if (startedAt < 0.0)
            continue;
        // The earliest-arrived running request of a lane stands for it; queued ones name it as
        // what they are behind.
        if (runningOfLane.count(entry->lane) == 0)
            runningOfLane[entry->lane] = id;
        // Time spent waiting for the user is not counted as running. For a job started at 1,000
        // with the last wait seen at 9,000, a report at 12,000 shows 3,000 ms, not 11,000; during
        // a wait it shows 0. The clamp covers a job that started just after `now` was taken.
        const auto from = w.isVoid() ? std::max(lastWaitingSeenAt, startedAt) : now;
        builder.addRunning(id, (juce::int64) std::max(0.0, now - from));
    }

    // Queued: grouped by (lane, behind) in order of first appearance.
    std::vector<std::pair<std::pair<juce::String, juce::String>, juce::StringArray>> groups;
    for (const auto& [id, entry] : list)
    {
        const auto& state = entry->jobState;
        if (state == nullptr || state->finished.load() || state->startedAt.load() >= 0.0)
            continue;
        const auto lane = runningOfLane.find(entry->lane);
        const auto behind = lane != runningOfLane.end() ? lane->second : juce::String();
        // The lane is part of the key because `behind` is empty for a lane with nothing running;
        // two such lanes would otherwise merge.
        const auto key = std::make_pair(entry->lane, behind);
        auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == key; });
        if (group == groups.end())
            groups.push_back({ key, juce::StringArray { id } });
        else
            group->second.add(id);
    }
    for (const auto& [key, ids] : groups)
        builder.addQueuedGroup(key.second, ids);

    for (const auto& [id, entry] : list)
        if (entry->jobState == nullptr || entry->jobState->finished.load())
            builder.addHeld(id);

    return builder.finish();
}

bool InFlightRegistry::runPendingReport(double now, bool microphonePending,
                                        const std::function<void(const juce::var&)>& push)
{
    juce::Array<juce::var> reports;
    bool keepRunning = false;

    if (! entries.empty())
    {
        const auto w = waitingOn(now, microphonePending);
        // waitingOn builds a fresh object on each call, so reasons are compared as text. No reason
        // becomes the empty text.
        const auto text = w.isVoid() ? juce::String() : JsonWriter::toCompact(w);
        if (! w.isVoid())
            lastWaitingSeenAt = now;

        // A wait that starts, changes or ends is reported on this tick; otherwise reports come at
        // most every 5,000 ms.
        if (text != lastWaitingText || now - lastReportAt >= reportIntervalMs)
        {
            lastWaitingText = text;
            lastReportAt = now;
            reports = pendingPushes(now, microphonePending);
        }
        keepRunning = true;
    }
    else
    {
        // The last report showed a reason and the requests are gone, so one empty report without
        // `waiting` takes it off the page. Clearing the text below keeps that from repeating.
        if (lastWaitingText.isNotEmpty())
        {
            auto* report = new juce::DynamicObject();
            report->setProperty("running", juce::Array<juce::var>());
            report->setProperty("queued", juce::Array<juce::var>());
            report->setProperty("held", juce::Array<juce::var>());
            reports.add(juce::var(report));
        }
        lastWaitingText = {};
    }

    // Pushing comes after the registry's own fields are settled, and works on a local list.
    // Without a `push` the timing state still advances.
    if (push != nullptr)
        for (const auto& report : reports)
            push(report);
    return keepRunning;
}

void InFlightRegistry::reset()
{
    // Granted folders and the sequence counter outlive the page. Clearing the waiting text means
    // the new page gets no closing report for the old page's wait.
    ++generation;
    entries.clear();
    lastWaitingText = {};
}
} // namespace tarnvelle::bridge
