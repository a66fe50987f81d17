// The asynchronous command dispatcher: the methods whose answer comes later.
// It takes a request (and then answers it exactly once, on the message
// thread, through its completion) or declines it for the synchronous
// dispatcher. Work that runs on a lane reads nothing of the window but its
// shutdown flags; its result goes back to the message thread, where a safe
// pointer finds the window, and is dropped when the window is gone or
// shutting down.
#include "app/window/MainWindow.h"

#include "app/session/SessionCommands.h"
#include "bridge/BridgeMethodSets.h"
#include "bridge/BridgeWorkerPools.h"
#include "bridge/MidiWindowGates.h"
#include "windows/MidiEditorWindowRouter.h"
#include "bridge/commands/AuParameterProbe.h"
#include "bridge/commands/RequestResourceDispatch.h"
#include "engine/BoundedPlayback.h"
#include "errors/BridgeErrors.h"
#include "render/BounceCommands.h"
#include "render/MasteringAnalysis.h"
#include "render/MeasurementCommands.h"
#include "requests/RequestParameters.h"
#include "plugins/inserts/InsertManager.h"

using tarnvelle::makeEngineError;
namespace requestresource = tarnvelle::commands::requestresource;

namespace
{
// What a lane job may read of the window: its two shutdown flags, taken on the
// message thread before the job is queued. They are the window's plain state,
// which outlives every lane job (the lanes end before it goes), whereas a safe
// pointer may be read on the message thread only.
struct ShutdownFlags
{
    const std::atomic<bool>* quitConfirmed;
    const std::atomic<bool>* teardownStarted;

    bool raised() const { return quitConfirmed->load() || teardownStarted->load(); }
};
} // namespace

bool MainWindow::tryDispatchAsync(const juce::String& method, const juce::var& params,
                                  std::function<void(const juce::var&)> completion, const juce::String& source)
{
    // The bulk-edit rule, as in the synchronous dispatcher; no recovery gate here.
    applyBulkEditRule(method);

    // The methods whose work exists; the others decline, so the synchronous
    // dispatcher answers their domain's text until their managers arrive.
    if (method == "bridge.dispatchResource")
        return dispatchRequestResource(params, std::move(completion), source);

    if (deviceCommands.tryDispatchAsync(method, params, completion))
        return true;

    if (tryDispatchChooser(method, params, completion))
        return true;

    if (method == "session.hydrate" || method == "session.setProjectPath" || method == "session.prepareReplacement")
        return sessionCommands.tryDispatchAsync(method, params, std::move(completion));

    if (method.startsWith("bounce.")
        && tarnvelle::BounceCommands(bounceManager,
                                     [safe = juce::Component::SafePointer<MainWindow>(this)](const juce::String& event, const juce::var& data) {
                                         if (safe != nullptr && ! safe->isShuttingDown())
                                             safe->pushToJS(event, data);
                                     })
               .tryDispatchAsync(method, params, std::move(completion)))
        return true;

    if (method == "metering.measureTrackLoudness" || method == "metering.measureTrackSpectrum"
        || method == "audio.captureListening")
    {
        const juce::Component::SafePointer<MainWindow> safe(this);
        tarnvelle::MeasurementCommands::Hooks hooks;
        hooks.push = [safe](const juce::String& event, const juce::var& data) {
            if (safe != nullptr)
                safe->pushToJS(event, data);
        };
        hooks.storeSnapshot = [safe](const juce::var& result) {
            return safe != nullptr ? safe->storeBridgeSnapshot(result) : juce::var();
        };
        if (tarnvelle::MeasurementCommands(engineManager, loudnessRenderer, std::move(hooks))
                .tryDispatchAsync(method, params, completion))
            return true;
    }

    // The path is taken only as a full path: never resolved against the working folder.
    if (method == "audio.analyzeFile")
    {
        tarnvelle::requests::RequestParameters p(params);
        const auto path = p.text("filePath");
        const auto expected = p.text("expectedSha256");
        if (p.refused())
        {
            completion(p.refusal());
            return true;
        }
        const auto file = juce::File::isAbsolutePath(path) ? juce::File(path) : juce::File();
        const juce::Component::SafePointer<MainWindow> safe(this);
        const ShutdownFlags shutdown { &quitConfirmed, &teardownStarted };
        auto job = [safe, shutdown, file, expected, completion] {
            if (shutdown.raised())
                return;
            auto result = tarnvelle::analyseMasteringFile(file, shutdown.teardownStarted, expected);
            juce::MessageManager::callAsync([safe, result, completion] {
                if (safe != nullptr && ! safe->isShuttingDown())
                    completion(result);
            });
        };
        queueLaneJob(bridgeWorkerPools.longJobsPool, "longJobs", std::move(job));
        return true;
    }

    // Audio Unit parameter text goes through a helper program on the long-jobs lane.
    if (method == "inserts.probeAuParameterText")
    {
        tarnvelle::requests::RequestParameters p(params);
        const auto insertId = p.text("insertId");
        const auto mode = p.text("mode");
        const auto items = params.getProperty("items", {});
        if (p.refused())
        {
            completion(p.refusal());
            return true;
        }
        if (auto refused = tarnvelle::auprobe::refusal(mode, items))
        {
            completion(*refused);
            return true;
        }
        const auto xml = insertManager.getExternalPluginDescriptionXml(insertId);
        if (xml.isEmpty())
        {
            completion(makeEngineError("NOT_FOUND", "Loaded external insert not found"));
            return true;
        }
        const auto helper = tarnvelle::auprobe::helperFor(juce::File::getSpecialLocation(juce::File::currentExecutableFile));
        const juce::Component::SafePointer<MainWindow> safe(this);
        const ShutdownFlags shutdown { &quitConfirmed, &teardownStarted };
        auto job = [safe, shutdown, helper, request = tarnvelle::auprobe::requestText(xml, mode, items), completion] {
            if (shutdown.raised())
                return;
            auto result = tarnvelle::auprobe::runHelper(helper, request, *shutdown.teardownStarted);
            juce::MessageManager::callAsync([safe, result, completion] {
                if (safe == nullptr || safe->isShuttingDown())
                    return;
                const auto error = result.getProperty("error", {});
                if (result.isObject() && error.isString() && error.toString().isNotEmpty())
                    completion(makeEngineError("PLUGIN_ERROR", error.toString()));
                else
                    completion(result);
            });
        };
        queueLaneJob(bridgeWorkerPools.longJobsPool, "longJobs", std::move(job));
        return true;
    }

    // An audition is answered when it ends. A tick value that is neither a
    // number nor a numeric text (an object, a flag) is no position: it is
    // refused as a non-finite range, not read as 0.
    if (method == "transport.auditionRange")
    {
        const tarnvelle::requests::RequestParameters p(params);
        const auto tick = [](const juce::var& value) {
            return value.isVoid() ? -1.0 : tarnvelle::requests::finiteNumberOf(value).value_or(std::nan(""));
        };
        boundedPlayback.start(tick(p.value("startTicks")), tick(p.value("endTicks")), std::move(completion));
        return true;
    }

    if (tryDispatchRegionJob(method, params, completion) || tryDispatchTempoJob(method, params, completion))
        return true;

    if (pluginCommands.tryDispatchAsync(method, params, completion))
        return true;

    if (tryDispatchExternalStateSave(method, params, completion))
        return true;

    return false;
}

