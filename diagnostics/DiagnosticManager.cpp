// The run record, the recent events, the plug-in and bridge-call breadcrumbs,
// the diagnostic line log and the ends of a run.
#include "diagnostics/DiagnosticManager.h"

#include "diagnostics/DiagnosticFiles.h"
#include "diagnostics/NativeTraceLog.h"
#include "diagnostics/TerminationRecord.h"
#include "platform/AppFolders.h"
#include "platform/MessageThreadPost.h"
#include "platform/FileWrite.h"

#include <juce_events/juce_events.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

using namespace tarnvelle::diagnosticfiles;

namespace
{
constexpr int maxEvents = 300;
// Limits the text of an event before its time stamp and a possible truncation mark are added.
constexpr int maxEventCharacters = 240;
constexpr int maxMemorySamples = 40;
constexpr const char* appVersion = "1.1.3";

// What the fatal-signal text needs, prepared at start: no allocation while
// the signal is handled.
char crashPath[4096] = {};
long crashUtcOffsetSeconds = 0;
char crashOffsetText[8] = "Z";
// Static storage spares the crashing thread's stack these 256 pointers, 2048 bytes on a 64-bit
// system.
void* crashFrames[256];

// Stops one short of the capacity, so a byte stays free for a terminator, which the caller writes
// where it needs one. Longer text is cut without notice.
void appendChars(char* out, size_t& position, size_t capacity, const char* text)
{
    while (*text != 0 && position + 1 < capacity)
        out[position++] = *text++;
}

// Collects the digits from the last to the first and copies them out in reverse. The width pads
// with zeros but does not cut: 7 with width 2 gives "07", 2024 with width 2 gives all four digits.
// The value must not be negative, and the width must fit the 24 places of the buffer.
void appendDigits(char* out, size_t& position, size_t capacity, long long value, int width)
{
    char digits[24];
    int count = 0;
    do
    {
        digits[count++] = (char) ('0' + value % 10);
        value /= 10;
    } while (value > 0 || count < width);
    while (count > 0 && position + 1 < capacity)
        out[position++] = digits[--count];
}

// Local ISO 8601 time from the clock and the offset noted at start.
size_t formatLocalIso(char* out, size_t capacity)
{
    // POSIX allows clock_gettime in a signal handler but not localtime_r, so local time is the UTC
    // clock plus the offset noted at start. A daylight-saving change during the run therefore does
    // not show.
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    long long seconds = (long long) now.tv_sec + crashUtcOffsetSeconds;
    const int millis = (int) (now.tv_nsec / 1000000);
    long long days = seconds / 86400;
    long long rest = seconds % 86400;
    // Before 1970 the remainder is negative; borrowing a day brings it into 0 to 86399. Second -1
    // becomes day -1 with a rest of 86399.
    if (rest < 0)
    {
        rest += 86400;
        --days;
    }
    // Civil date from days since 1970-01-01.
    days += 719468;
    // The shift moved day zero to 1 March of year 0, so a leap day falls at the end of a counted
    // year. An era is 400 years of 146097 days; subtracting 146096 first makes the division round
    // down for negative days.
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long dayOfEra = days - era * 146097;
    // Takes the leap days out before dividing by 365. For 2024-02-29, 19782 days since 1970 become
    // 739250 after the shift: era 5, day 8765 of the era, year 23 of the era and day 365 of that
    // year.
    const long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months count from March, so mp 0 is March and 11 is February; 153 is the length of the five
    // months from March to July. Day 365 gives mp 11, hence day 29 of month 2.
    const long long mp = (5 * dayOfYear + 2) / 153;
    const long long day = dayOfYear - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    // January and February close a year that began in March, so they belong to the next calendar
    // year: 23 + 2000 + 1 is 2024.
    const long long year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);

    size_t p = 0;
    appendDigits(out, p, capacity, year, 4);
    appendChars(out, p, capacity, "-");
    appendDigits(out, p, capacity, month, 2);
    appendChars(out, p, capacity, "-");
    appendDigits(out, p, capacity, day, 2);
    appendChars(out, p, capacity, "T");
    appendDigits(out, p, capacity, rest / 3600, 2);
    appendChars(out, p, capacity, ":");
    appendDigits(out, p, capacity, (rest / 60) % 60, 2);
    appendChars(out, p, capacity, ":");
    appendDigits(out, p, capacity, rest % 60, 2);
    appendChars(out, p, capacity, ".");
    appendDigits(out, p, capacity, millis, 3);
    appendChars(out, p, capacity, crashOffsetText);
    out[p] = 0;
    return p;
}

// Must run before the crash handler can fire, while allocating and asking for the time zone are
// still allowed; formatLocalIso and crashHandler then only read these texts. The copies stop one
// byte short of the zeroed buffers, which keeps them terminated.
void prepareCrashText(const juce::File& file)
{
    std::strncpy(crashPath, file.getFullPathName().toRawUTF8(), sizeof(crashPath) - 1);
    const auto now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    crashUtcOffsetSeconds = local.tm_gmtoff;
    // The last six characters are the offset when there is one, such as "+02:00". A text ending in
    // "00.000Z" yields "0.000Z" instead, which starts with no sign and so becomes "Z".
    const auto offset = juce::Time::getCurrentTime().toISO8601(true).getLastCharacters(6);
    const auto text = offset.startsWithChar('+') || offset.startsWithChar('-') ? offset : juce::String("Z");
    std::strncpy(crashOffsetText, text.toRawUTF8(), sizeof(crashOffsetText) - 1);
    // The first backtrace call in a process may load a library and allocate; making it here keeps
    // that out of the signal handler.
    void* warmUp[1];
    backtrace(warmUp, 1);
}

