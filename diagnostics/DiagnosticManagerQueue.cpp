// The report queue the page drains: listing, reading, acknowledging, upload
// failures and the quarantine of reports that can never be delivered.
#include "diagnostics/DiagnosticManager.h"

#include "diagnostics/DiagnosticFiles.h"
#include "platform/FileWrite.h"

using namespace tarnvelle::diagnosticfiles;

namespace
{
// An unparsable report younger than one minute is left in the queue, because it may still be in
// the middle of being written.
constexpr juce::int64 unreadableGraceMs = 60000;
// Ten minutes for staging files, longer than for finished names, since a staging name is by itself
// a sign of a write in progress.
constexpr juce::int64 stagingGraceMs = 600000;
// Failures less than one hour after the last counted one do not raise the count, so a burst of
// quick retries counts once.
constexpr juce::int64 failureSpacingMs = 3600000;
// Three days, measured from the first counted failure. It applies together with the minimum of ten
// counted failures in reportUploadFailed.
constexpr juce::int64 failureWindowMs = 259200000;
// The three limits below are applied together by pruneQuarantine: 20 reports, 10 MiB including
// reason files, and 30 days.
constexpr int maxQuarantined = 20;
constexpr juce::int64 maxQuarantineBytes = 10485760;
constexpr juce::int64 maxQuarantineAgeMs = 2592000000LL;

// Accepts the layout that writeQueuedReport builds: 20 digits, "-", an id and ".json". The
// shortest match has a one-character id, 20 + 1 + 1 + 5 = 27. The id characters are not checked
// here, see isPrintableId. Change this together with the name built in writeQueuedReport.
bool isWellFormedReportName(const juce::String& name)
{
    if (name.length() < 27 || ! name.endsWith(".json") || name[20] != '-')
        return false;
    for (int i = 0; i < 20; ++i)
        if (! juce::CharacterFunctions::isDigit(name[i]))
            return false;
    return true;
}

// Requires a name that passed isWellFormedReportName. The id starts after the 20 digits and the
// dash, and the last five characters are ".json".
juce::String reportIdPart(const juce::String& name)
{
    return name.substring(21, name.length() - 5);
}

// True for a non-empty id made of characters 33 to 126, so spaces, control characters and
// non-ASCII text fail. findQueuedReportFile uses this to decide whether an id in a file name can
// be taken at its word.
bool isPrintableId(const juce::String& id)
{
    if (id.isEmpty())
        return false;
    for (auto p = id.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        if (c < 33 || c > 126)
            return false;
    }
    return true;
}

// Looks in the folder itself, not below it. Well-formed names start with a zero-padded millisecond
// time, so sorting by name puts the oldest report first.
juce::Array<juce::File> listReports(const juce::File& queue, const char* pattern)
{
    auto files = queue.findChildFiles(juce::File::findFiles, false, pattern);
    files.sort();
    return files;
}

// Searches in two passes, the cheap one first. Callers hold queueLock, so the file found is not
// acknowledged or quarantined by another call before they use it. An empty File means no match.
juce::File findQueuedReportFile(const juce::File& queue, const juce::String& reportId)
{
    if (reportId.isEmpty() || ! queue.isDirectory())
        return {};
    const auto files = listReports(queue, "*.json");
    for (auto& file : files)
    {
        const auto name = file.getFileName();
        // For "00000001700000000000-ab12.json" the text from index 21 is "ab12.json", which
        // matches the id "ab12" without opening the file.
        if (isWellFormedReportName(name) && name.substring(21) == reportId + ".json")
            return file;
    }
    for (auto& file : files)
    {
        const auto name = file.getFileName();
        // The second pass opens files, so it is kept to names whose id part is not printable.
        // There the id inside the JSON decides.
        if (! isWellFormedReportName(name) || isPrintableId(reportIdPart(name)))
            continue;
        if (readJsonFile(file).getProperty("reportId", "").toString() == reportId)
            return file;
    }
    return {};
}

// A running count of reports moved to quarantine. Pruning does not lower it, so it can exceed the
// number of files present. A missing, empty or non-numeric file counts as 0; the separate empty
// check is needed because containsOnly accepts an empty string.
juce::int64 readQuarantinedTotal(const juce::File& quarantine)
{
    const auto text = quarantine.getChildFile("quarantined-total.txt").loadFileAsString().trim();
    return text.containsOnly("0123456789") && text.isNotEmpty() ? text.getLargeIntValue() : 0;
}

// Gives 0 when the file has no readable modification time, a case getQueuedReports handles
// separately.
juce::int64 modifiedMs(const juce::File& file)
{
    return file.getLastModificationTime().toMilliseconds();
}

// Replaces just an absent value. Anything present, a string included, passes through unconverted.
juce::var numberOr(const juce::var& value, const juce::var& fallback)
{
    return value.isVoid() || value.isUndefined() ? fallback : value;
}
} // namespace

