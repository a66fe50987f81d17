#pragma once

#include "diagnostics/OutputSinkSlots.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

// Keeps what the current run is doing (run record, app state, last action,
// recent events, memory samples), recognises at the next start how the
// previous run ended, and turns incidents into bounded JSON reports in a
// queue folder that the page uploads. Process-wide, built on first use;
// nothing is read or written on disk before initialise.
class DiagnosticManager
{
public:
    using DetailsBuilder = std::function<juce::var()>;
    using Done = std::function<void(bool)>;
    using StepHook = std::function<void(const char*)>;

    enum class MarkerWrite
    {
        coalesced = 0,
        immediate = 1
    };

    struct MemorySample
    {
        juce::String at;
        double rssMb = -1.0;
        int threads = -1;
    };

    // Where a live report's log tails end: the sizes when it was queued.
    struct LogEnds
    {
        juce::int64 diagnosticLogEnd = -1;
        juce::int64 sessionLogEnd = -1;
    };

    static DiagnosticManager& instance();

    // "<user application data>/Tarnvelle Pro/Diagnostics".
    static juce::File defaultFolder();

    // Reads the previous run's evidence, reports how it ended and starts this
    // run. An empty folder means the default folder (with handlers, heartbeat
    // and standard-error capture); any other is test mode. Runs once.
    void initialise(const juce::File& folder);
    bool isInitialised() const;
    juce::File getFolder() const;
    bool isSecondInstance() const;

    // True when the previous run's record shows no clean shutdown.
    bool previousRunEndedUnexpectedly() const;

    // ---- run record, state and events -------------------------------------
    void noteEvent(const juce::String& text);
    static void breadcrumbSinkTrampoline(const juce::String& line);
    void setAppState(const juce::String& state, bool persist);
    juce::String getAppState() const;
    void recordBreadcrumb(const juce::String& action, const juce::var& details);
    juce::var currentRunState() const;
    juce::var recentEventsSnapshot() const;
    void persistRunMarkerState(const juce::var& state, MarkerWrite write);
    void recordMemorySample();

    // Compatibility names used by other subsystems.
    void addBreadcrumb(const juce::String& text) { noteEvent(text); }
    juce::StringArray getBreadcrumbs() const;

    // ---- plug-in, bridge-call and upload breadcrumbs ----------------------
    void notePluginAction(const juce::String& action, const juce::var& details);
    static juce::String diagnosticPluginIdentifier(const juce::String& identifier);
    static juce::var pluginBreadcrumbDetails(const juce::String& name, const juce::String& format, const juce::String& identifier,
                                             const juce::String& insertId);
    static juce::var pluginBreadcrumbDetailsForInsert(const juce::var& insert, const juce::String& insertId);
    static juce::var measurementCopyBreadcrumbDetails(const juce::Array<juce::var>& plugins);
    // A manual rescan's journal as a report carries it: plug-in files reduced
    // like every other identifier in a report, the rest unchanged.
    static juce::String reportSafeScanJournal(const juce::String& journalText);
    void noteBridgeCall(const juce::String& method);
    juce::var breadcrumbsForUpload() const;
    juce::String getDebugContext() const;

    // ---- diagnostic line log ----------------------------------------------
    void appendDiagnosticLine(const juce::String& message);
    juce::String readDiagnosticTail(juce::int64 endOffset) const;

    // ---- ends of a run ------------------------------------------------------
    // The quit the user was asked about was cancelled: the run is no longer
    // quitting, and a signal that asked for that quit did not end it.
    void noteQuitCancelled();
    void markCleanShutdown();
    static void atExitTrampoline();
    static void crashHandler(void* context);

    // ---- previous-run classification ---------------------------------------
    static juce::String classifyExitState(const juce::String& appState);
    static juce::String classifyMemoryTrend(const juce::var& samples, double& peakOut);
    static juce::String classifyOsSessionEnd(const juce::var& previousRun, const juce::String& osRestarted, juce::int64 bootUnixMs);
    void addPreviousRunEvidence(juce::var& details, const juce::var& previousRun) const;

    // ---- reports ------------------------------------------------------------
    juce::var assembleReport(const juce::String& incidentType, const juce::var& runRecord, const juce::String& nativeStack,
                             const juce::var& details, const juce::var& extraFields, bool describesPreviousRun,
                             const juce::String& occurredAt, LogEnds logEnds) const;
    bool writeQueuedReport(const juce::var& report, bool viaPartFile) const;

    bool enqueueLiveReport(const juce::String& incidentType, DetailsBuilder detailsBuilder, Done done, bool persistRunRecord);
    bool enqueueReport(const juce::String& incidentType, const juce::var& details, Done done);
    bool enqueueReportBuiltOnWriter(const juce::String& incidentType, DetailsBuilder detailsBuilder, Done done);
    void runOnReportWriter(std::function<void()> fn);
    bool reportWebProcessTerminated(const juce::String& reason, const juce::String& surface, const juce::String& recovery);
    bool createQueuedReport(const juce::String& incidentType, const juce::var& runRecord, const juce::String& nativeStack,
                            const juce::var& details, const juce::var& extraFields, bool describesPreviousRun);
    void deliverAsyncReportAnswers();
    bool waitForWriter(juce::uint64 target, int timeoutMs);
    // Waits for every job queued so far (at most timeoutMs).
    bool waitForWriter(int timeoutMs);
    static StepHook& reportWriterHook();

