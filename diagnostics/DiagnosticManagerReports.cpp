// Incident reports: assembly, bounded writing into the queue folder, and the
// report writer thread with its enqueue calls.
#include "diagnostics/DiagnosticManager.h"

#include "diagnostics/DiagnosticFiles.h"
#include "diagnostics/NativeTraceLog.h"
#include "diagnostics/ReportBounds.h"
#include "platform/MessageThreadPost.h"
#include "platform/FileWrite.h"

#include <juce_events/juce_events.h>
#include <system_error>
#include <thread>

using namespace tarnvelle::diagnosticfiles;

namespace
{
// The file repeats the model line for each processor, and the last one wins. Text after the first
// colon is kept whole, further colons included. The result is empty when there is no such line.
juce::String cpuModelName()
{
    juce::String model;
    for (auto& line : juce::StringArray::fromLines(juce::File("/proc/cpuinfo").loadFileAsString()))
        if (line.upToFirstOccurrenceOf(":", false, false).trim().equalsIgnoreCase("model name"))
            model = line.containsChar(':') ? line.fromFirstOccurrenceOf(":", false, false).trim() : juce::String();
    return model;
}

// The result is plain hexadecimal text, so it passes isAcceptableReportId.
juce::String freshReportId()
{
    return juce::Uuid().toString();
}

// Report ids go into file names: letters, digits and "-" only.
bool isAcceptableReportId(const juce::String& id)
{
    // With "." and "/" excluded, an id cannot lead out of the queue folder or change the file's
    // extension.
    return id.isNotEmpty() && id.length() <= 64 && id.containsOnly("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-");
}
} // namespace

// Called on the draining thread around each job with "start" and "finish", while writerLock is not
// held. Jobs that submitToWriter runs directly do not reach it.
DiagnosticManager::StepHook& DiagnosticManager::reportWriterHook()
{
    static StepHook hook;
    return hook;
}

// Builds the full report from the run record, the log tails and the caller's fields. With
// describesPreviousRun set, the session and trace tails come from the earlier run's files. The log
// ends let a live report stop at the point the logs had reached when the incident was enqueued,
// even if it is assembled later.
juce::var DiagnosticManager::assembleReport(const juce::String& incidentType, const juce::var& runRecord, const juce::String& nativeStack,
                                            const juce::var& details, const juce::var& extraFields, bool describesPreviousRun,
                                            const juce::String& occurredAt, LogEnds logEnds) const
{
    auto* o = new juce::DynamicObject();
    // The var shares ownership of the object, so setting properties through the raw pointer is
    // valid as long as the report lives.
    juce::var report(o);
    o->setProperty("schemaVersion", 3);
    o->setProperty("reportId", freshReportId());
    o->setProperty("incidentType", incidentType);
    o->setProperty("occurredAt", occurredAt.isNotEmpty() ? occurredAt : isoNow());
    o->setProperty("appVersion", "1.1.3");
    o->setProperty("operatingSystem", "Linux");
    o->setProperty("cpuVendor", juce::SystemStats::getCpuVendor());
    o->setProperty("cpuModel", cpuModelName());
    o->setProperty("logicalCpuCount", juce::SystemStats::getNumCpus());
    // A missing or malformed run record does not stop the report: the action becomes "unknown" and
    // the run id stays empty.
    const bool isRecord = isJsonObject(runRecord);
    o->setProperty("previousRunId", isRecord ? runRecord.getProperty("runId", "").toString() : juce::String());
    o->setProperty("lastAction", isRecord ? runRecord.getProperty("lastAction", "unknown").toString() : juce::String("unknown"));
    o->setProperty("lastActionDetails", isRecord ? runRecord.getProperty("lastActionDetails", {}) : juce::var());
    o->setProperty("nativeStack", nativeStack);
    o->setProperty("details", details);
    o->setProperty("diagnosticLogTail", readDiagnosticTail(logEnds.diagnosticLogEnd));

    juce::String sessionTail;
    const auto sessionLog = tarnvelle::sessionLogFileSlot();
    if (sessionLog != juce::File())
    {
        if (! describesPreviousRun)
            sessionTail = sessionLog.existsAsFile() ? readTailEndingAt(sessionLog, {}, logEnds.sessionLogEnd, 24576) : juce::String();
        else
        {
            juce::File newest;
            // The newest earlier log is chosen by comparing names, not modification times, so the
            // names must sort by age. The current session's log is left out.
            for (auto& file : sessionLog.getParentDirectory().findChildFiles(juce::File::findFiles, false, "tarnvelle_*.log"))
                if (file != sessionLog && (newest == juce::File() || file.getFileName().compare(newest.getFileName()) > 0))
                    newest = file;
            if (newest != juce::File())
                sessionTail = readTailEndingAt(newest, {}, -1, 24576);
        }
    }
    o->setProperty("sessionLogTail", sessionTail);

    juce::String traceTail;
    auto& trace = NativeTraceLog::instance();
    juce::File traceFolder;
    {
        // Pending trace and stderr output is drained and flushed under the trace lock before the
        // tail is read, so that the file includes it. The folder is copied under the same lock,
        // and the slower file reading happens after its release.
        const juce::ScopedLock guard(trace.getLock());
        traceFolder = trace.getFolderLocked();
        if (! describesPreviousRun && trace.isOpenLocked())
        {
            trace.drainLocked(trace.traceChannel(), "trace");
            trace.drainLocked(trace.stderrChannel(), "stderr");
            trace.flushLocked();
        }
    }
    if (traceFolder != juce::File())
        traceTail = describesPreviousRun ? NativeTraceLog::readTail(traceFolder.getChildFile("native-trace.last-run.log"),
                                                                    traceFolder.getChildFile("native-trace.last-run.previous.log"))
                                         : NativeTraceLog::readTail(traceFolder.getChildFile("native-trace.log"),
                                                                    traceFolder.getChildFile("native-trace.previous.log"));
    o->setProperty("nativeTraceTail", traceTail);

    // Applied last, so an extra field replaces a standard field of the same name.
    if (auto* extra = extraFields.getDynamicObject())
        for (auto& prop : extra->getProperties())
            o->setProperty(prop.name, prop.value);
    return report;
}

