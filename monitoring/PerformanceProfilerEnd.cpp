/*
 * Closes a profile and turns it into a verdict, a summary, a journal file and possibly a report.
 * end() takes the state into a snapshot under the lock, tells the background collections, and
 * judges the snapshot on the calling thread, because the verdict decides whether a report is
 * requested. The heavier work is a job for the report writer: it joins the journal, builds the
 * summary and writes the file, in that order. A marker file holding the application version and a
 * per-run count limit how many slow profiles become reports.
 */
#include "monitoring/PerformanceProfiler.h"

#include "diagnostics/DiagnosticManager.h"
#include "diagnostics/OutputSinkSlots.h"
#include "diagnostics/ReportBounds.h"
#include "platform/FileWrite.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <iostream>

namespace
{
juce::String formatMs(double value)
{
    // Six significant digits are kept, so values close to a limit can print alike: 8000.001 over a
    // limit of 8000 reads "8000ms > 8000ms".
    char text[64];
    std::snprintf(text, sizeof(text), "%gms", value);
    return text;
}

juce::String general(double value)
{
    char text[64];
    std::snprintf(text, sizeof(text), "%g", value);
    return text;
}

double round1(double value)
{
    return std::round(value * 10.0) / 10.0;
}

bool isTopLevel(const PerformanceProfiler::Phase& phase)
{
    return phase.parent.isEmpty();
}

// A tenth-rounded delta or -1 when either side is unknown or it ran backwards.
bool validDelta(double before, double after)
{
    // Equal readings are valid and give a real delta of 0, which stays distinct from the -1 that
    // stands for unknown.
    return before >= 0 && after >= 0 && before <= after;
}

juce::var megabytesOrInvalid(juce::int64 before, juce::int64 after)
{
    if (! validDelta((double) before, (double) after))
        return -1;
    return round1((double) (after - before) / 1048576.0);
}

juce::var machineObject(const PerformanceProfiler::Counters& b, const PerformanceProfiler::Counters& e, double totalMs)
{
    // The var takes ownership at once, so the object is released with the result; o is only a
    // shortcut for filling it.
    auto* o = new juce::DynamicObject();
    juce::var result(o);
    const bool userOk = validDelta(b.userCpuMs, e.userCpuMs), kernelOk = validDelta(b.kernelCpuMs, e.kernelCpuMs);
    const auto user = e.userCpuMs - b.userCpuMs, kernel = e.kernelCpuMs - b.kernelCpuMs;
    // The sum needs both parts. If just one of them is unknown, the total is -1 while the known
    // part is still reported below.
    o->setProperty("processCpuMs", userOk && kernelOk ? round1(user + kernel) : -1.0);
    o->setProperty("processUserCpuMs", userOk ? round1(user) : -1.0);
    o->setProperty("processKernelCpuMs", kernelOk ? round1(kernel) : -1.0);
    // Measured against elapsed time, not against the number of cores: 3000 ms of CPU in a profile
    // of 1000 ms gives 300.
    o->setProperty("processCpuPercentOfWall", userOk && kernelOk && totalMs > 0 ? round1((user + kernel) / totalMs * 100.0) : -1.0);
    o->setProperty("processDiskReadMB", megabytesOrInvalid(b.bytesRead, e.bytesRead));
    o->setProperty("processDiskWriteMB", megabytesOrInvalid(b.bytesWritten, e.bytesWritten));
    o->setProperty("processPageFaults",
                   validDelta((double) b.pageFaults, (double) e.pageFaults) ? juce::var(e.pageFaults - b.pageFaults) : juce::var(-1));
    o->setProperty("processAgeAtBeginMs", b.processAgeMs >= 0 ? juce::var((juce::int64) std::llround(b.processAgeMs)) : juce::var(-1));

    double busyPercent = -1;
    // The total must have moved on strictly, which rules out a division by zero, and both samples
    // must be valid. Sixty busy ticks out of 80 give 75; the result is capped at 100.
    if (b.systemSampleValid && e.systemSampleValid && b.totalTicks < e.totalTicks && e.busyTicks >= b.busyTicks)
    {
        busyPercent = (double) (e.busyTicks - b.busyTicks) / (double) (e.totalTicks - b.totalTicks) * 100.0;
        busyPercent = busyPercent > 100.0 ? 100.0 : round1(busyPercent);
    }
    o->setProperty("systemCpuBusyPercent", busyPercent);

    // The end sample is preferred and the begin sample fills in when the end has no figure.
    const auto memoryTotal = e.memoryTotalBytes >= 0 ? e.memoryTotalBytes : b.memoryTotalBytes;
    auto mb = [](juce::int64 bytes) { return bytes >= 0 ? juce::var(round1((double) bytes / 1048576.0)) : juce::var(-1); };
    o->setProperty("memoryTotalMB", mb(memoryTotal));
    o->setProperty("memoryAvailableMBAtBegin", mb(b.memoryAvailableBytes));
    o->setProperty("memoryAvailableMBAtEnd", mb(e.memoryAvailableBytes));
    return result;
}

std::atomic<int>& journalSequence()
{
    // Shared by all profile types of the process, so two journals written within the same
    // millisecond still get different names.
    static std::atomic<int> sequence { 0 };
    return sequence;
}

// profileType-<unixMs>-<seq>.log of exactly this stem, never a longer type
// that merely starts with it.
bool isJournalOfStem(const juce::String& fileName, const juce::String& stem)
{
    if (! fileName.startsWith(stem + "-") || ! fileName.endsWith(".log"))
        return false;
    // For the stem "scan", "scan-1700000000000-3.log" splits into 1700000000000 and 3 and is
    // accepted. "scan-deep-1700000000000-3.log" gives "deep" as its first part and is refused, so
    // pruning one type leaves the other's journals alone.
    const auto middle = fileName.substring(stem.length() + 1).dropLastCharacters(4);
    const auto first = middle.upToFirstOccurrenceOf("-", false, false);
    const auto second = middle.fromFirstOccurrenceOf("-", false, false);
    return middle.containsChar('-') && first.isNotEmpty() && first.containsOnly("0123456789") && second.isNotEmpty()
           && second.containsOnly("0123456789");
}
} // namespace

