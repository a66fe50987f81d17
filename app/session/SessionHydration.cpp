// Opening a session document into the engine: the start of a hydration, its
// reply, the page's finalize, cancellation, reset and the watchdog.
#include "app/session/SessionCommands.h"

#include "app/session/SessionHydrationDocument.h"
#include "app/session/SessionHydrationServices.h"
#include "app/window/MainWindow.h"
#include "audioengine/model/EditUtilities.h"
#include "engine/EngineManager.h"
#include "errors/BridgeErrors.h"
#include "monitoring/AudioDropoutMonitor.h"
#include "monitoring/PerformanceProfiler.h"
#include "plugins/inserts/InsertManager.h"
#include "render/BounceManager.h"
#include "timeline/MarkerManager.h"
#include "timeline/RegionManager.h"

#include <cmath>
#include <iostream>

namespace tarnvelle
{
namespace
{
const char* const busyMessage = "A bounce you cancelled is still stopping. Wait a moment, then open the session again.";
const char* const cancelledMessage = "Session loading stopped because the session was closed or replaced.";

juce::var makeObject(std::initializer_list<std::pair<const char*, juce::var>> members)
{
    auto object = std::make_unique<juce::DynamicObject>();
    for (const auto& [key, value] : members)
        object->setProperty(key, value);
    return juce::var(object.release());
}
} // namespace

double SessionCommands::now() const
{
    return mainWindow.hiResNowMs();
}

juce::String SessionCommands::elapsedText() const
{
    return juce::String(now() - hydrationStartMs, 1);
}

// The optional members are left out rather than sent empty: a paint token of 0 stands for no wait,
// and namesPlugin needs a name to refer to. The generation sent is the window's current one, not
// that of a particular run.
void SessionCommands::pushHydrationProgress(const juce::String& phase, int current, int total, const juce::String& pluginName,
                                            int paintToken, bool namesPlugin)
{
    auto payload = std::make_unique<juce::DynamicObject>();
    payload->setProperty("phase", phase);
    payload->setProperty("current", current);
    payload->setProperty("total", total);
    if (pluginName.isNotEmpty())
        payload->setProperty("pluginName", pluginName);
    if (paintToken > 0)
        payload->setProperty("paintToken", paintToken);
    if (namesPlugin && pluginName.isNotEmpty())
        payload->setProperty("namesPlugin", true);
    payload->setProperty("hydrationGeneration", hydrationGeneration);
    mainWindow.pushToJS("hydrationProgress", juce::var(payload.release()));
}

// The deadline is kept beside the timer because hydrationWatchdogFired checks it against the same
// clock. Rounding up keeps the timer from being set shorter than the delay: 20.2 ms becomes 21.
void SessionCommands::armWatchdog(double delayMs)
{
    watchdogDeadlineMs = now() + delayMs;
    mainWindow.hydrationWatchdog.stopTimer();
    mainWindow.hydrationWatchdog.startTimer(juce::jmax(1, (int) std::ceil(delayMs)));
}

//==============================================================================
void SessionCommands::beginSessionHydrate(const juce::var& document, Completion completion)
{
    // The refusals come in order of cost: the editor call and the bounce are checked before any
    // hydration state changes, whereas a failure of prepareForEditReplacement has to undo what was
    // set up by then.
    auto& window = mainWindow;
    auto& engine = window.engineManager;
    const auto safe = handle();
    // Dropouts counted before a new session no longer suggest a larger buffer.
    AudioDropoutMonitor::instance().restartProblemCount = true;

    // A native plug-in editor call on the stack must return before the edit goes.
    if (window.insertManager.deferWhileExternalEditorCallIsActive([safe, document, completion] {
            // The deferred call runs this whole method again, so it needs its own copies of the
            // document and the completion, and it looks through the handle because the window may
            // be closing by then.
            if (safe != nullptr && ! safe->mainWindow.hasTeardownStarted())
                safe->beginSessionHydrate(document, completion);
        }))
        return;

    // Must stay ahead of the state changes below: on this refusal the generation and the current
    // run are untouched, so a hydration already under way carries on.
    if (! window.bounceManager.cancelActiveRender())
    {
        if (completion)
            completion(makeEngineError(bridge::errorcode::engineBusy, busyMessage));
        return;
    }

    insertTotal = 0;
    // No count of pending plug-ins equals -1, so the first finalize of this hydration writes its
    // note whatever the count is.
    lastReportedPendingCount = -1;
    // From here on a finalize or cancel that names an earlier generation no longer matches.
    ++hydrationGeneration;
    pluginWaitStartMs = 0.0;
    window.hydrationInProgress = true;
    hydrationStartMs = now();

    // Notices of the new session are given afresh.
    engine.disarmTrackInputNotices();
    engine.dropoutNoticeGiven = false;
    hydration::services::restartDropoutBaseline(engine.getDropoutPoller());

    auto run = std::make_shared<SessionHydrationRun>();
    run->generation = hydrationGeneration;
    // The run now owns the completion. Whoever ends the run (finishSessionHydrate, cancelRun or
    // the refusal below) moves it into a local first, which keeps it alive during the call even if
    // the run is let go inside it.
    run->completion = std::move(completion);
    window.hydrationPaintWait.replaceRun(currentRun, run);

    // Region restore mode and hydrationInProgress are raised together and must be lowered
    // together; the refusal below, completeHydration and resetSession each do so.
    hydration::services::setRegionRestoreMode(window.regionManager, true);
    armWatchdog(watchdogMs);

    pushHydrationProgress("Preparing audio engine", 0, 1);
    if (! window.prepareForEditReplacement())
    {
        window.hydrationInProgress = false;
        hydration::services::setRegionRestoreMode(window.regionManager, false);
        window.hydrationWatchdog.stopTimer();
        // Compared first, so that a newer run that has taken the slot in the meantime is not
        // dropped. The generation stays advanced after this refusal.
        if (currentRun == run)
            currentRun = nullptr;
        if (auto reply = std::move(run->completion))
            reply(makeEngineError(bridge::errorcode::engineBusy, busyMessage));
        return;
    }

    hydration::SessionDocumentRestore restore(engine, [this](const juce::String& phase, int current, int total) {
        pushHydrationProgress(phase, current, total);
    });
    restore.replaceEdit();
    // Read after replaceEdit, so that the run carries the generation of the edit it fills.
    run->editGeneration = engine.editGeneration;

    hydration::RestoreFailures failures;
    restore.restore(document, failures);
    run->failures = failures.count;
    run->failureDetails = failures.details;

    const auto inserts = document.getProperty("inserts", {});
    // Without an insert list the reply goes out at once and run->inserts stays void, which also
    // keeps finishSessionHydrate from recording a plug-in phase. An empty list still takes the
    // path through startInsertRestore.
    if (! inserts.isArray())
    {
        finishSessionHydrate(run);
        return;
    }

    run->inserts = inserts;
    insertTotal = inserts.size();
    // Kept as an offset from the start of the hydration, not as a clock time. With a start at 1000
    // and plug-ins from 1400 it holds 400; a finish at 2150 then gives 2150 - 1000 - 400 = 750 ms.
    run->pluginStepStartMs = now() - hydrationStartMs;
    pushHydrationProgress("Restoring plug-ins", 0, insertTotal);
    // The run keeps its own copy of the path, so a later change of sessionProjectPath does not
    // reach it.
    run->projectPath = sessionProjectPath;
    // An entry without a reference adds a void value, so that this list keeps the same indices as
    // the inserts.
    for (const auto& entry : *inserts.getArray())
        run->externalStateRefs.push_back(entry.getProperty("externalStateRef", {}));
    startInsertRestore(run);
}

// Answers "session.hydrate" but does not end the hydration: hydrationInProgress stays set until
// completeHydration or resetSession lowers it. Clearing currentRun matters to the watchdog, which
// re-arms itself as long as a run is there and completes the hydration once there is none.
void SessionCommands::finishSessionHydrate(const RunPtr& run)
{
    auto& window = mainWindow;
    if (currentRun == run)
        currentRun = nullptr;

    if (run->inserts.isArray())
        PerformanceProfiler::instance().recordCompletedPhase("native plug-in creation and state restore",
                                                             now() - hydrationStartMs - run->pluginStepStartMs, {});

    // Held while the hydration is in progress, except the transport state.
    window.pushTrackListIfChanged();
    window.pushTransportStateIfChanged();
    window.pushInsertListIfChanged();

    PerformanceProfiler::instance().note("native hydration batch complete totalMs=" + elapsedText()
                                         + " failures=" + juce::String(run->failures) + " plugins=" + juce::String(insertTotal));

    auto reply = std::make_unique<juce::DynamicObject>();
    // One failure is enough to make this false, yet the edit stays in place with what could be
    // restored. The details are joined into one text, such as "a; b" for two failures.
    reply->setProperty("success", run->failures == 0);
    reply->setProperty("hydrationGeneration", run->generation);
    if (run->failures > 0)
    {
        reply->setProperty("failures", run->failures);
        reply->setProperty("failureDetails", run->failureDetails.joinIntoString("; "));
    }
    if (auto completion = std::move(run->completion))
        completion(juce::var(reply.release()));
}

// Serves a run that was cancelled as well as one that a newer hydration has replaced. If run 4
// gives way to run 5, neither the slot nor the generation matches, so the window's state is left
// to run 5 and only the completion of run 4 is answered.
void SessionCommands::cancelRun(const RunPtr& run)
{
    if (mainWindow.hasTeardownStarted())
        return;
    if (currentRun == run)
        currentRun = nullptr;
    // A hydration that was already finalised or reset is not completed a second time. The snapshot
    // sent by completeHydration goes out before the cancelled reply.
    if (mainWindow.hydrationInProgress && run->generation == hydrationGeneration)
        completeHydration("hydration cancelled");
    if (auto completion = std::move(run->completion))
        completion(makeEngineError(bridge::errorcode::hydrationCancelled, cancelledMessage));
}

// The common end of a finalised, cancelled or timed-out hydration. The order counts: the edit is
// settled first, then the in-progress flag falls, and only then are the lists pushed, since they
// are held back while it is set.
void SessionCommands::completeHydration(const juce::String& reason)
{
    auto& window = mainWindow;
    auto& engine = window.engineManager;

    if (auto* edit = engine.getEdit())
    {
        for (auto* track : audioengine::getAudioTracks(*edit))
        {
            const bool isolate = engine.shouldTrackBeSoloIsolated(*track);
            // Written only where the value differs, and before the edit's change time is read
            // below, so that the time handed over is taken after these writes.
            if (track->isSoloIsolate() != isolate)
                track->setSoloIsolate(isolate);
        }
        // The restore itself is not a change the user made in an editor.
        window.insertManager.pollPluginEditorChange(edit->getTimeOfLastChange(), true, now());
    }

    window.hydrationInProgress = false;
    hydration::services::setRegionRestoreMode(window.regionManager, false);
    window.hydrationWatchdog.stopTimer();

    engine.endHydrationGraphHold(reason, true);
    engine.armTrackInputNotices();

    // The pushes compare against the last text sent. Forgetting those texts first makes the
    // snapshot go out even where a list looks unchanged.
    clearHydrationListDedupCaches();
    emitCoherentHydrationSnapshot();
    window.insertManager.clearLegacyStates();
}

// Callers must have lowered hydrationInProgress and cleared the dedup caches beforehand, as
// completeHydration and resetSession do; otherwise some of these pushes may send nothing.
void SessionCommands::emitCoherentHydrationSnapshot()
{
    auto& window = mainWindow;
    window.pushTrackListIfChanged();
    window.pushRegionListIfChanged(false);
    hydration::services::pushSendList(window);
    window.pushInsertListIfChanged();
    window.pushMarkerListIfChanged();
    window.pushTransportStateIfChanged();
}

void SessionCommands::clearHydrationListDedupCaches()
{
    mainWindow.clearListPushTexts();
    hydration::services::resetRegionListPush(mainWindow.regionManager);
    hydration::services::forgetSendListText(mainWindow);
}

//==============================================================================
juce::var SessionCommands::hydrateProgressPainted(const juce::var& params)
{
    const int token = params.getProperty("token", 0);
    const auto text = params.getProperty("paintedText", juce::String()).toString();
    const bool released = mainWindow.hydrationPaintWait.acknowledge(token);
    // An answer for another wait is still reported as released, but the recorded time and text
    // belong to the insert being announced and are left alone.
    if (released && token == announcedPaintToken)
    {
        paintAnswerMs = now();
        paintedText = text;
    }
    return makeObject({ { "released", released } });
}

juce::var SessionCommands::cancelHydrate(const juce::var& params)
{
    const int generation = params.getProperty("generation", -1);
    // A missing or negative generation means whichever hydration is current. With 7 current, a
    // request naming 6 changes nothing and answers cancelled as false.
    const bool matches = generation < 0 || generation == hydrationGeneration;
    bool cancelled = false;
    if (currentRun != nullptr)
    {
        if (matches)
        {
            mainWindow.hydratedEditGeneration = -1;
            // Cancelling means emptying the slot: the dropped run finds itself replaced, and
            // cancelRun does the rest. This reply therefore does not wait for the hydration state
            // to be wound up.
            mainWindow.hydrationPaintWait.replaceRun(currentRun, RunPtr());
            cancelled = true;
        }
    }
    else if (matches)
    {
        // No run is left to stop, but the session no longer counts as finalised, which keeps
        // inactive inserts from being activated in it.
        mainWindow.hydratedEditGeneration = -1;
    }
    return makeObject({ { "cancelled", cancelled } });
}

// Meant to be called again while it answers pending as true. A call for an older generation
// succeeds as stale and touches nothing; a missing generation is taken as the current one.
juce::var SessionCommands::hydrateFinalize(const juce::var& params)
{
    auto& window = mainWindow;
    const int generation = params.getProperty("generation", -1);
    if (generation >= 0 && generation != hydrationGeneration)
        return makeObject({ { "success", true }, { "stale", true } });

    // Reached when something else has ended the hydration, for instance the watchdog. The edit
    // generation is still recorded, because activation of inactive inserts depends on it.
    if (! window.hydrationInProgress)
    {
        window.hydratedEditGeneration = window.engineManager.editGeneration;
        return makeObject({ { "success", true }, { "pending", false }, { "alreadyFinalized", true } });
    }

    const int pending = window.insertManager.getInitialisingExternalPluginCount();
    // The pending count comes from the insert manager, not from this run, so it is kept from going
    // below zero: 5 inserts with 2 pending give 3, while 0 inserts with 1 pending give 0.
    const int complete = juce::jmax(0, insertTotal - pending);
    if (pending != lastReportedPendingCount)
    {
        PerformanceProfiler::instance().note("async plug-ins complete=" + juce::String(complete) + "/" + juce::String(insertTotal)
                                             + " pending=" + juce::String(pending) + " totalMs=" + elapsedText());
        lastReportedPendingCount = pending;
    }

    if (pending >= 1)
    {
        // The page has restored its parts by its first finalize: from here on
        // the opening waits for the plug-ins alone.
        if (pluginWaitStartMs <= 0.0)
            pluginWaitStartMs = now();
        return makeObject({ { "success", true },
                            { "pending", true },
                            { "hydrationGeneration", hydrationGeneration },
                            { "pluginsComplete", complete },
                            { "pluginsTotal", insertTotal } });
    }

    // Timed for what it is: the wait for plug-ins still initialising once the
    // page had restored its parts (the page times its own restore). An opening
    // that never waited for one has no such phase.
    if (pluginWaitStartMs > 0.0)
        PerformanceProfiler::instance().recordCompletedPhase("native async plug-in initialisation", now() - pluginWaitStartMs, {});
    PerformanceProfiler::instance().note("finalize ready totalMs=" + elapsedText());
    completeHydration("finalize");
    // Marks this very edit as finalised; activateUnavailableInserts refuses to work until both
    // generations agree.
    window.hydratedEditGeneration = window.engineManager.editGeneration;
    return makeObject({ { "success", true }, { "pending", false }, { "pluginsComplete", insertTotal }, { "pluginsTotal", insertTotal } });
}

juce::var SessionCommands::resetSession()
{
    auto& window = mainWindow;
    // Cleared before the first refusal, so even a reset that is refused leaves the session closed
    // to insert activation.
    window.hydratedEditGeneration = -1;
    if (! window.bounceManager.cancelActiveRender())
        return makeEngineError(bridge::errorcode::engineBusy, busyMessage);

    // The run and its hydration state are put away before the edit is replaced, so that no step
    // still held for the old session works on the new edit.
    window.hydrationPaintWait.replaceRun(currentRun, RunPtr());
    window.hydrationInProgress = false;
    hydration::services::setRegionRestoreMode(window.regionManager, false);
    window.hydrationWatchdog.stopTimer();
    clearHydrationListDedupCaches();

    if (! window.prepareForEditReplacement())
        return makeEngineError(bridge::errorcode::engineBusy, busyMessage);

    window.engineManager.createNewEdit();
    hydration::services::clearAllMarkers(window.markerManager);
    // The caches were cleared above and the flag is down, so the page receives the lists of the
    // empty edit in full.
    emitCoherentHydrationSnapshot();
    return makeObject({ { "success", true } });
}

void SessionCommands::hydrationWatchdogFired()
{
    auto& window = mainWindow;
    window.hydrationWatchdog.stopTimer();
    if (! window.hydrationInProgress)
        return;

    // The timer may fire early against a replaced clock: wait out the rest.
    const double remaining = watchdogDeadlineMs - now();
    // Up to half a millisecond early counts as due. With more left, only the timer is restarted
    // and the deadline stays: 20.2 ms left gives a timer of 21.
    if (remaining > 0.5)
    {
        window.hydrationWatchdog.startTimer(juce::jmax(1, (int) std::ceil(remaining)));
        return;
    }

    // A run still restoring inserts is slow rather than abandoned, so it gets another full period.
    // Recovery is forced only after the run has ended without a finalize.
    if (currentRun != nullptr)
    {
        PerformanceProfiler::instance().note("hydration watchdog: inserts still restoring after 120s; re-armed (generation="
                                             + juce::String(hydrationGeneration) + ")");
        armWatchdog(watchdogMs);
        return;
    }
    PerformanceProfiler::instance().note("hydration watchdog fired after 120s; forcing recovery (generation="
                                         + juce::String(hydrationGeneration) + ")");
    // Leaves hydratedEditGeneration as it is; a finalize that arrives later records it through its
    // alreadyFinalized answer.
    completeHydration("watchdog timeout");
}
} // namespace tarnvelle