juce::var sampleToVar(const DiagnosticManager::MemorySample& sample)
{
    return makeObject({ { "at", sample.at }, { "rssMb", sample.rssMb }, { "threads", sample.threads } });
}
} // namespace

// Takes a memory sample on each tick, which also refreshes the heartbeat time in the run record.
// JUCE calls timers on the message thread. The owner is held as a plain pointer and must outlive
// this object.
class DiagnosticManager::Heartbeat : public juce::Timer
{
public:
    explicit Heartbeat(DiagnosticManager& owner) : manager(&owner) {}
    // Stopped in the derived destructor, while the callback it would reach still exists.
    ~Heartbeat() override { stopTimer(); }
    void timerCallback() override { manager->recordMemorySample(); }

private:
    DiagnosticManager* manager;
};

DiagnosticManager& DiagnosticManager::instance()
{
    static DiagnosticManager manager;
    return manager;
}

// Runs at process exit and waits only for a bounded time: the run-record writer is told to stop
// and detached at once, while the report writer gets up to two seconds.
DiagnosticManager::~DiagnosticManager()
{
    {
        std::lock_guard<std::mutex> guard(markerLock);
        markerStopRequested = true;
        markerWake.notify_all();
    }
    // Destroying a std::thread that is still joinable would terminate the process.
    if (markerWriter.joinable())
        markerWriter.detach();
    // The report writer is a detached thread that uses this object until its
    // very last step (clearing writerRunning and waking waiters), which can
    // come after a waiter already saw its job done. Its lock and condition
    // must not end under it: let it stop between jobs, for a bounded time
    // like the exit path's wait.
    {
        std::unique_lock<std::mutex> guard(writerLock);
        writerStopRequested = true;
        writerWake.wait_for(guard, std::chrono::milliseconds(2000), [this] { return ! writerRunning; });
    }
    // At process exit the framework's timer thread may be gone already.
    [[maybe_unused]] auto* leftRunning = heartbeat.release();
}

juce::File DiagnosticManager::defaultFolder()
{
    return tarnvelle::appfolders::configurationFolder().getChildFile("Diagnostics");
}

bool DiagnosticManager::isInitialised() const
{
    return initialised.load();
}

juce::File DiagnosticManager::getFolder() const
{
    return folder;
}

bool DiagnosticManager::isSecondInstance() const
{
    return secondInstance;
}

bool DiagnosticManager::previousRunEndedUnexpectedly() const
{
    return previousRunUnclean;
}

juce::File DiagnosticManager::getQueueFolder() const
{
    return queueFolder;
}

juce::File DiagnosticManager::getCaseUploadFolder() const
{
    // An unset folder answers an empty File, so callers can tell that there is no place for
    // uploads yet.
    return folder == juce::File() ? juce::File() : folder.getChildFile("case-uploads");
}

// ---- events -----------------------------------------------------------------

void DiagnosticManager::noteEvent(const juce::String& text)
{
    if (text.isEmpty())
        return;
    const juce::ScopedLock guard(eventsLock);
    noteEventLocked(text);
}

// The caller holds eventsLock, so that a state and the event reporting it change in one step.
// Beyond 300 entries the oldest is dropped.
void DiagnosticManager::noteEventLocked(const juce::String& text)
{
    recentEvents.push_back(isoNow() + " " + clipped(text, maxEventCharacters));
    while ((int) recentEvents.size() > maxEvents)
        recentEvents.pop_front();
    // Another event ends a series of equal bridge calls. Without this reset the next equal call
    // would overwrite the entry just added with its repeat count.
    lastBridgeMethod = {};
    bridgeRepeatCount = 0;
}

void DiagnosticManager::breadcrumbSinkTrampoline(const juce::String& line)
{
    instance().noteEvent(line);
}

juce::StringArray DiagnosticManager::getBreadcrumbs() const
{
    const juce::ScopedLock guard(eventsLock);
    juce::StringArray list;
    for (auto& event : recentEvents)
        list.add(event);
    return list;
}

juce::var DiagnosticManager::recentEventsSnapshot() const
{
    // Copies the events under the lock, so the JSON can be written later without holding it.
    const juce::ScopedLock guard(eventsLock);
    juce::Array<juce::var> list;
    list.ensureStorageAllocated((int) recentEvents.size());
    for (auto& event : recentEvents)
        list.add(event);
    return juce::var(std::move(list));
}

