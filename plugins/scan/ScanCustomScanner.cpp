/*
 * Decides for each file whether it is scanned in this process or by a worker, and records how the
 * attempt ended. One worker is kept across files and replaced after a crash; if none can be
 * launched, the file is scanned in process. Cancelling only sets a flag, which is polled between
 * steps and inside the wait. The coordinator reports load errors and interruptions back through
 * this scanner, and both are cleared at the start of each file.
 */
#include "plugins/scan/ScanCustomScanner.h"

#include "audioengine/engine/Engine.h"
#include "audioengine/engine/EngineBehaviour.h"
#include "audioengine/engine/UIBehaviour.h"
#include "audioengine/plugins/PluginManager.h"
#include "plugins/scan/LibraryChecks.h"
#include "plugins/scan/ScanCoordinator.h"
#include "plugins/scan/ScanWorkerProtocol.h"

namespace tarnvelle::pluginscan
{
namespace
{
const char* const errorPrefix = "*** ERROR: ";

// A substring test, so "VST" also covers "VST3".
bool goesToWorker(const juce::AudioPluginFormat& format)
{
    const auto name = format.getName();
    return name.containsIgnoreCase("VST") || name.containsIgnoreCase("LADSPA");
}
} // namespace

ScanCustomScanner::ScanCustomScanner(audioengine::Engine& e) : engine(e) {}

ScanCustomScanner::~ScanCustomScanner() = default;

void ScanCustomScanner::installOn(audioengine::Engine& engine)
{
    auto scanner = std::make_unique<ScanCustomScanner>(engine);
    // Taken before the move, which leaves the unique_ptr empty.
    auto* raw = scanner.get();
    auto& manager = engine.getPluginManager();
    manager.setCustomScanner(std::move(scanner));
    // The list owns the scanner for as long as the engine lives.
    manager.cancelScanCallback = [raw] { raw->cancelRequested = true; };
}

bool ScanCustomScanner::shouldAbortScan() const
{
    return cancelRequested.load() || shouldExit();
}

void ScanCustomScanner::storeOutcome(int code)
{
    engine.getPluginManager().workerScanOutcome.exchange(code);
}

// An empty string clears the previous reason, as happens at the start of each file and when a
// FOUND carries no loadError.
void ScanCustomScanner::noteLoadError(const juce::String& error)
{
    engine.getPluginManager().lastScanLoadError = error.trim();
}

// Runs plug-in code in the application itself, so a crash here is not contained. The loader's
// reason is looked up only when no type was found.
void ScanCustomScanner::scanInProcess(juce::AudioPluginFormat& format, juce::OwnedArray<juce::PluginDescription>& results,
                                      const juce::String& file)
{
    findTypesForFile(format, results, file);
    if (results.isEmpty())
        noteLoadError(libraryLoadError(pluginLibraryFile(file)));
}

bool ScanCustomScanner::findPluginTypesFor(juce::AudioPluginFormat& format, juce::OwnedArray<juce::PluginDescription>& results,
                                           const juce::String& file)
{
    auto& manager = engine.getPluginManager();
    // The paths that return true store no code, so this 0 is what they leave behind. A file that
    // was answered but holds no plug-ins also ends as 0.
    storeOutcome(0);
    noteLoadError({});
    scanInterrupted = false;

    if (! manager.usesSeparateProcessForScanning() || ! goesToWorker(format))
    {
        scanInProcess(format, results, file);
        return true;
    }

    // A worker can die after its last answer. Its coordinator still counts as launched, so it has
    // to go before the launch check below.
    if (masterProcess != nullptr && masterProcess->crashed.load())
        masterProcess.reset();
    if (masterProcess == nullptr)
        masterProcess = std::make_unique<ScanCoordinator>();

    const juce::File executable(engine.getEngineBehaviour().getPluginScanWorkerExecutable());
    auto showWarning = [this] {
        engine.getUIBehaviour().showWarningAlert(
            TRANS("Plugin Scanning..."),
            TRANS("There are some problems in launching a child-process to scan for plugins.") + "\n\n"
                + TRANS("If you have a virus-checker or firewall running, you may need to temporarily disable it for the scan to work correctly."));
    };

    if (! masterProcess->ensureChildProcessLaunched(executable, showWarning))
    {
        juce::Logger::writeToLog(juce::String(errorPrefix) + "Falling back to scanning in main process..");
        masterProcess.reset();
        scanInProcess(format, results, file);
        return true;
    }

    // Both attempts use the same id without confusion, since the retry's new coordinator starts
    // with an empty reply queue.
    const auto requestId = juce::Random().nextInt();
    const auto timeoutMs = manager.scanTimeoutMs.load();
    bool sent = false;

    if (! shouldAbortScan())
    {
        sent = masterProcess->sendScanRequest(format.getName(), file, requestId);
        if (sent && ! shouldAbortScan()
            && masterProcess->waitForReply(requestId, file, results, *this, format.getName(), timeoutMs))
            return true;
    }

    // One retry with a fresh worker after a crash.
    if (sent && masterProcess->crashed.load() && ! masterProcess->timedOut.load() && ! shouldAbortScan())
    {
        // Destroying the old coordinator kills what is left of its worker.
        masterProcess = std::make_unique<ScanCoordinator>();
        if (! masterProcess->ensureChildProcessLaunched(executable, showWarning) || shouldAbortScan())
            sent = false;
        else if (! masterProcess->sendScanRequest(format.getName(), file, requestId))
            sent = false;
        else if (! shouldAbortScan() && masterProcess->waitForReply(requestId, file, results, *this, format.getName(), timeoutMs))
            return true;
    }

    // The order decides when several conditions hold: a cancel outranks an interruption, and both
    // outrank the worker's own failures. If the retry's worker sends READY and then crashes,
    // workerReplied and crashed are true and the code is 2; if it dies before READY, the code is
    // 3.
    int code = 3;
    if (shouldAbortScan())
        code = 4;
    else if (scanInterrupted)
        code = 5;
    else if (! sent || masterProcess == nullptr || ! masterProcess->workerReplied.load())
        code = 3;
    else if (masterProcess->timedOut.load())
        code = 1;
    else if (masterProcess->crashed.load())
        code = 2;
    storeOutcome(code);
    return false;
}

void ScanCustomScanner::scanFinished()
{
    juce::Logger::writeToLog("----- Ended Plugin Scan");
    // Cleared before the callback, so a scan started from there does not begin cancelled. The
    // worker is gone by then too.
    cancelRequested = false;
    masterProcess.reset();
    if (auto& callback = engine.getPluginManager().scanCompletedCallback)
        callback();
}
} // namespace tarnvelle::pluginscan
