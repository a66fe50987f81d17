// Diagnostics start-up: the second-instance test, the previous run's
// evidence, its classification and report, then the new run.
#include "diagnostics/DiagnosticManager.h"
#include "diagnostics/PluginFaultRecorder.h"

#include "diagnostics/DiagnosticFiles.h"
#include "diagnostics/NativeTraceLog.h"
#include "diagnostics/TerminationRecord.h"
#include "platform/AppFolders.h"
#include "platform/MessageThreadPost.h"
#include "platform/ProcessIdentity.h"

#include <juce_events/juce_events.h>

#include <unistd.h>

using namespace tarnvelle::diagnosticfiles;

namespace
{
// Shared by the whole process, so the exit hook is registered once even when more than one manager
// is initialised.
std::atomic<bool> exitHookRegistered { false };

// Reduces one plug-in entry of a marker file to the details a report carries. A missing property
// is passed on as an empty string.
juce::var pluginEntryDetails(const juce::var& entry)
{
    return DiagnosticManager::pluginBreadcrumbDetails(entry.getProperty("name", "").toString(), entry.getProperty("format", "").toString(),
                                                      entry.getProperty("identifier", "").toString(), {});
}

juce::String oneDecimal(double value)
{
    return juce::String(value, 1);
}
} // namespace

// Maps the last recorded application state to the way the run ended. A state not named here,
// "idle" included, falls through to died_while_running.
juce::String DiagnosticManager::classifyExitState(const juce::String& state)
{
    if (state == "quitting")
        return "died_during_shutdown";
    if (state == "booting" || state == "scanning_plugins")
        return "died_during_boot";
    if (state == "hydrating_session")
        return "died_during_session_load";
    return "died_while_running";
}

// Judges from the memory samples, oldest first, whether memory may have ended the run. Samples of
// 1000, 2500 and 3000 climb and end at the peak, which gives likely_oom_kill; 2900, 3000 and 2950
// stay within a tenth of the peak throughout, which gives high_flat_memory. peakOut stays -1 when
// no sample is usable.
juce::String DiagnosticManager::classifyMemoryTrend(const juce::var& samples, double& peakOut)
{
    peakOut = -1.0;
    double minimum = 0, last = 0;
    int counted = 0;
    if (auto* list = samples.getArray())
        for (auto& sample : *list)
        {
            const auto raw = sample.getProperty("rssMb", -1);
            // A value that is not a number becomes -1 and is skipped, so text in a damaged record
            // cannot pass as a reading.
            const double value = raw.isInt() || raw.isInt64() || raw.isDouble() ? (double) raw : -1.0;
            if (value < 0)
                continue;
            peakOut = counted == 0 ? value : std::max(peakOut, value);
            minimum = counted == 0 ? value : std::min(minimum, value);
            last = value;
            ++counted;
        }
    // A verdict needs a peak above 2048 MB and a last sample of at least nine tenths of it. After
    // 3000 then 2000 the memory had already been given back, so the result is empty.
    if (counted == 0 || peakOut <= 2048.0 || last < 0.9 * peakOut)
        return {};
    // One sample cannot show a flat stretch, so a single high reading counts as likely_oom_kill.
    return counted > 1 && minimum >= 0.9 * peakOut ? "high_flat_memory" : "likely_oom_kill";
}