// Ignores an empty or unchanged state and calls before initialisation, so repeated calls cost no
// file write. "quitting" is written at once because the process may end before the writer thread
// gets to it; other states may be merged into a later record.
void DiagnosticManager::setAppState(const juce::String& state, bool persist)
{
    {
        const juce::ScopedLock guard(eventsLock);
        if (! initialised.load() || state.isEmpty() || state == appState)
            return;
        appState = state;
        noteEventLocked("state " + state);
    }
    // Outside the lock's block, so that building and writing the record does not hold up threads
    // that note events.
    if (persist)
        persistRunMarkerState(currentRunState(), state == "quitting" ? MarkerWrite::immediate : MarkerWrite::coalesced);
}

juce::String DiagnosticManager::getAppState() const
{
    const juce::ScopedLock guard(eventsLock);
    return appState;
}

// One action ends up in three places: the record's last action, the recent events and the line
// log. The clipped text is copied out under the lock, as another thread may replace lastAction
// before the log line is written.
void DiagnosticManager::recordBreadcrumb(const juce::String& action, const juce::var& details)
{
    if (! initialised.load() || action.isEmpty())
        return;
    juce::String last;
    {
        const juce::ScopedLock guard(eventsLock);
        lastAction = clipped(action, 160);
        lastActionDetails = details;
        last = lastAction;
        noteEventLocked("action " + last);
    }
    persistRunMarkerState(currentRunState(), MarkerWrite::coalesced);
    appendDiagnosticLine(last);
}

// Copies the shared fields under eventsLock and builds the JSON outside it. The recent events are
// fetched later under a fresh lock, so they can already hold an event newer than the copied state.
juce::var DiagnosticManager::currentRunState() const
{
    // Made once: naming a property by text looks the name up in the
    // framework's shared pool under its lock, and this record is made on
    // every state change.
    struct Names
    {
        const juce::Identifier runId { "runId" }, developmentBuild { "developmentBuild" }, cleanShutdown { "cleanShutdown" },
            lastAction { "lastAction" }, lastActionDetails { "lastActionDetails" }, lastPluginAction { "lastPluginAction" },
            startedAt { "startedAt" }, appVersion { "appVersion" }, osBootedAtUnixMs { "osBootedAtUnixMs" }, processId { "processId" },
            processStartedAtUnixMs { "processStartedAtUnixMs" }, exitCalledAt { "exitCalledAt" }, appState { "appState" },
            lastHeartbeatAt { "lastHeartbeatAt" }, recentEvents { "recentEvents" }, memorySamples { "memorySamples" },
            lastUpdatedAt { "lastUpdatedAt" };
    };
    static const Names names;

    juce::String pluginText, state, action, exitAt;
    juce::var actionDetails;
    bool clean = false;
    {
        const juce::ScopedLock guard(eventsLock);
        pluginText = lastPluginActionText;
        state = appState;
        action = lastAction;
        actionDetails = lastActionDetails;
        exitAt = exitCalledAt;
        clean = cleanShutdown;
    }
    auto* o = new juce::DynamicObject();
    // Takes the reference at once: the object lives as long as this value, and o is valid only
    // that long.
    juce::var record(o);
    o->setProperty(names.runId, runId);
    o->setProperty(names.developmentBuild, false);
    o->setProperty(names.cleanShutdown, clean);
    o->setProperty(names.lastAction, action);
    o->setProperty(names.lastActionDetails, actionDetails);
    // Kept as text and parsed for each record, so that records on different threads do not share
    // one object tree. Text that is not a JSON object is left out.
    if (pluginText.isNotEmpty())
        if (auto parsed = juce::JSON::parse(pluginText); isJsonObject(parsed))
            o->setProperty(names.lastPluginAction, parsed);
    o->setProperty(names.startedAt, isoTextOf(startTimeMs));
    o->setProperty(names.appVersion, appVersion);
    o->setProperty(names.osBootedAtUnixMs, osBootUnixMs);
    o->setProperty(names.processId, (int) getpid());
    o->setProperty(names.processStartedAtUnixMs, processStartUnixMs);
    if (exitAt.isNotEmpty())
        o->setProperty(names.exitCalledAt, exitAt);
    o->setProperty(names.appState, state);
    // Set on each record built, so a state change or breadcrumb counts as a sign of life as much
    // as the timer does.
    o->setProperty(names.lastHeartbeatAt, isoNow());
    o->setProperty(names.recentEvents, recentEventsSnapshot());
    juce::Array<juce::var> samples;
    {
        const juce::ScopedLock guard(eventsLock);
        for (auto& sample : memorySamples)
            samples.add(sampleToVar(sample));
    }
    o->setProperty(names.memorySamples, std::move(samples));
    o->setProperty(names.lastUpdatedAt, isoNow());
    return record;
}