// Writes a report into the queue folder under a name made from its time and id. True means that a
// file of that name is there, whether written now or before. It takes no lock itself, since
// quarantine notices arrive here with queueLock held.
bool DiagnosticManager::writeQueuedReport(const juce::var& report, bool viaPartFile) const
{
    if (! isJsonObject(report) || queueFolder == juce::File())
        return false;
    if (! queueFolder.createDirectory())
        return false;
    auto reportId = report.getProperty("reportId", "").toString();
    if (reportId.isEmpty())
        return false;

    auto source = report;
    if (! isAcceptableReportId(reportId))
    {
        // An id from an old or foreign file could name a path: a fresh one.
        source = report.clone();
        // The local id changes along with the copy, so the file name and the content agree, as
        // getQueuedReport and acknowledgeQueuedReport require. The caller's report keeps its old
        // id.
        reportId = freshReportId();
        source.getDynamicObject()->setProperty("reportId", reportId);
    }

    auto occurredMs = parseIsoMs(source.getProperty("occurredAt", "").toString());
    // An absent or unreadable time falls back to the current time, so the name still gets a usable
    // number.
    if (occurredMs <= 0)
        occurredMs = juce::Time::currentTimeMillis();
    // Time 1700000000000 becomes "00000001700000000000-" plus the id and ".json". The fixed width
    // makes name order equal time order, and isWellFormedReportName depends on this layout.
    const auto name = juce::String(occurredMs).paddedLeft('0', 20) + "-" + reportId + ".json";
    const auto target = queueFolder.getChildFile(name);
    // The same time and id count as already queued; the existing file is neither compared nor
    // rewritten.
    if (target.exists())
        return true;

    const auto bounded = ReportBounds::boundQueuedReport(source);
    const auto text = oneLine(bounded) + "\n";
    if (! viaPartFile)
        return tarnvelle::filewrite::replaceFileWithText(target, text, "\n").isEmpty();
    // The ".part" name does not match the "*.json" listing, so a reader sees the report after the
    // move, when it is complete. A part file left by an interrupted run is picked up later by
    // getQueuedReports.
    const auto part = queueFolder.getChildFile(name + ".part");
    if (tarnvelle::filewrite::replaceFileWithText(part, text, "\n").isNotEmpty())
        return false;
    if (! part.moveFileTo(target))
    {
        part.deleteFile();
        return false;
    }
    return true;
}

// ---- report writer ----------------------------------------------------------