// Looks for signs that the run ended because the operating system went down: the new boot must
// closely follow the last sign of life, and the run must have been quitting or long idle. An empty
// result sends classifyPreviousRun on to the ordinary exit report.
juce::String DiagnosticManager::classifyOsSessionEnd(const juce::var& previous, const juce::String& osRestarted, juce::int64 bootUnixMs)
{
    if (osRestarted != "yes" || ! isJsonObject(previous))
        return {};
    // Either time may be the fresher one, so the later of the two stands for the last moment the
    // run is known to have lived.
    const auto lastSign = std::max(parseIsoMs(previous.getProperty("lastUpdatedAt", "").toString()),
                                   parseIsoMs(previous.getProperty("lastHeartbeatAt", "").toString()));
    // The boot may lie from 5 seconds before the last sign to 300 seconds after it. A last sign at
    // 12:00 and a boot at 12:04 differ by 240000 ms and pass; a boot at 12:06 gives 360000 and is
    // refused.
    if (lastSign <= 0 || bootUnixMs <= 0 || bootUnixMs - lastSign < -5000 || bootUnixMs - lastSign > 300000)
        return {};
    const auto events = previous.getProperty("recentEvents", {});
    auto* list = events.getArray();
    if (list == nullptr || list->isEmpty())
        return {};
    // An event is one string, the time up to the first space and the text after it. Both helpers
    // rely on that layout.
    auto timeOf = [](const juce::var& event) { return parseIsoMs(event.toString().upToFirstOccurrenceOf(" ", false, false)); };
    auto textOf = [](const juce::var& event) { return event.toString().fromFirstOccurrenceOf(" ", false, false); };

    const auto state = previous.getProperty("appState", "").toString();
    if (state == "quitting")
    {
        // Searching from the end finds the last switch to quitting, so an earlier one in the list
        // cannot be matched with later events.
        for (int i = list->size(); --i >= 0;)
        {
            const auto quitAt = timeOf(list->getReference(i));
            if (textOf(list->getReference(i)) != "state quitting" || quitAt <= 0)
                continue;
            // The run must have fallen silent within a minute of starting to quit. A longer
            // shutdown looks like a hang rather than one cut short by the system.
            if (lastSign < quitAt || lastSign - quitAt > 60000)
                return {};
            // Only entries after the quitting event are searched, because the renderer's exit
            // counts as evidence only as part of that shutdown.
            for (int j = i + 1; j < list->size(); ++j)
                if (list->getReference(j).toString().contains("renderer exited while quitting (not reported)"))
                    return "quit_then_os_restart";
            return {};
        }
        return {};
    }
    if (state == "idle")
    {
        // The newest event is found by time, not by position. An event whose time cannot be read
        // does not raise the maximum above zero.
        juce::int64 newest = 0;
        for (auto& event : *list)
            newest = std::max(newest, timeOf(event));
        // Idle means at least 30 minutes of life signs without an event. A last event at 10:00 and
        // a heartbeat at 10:45 give 2700000 ms and qualify; a heartbeat at 10:20 gives 1200000 and
        // does not.
        if (newest > 0 && lastSign - newest >= 1800000)
            return "idle_then_os_restart";
    }
    return {};
}

// Adds what is known about the previous run to a report's details. The properties go into the
// object that details refers to, so the caller's copy shows them too. readPluginEvidence() must
// have run first, or the plug-in fields are left out.
void DiagnosticManager::addPreviousRunEvidence(juce::var& details, const juce::var& previous) const
{
    auto* o = details.getDynamicObject();
    if (o == nullptr)
        return;
    o->setProperty("previousRunAppVersion", previous.getProperty("appVersion", "unknown"));
    // Two boot times within 60 seconds of each other count as the same boot, which allows for
    // small shifts in the computed time. If either is missing the answer is "unknown", not "no".
    const auto previousBoot = (juce::int64) previous.getProperty("osBootedAtUnixMs", 0);
    o->setProperty("osRestartedSinceRun", previousBoot < 1 || osBootUnixMs < 1           ? "unknown"
                                          : std::abs(previousBoot - osBootUnixMs) > 60000 ? "yes"
                                                                                          : "no");
    const auto exitAt = previous.getProperty("exitCalledAt", "").toString();
    // A recorded exit time means the process reached exit() without a clean shutdown; without one,
    // nothing shows that it left by that path.
    o->setProperty("exitPath", exitAt.isNotEmpty() ? "exit_without_clean_shutdown" : "no_exit_recorded");
    if (exitAt.isNotEmpty())
        o->setProperty("exitCalledAt", exitAt);

    juce::var pluginAction;
    // The separate action file is preferred, but only if it names the same run as the record.
    // Otherwise an action from some other run would be blamed, so the copy inside the record is
    // used instead.
    const auto parsed = juce::JSON::parse(previousPluginActionText);
    if (isJsonObject(parsed) && parsed.getProperty("runId", "").toString() == previous.getProperty("runId", "").toString())
        pluginAction = parsed;
    else
        pluginAction = previous.getProperty("lastPluginAction", {});
    if (isJsonObject(pluginAction))
        o->setProperty("lastPluginAction", pluginAction);
    if (instantiatePedal.isNotEmpty())
        o->setProperty("pluginInstantiatePedal", instantiatePedal);
    if (isJsonObject(measurementPedal))
        o->setProperty("measurementPluginPedal", measurementPedal);
    if (editorPedal.isArray())
        o->setProperty("pluginEditorPedal", editorPedal);
    if (isJsonObject(pluginFault))
        o->setProperty("pluginFault", pluginFault);
}

