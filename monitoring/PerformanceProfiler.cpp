/*
 * Records one profile while it runs: begin() resets the state and opens it, then phases, items,
 * context and background collections are added until end() closes it. The record sits in members
 * guarded by one re-entrant lock, and calls that would add to it return early while no profile is
 * active. Process CPU readings and notes are made with that lock released. begin() also installs a
 * sink that hands output lines back as journal lines stamped with the profile's elapsed time. Each
 * phase boundary starts a new stretch, which currentStretch() describes to an observer on another
 * thread.
 */
#include "monitoring/PerformanceProfiler.h"

#include "diagnostics/DiagnosticManager.h"
#include "diagnostics/OutputSinkSlots.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <sys/resource.h>

namespace
{
double processCpuMs()
{
    // User and system time of the whole process are summed, so work on other threads counts too: 2
    // s and 500000 us of user time alone give 2500. A failed call gives -1, which later code
    // treats as unknown.
    rusage usage {};
    if (getrusage(RUSAGE_SELF, &usage) != 0)
        return -1;
    return (double) usage.ru_utime.tv_sec * 1000.0 + (double) usage.ru_utime.tv_usec / 1000.0
           + (double) usage.ru_stime.tv_sec * 1000.0 + (double) usage.ru_stime.tv_usec / 1000.0;
}

juce::String fixed1(double value)
{
    char text[64];
    std::snprintf(text, sizeof(text), "%.1f", value);
    return text;
}

std::string generalNumber(double value)
{
    // "%g" keeps six significant digits, so 12345.678 is stamped as 12345.7 and 1234567 as
    // 1.23457e+06; late journal stamps are coarse.
    char text[64];
    std::snprintf(text, sizeof(text), "%g", value);
    return text;
}

juce::String detailsSuffix(const juce::var& details)
{
    // Only objects and arrays are printed; a void or plain value adds nothing. The JSON is kept on
    // one line so that a note stays a single journal line.
    if (! details.isObject() && ! details.isArray())
        return {};
    return " details=" + juce::JSON::toString(details, true, 15);
}
} // namespace

PerformanceProfiler& PerformanceProfiler::instance()
{
    static PerformanceProfiler profiler;
    return profiler;
}

void PerformanceProfiler::setClockForTesting(std::function<double()> newClock)
{
    // An empty function brings back the real counter. Changing the clock during a profile would
    // mix two time bases, because startMs was read from the old one.
    const juce::ScopedLock guard(lock);
    clock = std::move(newClock);
}

double PerformanceProfiler::now() const
{
    // Most callers already hold the lock here. This works because juce::CriticalSection is
    // re-entrant; a plain mutex would deadlock.
    const juce::ScopedLock guard(lock);
    return clock ? clock() : juce::Time::getMillisecondCounterHiRes();
}

void PerformanceProfiler::begin(const juce::String& type, const juce::var& newContext)
{
    if (type.isEmpty())
        return;

    bool running;
    {
        const juce::ScopedLock guard(lock);
        running = active;
    }
    // Ended without the lock held: the end tells the collections, which may
    // wait for a thread that is itself waiting for this lock.
    if (running)
        end("superseded", "a new " + type + " profile began");

    // Read before startMs is taken, so the cost of reading the counters is not charged to the
    // profile.
    auto counters = std::make_shared<const Counters>(tarnvelle::launchprobe::readCheapCounters(true));

    juce::String startedText;
    {
        const juce::ScopedLock guard(lock);
        active = true;
        profileType = type;
        startMs = now();
        startedAt = startedText = juce::Time::getCurrentTime().toISO8601(true);
        // Anything but an object or array becomes a fresh object, so that addContext() has
        // somewhere to store keys. A var refers to its object rather than copying it, so keys
        // added later also show up in the caller's object.
        context = newContext.isObject() || newContext.isArray() ? newContext : juce::var(new juce::DynamicObject());
        phases.clear();
        items.clear();
        countersAtBegin = std::move(counters);
        collections.clear();
        stretchStartMs = 0;
        // Counted on rather than reset, so that an observer comparing ids cannot take a stretch of
        // this profile for one of the last.
        stretchId += 1;
        journalHead.clear();
        journalTail.clear();
        headBytes = tailBytes = 0;
        linesDropped = 0;
    }

    // Installed once active is set, since journal lines arriving before that would be discarded,
    // and before the begin note below is printed.
    tarnvelle::logLineSinkSlot().exchange(&PerformanceProfiler::logSinkTrampoline);

    const auto state = type == "session_hydration" ? juce::String("hydrating_session")
                       : type == "app_boot"        ? juce::String("booting")
                                                   : type;
    DiagnosticManager::instance().setAppState(state, true);
    note("begin type=" + type + " at=" + startedText);
}