bool DiagnosticManager::enqueueLiveReport(const juce::String& incidentType, DetailsBuilder detailsBuilder, Done done, bool persistRunRecord)
{
    // Captures on the calling thread what may change soon, and leaves reading logs and writing the
    // report to the job. Returning true means the job was accepted; whether the report was written
    // is passed to done.
    if (! initialised.load())
    {
        // Done is called here as well, so the caller gets an answer on this path too.
        if (done)
            done(false);
        return false;
    }
    const auto runRecord = currentRunState();
    if (persistRunRecord)
        persistRunMarkerState(runRecord, MarkerWrite::coalesced);

    const auto extraFields = makeObject({ { "appState", getAppState() },
                                          { "recentEvents", recentEventsSnapshot() },
                                          { "runDurationSeconds", secondsBetween(juce::Time(startTimeMs).toISO8601(true), isoNow()) } });
    const auto occurredAt = isoNow();
    // The log sizes are taken now, so lines added while the job waits do not appear in its tails.
    LogEnds ends;
    ends.diagnosticLogEnd = diagnosticLog.existsAsFile() ? diagnosticLog.getSize() : 0;
    const auto sessionLog = tarnvelle::sessionLogFileSlot();
    ends.sessionLogEnd = sessionLog != juce::File() && sessionLog.existsAsFile() ? sessionLog.getSize() : 0;
    // Handing over text gives the job its own copy of the run record, which later changes to the
    // live state cannot reach.
    const auto recordText = oneLine(runRecord);

    WriterJob job;
    job.label = incidentType;
    job.work = [this, incidentType, recordText, extraFields, occurredAt, ends, builder = std::move(detailsBuilder)] {
        // The builder runs as part of the job, so costly details do not hold up the caller.
        // Without a builder the details are void.
        const auto details = builder ? builder() : juce::var();
        const auto record = juce::JSON::parse(recordText);
        const auto report = assembleReport(incidentType, record, {}, details, extraFields, false, occurredAt, ends);
        return writeQueuedReport(report, true);
    };
    job.done = std::move(done);
    submitToWriter(std::move(job));
    return true;
}

bool DiagnosticManager::enqueueReport(const juce::String& incidentType, const juce::var& details, Done done)
{
    // A deep copy, so the caller may change its details after this returns.
    const auto copy = details.clone();
    return enqueueLiveReport(incidentType, [copy] { return copy; }, std::move(done), true);
}

// For details that are slow to gather. The builder normally runs on the writer thread, but on the
// caller's thread when submitToWriter runs the job directly.
bool DiagnosticManager::enqueueReportBuiltOnWriter(const juce::String& incidentType, DetailsBuilder detailsBuilder, Done done)
{
    return enqueueLiveReport(incidentType, std::move(detailsBuilder), std::move(done), true);
}

// Puts other work in line with the reports, in order of submission. The job has no label and
// reports success, so it produces no failure line and no answer.
void DiagnosticManager::runOnReportWriter(std::function<void()> fn)
{
    WriterJob job;
    job.work = [fn = std::move(fn)] {
        if (fn)
            fn();
        return true;
    };
    submitToWriter(std::move(job));
}

bool DiagnosticManager::reportWebProcessTerminated(const juce::String& reason, const juce::String& surface, const juce::String& recovery)
{
    // A renderer that ends during quitting is noted in the events and the log, but no report is
    // queued and the answer is false.
    if (getAppState() == "quitting")
    {
        noteEvent("renderer exited while quitting (not reported): " + reason + " surface=" + surface
                  + (recovery.isNotEmpty() ? " recovery=" + recovery : juce::String()));
        appendDiagnosticLine("renderer exited while quitting (not reported): " + reason);
        return false;
    }
    auto details = makeObject({ { "reason", reason.isNotEmpty() ? reason : juce::String("unknown") }, { "surface", surface } });
    // The property is left out when empty, so its presence means a recovery was given.
    if (recovery.isNotEmpty())
        details.getDynamicObject()->setProperty("recovery", recovery);
    details.getDynamicObject()->setProperty("toolkit", "WebKitGTK");
    return enqueueReport("webkit_renderer_terminated", details, {});
}

// Assembles and writes the report before returning, on the calling thread and without a part file.
// The empty time makes assembleReport use the current one.
bool DiagnosticManager::createQueuedReport(const juce::String& incidentType, const juce::var& runRecord, const juce::String& nativeStack,
                                           const juce::var& details, const juce::var& extraFields, bool describesPreviousRun)
{
    const auto report = assembleReport(incidentType, runRecord, nativeStack, details, extraFields, describesPreviousRun, {}, {});
    const bool ok = writeQueuedReport(report, false);
    if (! ok)
        appendDiagnosticLineNow("failed to persist diagnostic report " + incidentType);
    return ok;
}