// Collects the marker files and the fault record that tell which plug-ins were being handled when
// the last run stopped. The results stay in members until addPreviousRunEvidence() copies them
// into a report; a missing or empty marker leaves its member unset.
void DiagnosticManager::readPluginEvidence(const juce::File& stateFolder)
{
    if (auto pedal = stateFolder.getChildFile("plugin-instantiate-pedal.txt"); pedal.existsAsFile())
        // The key is the first line; a second names the process that wrote it.
        instantiatePedal = diagnosticPluginIdentifier(pedal.loadFileAsString().trim().upToFirstOccurrenceOf("\n", false, false).trim());

    const auto marker = readJsonFile(stateFolder.getChildFile("plugin-measurement-pedal.json"));
    if (isJsonObject(marker))
    {
        juce::Array<juce::var> planned;
        if (auto* list = marker.getProperty("plugins", {}).getArray())
            for (auto& entry : *list)
                planned.add(pluginEntryDetails(entry));
        const auto loading = marker.getProperty("loading", {});
        // A marker that names no plug-in at all is no evidence, so it produces no entry in the
        // report.
        if (! planned.isEmpty() || isJsonObject(loading))
        {
            // Any mode other than "perPlugin", a missing one included, is reported as "wholeList",
            // so the report holds one of two known words.
            auto pedal = makeObject({ { "mode", marker.getProperty("mode", "").toString() == "perPlugin" ? "perPlugin" : "wholeList" } });
            if (isJsonObject(loading))
                pedal.getDynamicObject()->setProperty("loading", pluginEntryDetails(loading));
            pedal.getDynamicObject()->setProperty("planned", planned);
            measurementPedal = pedal;
        }
    }

    if (auto pedal = stateFolder.getChildFile("plugin-editor-pedal.txt"); pedal.existsAsFile())
    {
        juce::Array<juce::var> editors;
        for (auto& raw : juce::StringArray::fromLines(pedal.loadFileAsString()))
        {
            const auto line = raw.trim();
            // Without a tab the whole line is taken as the identifier. A line "abc", tab,
            // "Reverb", tab, time gives the identifier "abc" and the name "Reverb".
            const auto identifier = line.upToFirstOccurrenceOf("\t", false, false).trim();
            if (identifier.isEmpty())
                continue;
            // key, name and the time the editor began to open, separated by tabs.
            const auto name = line.containsChar('\t')
                                  ? line.fromFirstOccurrenceOf("\t", false, false).upToFirstOccurrenceOf("\t", false, false).trim()
                                  : juce::String();
            // The identifier is reduced before it is stored, and the reduced form also stands in
            // for a missing name, so the raw text of the line does not reach the report that way.
            const auto reduced = diagnosticPluginIdentifier(identifier);
            editors.add(makeObject({ { "pluginName", name.isNotEmpty() ? name : reduced }, { "pluginIdentifier", reduced } }));
        }
        if (! editors.isEmpty())
            editorPedal = editors;
    }

    // Only the blamed plug-ins are implicated, never every module entry.
    const auto fault = tarnvelle::pluginfault::readPreviousRun(stateFolder);
    // Kind and code come from the fault record itself, while the culprit and the blamed plug-ins
    // come from the attribution made from it.
    if (fault.record.valid)
    {
        juce::Array<juce::var> implicated;
        for (const auto& blamed : fault.attribution.blamed)
            implicated.add(pluginBreadcrumbDetails(blamed.name, blamed.format, blamed.identifier, {}));
        pluginFault = makeObject({ { "culprit", tarnvelle::pluginfault::culpritName(fault.attribution.culprit) },
                                   { "kind", fault.record.kind },
                                   { "code", fault.record.code },
                                   { "frameIndex", fault.attribution.frameIndex },
                                   { "plugins", implicated } });
    }
}