// One hook for the process, empty until someone assigns to the returned reference.
DiagnosticManager::StepHook& DiagnosticManager::queueAccessHook()
{
    static StepHook hook;
    return hook;
}

DiagnosticManager::StepHook& DiagnosticManager::quarantineStepHook()
{
    static StepHook hook;
    return hook;
}

// Called just before the queue is listed, read, moved from or deleted from. These calls come with
// queueLock held, so a hook must not call back into a method that takes that lock.
void DiagnosticManager::queueAccess(const char* step) const
{
    if (auto& hook = queueAccessHook())
        hook(step);
}

// Called after each completed stage of a quarantine: "reason", "notice", then "moved". A hook can
// thus observe the state on disk between two stages.
void DiagnosticManager::quarantineStep(const char* step) const
{
    if (auto& hook = quarantineStepHook())
        hook(step);
}

// Returns the readable reports oldest first and, on the way, moves aside files that have stayed
// unreadable or half written. Log events are collected under the lock and noted after it is
// released.
juce::var DiagnosticManager::getQueuedReports()
{
    // Gives jobs submitted so far up to two seconds to reach the disk. The result is ignored:
    // after a timeout the listing goes ahead with what is there. The wait comes before queueLock
    // is taken, so a writer job that needs that lock can still finish.
    waitForWriter(2000);
    juce::Array<juce::var> result;
    juce::StringArray quarantinedNames, interruptedNames;
    {
        std::lock_guard<std::mutex> guard(queueLock);
        const auto now = juce::Time::currentTimeMillis();
        if (! queueFolder.isDirectory())
            return result;
        const auto quarantine = queueFolder.getSiblingFile("report-quarantine");
        // The notice is itself a new report in the queue folder. The list below is taken
        // beforehand, so the notice shows up in the next call rather than in this one.
        auto notice = [this, now](const juce::var& reason) { queueQuarantineNotice(reason, now); };

        queueAccess("list");
        juce::Array<juce::File> reports;
        // The name check also drops hidden temporary files that end in ".json", since they begin
        // with a dot instead of a digit. Symbolic links are neither returned, counted nor
        // quarantined.
        for (auto& file : listReports(queueFolder, "*.json"))
            if (isWellFormedReportName(file.getFileName()) && ! file.isSymbolicLink())
                reports.add(file);
        // The count is taken before reading, so it includes files that turn out to be unreadable
        // below.
        queuedReportCount.store(reports.size());

        for (auto& file : reports)
        {
            queueAccess("read");
            const auto parsed = readJsonFile(file);
            if (isJsonObject(parsed) && parsed.getProperty("reportId", "").toString().isNotEmpty())
            {
                result.add(parsed);
                continue;
            }
            const auto name = file.getFileName();
            const auto modified = modifiedMs(file);
            // An unknown modification time gives an age equal to the current time, far beyond the
            // grace period, so such a file is not kept waiting for ever. A file changed 30 seconds
            // ago has age 30000 and is left for a later call.
            const auto age = modified > 0 ? now - modified : now;
            if (age < unreadableGraceMs || quarantineSkipList.contains(name))
                continue;
            if (quarantineUnreadableFile(quarantine, file, name, isJsonObject(parsed) ? "no_report_id" : "not_json", now, notice))
                quarantinedNames.add(name);
            else
                quarantineSkipList.add(name);
        }

        // While a writer job is waiting or running, a staging file may belong to it. Jobs run
        // directly by submitToWriter are not in this counter; for those the ten-minute grace
        // period has to be enough.
        if (outstandingJobs.load() == 0)
        {
            queueAccess("list");
            auto staging = listReports(queueFolder, "*.json.part");
            staging.addArray(listReports(queueFolder, ".*_temp*.json"));
            for (auto& file : staging)
            {
                const auto own = file.getFileName();
                // Recovers the final name from the staging name. "N.json.part" loses five
                // characters and becomes "N.json"; ".N_temp3f.json" loses the dot and everything
                // from the last "_temp", then gets ".json" back.
                const auto target = own.endsWith(".part") ? own.dropLastCharacters(5)
                                                          : own.substring(1).upToLastOccurrenceOf("_temp", false, false) + ".json";
                if (! isWellFormedReportName(target) || now - modifiedMs(file) < stagingGraceMs || quarantineSkipList.contains(own)
                    || file.isSymbolicLink())
                    continue;
                // The file is passed with its final name, so in quarantine it ends in ".json" and
                // pruneQuarantine finds it. The skip list uses the staging name, which is what the
                // next listing shows.
                if (quarantineUnreadableFile(quarantine, file, target, "interrupted_write", now, notice))
                    interruptedNames.add(own);
                else
                    quarantineSkipList.add(own);
            }
        }
    }
    for (auto& name : quarantinedNames)
        noteEvent("unreadable diagnostic report " + name + " quarantined");
    for (auto& name : interruptedNames)
        noteEvent("interrupted diagnostic report write " + name + " quarantined");
    return result;
}

