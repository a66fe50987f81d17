#include "diagnostics/DiagnosticManager.h"

#include "platform/AppFolders.h"
#include "platform/JsonReader.h"

#include <juce_events/juce_events.h>

#include <unistd.h>

namespace
{
constexpr int maxBreadcrumbs = 200;
} // namespace

DiagnosticManager& DiagnosticManager::instance()
{
    static DiagnosticManager manager;
    return manager;
}

DiagnosticManager::~DiagnosticManager()
{
    {
        std::lock_guard<std::mutex> guard(writerLock);
        writerStopping = true;
        writerWake.notify_all();
    }
    if (writer.joinable())
        writer.join();
}

juce::File DiagnosticManager::defaultFolder()
{
    return tarnvelle::appfolders::configurationFolder().getChildFile("Diagnostics");
}

void DiagnosticManager::initialise(const juce::File& requestedFolder)
{
    std::lock_guard<std::mutex> guard(lock);
    if (initialised)
        return;

    folder = requestedFolder == juce::File() ? defaultFolder() : requestedFolder;
    folder.createDirectory();
    folder.getChildFile("report-queue").createDirectory();

    // The previous run's record tells whether it ended cleanly.
    const auto record = folder.getChildFile("current-run.json");
    if (record.existsAsFile())
    {
        const auto previous = tarnvelle::JsonReader::parse(record.loadFileAsString());
        previousRunUnclean = ! previous.isObject() || ! (bool) previous.getProperty("cleanShutdown", false);
        record.copyFileTo(folder.getChildFile("previous-run.json"));
    }

    runId = juce::Uuid().toDashedString();
    startedAt = juce::Time::getCurrentTime().toISO8601(true);
    appState = "booting";
    initialised = true;
    writeRunRecordLocked();

    {
        std::lock_guard<std::mutex> traceGuard(traceLock);
        const auto trace = folder.getChildFile("native-trace.log");
        if (trace.existsAsFile())
            trace.moveFileTo(folder.getChildFile("native-trace.previous.log"));
        traceStream = std::make_unique<juce::FileOutputStream>(trace);
        if (traceStream->failedToOpen())
            traceStream.reset();
    }
    if (traceStream != nullptr)
        tarnvelle::traceLineSinkSlot().store(&DiagnosticManager::traceSink);

    tarnvelle::breadcrumbSinkSlot().set([](const juce::String& text) { DiagnosticManager::instance().addBreadcrumb(text); });

    if (previousRunUnclean)
        appendDiagnosticLine("previous run did not shut down cleanly");
}

bool DiagnosticManager::isInitialised() const
{
    std::lock_guard<std::mutex> guard(lock);
    return initialised;
}

juce::File DiagnosticManager::getFolder() const
{
    std::lock_guard<std::mutex> guard(lock);
    return folder;
}

bool DiagnosticManager::previousRunEndedUnexpectedly() const
{
    std::lock_guard<std::mutex> guard(lock);
    return previousRunUnclean;
}

void DiagnosticManager::traceSink(const char* prefix, size_t prefixLength, const char* line, size_t lineLength)
{
    // Runs under the output lock: never writes to stdout or stderr.
    auto& self = instance();
    std::lock_guard<std::mutex> guard(self.traceLock);
    if (self.traceStream == nullptr)
        return;
    self.traceStream->write(prefix, prefixLength);
    self.traceStream->write(line, lineLength);
    self.traceStream->writeByte('\n');
    self.traceStream->flush();
}

void DiagnosticManager::writeRunRecordLocked()
{
    if (! initialised)
        return;
    auto* object = new juce::DynamicObject();
    object->setProperty("runId", runId);
    object->setProperty("pid", (int) getpid());
    object->setProperty("startedAt", startedAt);
    object->setProperty("appState", appState);
    object->setProperty("cleanShutdown", cleanShutdown);
    object->setProperty("sessionLog", tarnvelle::sessionLogFileSlot().getFullPathName());
    folder.getChildFile("current-run.json").replaceWithText(juce::JSON::toString(juce::var(object)), false, false, "\r\n");
}

void DiagnosticManager::appendDiagnosticLine(const juce::String& text)
{
    if (folder != juce::File())
        folder.getChildFile("diagnostic.log").appendText(juce::Time::getCurrentTime().toISO8601(true) + " " + text + "\n", false, false, "\n");
}

void DiagnosticManager::setAppState(const juce::String& state, bool persist)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        if (state.isEmpty() || state == appState)
            return;
        appState = state;
        if (persist && state == "quitting")
            writeRunRecordLocked();
    }
    addBreadcrumb("state " + state);
    if (persist && state != "quitting")
        submitToWriter([this] {
            std::lock_guard<std::mutex> guard(lock);
            writeRunRecordLocked();
        });
}