void PerformanceProfiler::phaseBegin(const juce::String& name, const juce::String& parent)
{
    {
        const juce::ScopedLock guard(lock);
        if (! active)
            return;
    }
    // Read between two locked blocks so that other threads need not wait for the system call. The
    // profile may end meanwhile, hence the second check of active.
    const auto cpu = processCpuMs();
    {
        const juce::ScopedLock guard(lock);
        if (! active)
            return;
        Phase phase;
        phase.name = name;
        phase.parent = parent;
        phase.startMs = now() - startMs;
        phase.cpuAtBeginMs = cpu;
        phases.push_back(phase);
        stretchId += 1;
        stretchStartMs = phase.startMs;
    }
    if (name == "plug-in scan (splash)")
        DiagnosticManager::instance().setAppState("scanning_plugins", true);
    note("phase begin \"" + name + "\"" + (parent.isNotEmpty() ? " parent=\"" + parent + "\"" : juce::String()));
}

void PerformanceProfiler::phaseEnd(const juce::String& name, const juce::var& details)
{
    {
        const juce::ScopedLock guard(lock);
        if (! active)
            return;
    }
    const auto cpu = processCpuMs();
    double duration = 0, total = 0;
    {
        const juce::ScopedLock guard(lock);
        if (! active)
            return;
        // Searched from the newest phase back, so when a name is open twice the latest one closes
        // first. A name with no open phase is ignored without a note.
        auto it = phases.rbegin();
        for (; it != phases.rend(); ++it)
            if (it->name == name && it->endMs == -1)
                break;
        if (it == phases.rend())
            return;
        total = now() - startMs;
        it->cpuAtEndMs = cpu;
        it->endMs = total;
        it->details = details;
        stretchId += 1;
        stretchStartMs = it->endMs;
        duration = it->endMs - it->startMs;
    }
    if (name == "plug-in scan (splash)")
        DiagnosticManager::instance().setAppState("booting", true);
    note("phase end \"" + name + "\" durationMs=" + fixed1(duration) + " totalMs=" + fixed1(total) + detailsSuffix(details));
}

void PerformanceProfiler::recordCompletedPhase(const juce::String& name, double durationMs, const juce::var& details)
{
    double endMs = 0;
    {
        const juce::ScopedLock guard(lock);
        if (! active)
            return;
        endMs = now() - startMs;
        // The start is worked back from now and clamped to the profile's beginning: 800 ms
        // recorded at 500 gives a start of -300, stored as 0, so the stored phase lasts 500 while
        // the note still prints 800. A duration of zero or less gives an empty phase at the
        // current time.
        auto start = durationMs > 0 ? endMs - durationMs : endMs;
        Phase phase;
        phase.name = name;
        phase.startMs = juce::jmax(0.0, start);
        phase.endMs = endMs;
        phase.details = details;
        phases.push_back(phase);
        stretchId += 1;
        stretchStartMs = endMs;
    }
    note("phase \"" + name + "\" durationMs=" + fixed1(durationMs) + " totalMs=" + fixed1(endMs) + detailsSuffix(details));
}

void PerformanceProfiler::item(const juce::String& kind, const juce::String& name, double durationMs, const juce::String& status)
{
    {
        const juce::ScopedLock guard(lock);
        if (! active)
            return;
        items.push_back({ kind, name, durationMs, status });
    }
    note("item kind=" + kind + " durationMs=" + fixed1(durationMs) + " status=" + status + " name=" + name);
}

void PerformanceProfiler::addContext(const juce::String& key, const juce::var& value)
{
    const juce::ScopedLock guard(lock);
    if (! active || key.isEmpty())
        return;
    // A context that is an array has no dynamic object, so the key is dropped silently.
    if (auto* object = context.getDynamicObject())
        object->setProperty(key, value);
}

void PerformanceProfiler::note(const juce::String& text)
{
    std::cout << "[profile] " << text << std::endl;
    DiagnosticManager::instance().noteEvent("profile " + text);
}

bool PerformanceProfiler::isActive() const
{
    const juce::ScopedLock guard(lock);
    return active;
}

