// Placeholders of unavailable plug-ins replaced by the real plug-in once it
// can be created, one per message-loop turn, only in a finalised session.
#include "app/session/SessionCommands.h"

#include "app/window/MainWindow.h"
#include "diagnostics/LogLine.h"
#include "engine/EngineManager.h"
#include "platform/JsonReader.h"
#include "platform/SerialLane.h"
#include "plugins/inserts/InsertManager.h"


namespace tarnvelle
{
namespace
{
// Shared by the hooks of one pass. ids and externalStateRefs use the same index, and
// editGeneration is the edit the pass was started for.
struct ActivationPass
{
    juce::StringArray ids;
    std::vector<juce::var> externalStateRefs;
    juce::String projectPath;
    int editGeneration = 0;
    bool anyActivated = false;
};
} // namespace

// Collects the placeholders to try and hands them to SteppedRestore as hooks. An empty list of ids
// means every eligible placeholder; the retry and the rerun pass an empty list, so they may cover
// more than the first request named.
void SessionCommands::activateUnavailableInserts(const juce::StringArray& requestedIds)
{
    auto& window = mainWindow;
    auto& engine = window.engineManager;
    const auto safe = handle();
    // Every refusal below asks again a second later; one such retry waits at
    // most, or each call made while the session is busy (the timer's, a
    // scan's, a cancelled pass's) would start a chain of its own.
    const auto retryActivationLater = [](Handle later) {
        if (later == nullptr || later->pendingActivationRetries > 0)
            return;
        ++later->pendingActivationRetries;
        juce::Timer::callAfterDelay(1000, [later] {
            if (later == nullptr)
                return;
            // Lowered before the call, so that a session that is still busy can schedule the next
            // retry.
            --later->pendingActivationRetries;
            later->activateUnavailableInserts({});
        });
    };

    if (window.hasTeardownStarted())
        return;
    if (window.activationPassActive)
    {
        // No second pass runs beside the first. endPass sees this flag and starts one over all
        // placeholders.
        activationRerunRequested = true;
        return;
    }
    const auto* edit = engine.getEdit();
    const bool recording = edit != nullptr && edit->getTransport().isRecording();
    if (window.hydrationInProgress || recording || currentRun != nullptr)
    {
        retryActivationLater(safe);
        return;
    }
    // No retry is scheduled here: -1 means the session is not finalised, and differing numbers
    // mean the edit has been replaced since its finalize.
    if (window.hydratedEditGeneration < 0 || engine.editGeneration != window.hydratedEditGeneration)
        return;

    auto pass = std::make_shared<ActivationPass>();
    for (const auto& placeholder : window.insertManager.getUnavailableInserts())
    {
        if (placeholder.reason == "unsupported_by_this_version")
            continue;
        if (! requestedIds.isEmpty() && ! requestedIds.contains(placeholder.insertId))
            continue;
        pass->ids.add(placeholder.insertId);
        // Added even when the saved insert has no reference, so that the indices stay in step with
        // ids.
        pass->externalStateRefs.push_back(JsonReader::parse(placeholder.savedInsertText).getProperty("externalStateRef", {}));
    }
    if (pass->ids.isEmpty())
        return;
    pass->projectPath = sessionProjectPath;
    pass->editGeneration = engine.editGeneration;

    // Set before the stepping starts and lowered in endPass, which both the completed and the
    // cancelled path call.
    window.activationPassActive = true;
    const auto line = "[inserts] trying " + juce::String(pass->ids.size()) + " inactive insert(s) again after a plug-in list change";
    logEverywhere(line);

    auto endPass = [safe, pass] {
        if (safe == nullptr)
            return;
        safe->mainWindow.activationPassActive = false;
        safe->mainWindow.pushInsertListIfChanged();
        if (pass->anyActivated)
            safe->mainWindow.pushTrackListIfChanged();
        auto& commands = *safe.get();
        // The active flag is already down at this point, otherwise the new call would just set the
        // rerun flag again. The exchange clears the request first, so one request leads to one
        // further pass.
        if (std::exchange(commands.activationRerunRequested, false))
            commands.activateUnavailableInserts({});
    };

    SteppedRestore::Hooks hooks;
    hooks.count = pass->ids.size();
    // Repeats the conditions of the start, since the session can change between steps. A pass
    // started for edit generation 12 stops once the engine is at 13, or once a cancel or reset has
    // set the finalised generation to -1.
    hooks.isStillValid = [safe, pass] {
        if (safe == nullptr || safe->mainWindow.hasTeardownStarted() || safe->mainWindow.hydrationInProgress)
            return false;
        const auto& engineManager = safe->mainWindow.engineManager;
        const auto* currentEdit = engineManager.getEdit();
        return safe->mainWindow.hydratedEditGeneration >= 0 && pass->editGeneration == engineManager.editGeneration
               && pass->editGeneration == safe->mainWindow.hydratedEditGeneration
               && (currentEdit == nullptr || ! currentEdit->getTransport().isRecording());
    };
    hooks.deferWhileEditorCall = [safe](std::function<void()> function) {
        return safe != nullptr && safe->mainWindow.insertManager.deferWhileExternalEditorCallIsActive(std::move(function));
    };
    // A state file can be looked up only with a project path and a reference that is an object;
    // otherwise the insert goes on without preparation.
    hooks.needsPreparation = [pass](int index) {
        return pass->projectPath.isNotEmpty() && pass->externalStateRefs[(size_t) index].getDynamicObject() != nullptr;
    };
    // Captures its own copies of the path and the references and calls a static function that may
    // run on any thread, so it touches neither the window nor the pass.
    hooks.prepare = [projectPath = pass->projectPath, references = pass->externalStateRefs](int index) {
        return prepareExternalState(projectPath, references[(size_t) index]);
    };
    hooks.runOnWorker = [safe](std::function<void()> job) {
        if (safe != nullptr)
            safe->mainWindow.hydrateReadPool.addJob(std::move(job));
    };
    hooks.restore = [safe, pass](int index, const std::optional<hydration::PreparedExternalPluginState>& prepared) {
        if (safe == nullptr)
            return;
        // A single success is enough for endPass to push the track list as well; a failed insert
        // does not stop the pass.
        if (safe->mainWindow.insertManager.activateUnavailableInsert(pass->ids[index], prepared))
            pass->anyActivated = true;
    };
    hooks.onComplete = endPass;
    // endPass goes first, so the pass is no longer active when the retry comes a second later. If
    // its rerun has already scheduled a retry, the pending count keeps this one from adding
    // another.
    hooks.onCancelled = [safe, endPass, retryActivationLater] {
        endPass();
        if (safe != nullptr && ! safe->mainWindow.hasTeardownStarted())
            retryActivationLater(safe);
    };
    SteppedRestore::start(std::move(hooks));
}
} // namespace tarnvelle