namespace tarnvelle::launchprobe
{
UnattributedTime findUnattributedTime(std::vector<Interval> intervals, double totalMs)
{
    // Sweeps the intervals by start time while a cursor marks how far the profile is covered. With
    // a 0-100, b 50-80, c 150-200 and a total of 300, the gaps are 100-150 and 200-300: 150 in
    // all, the longest starting at 200 after c.
    UnattributedTime result;
    if (totalMs <= 0)
        return result;
    for (auto& interval : intervals)
    {
        // Intervals are clamped to the profile, and one that ends before it starts becomes empty
        // at its start, so no interval can cover time outside 0 to totalMs.
        interval.start = interval.start < 0 ? 0 : juce::jmin(interval.start, totalMs);
        interval.end = interval.start > interval.end ? interval.start : juce::jmin(interval.end, totalMs);
    }
    std::stable_sort(intervals.begin(), intervals.end(), [](const Interval& a, const Interval& b) { return a.start < b.start; });

    double cursor = 0;
    juce::String lastName;
    bool haveGap = false;
    auto consider = [&](double start, double gap) {
        if (gap <= 0)
            return;
        result.totalMs += gap;
        // Among gaps of equal length the earliest is kept. An empty afterPhase means that the gap
        // came before any interval.
        if (! haveGap || gap > result.gapDurationMs)
        {
            haveGap = true;
            result.gapStartMs = start;
            result.gapDurationMs = gap;
            result.afterPhase = lastName;
        }
    };
    for (const auto& interval : intervals)
    {
        consider(cursor, interval.start - cursor);
        // An interval lying inside an earlier, longer one must not pull the cursor back, or
        // covered time would be counted as a gap. On equal ends the later interval gives its name
        // to the next gap.
        if (interval.end >= cursor)
        {
            cursor = interval.end;
            lastName = interval.name;
        }
    }
    // The stretch from the last covered moment to the end of the profile counts as well; with no
    // intervals at all it is the whole profile.
    consider(cursor, totalMs - cursor);
    return result;
}
} // namespace tarnvelle::launchprobe