void PerformanceProfiler::attachBackgroundCollection(std::shared_ptr<BackgroundCollection> collection, const juce::String& name)
{
    const juce::ScopedLock guard(lock);
    if (! active || collection == nullptr || name.isEmpty())
        return;
    // Names are unique: attaching under a known name replaces that collection in place, which
    // keeps one summary property per name.
    for (auto& entry : collections)
        if (entry.first == name)
        {
            entry.second = std::move(collection);
            return;
        }
    collections.emplace_back(name, std::move(collection));
}

PerformanceProfiler::Stretch PerformanceProfiler::currentStretch() const
{
    const juce::ScopedLock guard(lock);
    Stretch s;
    if (! active)
        return s;
    s.active = true;
    s.profileType = profileType;
    s.stretchId = stretchId;
    s.stretchStartMs = stretchStartMs;
    s.nowMs = now() - startMs;

    // The newest phase still open wins, so a child begun after its parent is reported with the
    // parent as its top-level phase.
    for (auto it = phases.rbegin(); it != phases.rend(); ++it)
        if (it->endMs < 0)
        {
            s.phase = it->name;
            s.parent = it->parent;
            s.topLevelPhase = it->parent.isNotEmpty() ? it->parent : it->name;
            return s;
        }

    if (phases.empty())
    {
        s.phase = s.topLevelPhase = "(before the first phase)";
        return s;
    }
    // With no phase open, the one that ended last names the stretch. Phases are stored in order of
    // recording, not of ending, so each must be compared; on a tie the later record wins.
    const Phase* latest = &phases.front();
    for (const auto& phase : phases)
        if (phase.endMs >= latest->endMs)
            latest = &phase;
    s.phase = s.topLevelPhase = "(between phases, after \"" + latest->name + "\")";
    return s;
}

void PerformanceProfiler::logSinkTrampoline(const std::string& line)
{
    instance().appendJournalLine(line);
}

void PerformanceProfiler::appendJournalLine(const std::string& line)
{
    const juce::ScopedLock guard(lock);
    if (! active)
        return;
    auto entry = "+" + generalNumber(now() - startMs) + "ms " + line;
    const auto n = (std::uint64_t) entry.size() + 1;
    // The head takes lines until one does not fit, and from then on stays closed, or later lines
    // would appear before earlier ones. With 255990 bytes held, a 20-byte entry counts 21 with its
    // newline, passes 256000 and opens the tail.
    if (journalTail.empty() && linesDropped == 0 && headBytes + n <= kJournalHeadBytes)
    {
        journalHead.push_back(std::move(entry));
        headBytes += n;
        return;
    }
    journalTail.push_back(std::move(entry));
    tailBytes += n;
    // The oldest tail lines go first. An entry larger than the whole tail limit removes even
    // itself, and linesDropped then keeps the head closed although the tail is empty.
    while (tailBytes > kJournalTailBytes && ! journalTail.empty())
    {
        tailBytes -= (std::uint64_t) journalTail.front().size() + 1;
        journalTail.pop_front();
        linesDropped += 1;
    }
}

juce::String PerformanceProfiler::joinJournal(const std::vector<std::string>& head, const std::deque<std::string>& tail, int dropped)
{
    // The spare 128 bytes leave room for the truncation line, so the text is built without growing
    // again.
    size_t size = 128;
    for (const auto& line : head)
        size += line.size() + 1;
    for (const auto& line : tail)
        size += line.size() + 1;
    std::string text;
    text.reserve(size);
    for (const auto& line : head)
        text.append(line).push_back('\n');
    if (dropped > 0)
        text.append("[journal truncated: " + std::to_string(dropped) + " lines dropped between head and tail]\n");
    for (const auto& line : tail)
        text.append(line).push_back('\n');
    return juce::String::fromUTF8(text.data(), (int) text.size());
}

PerformanceProfiler::JournalState PerformanceProfiler::getJournalState() const
{
    const juce::ScopedLock guard(lock);
    return { journalHead.size(), journalTail.size(), headBytes, tailBytes, linesDropped };
}

int PerformanceProfiler::getSlowReportsThisRun() const
{
    // begin() does not reset this count; it runs across the profiles of the process.
    const juce::ScopedLock guard(lock);
    return slowReportsThisRun;
}

bool thresholdOverride(double& value)
{
    const char* raw = std::getenv("TARNVELLE_PROFILE_UPLOAD_THRESHOLD_MS");
    if (raw == nullptr)
        return false;
    const auto text = juce::String::fromUTF8(raw).trim();
    if (text.isEmpty())
        return false;
    // A negative number is stored too but answered with false, so callers must check the result
    // before using value. Zero is accepted and makes anything longer than 0 ms count as slow.
    value = text.getDoubleValue();
    return value >= 0.0;
}