// Reads the process's figures from /proc before taking the lock. A figure that cannot be read
// keeps its initial value and the sample is recorded all the same.
void DiagnosticManager::recordMemorySample()
{
    MemorySample sample;
    sample.at = isoNow();
    if (auto* statm = std::fopen("/proc/self/statm", "r"))
    {
        unsigned long long size = 0, resident = 0;
        // The second number counts resident pages. With pages of 4096 bytes, 50000 of them are
        // 195.3125 MB, rounded to 195.3.
        if (std::fscanf(statm, "%llu %llu", &size, &resident) == 2)
            sample.rssMb = std::round((double) resident * (double) sysconf(_SC_PAGESIZE) / 1048576.0 * 10.0) / 10.0;
        std::fclose(statm);
    }
    if (auto* status = std::fopen("/proc/self/status", "r"))
    {
        char line[256];
        while (std::fgets(line, sizeof(line), status) != nullptr)
            if (std::strncmp(line, "Threads:", 8) == 0)
            {
                // strtol skips the white space that follows the label.
                sample.threads = (int) std::strtol(line + 8, nullptr, 10);
                break;
            }
        std::fclose(status);
    }
    {
        const juce::ScopedLock guard(eventsLock);
        memorySamples.push_back(sample);
        // At the heartbeat's 15 seconds, 40 samples reach back about ten minutes.
        while ((int) memorySamples.size() > maxMemorySamples)
            memorySamples.pop_front();
    }
    persistRunMarkerState(currentRunState(), MarkerWrite::coalesced);
}

// ---- run-record writer ------------------------------------------------------

void DiagnosticManager::persistRunMarkerState(const juce::var& state, MarkerWrite write)
{
    // Each call draws the next generation number under the lock. That number, not the order in
    // which threads reach the file, decides which record wins in writeRunMarkerIfNewer.
    std::unique_lock<std::mutex> guard(markerLock);
    const auto generation = ++generationCounter;
    // The first record goes out on the calling thread, so one is attempted before the run goes on.
    // Once stopping has begun, the writer thread can no longer be counted on.
    bool immediate = generation == 1 || write == MarkerWrite::immediate || markerStopping;
    if (! immediate)
    {
        // Only the newest state waits: three changes while the writer is busy cost one write, of
        // the third state.
        pendingState = state;
        pendingGeneration = generation;
        // The thread is started by the first coalesced write, and not again once it has exited.
        if (! markerWriter.joinable() && ! markerWriterExited)
        {
            try
            {
                markerWriter = std::thread([this] { runMarkerWriterLoop(); });
            }
            catch (...)
            {
                // Without a thread the record is written here rather than left waiting.
                immediate = true;
            }
        }
    }
    if (immediate)
    {
        // The record in hand is newer than a pending one, which would only be dropped later. The
        // lock is released before the file work, so other threads can go on queueing.
        pendingState = juce::var();
        pendingGeneration = 0;
        guard.unlock();
        writeRunMarkerIfNewer(state, generation, 2000);
        return;
    }
    guard.unlock();
    markerWake.notify_all();
}

// Holds markerLock except while writing. The stop request is tested before pending work, so a
// state queued at that moment is left to stopRunMarkerWriter, which has taken it out by then.
void DiagnosticManager::runMarkerWriterLoop()
{
    std::unique_lock<std::mutex> guard(markerLock);
    for (;;)
    {
        if (markerStopRequested)
        {
            // Set under the lock as the condition stopRunMarkerWriter waits for, since std::thread
            // offers no join with a time limit.
            markerWriterExited = true;
            markerWake.notify_all();
            return;
        }
        if (pendingGeneration != 0)
        {
            auto state = pendingState;
            const auto generation = pendingGeneration;
            pendingState = juce::var();
            pendingGeneration = 0;
            guard.unlock();
            // A day's timeout is in effect no limit. The thread holds no other lock meanwhile, and
            // a record overtaken during the wait is dropped by its generation.
            writeRunMarkerIfNewer(state, generation, 86400000);
            guard.lock();
            // Looks again before waiting: a state queued during the write sent its notification
            // while this thread was not listening.
            continue;
        }
        markerWake.wait(guard);
    }
}