// Tells whether the run record in the folder belongs to another process that is still alive. Each
// doubtful case answers false, and the record is then handled as that of a finished run. It must
// be asked before initialise() deletes or rewrites anything in the folder.
bool DiagnosticManager::previousRunIsLiveElsewhere(int ownPid) const
{
    // Either file means that the run named in the record has already met its end, so its process
    // need not be looked up.
    if (folder.getChildFile("native-crash.txt").existsAsFile() || folder.getChildFile("termination-signal.txt").existsAsFile())
        return false;
    const auto record = readJsonFile(folder.getChildFile("current-run.json"));
    if (! isJsonObject(record) || (bool) record.getProperty("cleanShutdown", false))
        return false;
    const int pid = (int) record.getProperty("processId", 0);
    const auto recordedStart = (juce::int64) record.getProperty("processStartedAtUnixMs", 0);
    // A record without a process id or start time cannot be tied to a process, and one with our
    // own id cannot belong to another.
    if (pid < 1 || pid == ownPid || recordedStart < 1)
        return false;
    const auto lastSign = std::max(parseIsoMs(record.getProperty("lastUpdatedAt", "").toString()),
                                   parseIsoMs(record.getProperty("lastHeartbeatAt", "").toString()));
    const auto now = juce::Time::currentTimeMillis();
    // The difference is taken without its sign, so a record dated more than 45 seconds ahead, as
    // after a clock change, is refused like a stale one.
    if (lastSign <= 0 || std::abs(now - lastSign) > 45000)
        return false;
    // The system reuses process ids, so the recorded start time goes along to tell the same
    // process from a later one with the same number.
    return tarnvelle::processidentity::isRunning(pid, recordedStart);
}

// Files at most one report for the previous run, and the first match wins: a termination signal, a
// native crash, the end of the OS session, then a plain abnormal exit. It reads the crash and
// signal files, so initialise() deletes them only afterwards.
void DiagnosticManager::classifyPreviousRun(const juce::var& previous, bool trusted, bool died, bool rescanReported,
                                            const juce::var& extraFields)
{
    auto evidence = [this, &previous](juce::var details) {
        addPreviousRunEvidence(details, previous);
        return details;
    };
    const auto previousState = previous.getProperty("appState", "unknown").toString();
    // A crash or signal file can be reported even when the run record is missing or unreadable;
    // the lifecycle is then "unknown".
    const auto lifecycle = isJsonObject(previous) ? classifyExitState(previousState) : juce::String("unknown");

    if (terminationFile.existsAsFile() && trusted)
    {
        const auto record = tarnvelle::termination::parse(terminationFile.loadFileAsString());
        // A signal file that does not parse is passed over, so a crash file beside it still gets
        // its chance.
        if (record.valid)
        {
            auto details = makeObject({ { "signal", record.signal },
                                        { "signalNumber", record.signalNumber },
                                        { "senderPid", record.senderPid },
                                        { "senderName", record.senderName },
                                        { "capturedAt", juce::Time(record.capturedAtUnixMs).toISO8601(true) },
                                        { "exitClassification", lifecycle } });
            createQueuedReport(tarnvelle::termination::incidentTypeFor(record.signal), previous, clipped(record.backtrace, 32768),
                               evidence(details), extraFields, true);
            return;
        }
    }
    if (nativeCrashFile.existsAsFile() && trusted)
    {
        createQueuedReport("native_process_crash", previous, clipped(nativeCrashFile.loadFileAsString(), 32768),
                           evidence(juce::var(new juce::DynamicObject())), extraFields, true);
        return;
    }
    // A rescan report already covers this death, so no second one is filed. The signal and crash
    // reports above are not held back by it.
    if (! died || rescanReported)
        return;

    double peak = -1;
    const auto trend = classifyMemoryTrend(previous.getProperty("memorySamples", {}), peak);
    // Strong signs of memory exhaustion outrank a restart of the system. With flat or unremarkable
    // memory the session end is considered first.
    if (trend != "likely_oom_kill")
    {
        const auto previousBoot = (juce::int64) previous.getProperty("osBootedAtUnixMs", 0);
        const juce::String restarted = previousBoot < 1 || osBootUnixMs < 1 ? "unknown" : std::abs(previousBoot - osBootUnixMs) > 60000 ? "yes" : "no";
        const auto osEnd = classifyOsSessionEnd(previous, restarted, osBootUnixMs);
        if (osEnd.isNotEmpty())
        {
            appendDiagnosticLineNow("previous run ended with the OS session (" + osEnd + ")");
            createQueuedReport("os_session_ended", previous, {},
                               evidence(makeObject({ { "exitClassification", "os_session_ended" },
                                                     { "osSessionEndEvidence", osEnd },
                                                     { "lifecycleClassification", lifecycle } })),
                               extraFields, true);
            return;
        }
    }
    // The memory verdict, if there is one, becomes the main classification. The lifecycle is kept
    // in its own field, so the state at death is not lost.
    createQueuedReport("abnormal_process_exit", previous, {},
                       evidence(makeObject({ { "exitClassification", trend.isNotEmpty() ? trend : lifecycle },
                                             { "lifecycleClassification", lifecycle } })),
                       extraFields, true);
}

