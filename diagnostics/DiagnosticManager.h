#pragma once

#include "diagnostics/OutputSinkSlots.h"

#include <juce_core/juce_core.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

// Keeps the per-run record, the breadcrumbs, the native trace log and the
// queue of reports about this run. Process-wide, built on first use.
class DiagnosticManager
{
public:
    using DetailsBuilder = std::function<juce::var()>;
    using Done = std::function<void(bool)>;

    static DiagnosticManager& instance();

    // "<user application data>/Tarnvelle Pro/Diagnostics".
    static juce::File defaultFolder();

    // Folders, previous-run evidence, the run record and the trace log. An
    // empty folder means the default folder. Runs once; later calls do nothing.
    void initialise(const juce::File& folder);
    bool isInitialised() const;
    juce::File getFolder() const;

    // True when the previous run's record shows no clean shutdown.
    bool previousRunEndedUnexpectedly() const;

    // A new app state ("idle", "playing", "quitting", ...) with the breadcrumb
    // "state <state>"; ignored when empty or unchanged. With persist the run
    // record is rewritten (synchronously for "quitting").
    void setAppState(const juce::String& state, bool persist);
    juce::String getAppState() const;

    // Queues a report about the running process; the builder runs later on
    // the report writer. Answers false (after done(false)) before initialise.
    // done is called on the message thread.
    bool enqueueLiveReport(const juce::String& kind, DetailsBuilder builder, Done done, bool persistRunRecord);

    // A "webkit_renderer_terminated" report; while quitting only a line.
    bool reportWebProcessTerminated(const juce::String& reason, const juce::String& surface, const juce::String& recovery);

    void addBreadcrumb(const juce::String& text);
    juce::StringArray getBreadcrumbs() const;

    // At an orderly exit: waits for the writer, clears the breadcrumb slot,
    // records the clean shutdown and closes the trace log.
    void markCleanShutdown();

    // Blocks until every job queued so far finished or timeoutMs passed.
    bool waitForWriter(int timeoutMs);

    ~DiagnosticManager();

private:
    DiagnosticManager() = default;

    void writeRunRecordLocked();
    void submitToWriter(std::function<void()> job);
    void writerLoop();
    void appendDiagnosticLine(const juce::String& text);
    static void traceSink(const char* prefix, size_t prefixLength, const char* line, size_t lineLength);

    mutable std::mutex lock;
    bool initialised = false;
    bool previousRunUnclean = false;
    bool cleanShutdown = false;
    juce::File folder;
    juce::String runId;
    juce::String appState { "starting" };
    juce::String startedAt;
    juce::StringArray breadcrumbs;

    std::mutex traceLock;
    std::unique_ptr<juce::FileOutputStream> traceStream;

    std::mutex writerLock;
    std::condition_variable writerWake;
    std::deque<std::function<void()>> writerJobs;
    juce::uint64 submittedJobs = 0, completedJobs = 0;
    bool writerStopping = false;
    std::thread writer;
};