// Returns a void value when no file matches or when the file's content does not carry the
// requested id.
juce::var DiagnosticManager::getQueuedReport(const juce::String& reportId)
{
    std::lock_guard<std::mutex> guard(queueLock);
    const auto file = findQueuedReportFile(queueFolder, reportId);
    if (file == juce::File())
        return {};
    queueAccess("read");
    const auto parsed = readJsonFile(file);
    // The file name alone is not enough: the id inside the report must agree before its content is
    // handed out under that id.
    return isJsonObject(parsed) && parsed.getProperty("reportId", "").toString() == reportId ? parsed : juce::var();
}

// Removes a delivered report and returns true just when its file was deleted. An unknown id,
// unreadable content or a mismatching id gives false and leaves the file in place.
bool DiagnosticManager::acknowledgeQueuedReport(const juce::String& reportId)
{
    if (reportId.isEmpty())
        return false;
    bool deleted = false;
    {
        std::lock_guard<std::mutex> guard(queueLock);
        const auto file = findQueuedReportFile(queueFolder, reportId);
        if (file == juce::File())
            return false;
        queueAccess("read");
        const auto parsed = readJsonFile(file);
        // The id is compared with the content before deleting, so a wrongly named file is not lost
        // on behalf of another report.
        if (! isJsonObject(parsed) || parsed.getProperty("reportId", "").toString() != reportId)
            return false;
        queueAccess("delete");
        deleted = file.deleteFile();
        // The failure count belongs to this one report. It goes after the report, so a failed
        // delete keeps the history.
        if (deleted)
            file.getSiblingFile(file.getFileName() + ".attempts").deleteFile();
    }
    if (deleted)
        appendDiagnosticLine("report " + reportId + " delivered");
    return deleted;
}