juce::String DiagnosticManager::getAppState() const
{
    std::lock_guard<std::mutex> guard(lock);
    return appState;
}

void DiagnosticManager::addBreadcrumb(const juce::String& text)
{
    std::lock_guard<std::mutex> guard(lock);
    breadcrumbs.add(juce::Time::getCurrentTime().toISO8601(true) + " " + text);
    if (breadcrumbs.size() > maxBreadcrumbs)
        breadcrumbs.removeRange(0, breadcrumbs.size() - maxBreadcrumbs);
}

juce::StringArray DiagnosticManager::getBreadcrumbs() const
{
    std::lock_guard<std::mutex> guard(lock);
    return breadcrumbs;
}

bool DiagnosticManager::enqueueLiveReport(const juce::String& kind, DetailsBuilder builder, Done done, bool persistRunRecord)
{
    juce::File queue;
    juce::String currentRun, currentState;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (! initialised)
        {
            if (done)
                done(false);
            return false;
        }
        queue = folder.getChildFile("report-queue");
        currentRun = runId;
        currentState = appState;
    }

    submitToWriter([this, kind, builder = std::move(builder), done = std::move(done), persistRunRecord, queue, currentRun, currentState] {
        auto* report = new juce::DynamicObject();
        report->setProperty("schemaVersion", 3);
        report->setProperty("incidentType", kind);
        report->setProperty("runId", currentRun);
        report->setProperty("appState", currentState);
        report->setProperty("createdAt", juce::Time::getCurrentTime().toISO8601(true));
        report->setProperty("details", builder ? builder() : juce::var());

        queue.createDirectory();
        const auto file = queue.getChildFile(kind + "-" + juce::String(juce::Time::currentTimeMillis()) + ".json").getNonexistentSibling();
        const bool written = file.replaceWithText(juce::JSON::toString(juce::var(report), true) + "\n", false, false, "\n");

        if (persistRunRecord)
        {
            std::lock_guard<std::mutex> guard(lock);
            writeRunRecordLocked();
        }
        if (done)
            juce::MessageManager::callAsync([done, written] { done(written); });
    });
    return true;
}

bool DiagnosticManager::reportWebProcessTerminated(const juce::String& reason, const juce::String& surface, const juce::String& recovery)
{
    if (getAppState() == "quitting")
    {
        std::lock_guard<std::mutex> guard(lock);
        appendDiagnosticLine("renderer exited while quitting (not reported): " + reason + " " + surface);
        return false;
    }
    return enqueueLiveReport("webkit_renderer_terminated", [reason, surface, recovery] {
        auto* details = new juce::DynamicObject();
        details->setProperty("reason", reason);
        details->setProperty("surface", surface);
        details->setProperty("recovery", recovery);
        details->setProperty("toolkit", "WebKitGTK");
        return juce::var(details);
    }, {}, true);
}

void DiagnosticManager::submitToWriter(std::function<void()> job)
{
    std::lock_guard<std::mutex> guard(writerLock);
    if (writerStopping)
        return;
    if (! writer.joinable())
        writer = std::thread([this] { writerLoop(); });
    writerJobs.push_back(std::move(job));
    ++submittedJobs;
    writerWake.notify_all();
}

void DiagnosticManager::writerLoop()
{
    std::unique_lock<std::mutex> guard(writerLock);
    for (;;)
    {
        writerWake.wait(guard, [this] { return writerStopping || ! writerJobs.empty(); });
        if (writerJobs.empty())
            return;
        auto job = std::move(writerJobs.front());
        writerJobs.pop_front();
        guard.unlock();
        job();
        guard.lock();
        ++completedJobs;
        writerWake.notify_all();
    }
}

bool DiagnosticManager::waitForWriter(int timeoutMs)
{
    std::unique_lock<std::mutex> guard(writerLock);
    const auto target = submittedJobs;
    return writerWake.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return completedJobs >= target; });
}

void DiagnosticManager::markCleanShutdown()
{
    if (! isInitialised())
        return;
    waitForWriter(2000);
    tarnvelle::breadcrumbSinkSlot().clear();
    {
        std::lock_guard<std::mutex> guard(lock);
        cleanShutdown = true;
        writeRunRecordLocked();
    }
    tarnvelle::traceLineSinkSlot().store(nullptr);
    std::lock_guard<std::mutex> traceGuard(traceLock);
    traceStream.reset();
}