juce::String PerformanceProfiler::fileStemOfType(const juce::String& type)
{
    juce::String stem;
    for (auto c : type)
    {
        if (stem.length() >= 64)
            break;
        // Other characters, path separators included, become "_", so "my scan/1" gives
        // "my_scan_1". Types that differ only in such characters share a stem, and with it the
        // limit on kept journals.
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        stem << (keep ? juce::String::charToString(c) : juce::String("_"));
    }
    return stem.isEmpty() ? juce::String("profile") : stem;
}

juce::File PerformanceProfiler::profilesFolder()
{
    const auto folder = DiagnosticManager::instance().getFolder();
    return folder == juce::File() ? juce::File() : folder.getChildFile("profiles");
}

PerformanceProfiler::Judgement PerformanceProfiler::judge(const Snapshot& s)
{
    Judgement j;
    const bool boot = s.profileType == "app_boot";
    // Only session hydrations have limits of their own; every other type is judged by those of the
    // boot.
    j.thresholds = s.profileType == "session_hydration" ? kSessionHydrationThresholds : kAppBootThresholds;
    double splashLimit = kSplashScanLimitMs;
    double overrideMs = 0;
    if (thresholdOverride(overrideMs))
    {
        // One override replaces all the limits, the splash scan's included.
        j.thresholds = { overrideMs, overrideMs, overrideMs };
        splashLimit = overrideMs;
    }

    j.judgedTotalMs = s.totalMs;
    for (const auto& phase : s.phases)
    {
        // A child's time already lies within its parent, so only top-level phases are held to the
        // limit.
        if (! isTopLevel(phase))
            continue;
        const auto duration = phase.endMs - phase.startMs;
        if (boot && phase.name == "plug-in scan (splash)")
        {
            if (duration > splashLimit)
                j.trippedBy.add("phase \"plug-in scan (splash)\" " + formatMs(duration) + " > " + formatMs(splashLimit));
            // The splash scan has its own limit and is taken out of the total whether or not it
            // passed. A boot of 35000 ms with a scan of 28000 is judged as 7000 and stays within
            // 8000.
            j.judgedTotalMs -= duration;
        }
        else if (duration > j.thresholds.phaseMs)
        {
            j.trippedBy.add("phase \"" + phase.name + "\" " + formatMs(duration) + " > " + formatMs(j.thresholds.phaseMs));
        }
    }
    // Put first so that the total leads the list, although it is known only after the loop has
    // taken off the splash scan. A value exactly at its limit does not trip.
    if (j.judgedTotalMs > j.thresholds.totalMs)
        j.trippedBy.insert(0, "total " + formatMs(j.judgedTotalMs) + " > " + formatMs(j.thresholds.totalMs));
    for (const auto& item : s.items)
        if (item.durationMs > j.thresholds.itemMs && ! (boot && item.kind == "plug-in scan"))
            j.trippedBy.add(item.kind + " \"" + item.name + "\" " + formatMs(item.durationMs) + " > " + formatMs(j.thresholds.itemMs));
    // A boot superseded by the session it opens ended well: only its time counts.
    const bool supersededBoot = boot && s.outcome == "superseded";
    if (s.outcome != "completed" && ! supersededBoot)
        j.trippedBy.add("outcome " + s.outcome + (s.detail.isNotEmpty() ? " (" + s.detail + ")" : juce::String()));
    return j;
}