// Decides whether a failed upload may be tried again. A "rejected" or "too_large" report is
// quarantined at once; other kinds are counted in an ".attempts" file beside the report until both
// the count and the time window are reached. The answer is an object with found, quarantined and
// countedFailures, or plain false before initialisation.
juce::var DiagnosticManager::reportUploadFailed(const juce::var& params, juce::int64 nowMs)
{
    if (! initialised.load())
        return false;
    const auto reportId = params.getProperty("reportId", "").toString();
    const auto kind = params.getProperty("kind", "").toString();
    auto result = makeObject({ { "found", false }, { "quarantined", false }, { "countedFailures", 0 } });
    juce::String reason;
    {
        std::lock_guard<std::mutex> guard(queueLock);
        const auto file = findQueuedReportFile(queueFolder, reportId);
        if (file == juce::File() || ! file.existsAsFile())
            return result;
        result.getDynamicObject()->setProperty("found", true);

        const auto attemptsFile = file.getSiblingFile(file.getFileName() + ".attempts");
        queueAccess("read");
        const auto attempts = readJsonFile(attemptsFile);
        // Properties that are absent read as 0, which is the state before the first counted
        // failure.
        int counted = (int) attempts.getProperty("countedFailures", 0);
        juce::int64 first = (juce::int64) attempts.getProperty("firstCountedAtMs", 0);
        juce::int64 last = (juce::int64) attempts.getProperty("lastCountedAtMs", 0);

        // These kinds skip the counting, so countedFailures then shows just the earlier failures
        // that were counted.
        if (kind == "rejected" || kind == "too_large")
            reason = kind;
        else
        {
            // Failures at 0, 10 and 60 minutes count as two: the second comes too soon after the
            // first, the third is exactly one hour later.
            if (counted == 0 || nowMs - last >= failureSpacingMs)
            {
                ++counted;
                last = nowMs;
                if (first == 0)
                    first = nowMs;
            }
            // Written for uncounted failures too, so that lastStatus follows the latest answer.
            tarnvelle::filewrite::replaceFileWithText(attemptsFile,
                                                      oneLine(makeObject({ { "countedFailures", counted },
                                                                           { "firstCountedAtMs", first },
                                                                           { "lastCountedAtMs", last },
                                                                           { "lastStatus", numberOr(params.getProperty("status", {}), 0) } })),
                                                      "\r\n", tarnvelle::filewrite::Replacement::stateFile());
            // Both conditions must hold. With one failure an hour the tenth is counted after 9
            // hours, yet the report stays queued until 72 hours have passed since the first. A few
            // failures spread over a week are not enough either.
            if (counted >= 10 && nowMs - first >= failureWindowMs)
                reason = "server_error_repeated";
        }
        result.getDynamicObject()->setProperty("countedFailures", counted);

        if (reason.isNotEmpty())
        {
            const auto quarantine = queueFolder.getSiblingFile("report-quarantine");
            // Without the folder the report stays in the queue, and the result says found but not
            // quarantined.
            if (! quarantine.createDirectory())
                return result;
            const auto fileReport = readJsonFile(file);
            // The reason document is stored beside the report and is also the source of the
            // notice. Server text is cut to 500 and 200 characters. A missing payload index
            // becomes -1, which keeps it apart from index 0. The total already includes this
            // report, although its file is updated after the move.
            const auto document = makeObject({ { "reportId", reportId },
                                               { "incidentType", fileReport.getProperty("incidentType", "").toString() },
                                               { "fileName", file.getFileName() },
                                               { "quarantinedAt", juce::Time(nowMs).toISO8601(true) },
                                               { "reason", reason },
                                               { "httpStatus", numberOr(params.getProperty("status", {}), 0) },
                                               { "answer", params.getProperty("answer", "").toString().substring(0, 500) },
                                               { "failedEvent", params.getProperty("failedEvent", "").toString().substring(0, 200) },
                                               { "failedPayloadIndex", numberOr(params.getProperty("failedPayloadIndex", {}), -1) },
                                               { "trimmed", (bool) params.getProperty("trimmed", false) },
                                               { "countedFailures", counted },
                                               { "quarantinedTotal", readQuarantinedTotal(quarantine) + 1 } });
            const auto destination = quarantine.getChildFile(file.getFileName());
            const auto reasonFile = quarantine.getChildFile(file.getFileName() + ".reason");
            // An empty return means the write succeeded. The reason is written before the move so
            // that a report does not arrive in quarantine unexplained. If the process stops in
            // between, the report is still in the queue, and a reason without a report is removed
            // by pruneQuarantine.
            if (tarnvelle::filewrite::replaceFileWithText(reasonFile, oneLine(document), "\r\n", tarnvelle::filewrite::Replacement::stateFile()).isEmpty())
            {
                quarantineStep("reason");
                // This can run with queueLock held because writeQueuedReport does not take that
                // lock.
                queueQuarantineNotice(document, nowMs);
                quarantineStep("notice");
                // An earlier quarantined file of the same name is replaced here, unlike in
                // quarantineUnreadableFile, which picks a new name.
                destination.deleteFile();
                queueAccess("move");
                if (file.moveFileTo(destination))
                {
                    quarantineStep("moved");
                    attemptsFile.deleteFile();
                    // Raised after a successful move, so a failed attempt does not count.
                    tarnvelle::filewrite::replaceFileWithText(quarantine.getChildFile("quarantined-total.txt"), juce::String(readQuarantinedTotal(quarantine) + 1), "\r\n", tarnvelle::filewrite::Replacement::stateFile());
                    result.getDynamicObject()->setProperty("quarantined", true);
                    result.getDynamicObject()->setProperty("reason", reason);
                    pruneQuarantine(quarantine, nowMs);
                    // Removes failure counts whose report has gone. Dropping the nine characters
                    // of ".attempts" gives the report's name.
                    for (auto& orphan : queueFolder.findChildFiles(juce::File::findFiles, false, "*.json.attempts"))
                        if (! queueFolder.getChildFile(orphan.getFileName().dropLastCharacters(9)).existsAsFile())
                            orphan.deleteFile();
                }
                else
                {
                    reasonFile.deleteFile();
                    // Clearing the reason keeps the event below from claiming a quarantine that
                    // did not happen.
                    reason = {};
                }
            }
            else
            {
                reason = {};
            }
        }
    }
    if (reason.isNotEmpty())
        noteEvent("diagnostic report " + reportId + " quarantined: " + reason);
    return result;
}