bool MainWindow::dispatchRequestResource(const juce::var& params, std::function<void(const juce::var&)> completion,
                                         const juce::String& source)
{
    const auto path = tarnvelle::requests::textOf(params.getProperty("resourceFile", {})).value_or(juce::String());
    const auto file = juce::File::isAbsolutePath(path) ? juce::File(path) : juce::File();
    if (file == juce::File() || ! tarnvelle::isAllowedBridgeRequestResourceFile(file))
    {
        completion(makeEngineError("VALIDATION", "Invalid bridge request resource path."));
        return true;
    }

    const ShutdownFlags shutdown { &quitConfirmed, &teardownStarted };
    auto job = [window = juce::Component::SafePointer<MainWindow>(this), shutdown, file, completion, source] {
        // Shutting down: nothing is answered and the file stays.
        if (shutdown.raised())
            return;

        auto read = requestresource::readAndDelete(file);
        juce::MessageManager::callAsync([window, read = std::move(read), completion, source] {
            if (window == nullptr || window->isShuttingDown())
                return;
            if (! read.refusal.isVoid())
            {
                completion(read.refusal);
                return;
            }
            window->redispatchCarriedRequest(read.request, completion, source);
        });
    };

    auto registered = std::function<void()>(std::move(job));
    accessInFlightRegistry([&registered, this](tarnvelle::bridge::InFlightRegistry& registry) {
        registered = registry.laneJob(currentBridgeRequestId, "localIo", std::move(registered));
    });
    bridgeWorkerPools.addJob(tarnvelle::BridgeWorkerPools::localIo, std::move(registered));
    return true;
}

void MainWindow::redispatchCarriedRequest(const juce::var& request, std::function<void(const juce::var&)> completion,
                                          const juce::String& source)
{
    int midiGate = 0;
    if (auto refusal = requestresource::refusal(request, source, midiGate); ! refusal.isVoid())
    {
        completion(refusal);
        return;
    }

    const auto method = request.getProperty("method", "").toString();
    const auto params = request.getProperty("params", {});

    if (midiGate != 0)
    {
        // The track ids of the open MIDI editor window; none while it is closed.
        const auto trackIds = midiEditorWindowRouter != nullptr ? midiEditorWindowRouter->getTrackIds() : juce::Array<juce::var>();
        auto gate = midiGate == 1 ? tarnvelle::midieditorwindow::midiEditorWindowGateRefusal(method, params, trackIds)
                                  : tarnvelle::midieditorwindow::midiToolWindowGateRefusal(method, params, trackIds);
        if (! gate.isVoid())
        {
            completion(gate);
            return;
        }
    }

    auto shaped = [window = juce::Component::SafePointer<MainWindow>(this), method, completion](const juce::var& result) {
        if (window == nullptr || window->isShuttingDown())
            return;
        completion(window->prepareBridgeResult(method, result));
    };

    if (tryDispatchAsync(method, params, shaped, source))
        return;
    shaped(dispatchCommand(method, params, source));
}