juce::var PerformanceProfiler::buildSummary(const Snapshot& s, const Thresholds& t, double judgedTotalMs, const juce::StringArray& trippedBy)
{
    // Collects what was shortened on the way; it stays void when nothing was, and the summary then
    // has no "boundsDropped".
    juce::var dropped;
    auto* o = new juce::DynamicObject();
    juce::var summary(o);
    o->setProperty("profileType", s.profileType);
    o->setProperty("outcome", s.outcome);
    // The beginning is kept: a detail of 2500 characters loses its last 500 and says so in the
    // text.
    if (s.detail.length() > 2000)
    {
        const auto cut = s.detail.length() - 2000;
        o->setProperty("outcomeDetail", s.detail.substring(0, 2000) + "\n[trimmed: newest " + juce::String(cut) + " characters dropped]");
        ReportBounds::noteDropped(dropped, "outcomeDetail", "characters", cut);
    }
    else
    {
        o->setProperty("outcomeDetail", s.detail);
    }
    o->setProperty("startedAt", s.startedAt);
    o->setProperty("totalMs", s.totalMs);
    o->setProperty("judgedTotalMs", judgedTotalMs);
    o->setProperty("thresholdTotalMs", t.totalMs);
    o->setProperty("thresholdPhaseMs", t.phaseMs);
    o->setProperty("thresholdItemMs", t.itemMs);

    juce::Array<juce::var> tripped;
    for (int i = 0; i < juce::jmin(40, trippedBy.size()); ++i)
    {
        auto entry = trippedBy[i];
        if (entry.length() > 2000)
        {
            ReportBounds::noteDropped(dropped, "trippedBy[]", "characters", entry.length() - 2000);
            entry = entry.substring(0, 2000) + " [trimmed]";
        }
        tripped.add(entry);
    }
    ReportBounds::noteDropped(dropped, "trippedBy", "entries", trippedBy.size() - tripped.size());
    o->setProperty("trippedBy", tripped);

    juce::Array<juce::var> phaseList;
    std::vector<tarnvelle::launchprobe::Interval> intervals;
    juce::String slowestPhase;
    double slowestPhaseMs = 0;
    bool haveSlowest = false;
    for (const auto& phase : s.phases)
    {
        auto* p = new juce::DynamicObject();
        p->setProperty("name", phase.name);
        if (phase.parent.isNotEmpty())
            p->setProperty("parent", phase.parent);
        const auto duration = phase.endMs - phase.startMs;
        p->setProperty("startMs", phase.startMs);
        p->setProperty("durationMs", duration);
        const auto cpu = phase.cpuAtEndMs - phase.cpuAtBeginMs;
        // A phase recorded as already completed has no CPU readings, so it reports -1 rather than
        // 0.
        p->setProperty("cpuMs", phase.cpuAtBeginMs >= 0 && phase.cpuAtEndMs >= 0 && cpu >= 0 ? round1(cpu) : -1.0);
        if (phase.details.isObject() || phase.details.isArray())
            p->setProperty("details", ReportBounds::boundNestedValueAt(phase.details, "phases[].details", 0, dropped));
        phaseList.add(juce::var(p));

        if (isTopLevel(phase))
        {
            // Nested phases stay out of the gap search, so time that a parent spends between its
            // children is not reported as unattributed.
            intervals.push_back({ phase.name, phase.startMs, phase.endMs });
            if (! haveSlowest || duration > slowestPhaseMs)
            {
                haveSlowest = true;
                slowestPhase = phase.name;
                slowestPhaseMs = duration;
            }
        }
    }
    o->setProperty("phases", phaseList);
    o->setProperty("slowestPhase", slowestPhase);
    o->setProperty("slowestPhaseMs", slowestPhaseMs > 0 ? slowestPhaseMs : 0.0);

    const auto unattributed = tarnvelle::launchprobe::findUnattributedTime(intervals, s.totalMs);
    o->setProperty("unattributedMs", round1(unattributed.totalMs));
    auto* gap = new juce::DynamicObject();
    gap->setProperty("startMs", round1(unattributed.gapStartMs));
    gap->setProperty("durationMs", round1(unattributed.gapDurationMs));
    gap->setProperty("afterPhase", unattributed.afterPhase);
    o->setProperty("largestUnattributedGap", juce::var(gap));

    if (s.countersAtBegin != nullptr && s.countersAtEnd != nullptr)
    {
        const auto machine = machineObject(*s.countersAtBegin, *s.countersAtEnd, s.totalMs);
        o->setProperty("cpuMs", machine["processCpuMs"]);
        o->setProperty("cpuPercentOfWall", machine["processCpuPercentOfWall"]);
        o->setProperty("machine", machine);
    }

    // Each collection's results are read only now, while the summary is being built, and stored
    // under its attached name. That name must differ from the summary's own keys, since setting a
    // property again replaces the earlier value.
    for (const auto& [name, collection] : s.collections)
        if (collection != nullptr)
            o->setProperty(name, ReportBounds::boundNestedValueAt(collection->results(), name, 0, dropped));

    juce::Array<juce::var> itemList;
    const Item* slowestItem = nullptr;
    for (const auto& item : s.items)
    {
        auto* i = new juce::DynamicObject();
        i->setProperty("kind", item.kind);
        auto name = item.name;
        if (name.length() > 1000)
        {
            ReportBounds::noteDropped(dropped, "items[].name", "characters", name.length() - 1000);
            // Here the end of the name is kept, unlike the outcome detail, which keeps its
            // beginning.
            name = "[trimmed] " + name.substring(name.length() - 1000);
        }
        i->setProperty("name", name);
        i->setProperty("durationMs", item.durationMs);
        i->setProperty("status", item.status);
        itemList.add(juce::var(i));
        // Skipped items and those without a positive duration cannot be the slowest; among equals
        // the first stays. The pointer is good because the snapshot's items do not change while
        // the summary is built.
        if (! item.status.startsWith("skipped") && item.durationMs > 0 && (slowestItem == nullptr || item.durationMs > slowestItem->durationMs))
            slowestItem = &item;
    }
    o->setProperty("items", itemList);
    o->setProperty("itemCount", (int) s.items.size());
    o->setProperty("slowestItem", slowestItem != nullptr ? slowestItem->kind + ": " + slowestItem->name : juce::String());
    o->setProperty("slowestItemMs", slowestItem != nullptr ? slowestItem->durationMs : 0.0);
    o->setProperty("environment", tarnvelle::machineEnvironment());
    o->setProperty("context", ReportBounds::boundNestedValueAt(s.context, "context", 0, dropped));
    // Counts the joined text, so the journal must have been joined before this is called.
    o->setProperty("journalCharacterCount", s.journal.length());
    o->setProperty("journalLinesDropped", s.journalLinesDropped);
    if (! dropped.isVoid())
        o->setProperty("boundsDropped", dropped);
    return summary;
}