// Normally queues the job and makes sure one thread is draining. After shutdown is marked, or
// while answers are not delivered asynchronously, the job and its done callback run here before
// the call returns, and the job counters stay unchanged.
void DiagnosticManager::submitToWriter(WriterJob job)
{
    if (shutdownMarked.load() || ! deliverAnswersAsync.load())
    {
        const bool ok = job.work ? job.work() : false;
        if (! ok && job.label.isNotEmpty())
            appendDiagnosticLine("failed to persist diagnostic report " + job.label);
        if (job.done)
            job.done(ok);
        return;
    }
    tarnvelle::messagethread::watchShutdown();
    {
        std::lock_guard<std::mutex> guard(writerLock);
        writerJobs.push_back(std::move(job));
        ++submittedJobs;
        ++outstandingJobs;
        // The flag is tested under the same lock that protects the queue, and drainWriter clears
        // it under that lock too. A new job is therefore either seen by the running thread or gets
        // a new one.
        if (writerRunning)
            return;
        writerRunning = true;
    }
    // A plain detached thread: JUCE 7's Thread::launch lets a job that ends
    // at once free its thread object while launch still holds its lock.
    try
    {
        std::thread([this] { drainWriter(); }).detach();
    }
    catch (const std::system_error&)
    {
        // With no thread available the caller drains the queue itself. Otherwise writerRunning
        // would stay true with nobody working, and later jobs would wait without end. writerLock
        // is already released here, as drainWriter takes it.
        drainWriter();
    }
}

// Runs jobs one at a time in order of submission. It expects writerRunning to be set already and
// the caller not to hold writerLock.
void DiagnosticManager::drainWriter()
{
    std::unique_lock<std::mutex> guard(writerLock);
    for (;;)
    {
        // A stop request takes effect between jobs; those not yet started stay in the queue.
        if (writerJobs.empty() || writerStopRequested)
            break;
        auto job = std::move(writerJobs.front());
        writerJobs.pop_front();
        // The lock is released while the job runs, so other threads can submit meanwhile, and so
        // can the job itself.
        guard.unlock();

        if (auto& hook = reportWriterHook())
            hook("start");
        const bool ok = job.work ? job.work() : false;
        if (auto& hook = reportWriterHook())
            hook("finish");

        guard.lock();
        // The answer is stored under the same lock that raises the count, so a thread woken by
        // waitForWriter finds it already pending.
        pendingAnswers.push_back({ job.label, ok, std::move(job.done) });
        ++completedJobs;
        --outstandingJobs;
        guard.unlock();
        writerWake.notify_all();
        // This thread may outlive JUCE's message queue; once it has closed,
        // the answers stay for markCleanShutdown or are dropped with the process.
        if (deliverAnswersAsync.load())
            tarnvelle::messagethread::post([] { DiagnosticManager::instance().deliverAsyncReportAnswers(); });
        guard.lock();
    }
    writerRunning = false;
    // A woken thread cannot go on until the lock is released on return, by which time this call
    // has finished.
    writerWake.notify_all();
}

// Takes all pending answers at once, so a later post may find none left, which is harmless.
void DiagnosticManager::deliverAsyncReportAnswers()
{
    std::vector<WriterAnswer> answers;
    {
        std::lock_guard<std::mutex> guard(writerLock);
        // Swapping them out lets the callbacks run without writerLock, so a done callback may
        // enqueue another report without blocking itself.
        answers.swap(pendingAnswers);
    }
    for (auto& answer : answers)
    {
        if (! answer.ok && answer.label.isNotEmpty())
            appendDiagnosticLine("failed to persist diagnostic report " + answer.label);
        if (answer.done)
            answer.done(answer.ok);
    }
}

// The target is a total of completed jobs since the start, not a number still to go. Jobs finish
// in order, so reaching it means those first jobs are done. False means the time ran out. A writer
// job that waits for itself can just time out, since it is counted after it returns.
bool DiagnosticManager::waitForWriter(juce::uint64 target, int timeoutMs)
{
    std::unique_lock<std::mutex> guard(writerLock);
    return writerWake.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return completedJobs >= target; });
}

bool DiagnosticManager::waitForWriter(int timeoutMs)
{
    juce::uint64 target;
    {
        std::lock_guard<std::mutex> guard(writerLock);
        // Fixes the goal at what has been submitted so far. With 5 submitted and 3 completed it
        // waits for the fifth, even if a sixth arrives meanwhile. The lock is released before the
        // other overload takes it again.
        target = submittedJobs;
    }
    return waitForWriter(target, timeoutMs);
}