namespace
{
// Waits for the run-record file by polling try_lock. try_lock_for would wait
// in pthread_mutex_clocklock, which this toolchain's ThreadSanitizer does not
// intercept: it then takes every later unlock for an unlock of a free mutex.
bool lockWithin(std::timed_mutex& mutex, int timeoutMs)
{
    // A negative timeout counts as 0, which still allows one attempt at the lock.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(juce::jmax(0, timeoutMs));
    while (! mutex.try_lock())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
} // namespace

void DiagnosticManager::writeRunMarkerIfNewer(const juce::var& state, juce::uint64 generation, int timeoutMs)
{
    if (! lockWithin(markerFileLock, timeoutMs))
        return;
    // lockWithin already owns the mutex; the guard adopts it and only sees to its release.
    std::unique_lock<std::timed_mutex> fileGuard(markerFileLock, std::adopt_lock);
    // A record that waited longer than a newer one is dropped: once generation 7 is written, a
    // late 6 must not replace it.
    if (generation <= lastWrittenGeneration)
        return;
    // Raised before the write, whatever comes of it; the next generation brings a complete record
    // again, not a difference.
    lastWrittenGeneration = generation;
    if (runRecordFile.getParentDirectory().isDirectory())
        tarnvelle::filewrite::replaceFileWithText(runRecordFile, oneLine(state), "\r\n", tarnvelle::filewrite::Replacement::stateFile());
}

// Takes the pending record over before waking the writer, so that only one of the two handles it,
// and then waits up to two seconds for the thread. A caller that writes a newer record itself
// passes false to drop the pending one.
void DiagnosticManager::stopRunMarkerWriter(bool flushPending)
{
    juce::var pending;
    juce::uint64 generation = 0;
    bool joined = true;
    {
        std::unique_lock<std::mutex> guard(markerLock);
        // From here on persistRunMarkerState writes on its caller's thread.
        markerStopping = true;
        markerStopRequested = true;
        pending = pendingState;
        generation = pendingGeneration;
        pendingState = juce::var();
        pendingGeneration = 0;
        if (markerWriter.joinable() && ! markerWriterExited)
        {
            markerWake.notify_all();
            joined = markerWake.wait_for(guard, std::chrono::milliseconds(2000), [this] { return markerWriterExited; });
        }
    }
    if (markerWriter.joinable())
    {
        // An exited loop makes this join short; a writer held up in its file work is detached, so
        // that the end of the process does not hang on it.
        if (joined)
            markerWriter.join();
        else
            markerWriter.detach();
    }
    // A writer that was left behind may still hold the file lock, so in that case the lock is
    // tried just once.
    if (generation != 0 && flushPending)
        writeRunMarkerIfNewer(pending, generation, joined ? 2000 : 0);
}

// ---- plug-in and bridge-call breadcrumbs ------------------------------------

juce::String DiagnosticManager::diagnosticPluginIdentifier(const juce::String& identifier)
{
    // Path-like identifiers are cut to their last part, which keeps folder names, often with a
    // user's name among them, out of the diagnostics: "/home/me/.vst3/Echo.vst3/" becomes
    // "Echo.vst3". Other identifiers pass with only their outer white space trimmed.
    auto text = identifier.trim();
    const bool driveLike = text.length() > 2 && juce::CharacterFunctions::isLetter(text[0]) && text[1] == ':'
                        && (text[2] == '/' || text[2] == '\\');
    bool reduce = text.startsWithChar('/') || text.startsWithChar('~') || text.startsWithChar('\\') || driveLike;
    if (! reduce)
    {
        // A prefix shaped like a URL scheme and followed by a path is dropped with the path:
        // "VST3:/opt/a/Echo.vst3" becomes "Echo.vst3". Without a slash or backslash after the
        // colon the identifier stays whole.
        const int colon = text.indexOfChar(':');
        if (colon > 0 && juce::CharacterFunctions::isLetter(text[0])
            && text.substring(0, colon).containsOnly("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.")
            && text.substring(colon + 1).containsAnyOf("/\\"))
        {
            text = text.substring(colon + 1);
            reduce = true;
        }
    }
    if (! reduce)
        return text;
    // Cut before the last separator is looked for, as a query or fragment may contain slashes of
    // its own.
    text = text.upToFirstOccurrenceOf("?", false, false).upToFirstOccurrenceOf("#", false, false);
    // A trailing separator would otherwise leave nothing after the last one, and the result would
    // be empty.
    while (text.endsWithChar('/') || text.endsWithChar('\\'))
        text = text.dropLastCharacters(1);
    const int cut = std::max(text.lastIndexOfChar('/'), text.lastIndexOfChar('\\'));
    return cut < 0 ? text : text.substring(cut + 1);
}

juce::var DiagnosticManager::pluginBreadcrumbDetails(const juce::String& name, const juce::String& format, const juce::String& identifier,
                                                     const juce::String& insertId)
{
    auto details = makeObject({ { "pluginName", name }, { "pluginFormat", format }, { "pluginIdentifier", diagnosticPluginIdentifier(identifier) } });
    if (insertId.isNotEmpty())
        details.getDynamicObject()->setProperty("insertId", insertId);
    return details;
}

juce::var DiagnosticManager::pluginBreadcrumbDetailsForInsert(const juce::var& insert, const juce::String& insertId)
{
    // Decides which property names the plug-in: pluginId for an external one, pluginType for a
    // built-in one, whose format is always given as "built-in".
    const bool external = (bool) insert.getProperty("isExternal", false);
    const auto identifier = insert.getProperty(external ? "pluginId" : "pluginType", "").toString();
    const auto format = external ? insert.getProperty("format", "").toString() : juce::String("built-in");
    return pluginBreadcrumbDetails(insert.getProperty("pluginName", "").toString(), format, identifier, insertId);
}

// Puts several plug-ins into one breadcrumb: the usual fields hold joined lists, so
// notePluginAction can print them like a single plug-in, and "plugins" keeps each one apart.
juce::var DiagnosticManager::measurementCopyBreadcrumbDetails(const juce::Array<juce::var>& plugins)
{
    juce::StringArray names, formats, identifiers;
    juce::Array<juce::var> singles;
    for (auto& plugin : plugins)
    {
        const auto name = plugin.getProperty("name", "").toString();
        const auto format = plugin.getProperty("format", "").toString();
        const auto identifier = plugin.getProperty("identifier", "").toString();
        names.add(name);
        formats.add(format);
        identifiers.add(diagnosticPluginIdentifier(identifier));
        singles.add(pluginBreadcrumbDetails(name, format, identifier, {}));
    }
    auto details = pluginBreadcrumbDetails(names.joinIntoString(", "), formats.joinIntoString(", "), {}, {});
    // Set afterwards, since the identifiers were reduced one by one. Passed through the reduction
    // as one joined text, a list starting with a path would be cut down to its last entry.
    details.getDynamicObject()->setProperty("pluginIdentifier", identifiers.joinIntoString(", "));
    details.getDynamicObject()->setProperty("plugins", singles);
    return details;
}

// Shortens the plug-in paths in a scan journal and leaves its other lines as they are.
// "problem=crash id=/opt/x/Echo.vst3" becomes "problem=crash id=Echo.vst3"; the last " id="
// counts, so a message may contain the same text earlier.
juce::String DiagnosticManager::reportSafeScanJournal(const juce::String& journalText)
{
    juce::StringArray lines;
    lines.addTokens(journalText, "\n", {});
    for (auto& line : lines)
    {
        // Set aside and put back at the end, because the identifier's trimming would swallow it
        // and change the line end.
        const bool carriageReturn = line.endsWithChar('\r');
        auto text = carriageReturn ? line.dropLastCharacters(1) : line;
        const juce::String identifierKey = "currentPluginIdentifier=";
        if (text.startsWith(identifierKey))
            text = identifierKey + diagnosticPluginIdentifier(text.substring(identifierKey.length()));
        else if ((text.startsWith("problem=") || text.startsWith("error=")) && text.contains(" id="))
            text = text.upToLastOccurrenceOf(" id=", true, false) + diagnosticPluginIdentifier(text.fromLastOccurrenceOf(" id=", false, false));
        line = carriageReturn ? text + "\r" : text;
    }
    return lines.joinIntoString("\n");
}

// Writes its file on the calling thread before returning, so that a plug-in that brings the
// process down in the next step has already been named on disk.
void DiagnosticManager::notePluginAction(const juce::String& action, const juce::var& details)
{
    if (! initialised.load() || action.isEmpty())
        return;
    noteEvent("action " + action + " " + details.getProperty("pluginName", "").toString() + " ("
              + details.getProperty("pluginFormat", "").toString() + ") " + details.getProperty("pluginIdentifier", "").toString());
    // The same text goes to the file and into the run record, where currentRunState parses it. The
    // run's id ties the file to the run that wrote it.
    const auto text = oneLine(makeObject({ { "runId", runId }, { "action", action }, { "at", isoNow() }, { "details", details } }));
    {
        const juce::ScopedLock guard(eventsLock);
        lastPluginActionText = text;
    }
    tarnvelle::filewrite::replaceFileWithText(lastPluginActionFile, text, "\r\n", tarnvelle::filewrite::Replacement::stateFile());
}

// Keeps frequent calls from flooding the recent events. A, A, A leaves one entry ending in "x3";
// A, B, A within three seconds leaves one entry for A and one for B.
void DiagnosticManager::noteBridgeCall(const juce::String& method)
{
    // The diagnostics' own calls and the log calls would otherwise push out the events they are
    // meant to accompany.
    if (method.isEmpty() || method.startsWith("diagnostics.") || method == "app.log")
        return;
    const auto now = juce::Time::currentTimeMillis();
    const juce::ScopedLock guard(eventsLock);
    // The newest entry is then this method's own, as noteEventLocked clears the name when it adds
    // something else. The second call in a row makes the counter 1 and the text "x2".
    if (method == lastBridgeMethod && ! recentEvents.empty())
    {
        ++bridgeRepeatCount;
        recentEvents.back() = isoNow() + " bridge " + method + " x" + juce::String(bridgeRepeatCount + 1);
        return;
    }
    if (auto found = bridgeCallTimes.find(method); found != bridgeCallTimes.end() && now - found->second < 3000)
        return;
    // Neither a folded repeat nor a skipped call renews this time, so a method called steadily
    // among others reappears once three seconds have passed.
    bridgeCallTimes[method] = now;
    lastBridgeMethod = method;
    bridgeRepeatCount = 0;
    recentEvents.push_back(isoNow() + " bridge " + method);
    while ((int) recentEvents.size() > maxEvents)
        recentEvents.pop_front();
}

// Joins this run's events with those of the run before, since an unexpected end is usually looked
// into from the next start. With no previous run on hand, "previousRun" is still present but void.
juce::var DiagnosticManager::breadcrumbsForUpload() const
{
    juce::var previous;
    if (previousRun.present)
    {
        juce::Array<juce::var> events;
        for (auto& event : previousRun.events)
            events.add(event);
        previous = makeObject({ { "runId", previousRun.runId },
                                { "startedAt", previousRun.startedAt },
                                { "lastHeartbeatAt", previousRun.lastHeartbeatAt },
                                { "lastUpdatedAt", previousRun.lastUpdatedAt },
                                { "appVersion", previousRun.appVersion },
                                { "appState", previousRun.appState },
                                { "cleanShutdown", previousRun.cleanShutdown },
                                { "exitClassification", previousRun.exitClassification },
                                { "events", events } });
    }
    return makeObject({ { "schema", 2 },
                        { "runId", runId },
                        { "runStartedAt", juce::Time(startTimeMs).toISO8601(true) },
                        { "capturedAt", isoNow() },
                        { "appVersion", appVersion },
                        { "events", recentEventsSnapshot() },
                        { "previousRun", previous } });
}

juce::String DiagnosticManager::getDebugContext() const
{
    juce::StringArray lines;
    lines.add("currentRunFile=" + runRecordFile.getFullPathName());
    lines.add("currentRun=" + (runRecordFile.existsAsFile() ? runRecordFile.loadFileAsString().trim() : juce::String("missing")));
    lines.add("diagnosticLogTailBegin");
    lines.add(readDiagnosticTail(-1));
    lines.add("diagnosticLogTailEnd");
    const int count = queuedReportCount.load();
    lines.add("queuedReportCount=" + (count < 0 ? juce::String("not listed yet") : juce::String(count) + " (at the last upload pass)"));
    return lines.joinIntoString("\n");
}

// ---- diagnostic line log ----------------------------------------------------

void DiagnosticManager::appendDiagnosticLine(const juce::String& message)
{
    // Lines from other threads are posted to the message thread, which keeps them from rotating
    // the log or appending to it at the same time. Without a message manager the calling thread
    // writes the line itself.
    if (auto* manager = juce::MessageManager::getInstanceWithoutCreating(); manager != nullptr && ! manager->isThisTheMessageThread())
    {
        // The text is captured by value, as the caller's string may be gone by then. The time
        // stamp is taken when the posted call runs, not when the line was reported.
        tarnvelle::messagethread::post([message] { DiagnosticManager::instance().appendDiagnosticLineNow(message); });
        return;
    }
    appendDiagnosticLineNow(message);
}

void DiagnosticManager::appendDiagnosticLineNow(const juce::String& message)
{
    if (diagnosticLog == juce::File())
        return;
    // Past 1 MiB the log takes the place of the previous one, so the two together stay near 2 MiB.
    // readDiagnosticTail looks into the older file for offsets noted before the move.
    if (diagnosticLog.getSize() > 1048576)
    {
        const auto previous = folder.getChildFile("diagnostic.previous.log");
        previous.deleteFile();
        diagnosticLog.moveFileTo(previous);
    }
    const auto line = isoNow() + " " + clipped(message, 500) + "\n";
    // JUCE appends to an existing file, and the stream closes when the call returns, so a line
    // does not linger in a buffer of the process.
    juce::FileOutputStream out(diagnosticLog, 16384);
    if (out.openedOk())
        out.writeText(line, false, false, nullptr);
}

juce::String DiagnosticManager::readDiagnosticTail(juce::int64 endOffset) const
{
    if (diagnosticLog == juce::File())
        return {};
    // A negative offset asks for the current end, where a rotated file has nothing to add. Both
    // ways read at most 48 KiB.
    if (endOffset < 0)
        return diagnosticLog.existsAsFile() ? readTailEndingAt(diagnosticLog, {}, -1, 49152) : juce::String();
    return readTailEndingAt(diagnosticLog, folder.getChildFile("diagnostic.previous.log"), endOffset, 49152);
}

// ---- ends of a run ----------------------------------------------------------

void DiagnosticManager::noteQuitCancelled()
{
    if (! initialised.load())
        return;
    // Left behind, the record would name this run's end at the next start
    // whatever really ends it (a crash's own text would then be dropped).
    if (tarnvelle::termination::quitWasRequestedBySignal())
    {
        // A second instance leaves the termination record alone, here and in markCleanShutdown.
        if (! secondInstance)
            terminationFile.deleteFile();
        tarnvelle::termination::rearmAfterCancelledQuit();
    }
    // "quitting" is never followed by the transport; the caller lets it say
    // whether something plays.
    if (getAppState() == "quitting")
        setAppState("idle", true);
}

// The orderly end of a run: the report writer is given time to finish, the heartbeat and signal
// handling stop, then the run-record writer, and only after that is the record rewritten, so that
// the closing state follows a pending one.
void DiagnosticManager::markCleanShutdown()
{
    if (! initialised.load())
        return;
    // Switched off before the wait; the answers are then delivered by the direct call after it.
    deliverAnswersAsync.store(false);
    juce::uint64 target;
    {
        // Fixes the target at the jobs submitted so far, so later ones do not lengthen the wait.
        std::lock_guard<std::mutex> guard(writerLock);
        target = submittedJobs;
    }
    waitForWriter(target, 2000);
    deliverAsyncReportAnswers();
    // From here on atExitTrampoline returns at once and leaves this run's record alone.
    shutdownMarked.store(true);

    bool wasClean;
    {
        const juce::ScopedLock guard(eventsLock);
        // Remembered so that a second call rewrites the record but adds no second log line.
        wasClean = cleanShutdown;
        cleanShutdown = true;
    }
    heartbeat.reset();
    // Asked before restore() takes the signal handling down.
    const bool signalAskedToQuit = tarnvelle::termination::quitWasRequestedBySignal();
    tarnvelle::termination::restore();
    // A SIGTERM or SIGHUP that only asked for the quit left a record; the
    // quit finished, so this run did not end by that signal.
    if (signalAskedToQuit && ! secondInstance)
        terminationFile.deleteFile();
    tarnvelle::breadcrumbSinkSlot().clear();
    stopRunMarkerWriter(true);

    juce::String state;
    {
        const juce::ScopedLock guard(eventsLock);
        lastAction = "app.clean_shutdown";
        appState = "quitting";
        state = appState;
    }
    // Starts from the record on disk, so fields not set below survive; a missing or unreadable one
    // becomes a new object with just these fields.
    auto record = readJsonFile(runRecordFile);
    if (! isJsonObject(record))
        record = juce::var(new juce::DynamicObject());
    auto* o = record.getDynamicObject();
    o->setProperty("cleanShutdown", true);
    o->setProperty("lastAction", "app.clean_shutdown");
    o->setProperty("appState", state);
    o->setProperty("recentEvents", recentEventsSnapshot());
    o->setProperty("lastUpdatedAt", isoNow());
    if (runRecordFile.getParentDirectory().isDirectory())
        tarnvelle::filewrite::replaceFileWithText(runRecordFile, oneLine(record), "\r\n", tarnvelle::filewrite::Replacement::stateFile());

    if (! wasClean)
        appendDiagnosticLineNow("app.clean_shutdown run=" + runId);
    NativeTraceLog::instance().close();
}

// Covers an exit() that markCleanShutdown did not precede: it notes the fact, writes the run
// record at once and then runs the reports the writer thread had not started.
void DiagnosticManager::atExitTrampoline()
{
    auto& self = instance();
    if (! self.initialised.load() || self.shutdownMarked.load())
        return;
    {
        const juce::ScopedLock guard(self.eventsLock);
        if (self.cleanShutdown)
            return;
    }
    NativeTraceLog::writePendingAtExit();
    {
        const juce::ScopedLock guard(self.eventsLock);
        // Set before currentRunState is called below, so the last record carries the time of the
        // exit.
        self.exitCalledAt = isoNow();
        self.noteEventLocked("process exit() without a clean shutdown");
    }
    // The pending record is dropped, since the one written next is newer and complete.
    self.stopRunMarkerWriter(false);
    self.persistRunMarkerState(self.currentRunState(), MarkerWrite::immediate);

    self.deliverAnswersAsync.store(false);
    std::unique_lock<std::mutex> guard(self.writerLock);
    self.writerStopRequested = true;
    // The writer is idle when the jobs not completed are exactly those still queued. With 5
    // submitted and 2 completed, 3 in the queue mean idle; 2 in the queue mean that one is still
    // being worked on.
    const bool idle = self.writerWake.wait_for(guard, std::chrono::milliseconds(2000), [&self] {
        return self.submittedJobs - self.completedJobs == (juce::uint64) self.writerJobs.size();
    });
    if (! idle)
    {
        guard.unlock();
        self.appendDiagnosticLineNow("exit(): the report writer did not finish its job in time; reports it had not started are not written");
        return;
    }
    // Taken out under the lock but run without it: the counters below lock the same mutex again,
    // and a std::mutex cannot be locked twice by one thread.
    auto jobs = std::move(self.writerJobs);
    self.writerJobs.clear();
    guard.unlock();
    for (auto& job : jobs)
    {
        const bool ok = job.work ? job.work() : false;
        if (! ok && job.label.isNotEmpty())
            self.appendDiagnosticLineNow("failed to persist diagnostic report " + job.label);
        std::lock_guard<std::mutex> relock(self.writerLock);
        // Counted as the writer thread would have done, so the job totals stay right.
        ++self.completedJobs;
        --self.outstandingJobs;
    }
}

// Runs inside a fatal signal, so the report is made from prepared buffers and plain system calls.
// backtrace_symbols_fd writes straight to the descriptor, where backtrace_symbols would allocate.
void DiagnosticManager::crashHandler(void*)
{
    auto& self = instance();
    // The path is empty until prepareCrashText has filled it, and then there is nowhere to write.
    if (! self.initialised.load() || crashPath[0] == 0)
        return;
    NativeTraceLog::writePendingForSignal();
    const int fd = ::open(crashPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    // The label takes 13 bytes, a time such as 2024-05-01T12:00:00.000+02:00 takes 29 and the line
    // ends 4, so 46 of the 128 are used.
    char text[128] = "Captured at: ";
    size_t length = std::strlen(text);
    length += formatLocalIso(text + length, sizeof(text) - length);
    appendChars(text, length, sizeof(text), "\r\n\r\n");
    // A failed write is passed over: nothing can be done about it here, and the stack may still
    // get through.
    [[maybe_unused]] auto ignored = ::write(fd, text, length);
    const int count = backtrace(crashFrames, 256);
    backtrace_symbols_fd(crashFrames, count, fd);
    ::close(fd);
}

// The crash text is prepared before the handler that reads it is set. A repeated call keeps the
// existing heartbeat and only restarts its timer.
void DiagnosticManager::installHandlers()
{
    prepareCrashText(nativeCrashFile);
    juce::SystemStats::setApplicationCrashHandler(&DiagnosticManager::crashHandler);
    tarnvelle::termination::install(terminationFile);
    if (heartbeat == nullptr)
        heartbeat = std::make_unique<Heartbeat>(*this);
    heartbeat->startTimer(15000);
}