juce::File PerformanceProfiler::slowStartUpMarker()
{
    const auto folder = profilesFolder();
    return folder == juce::File() ? juce::File() : folder.getChildFile("slow-start-up-reported");
}

juce::String PerformanceProfiler::applicationVersion()
{
    return DiagnosticManager::instance().currentRunState()["appVersion"].toString();
}

bool PerformanceProfiler::slowStartUpReported()
{
    const auto marker = slowStartUpMarker();
    // Comparing the stored text with the current version lets a new version report its first slow
    // start-up again.
    return marker != juce::File() && marker.loadFileAsString().trim() == applicationVersion();
}

void PerformanceProfiler::noteSlowStartUpReported()
{
    const auto marker = slowStartUpMarker();
    // The marker is replaced, not appended to, so it names one version at a time.
    if (marker != juce::File() && marker.getParentDirectory().createDirectory())
        tarnvelle::filewrite::replaceFileWithText(marker, applicationVersion(), "\r\n", tarnvelle::filewrite::Replacement::stateFile());
}

juce::File PerformanceProfiler::writeLocalJournal(const Snapshot& s, const juce::var& summary)
{
    const auto folder = profilesFolder();
    if (folder == juce::File() || ! folder.createDirectory())
        return {};

    const auto stem = fileStemOfType(s.profileType);
    juce::Array<juce::File> older;
    // The wildcard also finds types whose names merely begin with this stem, so each match is
    // checked before it may be deleted.
    for (const auto& file : folder.findChildFiles(juce::File::findFiles, false, stem + "-*.log"))
        if (isJournalOfStem(file.getFileName(), stem))
            older.add(file);
    // Names of one stem differ first in their millisecond time, so sorting puts the oldest in
    // front.
    older.sort();
    // Two older journals stay, which makes three with the one written next.
    while (older.size() > 2)
    {
        older.getFirst().deleteFile();
        older.remove(0);
    }

    const auto file = folder.getChildFile(stem + "-" + juce::String(juce::Time::currentTimeMillis()) + "-"
                                          + juce::String(journalSequence().fetch_add(1) + 1) + ".log");
    juce::String text;
    text << "# Tarnvelle Pro performance profile\n" << juce::JSON::toString(summary) << "\n\n# Journal\n" << s.journal;
    // A non-empty answer means the write failed; the empty file returned then keeps a path out of
    // the end line.
    if (tarnvelle::filewrite::replaceFileWithText(file, text, "\r\n").isNotEmpty())
        return {};
    return file;
}