    // ---- report queue ---------------------------------------------------------
    juce::var getQueuedReports();
    juce::var getQueuedReport(const juce::String& reportId);
    bool acknowledgeQueuedReport(const juce::String& reportId);
    juce::var reportUploadFailed(const juce::var& params, juce::int64 nowMs);
    bool quarantineUnreadableFile(const juce::File& quarantineFolder, const juce::File& file, const juce::String& name,
                                  const juce::String& detail, juce::int64 nowMs, const std::function<void(const juce::var&)>& notice);
    void pruneQuarantine(const juce::File& quarantineFolder, juce::int64 nowMs);
    void queueQuarantineNotice(const juce::var& reason, juce::int64 nowMs);
    juce::File getQueueFolder() const;
    juce::File getCaseUploadFolder() const;
    static StepHook& queueAccessHook();
    static StepHook& quarantineStepHook();

    ~DiagnosticManager();

private:
    DiagnosticManager() = default;

    struct WriterJob
    {
        juce::String label;
        std::function<bool()> work;
        Done done;
    };

    struct WriterAnswer
    {
        juce::String label;
        bool ok = false;
        Done done;
    };

    struct PreviousRunSummary
    {
        bool present = false;
        juce::String runId, startedAt, lastHeartbeatAt, lastUpdatedAt, appVersion, appState, exitClassification;
        bool cleanShutdown = false;
        juce::StringArray events;
    };

    class Heartbeat;

    void noteEventLocked(const juce::String& text);
    void writeRunMarkerIfNewer(const juce::var& state, juce::uint64 generation, int timeoutMs);
    void stopRunMarkerWriter(bool flushPending);
    void runMarkerWriterLoop();
    void submitToWriter(WriterJob job);
    void drainWriter();
    void appendDiagnosticLineNow(const juce::String& message);
    bool previousRunIsLiveElsewhere(int ownPid) const;
    void readPluginEvidence(const juce::File& stateFolder);
    void classifyPreviousRun(const juce::var& previous, bool trusted, bool died, bool rescanReported, const juce::var& extraFields);
    void installHandlers();
    void queueAccess(const char* step) const;
    void quarantineStep(const char* step) const;
    juce::var buildUnreadableReason(const juce::File& file, const juce::String& name, const juce::String& detail, juce::int64 nowMs,
                                    const juce::File& quarantineFolder) const;

    // files, set once in initialise
    juce::File folder, runRecordFile, legacyReportFile, queueFolder, nativeCrashFile, terminationFile, diagnosticLog, rescanJournal,
        lastPluginActionFile;
    bool defaultFolderMode = false;
    bool secondInstance = false;

    // run identity and state
    juce::String runId;
    juce::int64 startTimeMs = 0;
    juce::int64 osBootUnixMs = 0;
    juce::int64 processStartUnixMs = 0;
    juce::String appState { "starting" };
    juce::String lastAction;
    juce::var lastActionDetails;
    juce::String exitCalledAt;
    bool cleanShutdown = false;
    std::atomic<bool> initialised { false };
    bool previousRunUnclean = false;

    // breadcrumbs, under the events lock
    juce::CriticalSection eventsLock;
    std::deque<juce::String> recentEvents;
    std::deque<MemorySample> memorySamples;
    juce::String lastPluginActionText;
    std::map<juce::String, juce::int64> bridgeCallTimes;
    juce::String lastBridgeMethod;
    int bridgeRepeatCount = 0;

    // previous run
    PreviousRunSummary previousRun;
    juce::String previousPluginActionText;
    juce::String instantiatePedal;
    juce::var measurementPedal, editorPedal, pluginFault;

    std::unique_ptr<Heartbeat> heartbeat;

    // run-record writer
    std::mutex markerLock;
    std::condition_variable markerWake;
    juce::var pendingState;
    juce::uint64 pendingGeneration = 0, generationCounter = 0, lastWrittenGeneration = 0;
    std::thread markerWriter;
    bool markerStopRequested = false, markerWriterExited = false, markerStopping = false;
    std::timed_mutex markerFileLock;

    // report writer
    std::mutex writerLock;
    std::condition_variable writerWake;
    std::deque<WriterJob> writerJobs;
    bool writerRunning = false;
    bool writerStopRequested = false;
    juce::uint64 submittedJobs = 0, completedJobs = 0;
    std::atomic<int> outstandingJobs { 0 };
    std::vector<WriterAnswer> pendingAnswers;
    std::atomic<bool> deliverAnswersAsync { true };
    std::atomic<bool> shutdownMarked { false };

    // report queue
    std::mutex queueLock;
    std::atomic<int> queuedReportCount { -1 };
    juce::StringArray quarantineSkipList;
};
