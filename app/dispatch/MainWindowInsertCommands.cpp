// The "inserts." domain's hooks: pushes, snapshots, the catalog and schema
// resources, and the session save that writes external plug-in state files.
#include "app/window/MainWindow.h"

#include "app/webview/ResourceProvider.h"
#include "bridge/BridgeWorkerPools.h"
#include "bridge/InFlightRegistry.h"
#include "errors/BridgeErrors.h"
#include "plugins/inserts/InsertManager.h"
#include "plugins/scan/PluginScanner.h"
#include "requests/RequestParameters.h"
#include "windows/InsertTelemetryHub.h"

// The hooks hold the bare window pointer, so whatever keeps them must not outlive the window.
tarnvelle::commands::InsertCommands::Hooks MainWindow::makeInsertCommandHooks()
{
    using Commands = tarnvelle::commands::InsertCommands;
    Commands::Hooks hooks;
    hooks.push = [this](const juce::String& event, const juce::var& data) { pushToJS(event, data); };
    hooks.pushInsertList = [this] { pushInsertListIfChanged(); };
    hooks.pushTrackList = [this] { pushTrackListIfChanged(); };
    hooks.storeSnapshot = [this](const juce::var& value) { return storeBridgeSnapshot(value); };
    hooks.isShuttingDown = [this] { return isShuttingDown(); };
    hooks.storeCatalog = [this](const juce::String& text) { return resourceProvider.storePluginCatalog(text); };
    hooks.storeSchemaPage = [this](const juce::String& path, const juce::String& text) {
        return resourceProvider.tryStoreParameterSchema(path, text, Commands::maxSchemaPages, Commands::maxSchemaBytes);
    };
    // Two stamps match only when both numbers do: { 120, 3 } turns into { 120, 4 } when the
    // blocklist revision rises, though the count of types stays.
    hooks.catalogStamp = [this] {
        return std::pair<int, int> { pluginScanner.getPluginTypesSnapshot().size(), pluginScanner.getBlocklistRevision() };
    };
    hooks.subscribeTelemetry = [this](const juce::String& insertId, unsigned kinds, const juce::String& source) {
        return insertTelemetryHub.subscribe(insertId, kinds, source);
    };
    hooks.unsubscribeTelemetry = [this](const juce::String& subscriptionId) { insertTelemetryHub.unsubscribe(subscriptionId); };
    return hooks;
}

// False declines the request and leaves the completion uncalled. True means it was taken: refusals
// answer at once, a save answers later on the message thread. State is captured here, written on
// the local I/O lane and noted back here.
bool MainWindow::tryDispatchExternalStateSave(const juce::String& method, const juce::var& params,
                                              std::function<void(const juce::var&)> completion)
{
    if ((method != "inserts.getAll" && method != "inserts.getById") || ! (bool) params.getProperty("includeExternalState", false))
        return false;
    // Checked before any capture, so a session that is still loading is not saved half-filled.
    if (hydrationInProgress)
    {
        completion(tarnvelle::makeEngineError("HYDRATING", "The session is still loading; save again once it has opened."));
        return true;
    }

    tarnvelle::requests::RequestParameters p(params);
    // Only the exact text "dirty" narrows a list capture; any other scope captures as "all" does.
    // A single insert ignores the scope.
    const auto scope = p.text("externalStateScope", "all");
    const auto insertId = p.text("insertId");
    if (p.refused())
    {
        completion(p.refusal());
        return true;
    }
    std::vector<InsertManager::ExternalPluginStateCapture> captured;
    const bool isList = method == "inserts.getAll";
    // Fills both the JSON answer and the state blobs now, so the lane job needs nothing from the
    // insert manager.
    auto json = isList ? insertManager.captureAllInsertsForExternalState(captured, scope != "dirty")
                       : insertManager.captureInsertForExternalState(insertId, captured);
    std::vector<tarnvelle::commands::InsertCommands::Capture> captures;
    for (auto& capture : captured)
        captures.push_back({ capture.insertId, std::move(capture.blob) });
    // Taken with the capture, so the files go to the project that was active then, even if another
    // opens while the job waits.
    const auto projectPath = insertManager.getActiveProjectPath();

    // This job reads no shutdown flag: once it runs, it writes what was captured, and closing the
    // window drops only the notes and the answer.
    auto job = [window = juce::Component::SafePointer<MainWindow>(this), json, captures = std::move(captures), projectPath,
                completion, isList] {
        auto outcome = tarnvelle::commands::InsertCommands::writeCapturedStates(projectPath, json, captures);
        juce::MessageManager::callAsync([window, outcome = std::move(outcome), completion, isList] {
            if (window == nullptr || window->isShuttingDown())
                return;
            // One failed id is enough to skip the written note: with two states written and one
            // failed, only the failure is noted.
            if (! outcome.failedIds.isEmpty())
                window->insertManager.noteExternalStateWriteFailed(outcome.failedIds);
            else
                window->insertManager.noteExternalStateWritten(outcome.written);
            // Only a list without an error goes through the snapshot store; a single insert or an
            // error is answered as it is.
            const bool failed = outcome.result.getProperty("error", {}).isObject();
            completion(isList && ! failed ? window->storeBridgeSnapshot(outcome.result) : outcome.result);
        });
    };
    auto registered = std::function<void()>(std::move(job));
    // Wrapped before queuing, so the lane runs the registry's version, tied to the current request
    // id.
    accessInFlightRegistry([&registered, this](tarnvelle::bridge::InFlightRegistry& registry) {
        registered = registry.laneJob(currentBridgeRequestId, "localIo", std::move(registered));
    });
    bridgeWorkerPools.addJob(tarnvelle::BridgeWorkerPools::localIo, std::move(registered));
    return true;
}