void PerformanceProfiler::end(const juce::String& outcome, const juce::String& detail)
{
    {
        const juce::ScopedLock guard(lock);
        if (! active)
            return;
    }
    // Read without the lock held. If two threads end the same profile, the second check of active
    // lets only one of them take the snapshot.
    auto countersAtEnd = std::make_shared<const Counters>(tarnvelle::launchprobe::readCheapCounters(false));

    auto snapshot = std::make_shared<Snapshot>();
    {
        const juce::ScopedLock guard(lock);
        if (! active)
            return;
        snapshot->profileType = profileType;
        snapshot->outcome = outcome;
        snapshot->detail = detail;
        snapshot->startedAt = startedAt;
        snapshot->totalMs = now() - startMs;
        snapshot->context = context;
        snapshot->phases = phases;
        snapshot->items = items;
        // Taken, not copied: nothing reads an ended profile's journal here.
        snapshot->journalHead.swap(journalHead);
        snapshot->journalTail.swap(journalTail);
        headBytes = tailBytes = 0;
        snapshot->journalLinesDropped = linesDropped;
        snapshot->countersAtBegin = countersAtBegin;
        snapshot->collections = collections;

        const auto endCpu = countersAtEnd->userCpuMs >= 0 && countersAtEnd->kernelCpuMs >= 0
                                ? countersAtEnd->userCpuMs + countersAtEnd->kernelCpuMs
                                : -1.0;
        // Phases still open are closed at the end of the profile: one begun at 200 in a profile of
        // 900 lasts 700. Their missing CPU reading comes from the end counters, while phases
        // without a begin reading stay unknown.
        for (auto& phase : snapshot->phases)
        {
            if (phase.endMs == -1)
                phase.endMs = snapshot->totalMs;
            if (phase.cpuAtBeginMs >= 0 && phase.cpuAtEndMs < 0)
                phase.cpuAtEndMs = endCpu;
        }
        snapshot->countersAtEnd = countersAtEnd;
        // Cleared in the same locked block that took the snapshot, so nothing can be recorded
        // between the two and lost.
        active = false;
        collections.clear();
    }

    // Called with the lock released, since a collection may wait for a thread that needs it. It
    // also precedes the job, which reads the results.
    for (auto& [name, collection] : snapshot->collections)
        if (collection != nullptr)
            collection->profileEnded();

    tarnvelle::logLineSinkSlot().exchange(nullptr);
    DiagnosticManager::instance().setAppState("idle", true);

    const auto judgement = judge(*snapshot);
    const bool tripped = ! judgement.trippedBy.isEmpty();
    bool uploadAllowed = false;
    // A machine that starts slowly does so on every launch: its first slow
    // start-up of a version is reported, later ones keep their journals only.
    const bool startUpAlreadyReported = tripped && snapshot->profileType == "app_boot" && slowStartUpReported();
    if (tripped && ! startUpAlreadyReported)
    {
        const juce::ScopedLock guard(lock);
        // With a cap of 5, counts 0 to 4 still allow a report. Checking and counting under one
        // lock keeps two ending profiles from taking the same last place.
        uploadAllowed = slowReportsThisRun <= kMaxSlowReportsPerRun - 1;
        if (uploadAllowed)
            slowReportsThisRun += 1;
    }

    // The snapshot pointer is empty from here on; the code below must go through shared.
    std::shared_ptr<Snapshot> shared = std::move(snapshot);
    // Meant to run once, because it empties the journal lines it joins. It holds its own reference
    // to the snapshot, so the profiler may already be recording the next profile.
    auto job = [shared, judgement, uploadAllowed, startUpAlreadyReported]() -> juce::var {
        // Joined first: the summary needs the text's length and the journal file its content.
        // Clearing the lines afterwards avoids holding the journal twice.
        shared->journal = joinJournal(shared->journalHead, shared->journalTail, shared->journalLinesDropped);
        shared->journalHead.clear();
        shared->journalTail.clear();
        const auto summary = buildSummary(*shared, judgement.thresholds, judgement.judgedTotalMs, judgement.trippedBy);
        // Written for fast profiles too, so a slow run can be compared with earlier ones of its
        // type.
        const auto file = writeLocalJournal(*shared, summary);
        {
            juce::String line;
            line << "[profile] end type=" << shared->profileType << " outcome=" << shared->outcome
                 << " totalMs=" << general(shared->totalMs) << " judgedMs=" << general(judgement.judgedTotalMs)
                 << " phases=" << (int) shared->phases.size() << " items=" << (int) shared->items.size()
                 << " slow=" << (judgement.trippedBy.isEmpty() ? "no" : "YES");
            if (file != juce::File())
                line << " journal=" << file.getFullPathName();
            std::cout << line << std::endl;
        }
        if (judgement.trippedBy.isEmpty())
            return {};
        for (const auto& entry : judgement.trippedBy)
            std::cout << "[profile]   tripped: " << entry << std::endl;
        if (startUpAlreadyReported)
        {
            std::cout << "[profile]   upload skipped: a slow start-up of this version was already reported" << std::endl;
            return {};
        }
        if (! uploadAllowed)
        {
            std::cout << "[profile]   upload skipped: per-run cap of " << kMaxSlowReportsPerRun << " reached" << std::endl;
            return {};
        }
        auto* details = new juce::DynamicObject();
        details->setProperty("summary", summary);
        details->setProperty("profileJournal", shared->journal);
        return juce::var(details);
    };

    if (tripped && uploadAllowed)
    {
        // The marker is set only when the report was accepted, so a refused one leaves the next
        // slow start-up free to be reported. Only the flag is captured, not the snapshot.
        auto done = [startUp = shared->profileType == "app_boot"](bool accepted) {
            std::cout << "[profile]   " << (accepted ? "queued for PostHog upload" : "could not queue report") << std::endl;
            if (accepted && startUp)
                noteSlowStartUpReported();
        };
        if (DiagnosticManager::instance().enqueueReportBuiltOnWriter("slow_" + shared->profileType, job, done))
            return;
    }
    // Reached when no report is wanted or the queue refused it. The job still runs for its
    // summary, journal file and output lines, and the details it returns are discarded.
    DiagnosticManager::instance().runOnReportWriter([job] { juce::ignoreUnused(job()); });
}