// Describes a file that may not be JSON at all. The id is therefore taken from the intended name,
// while fileName keeps the name found on disk, for instance one ending in ".part". The "detail"
// property also tells queueQuarantineNotice to add the file's name and size.
juce::var DiagnosticManager::buildUnreadableReason(const juce::File& file, const juce::String& name, const juce::String& detail,
                                                   juce::int64 nowMs, const juce::File& quarantineFolder) const
{
    const auto parsed = readJsonFile(file);
    return makeObject({ { "reportId", isWellFormedReportName(name) ? reportIdPart(name) : juce::String() },
                        { "incidentType", parsed.getProperty("incidentType", "").toString().substring(0, 200) },
                        { "fileName", file.getFileName().substring(0, 200) },
                        { "fileBytes", file.getSize() },
                        { "quarantinedAt", juce::Time(nowMs).toISO8601(true) },
                        { "reason", "unreadable" },
                        { "detail", detail },
                        { "httpStatus", 0 },
                        { "countedFailures", 0 },
                        { "quarantinedTotal", readQuarantinedTotal(quarantineFolder) + 1 } });
}

// Moves one file out of the queue in the order reason, notice, move, total, prune. The name is the
// one intended for the quarantine and must end in ".json". On false the file has not been moved;
// getQueuedReports then puts it on its skip list.
bool DiagnosticManager::quarantineUnreadableFile(const juce::File& quarantineFolder, const juce::File& file, const juce::String& name,
                                                 const juce::String& detail, juce::int64 nowMs,
                                                 const std::function<void(const juce::var&)>& notice)
{
    if (! file.existsAsFile() || ! quarantineFolder.createDirectory())
        return false;
    const auto document = buildUnreadableReason(file, name, detail, nowMs, quarantineFolder);
    auto destination = quarantineFolder.getChildFile(name);
    // Keeps both files when the name is taken. The last five characters, ".json", are removed
    // first so that the number goes before the extension.
    if (destination.exists())
        destination = quarantineFolder.getNonexistentChildFile(name.dropLastCharacters(5), ".json", true);
    // Built from the final destination name, because pruneQuarantine pairs a report with its
    // reason by adding ".reason".
    const auto reasonFile = quarantineFolder.getChildFile(destination.getFileName() + ".reason");
    if (tarnvelle::filewrite::replaceFileWithText(reasonFile, oneLine(document), "\r\n", tarnvelle::filewrite::Replacement::stateFile()).isNotEmpty())
        return false;
    quarantineStep("reason");
    if (notice)
        notice(document);
    quarantineStep("notice");
    queueAccess("move");
    if (! file.moveFileTo(destination))
    {
        // The report is still in the queue, so its reason must not remain in quarantine.
        reasonFile.deleteFile();
        return false;
    }
    quarantineStep("moved");
    queueFolder.getChildFile(name + ".attempts").deleteFile();
    tarnvelle::filewrite::replaceFileWithText(quarantineFolder.getChildFile("quarantined-total.txt"), juce::String(readQuarantinedTotal(quarantineFolder) + 1), "\r\n", tarnvelle::filewrite::Replacement::stateFile());
    pruneQuarantine(quarantineFolder, nowMs);
    return true;
}