// Turns the folder's leftovers into reports and then starts the new run. The order matters: old
// evidence is read before its files are deleted, and the new run's fields are reset only after the
// old run has been classified. A later call returns at once.
void DiagnosticManager::initialise(const juce::File& requestedFolder)
{
    if (initialised.load())
        return;

    // Warm the caches the handlers may touch.
    NativeTraceLog::instance();
    // JUCE makes its registry of threads on first use and destroys it at exit.
    // Made here, before our threads start and before the exit hook below is
    // registered, it is seen made by every thread and outlives the exit hook.
    juce::Thread::getCurrentThread();
    // Our workers post to the message queue; from here on none posts once
    // JUCE has begun deleting it.
    tarnvelle::messagethread::watchShutdown();
    juce::SystemStats::getCpuVendor();
    juce::SystemStats::getCpuModel();
    juce::SystemStats::getNumCpus();

    // An empty path selects the default folder and, with it, the parts that affect the whole
    // process: the trace writer thread, the capture of standard error and the handlers.
    defaultFolderMode = requestedFolder == juce::File();
    folder = defaultFolderMode ? defaultFolder() : requestedFolder;
    folder.createDirectory();
    // The boot time must be known before the previous run is classified, since it is compared with
    // the one in the old record.
    osBootUnixMs = tarnvelle::processidentity::osBootTimeUnixMs();
    processStartUnixMs = tarnvelle::processidentity::processStartTimeUnixMs((int) getpid());

    // This comes before the trace log is opened and before files are removed, because a live first
    // instance still owns them.
    secondInstance = previousRunIsLiveElsewhere((int) getpid());
    // The suffix keeps the two instances apart: the second writes current-run-concurrent.json and
    // leaves current-run.json to the first.
    const juce::String suffix = secondInstance ? "-concurrent" : "";
    runRecordFile = folder.getChildFile("current-run" + suffix + ".json");

    if (! secondInstance)
    {
        // What an earlier second instance left behind is dropped without a report.
        for (auto* name : { "native-crash-concurrent.txt", "current-run-concurrent.json", "last-plugin-action-concurrent.json",
                            "termination-signal-concurrent.txt" })
            folder.getChildFile(name).deleteFile();
        // A second instance skips this because open() renames the trace files in the shared
        // folder, which would pull them from under the first.
        NativeTraceLog::instance().open(folder, 1048576, defaultFolderMode);
        if (defaultFolderMode && ! NativeTraceLog::instance().isCapturingStandardError())
            NativeTraceLog::instance().captureStandardError();
    }

    // These names carry no suffix, so both instances share the report queue, the diagnostic log
    // and the rescan journal.
    legacyReportFile = folder.getChildFile("pending-report.json");
    queueFolder = folder.getChildFile("report-queue");
    queueFolder.createDirectory();
    nativeCrashFile = folder.getChildFile("native-crash" + suffix + ".txt");
    terminationFile = folder.getChildFile("termination-signal" + suffix + ".txt");
    lastPluginActionFile = folder.getChildFile("last-plugin-action" + suffix + ".json");
    diagnosticLog = folder.getChildFile("diagnostic.log");
    rescanJournal = folder.getChildFile("manual-plugin-rescan-in-progress.log");

    // Plug-in evidence lives in the state folder; a test folder stands in for it.
    if (! secondInstance)
    {
        readPluginEvidence(defaultFolderMode ? tarnvelle::appfolders::configurationFolder() : folder);
        // The text is kept in memory because the file is deleted below, while the reports still
        // need it.
        if (lastPluginActionFile.existsAsFile())
            previousPluginActionText = lastPluginActionFile.loadFileAsString();
    }

    // For a second instance this is an empty value, so the run counts as neither present nor dead,
    // and the live one is not reported.
    const auto previous = secondInstance ? juce::var() : readJsonFile(runRecordFile);
    // A record from a development build is not trusted: its death, crash file and signal file
    // produce no report.
    const bool trusted = ! (bool) previous.getProperty("developmentBuild", false);
    const bool died = isJsonObject(previous) && trusted && ! (bool) previous.getProperty("cleanShutdown", false);
    previousRunUnclean = died;

    previousRun = {};
    if (isJsonObject(previous) && trusted)
    {
        previousRun.present = true;
        previousRun.runId = previous.getProperty("runId", "").toString();
        previousRun.startedAt = previous.getProperty("startedAt", "").toString();
        previousRun.lastHeartbeatAt = previous.getProperty("lastHeartbeatAt", "").toString();
        previousRun.lastUpdatedAt = previous.getProperty("lastUpdatedAt", "").toString();
        previousRun.appVersion = previous.getProperty("appVersion", "unknown").toString();
        previousRun.appState = previous.getProperty("appState", "unknown").toString();
        previousRun.cleanShutdown = (bool) previous.getProperty("cleanShutdown", false);
        previousRun.exitClassification = previousRun.cleanShutdown ? juce::String("clean_shutdown") : classifyExitState(previousRun.appState);
        if (auto* events = previous.getProperty("recentEvents", {}).getArray())
        {
            size_t bytes = 0;
            // Walks back from the newest event and inserts at the front, so the newest survive in
            // their old order. With events of 280 plain characters, 175 fit into 49152 bytes
            // (49000); the 176th would make 49280 and ends the walk.
            for (int i = events->size(); --i >= 0 && previousRun.events.size() < 300;)
            {
                const auto event = events->getReference(i).toString().substring(0, 280);
                bytes += event.getNumBytesAsUTF8();
                if (bytes > 49152)
                    break;
                previousRun.events.insert(0, event);
            }
        }
    }

    // A report left by an older version is queued under the current rules.
    if (legacyReportFile.existsAsFile())
    {
        auto legacy = readJsonFile(legacyReportFile);
        // The old file is deleted only once its report is queued, so a failed write is tried again
        // at the next start.
        if (isJsonObject(legacy) && writeQueuedReport(legacy, false))
        {
            legacyReportFile.deleteFile();
            appendDiagnosticLineNow("migrated legacy pending diagnostic report");
        }
    }

    bool rescanReported = false;
    // A second instance leaves the journal alone, since the live process may still be scanning and
    // writing to it.
    if (! secondInstance && rescanJournal.existsAsFile())
    {
        const auto text = rescanJournal.loadFileAsString();
        // The line break in front of error= and problem= ties them to the start of a line, while
        // the two state markers match anywhere.
        const bool problems = text.contains("\nerror=") || text.contains("\nproblem=") || text.contains("state=pluginFailed")
                           || text.contains("state=completedWithProblems");
        const auto details = makeObject({ { "scanDebugLog", reportSafeScanJournal(text) }, { "recoveredAfterRestart", true }, { "journalFileName", rescanJournal.getFileName() } });
        // If the report cannot be queued, the journal stays for the next start and the run is
        // classified in the ordinary way below.
        if (createQueuedReport(problems ? "plugin_scan_abnormality" : "plugin_scan_interrupted", previous, {}, details, {}, true))
        {
            rescanJournal.deleteFile();
            rescanReported = true;
        }
    }

    juce::var extraFields(new juce::DynamicObject());
    if (isJsonObject(previous))
    {
        double peak = -1;
        // Called for the peak alone; the verdict itself is worked out again in
        // classifyPreviousRun(). Without usable samples the report shows -1.
        classifyMemoryTrend(previous.getProperty("memorySamples", {}), peak);
        juce::StringArray trendLines;
        if (auto* samples = previous.getProperty("memorySamples", {}).getArray())
            for (auto& sample : *samples)
            {
                // Applies the same number test as classifyMemoryTrend(), but a bad sample is shown
                // as -1.0 rather than skipped. A good one reads like "10:15 rss=512.3MB
                // threads=14".
                const auto rss = sample.getProperty("rssMb", -1);
                trendLines.add(sample.getProperty("at", "").toString() + " rss="
                               + oneDecimal(rss.isInt() || rss.isInt64() || rss.isDouble() ? (double) rss : -1.0) + "MB threads="
                               + sample.getProperty("threads", -1).toString());
            }
        auto* o = extraFields.getDynamicObject();
        o->setProperty("appState", previous.getProperty("appState", "unknown"));
        o->setProperty("recentEvents", previous.getProperty("recentEvents", {}));
        o->setProperty("memoryTrend", trendLines.joinIntoString("\n"));
        o->setProperty("peakRssMb", peak);
        o->setProperty("runDurationSeconds",
                       secondsBetween(previous.getProperty("startedAt", ""), previous.getProperty("lastHeartbeatAt", "")));
    }

    if (! secondInstance)
    {
        // Deletion follows the reports that read these files. A leftover would be reported again
        // at the next start, and a crash or signal file would also make
        // previousRunIsLiveElsewhere() take this run for dead while it lives.
        classifyPreviousRun(previous, trusted, died, rescanReported, extraFields);
        nativeCrashFile.deleteFile();
        terminationFile.deleteFile();
        lastPluginActionFile.deleteFile();
    }

    runId = juce::Uuid().toDashedString();
    startTimeMs = juce::Time::currentTimeMillis();
    {
        // The fields are reset together under the lock, so a thread that takes it does not find
        // events of one run beside the state of another.
        const juce::ScopedLock guard(eventsLock);
        cleanShutdown = false;
        exitCalledAt = {};
        lastAction = "app.starting";
        lastActionDetails = juce::var();
        lastPluginActionText = {};
        appState = "booting";
        recentEvents.clear();
        memorySamples.clear();
        bridgeCallTimes.clear();
        lastBridgeMethod = {};
        bridgeRepeatCount = 0;
    }

    initialised.store(true);
    // The exchange lets one caller register, and a failure clears the flag so that a later
    // initialisation can try again. Exit hooks run in reverse order, so in a first instance this
    // one runs before the trace log's own, registered in open() above.
    if (! exitHookRegistered.exchange(true))
        if (std::atexit(&DiagnosticManager::atExitTrampoline) != 0)
            exitHookRegistered.store(false);

    // The first sample is taken after the list was cleared, so it belongs to the new run.
    recordMemorySample();
    appendDiagnosticLineNow("app.starting run=" + runId);
    if (secondInstance)
    {
        noteEvent("another live process owns current-run.json; its run was not reported");
        appendDiagnosticLineNow("another live process owns current-run.json (not reported as a dead run)");
    }
    // From here on, lines written through logEverywhere() also reach the breadcrumbs; earlier ones
    // would have been mixed with the reset above.
    tarnvelle::breadcrumbSinkSlot().set(&DiagnosticManager::breadcrumbSinkTrampoline);

    if (defaultFolderMode)
        installHandlers();
}