// Keeps the newest reports that fit the limits on number, size and age, and deletes the others
// with their reason files. Both quarantine paths call it after the move, when the new report and
// its reason are in place.
void DiagnosticManager::pruneQuarantine(const juce::File& quarantineFolder, juce::int64 nowMs)
{
    if (! quarantineFolder.isDirectory())
        return;
    // A report and its reason file are weighed, kept and deleted as one unit.
    struct Entry
    {
        juce::File report, reason;
        juce::int64 time = 0, bytes = 0;
    };
    std::vector<Entry> entries;
    for (auto& report : quarantineFolder.findChildFiles(juce::File::findFiles, false, "*.json"))
    {
        Entry entry { report, report.getSiblingFile(report.getFileName() + ".reason") };
        // The recorded quarantine time is preferred, since the file's modification time can be
        // much older. It serves as the fallback when the reason is missing or has no usable time.
        entry.time = parseIsoMs(readJsonFile(entry.reason).getProperty("quarantinedAt", "").toString());
        if (entry.time <= 0)
            entry.time = modifiedMs(report);
        entry.bytes = report.getSize() + entry.reason.getSize();
        entries.push_back(entry);
    }
    // Newest first, so the limits fall on older entries. Equal times keep the order in which the
    // files were found.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.time > b.time; });
    int survivors = 0;
    juce::int64 total = 0;
    for (auto& entry : entries)
    {
        // The loop goes on after an entry that does not fit. With 6, 5 and 3 MiB, newest first,
        // the 6 is kept, the 5 is deleted because 11 exceeds 10, and the 3 is kept for a total of
        // 9. An entry of exactly 30 days still stays.
        if (survivors < maxQuarantined && total + entry.bytes <= maxQuarantineBytes && nowMs - entry.time <= maxQuarantineAgeMs)
        {
            ++survivors;
            total += entry.bytes;
            continue;
        }
        entry.report.deleteFile();
        entry.reason.deleteFile();
    }
    // Clears reasons left without a report, such as after a stop before the move. The seven
    // characters dropped are ".reason".
    for (auto& reason : quarantineFolder.findChildFiles(juce::File::findFiles, false, "*.json.reason"))
        if (! quarantineFolder.getChildFile(reason.getFileName().dropLastCharacters(7)).existsAsFile())
            reason.deleteFile();
}

// Tells the receiving side about a quarantine by queueing a small report of its own.
void DiagnosticManager::queueQuarantineNotice(const juce::var& reason, juce::int64 nowMs)
{
    // A quarantined notice does not produce another notice; otherwise one undeliverable notice
    // could lead to an endless chain.
    if (reason.getProperty("incidentType", "").toString() == "diagnostic_report_quarantined")
        return;
    auto details = makeObject({ { "quarantinedReportId", reason.getProperty("reportId", "").toString() },
                                { "quarantinedIncidentType", reason.getProperty("incidentType", "").toString() },
                                { "reason", reason.getProperty("reason", "").toString() },
                                { "httpStatus", numberOr(reason.getProperty("httpStatus", {}), 0) },
                                { "failedEvent", reason.getProperty("failedEvent", "").toString() },
                                { "countedFailures", numberOr(reason.getProperty("countedFailures", {}), 0) },
                                { "trimmed", (bool) reason.getProperty("trimmed", false) },
                                { "quarantinedTotal", numberOr(reason.getProperty("quarantinedTotal", {}), 0) } });
    // Just the documents from buildUnreadableReason have "detail"; a failed upload leaves these
    // three properties out.
    if (reason.hasProperty("detail"))
    {
        details.getDynamicObject()->setProperty("detail", reason.getProperty("detail", "").toString());
        details.getDynamicObject()->setProperty("quarantinedFileName", reason.getProperty("fileName", "").toString());
        details.getDynamicObject()->setProperty("quarantinedFileBytes", numberOr(reason.getProperty("fileBytes", {}), 0));
    }
    const auto notice = makeObject({ { "schemaVersion", 3 },
                                     { "reportId", juce::Uuid().toString() },
                                     { "incidentType", "diagnostic_report_quarantined" },
                                     { "occurredAt", juce::Time(nowMs).toISO8601(true) },
                                     { "appVersion", "1.1.3" },
                                     { "operatingSystem", "Linux" },
                                     { "cpuVendor", juce::SystemStats::getCpuVendor() },
                                     { "cpuModel", juce::SystemStats::getCpuModel() },
                                     { "logicalCpuCount", juce::SystemStats::getNumCpus() },
                                     { "details", details } });
    // The result is not used: quarantining goes on even if the notice could not be written.
    writeQueuedReport(notice, true);
}
