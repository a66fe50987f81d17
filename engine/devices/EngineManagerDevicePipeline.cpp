// The device-action pipeline: every change of the session's audio devices is
// queued here, merged with an equal pending request, refused, settled or
// applied, and answered exactly once on the message thread.
#include "engine/EngineManager.h"

#include "audioengine/devices/DeviceManager.h"
#include "diagnostics/LogLine.h"
#include "engine/devices/PrewarmAudioDeviceType.h"
#include "monitoring/AudioDropoutMonitor.h"


using tarnvelle::sessionaudio::failedPrepareResult;
using tarnvelle::sessionaudio::logDeviceLine;

namespace tarnvelle::sessionaudio
{
// The cancelled flag lets a caller tell an action dropped because its session went away from one
// that failed, such as a device that took too long or a change refused during recording.
juce::var failedPrepareResult(const juce::String& message, bool cancelled)
{
    auto* o = new juce::DynamicObject();
    o->setProperty("success", false);
    o->setProperty("cancelled", cancelled);
    o->setProperty("error", message);
    return juce::var(o);
}

void logDeviceLine(const juce::String& line)
{
    logEverywhere(line);
}
} // namespace tarnvelle::sessionaudio

namespace
{
juce::var shuttingDownResult()
{
    auto* o = new juce::DynamicObject();
    o->setProperty("success", false);
    o->setProperty("error", "The application is shutting down.");
    return juce::var(o);
}

// Rates that aren't positive become 0 so that requests can be compared by difference; a NaN left
// in would never match an equal request.
double storedRate(double rate) { return rate > 0.0 ? rate : 0.0; } // NaN fails the test too
} // namespace

//==============================================================================
void EngineManager::runDeviceActionAsync(const juce::String& kind, const juce::String& inputId,
                                         const juce::String& outputId, double sampleRate, PlanFunction plan,
                                         std::function<juce::var()> apply, DeviceActionCallback callback)
{
    runDeviceActionAsync(kind, inputId, outputId, sampleRate, std::move(plan), std::move(apply), std::move(callback),
                         DeviceActionOptions {});
}

// Tries the cases in a fixed order: answer at once after shutdown, let the busy hold's own request
// through, merge with an equal newest request, queue behind other work, or start now. An action
// that needs no waiting is applied inside this call, so the callback may run before it returns.
void EngineManager::runDeviceActionAsync(const juce::String& kind, const juce::String& inputId,
                                         const juce::String& outputId, double sampleRate, PlanFunction plan,
                                         std::function<juce::var()> apply, DeviceActionCallback callback,
                                         DeviceActionOptions options)
{
    SessionPrepareRequest request;
    request.kind = kind;
    request.inputId = inputId;
    request.outputId = outputId;
    request.sampleRate = storedRate(sampleRate);
    request.plan = std::move(plan);
    request.apply = std::move(apply);
    request.options = std::move(options);
    // Compared again when the action is applied, so one with requiresSameEdit is refused if the
    // edit was replaced while it waited.
    request.queuedEditGeneration = editGeneration;
    request.callbacks.push_back(std::move(callback));

    if (shutdownPrepared)
    {
        if (request.callbacks.front())
            request.callbacks.front()(shuttingDownResult());
        return;
    }

    endStaleBusyHold();

    const auto hold = deviceBusyHoldId;
    const auto requestHold = request.options.busyHoldId;
    if (requestHold != 0 && requestHold == hold)
    {
        // The hold's own work is never merged and never waits behind others.
        if (sessionPrepareInFlight.has_value() || deviceActionCallbackDepth != 0)
            sessionPrepareQueue.push_front(std::move(request));
        else
            startSessionPrepare(std::move(request));
        runQueuedSessionPrepare();
        return;
    }
    // The request names a hold that has ended or been replaced, so it takes its turn like any
    // other.
    if (requestHold != 0)
        request.options.busyHoldId = 0;

    // Only the newest request can take a merge. For A, B and then A again, joining the second A to
    // the first would leave B's device as the final state.
    SessionPrepareRequest* newest = nullptr;
    if (! sessionPrepareQueue.empty())
        newest = &sessionPrepareQueue.back();
    else if (sessionPrepareInFlight.has_value())
        newest = &*sessionPrepareInFlight;

    // Rates less than 1 Hz apart count as equal, so 48000 and 48000.4 share one action. The newer
    // request gives up its plan, apply and options; just its callback is kept.
    if (newest != nullptr && newest->kind == request.kind && newest->inputId == request.inputId
        && newest->outputId == request.outputId && std::abs(newest->sampleRate - request.sampleRate) < 1.0)
    {
        newest->callbacks.push_back(std::move(request.callbacks.front()));
        return;
    }

    if (sessionPrepareInFlight.has_value() || ! sessionPrepareQueue.empty() || deviceActionCallbackDepth > 0
        || deviceBusyHoldId != 0)
    {
        logDeviceLine("[session-audio] Another device action is in flight; " + request.kind + " '" + request.inputId
                      + "' / '" + request.outputId + "' runs after it");
        sessionPrepareQueue.push_back(std::move(request));
        runQueuedSessionPrepare();
        return;
    }

    startSessionPrepare(std::move(request));
    // An action that finished at once may have had callbacks that queued others while the depth
    // was above 0; those start here.
    runQueuedSessionPrepare();
}

void EngineManager::prepareSessionAudioDevicesAsync(const juce::String& inputId, const juce::String& outputId,
                                                    double sampleRate, DeviceActionCallback callback)
{
    const auto rate = storedRate(sampleRate);

    // The plan runs when the action starts, not when it is queued, so it is made for the devices
    // as they are after the actions before it.
    auto plan = [this, inputId, outputId, rate]() -> std::optional<DeviceCreationPlan> {
        auto created = planSessionPrepare(inputId, outputId);
        addOpenOnWorker(created, rate);
        return created;
    };
    auto apply = [this, inputId, outputId, rate] { return prepareSessionAudioDevices(inputId, outputId, rate); };

    // A result asking for another attempt queues a new action with the same
    // caller, so the caller hears only the last answer.
    auto wrapped = [this, inputId, outputId, rate, callback](const juce::var& result) {
        // This runs during delivery, so the retry is queued and starts after the callbacks return.
        // If two merged callers retry in a row, the second retry equals the first and merges with
        // it.
        if ((bool) result.getProperty("retryWithoutInput", false))
        {
            prepareSessionAudioDevicesAsync("__none__", outputId, rate, callback);
            return;
        }
        if ((bool) result.getProperty("retryOnPlatformType", false))
        {
            logDeviceLine("[session-audio] Opening the platform's audio driver through the device queue");
            prepareSessionAudioDevicesAsync(inputId, outputId, rate, callback);
            return;
        }
        if (callback)
            callback(result);
    };

    // Session scope lets cancelSessionAudioPrepares drop this action when the session closes, and
    // exempts it from the keepForNextOpen path, so it can open devices while sessionClosedMark is
    // set.
    DeviceActionOptions options;
    options.sessionScoped = true;
    runDeviceActionAsync("session", inputId, outputId, rate, std::move(plan), std::move(apply), std::move(wrapped),
                         std::move(options));
}

//==============================================================================
bool EngineManager::endStaleBusyHold()
{
    // A hold taken without a stillBusy function is not ended here; it lasts until
    // releaseDeviceBusyHold or a newer hold.
    if (deviceBusyHoldId != 0 && deviceBusyHoldStillBusy && ! deviceBusyHoldStillBusy())
    {
        deviceBusyHoldId = 0;
        deviceBusyHoldStillBusy = nullptr;
        return true;
    }
    return false;
}

// A new hold replaces the current one under a new id. If hold 1 was replaced by hold 2, a late
// release of 1 finds another id and does nothing, so the first owner can't end the second one's
// hold.
int EngineManager::takeDeviceBusyHold(std::function<bool()> stillBusy)
{
    deviceBusyHoldId = ++deviceBusyHoldCounter;
    deviceBusyHoldStillBusy = std::move(stillBusy);
    return deviceBusyHoldId;
}

void EngineManager::releaseDeviceBusyHold(int holdId)
{
    if (holdId == 0 || deviceBusyHoldId != holdId)
        return;
    deviceBusyHoldId = 0;
    deviceBusyHoldStillBusy = nullptr;
    runQueuedSessionPrepare();
}

void EngineManager::runQueuedSessionPrepare()
{
    // Goes on while actions finish within startSessionPrepare. One that stays in flight ends the
    // loop, and its completion calls this method again. The depth test makes calls from within a
    // callback return at once, so actions don't nest.
    while (! sessionPrepareInFlight.has_value() && ! sessionPrepareQueue.empty() && ! shutdownPrepared
           && deviceActionCallbackDepth == 0)
    {
        endStaleBusyHold();
        // A hold lets just its own request pass, and only from the front, which is where
        // runDeviceActionAsync puts it.
        if (deviceBusyHoldId != 0 && sessionPrepareQueue.front().options.busyHoldId != deviceBusyHoldId)
            return;

        // Taken off the queue before it starts, because starting can run callbacks that push to
        // the same queue.
        auto request = std::move(sessionPrepareQueue.front());
        sessionPrepareQueue.pop_front();
        startSessionPrepare(std::move(request));
    }
}

//==============================================================================
void EngineManager::deliverDeviceActionResult(SessionPrepareRequest& request, const juce::var& result)
{
    // A count and not a flag: a callback may close the session, which delivers cancelled results
    // inside this delivery.
    ++deviceActionCallbackDepth;
    // The callbacks may queue new actions; they start once the depth is back to 0.
    auto callbacks = std::move(request.callbacks);
    // Leaves the request without callbacks, so delivering it a second time would call nobody.
    request.callbacks.clear();
    for (auto& callback : callbacks)
        if (callback)
            callback(result);
    --deviceActionCallbackDepth;
}

void EngineManager::applyAndDeliver(SessionPrepareRequest& request)
{
    auto result = applyDeviceAction(request);
    deliverDeviceActionResult(request, result);
}

// Chooses how an action runs: answered without opening anything, joined to a late creation,
// settled on a timer, built on a worker, or applied right here. The caller must make sure that no
// other action is in flight.
void EngineManager::startSessionPrepare(SessionPrepareRequest request)
{
    // Refused and kept changes come before the late slot and the plan, so an action that opens
    // nothing neither uses up a late device nor runs its plan. applyAndDeliver repeats the test
    // and produces the answer.
    if (refusalFor(request).has_value())
    {
        applyAndDeliver(request);
        return;
    }

    if (! request.options.sessionScoped && request.options.keepForNextOpen && sessionClosedMark)
    {
        applyAndDeliver(request);
        return;
    }

    // The late-creation slot: a device still being built for an equal request.
    if (lateSessionPrepare.has_value())
    {
        // The slot is emptied for any request that gets here, equal or not: a late creation is
        // only offered to the next start.
        auto late = std::move(*lateSessionPrepare);
        lateSessionPrepare.reset();
        const bool matches = late.request.kind == request.kind && late.request.inputId == request.inputId
                             && late.request.outputId == request.outputId
                             && std::abs(late.request.sampleRate - request.sampleRate) < 1.0;
        if (matches && ! late.finished)
        {
            logDeviceLine("[session-audio] Opening '" + request.outputId
                          + "' again: waiting for the device creation that is still running");
            request.prewarmType = late.prewarmType;
            // Taking over the old id makes finishSessionPrepare treat the running creation as this
            // request's own, so no second creation of the same device starts. The request also
            // gets a new deadline, armed below.
            request.id = late.id;
            request.startedEditGeneration = editGeneration;
            request.startedAtMs = juce::Time::getMillisecondCounterHiRes();
            request.deviceLabel = late.request.deviceLabel;
            if (request.kind == "session")
                deviceSetupReady = false;
            if (sessionPrepareToken == nullptr)
            {
                sessionPrepareToken = std::make_shared<SessionPrepareToken>();
                sessionPrepareToken->manager = this;
            }
            const auto id = request.id;
            sessionPrepareInFlight.emplace(std::move(request));
            armSessionPrepareDeadline(id);
            return;
        }
        if (matches && late.prewarmType != nullptr && late.prewarmType->holdsDevice(late.id))
        {
            logDeviceLine("[session-audio] Opening '" + request.outputId
                          + "' again: using the device the late creation built");
            // Applied before the discard; the other way round, the device built late would be gone
            // before the open could use it.
            applyAndDeliver(request);
            late.prewarmType->discardPrewarmedDevice(late.id);
            return;
        }
        // A device built for another request isn't held on to while this one opens.
        if (! matches && late.prewarmType != nullptr)
            late.prewarmType->discardPrewarmedDevice(late.id);
    }

    request.startedAtMs = juce::Time::getMillisecondCounterHiRes();

    if (request.plan)
    {
        if (auto plan = request.plan(); plan.has_value())
        {
            if (plan->settleOnly)
            {
                settleThenApply(std::move(request), *plan);
                return;
            }
            // A device of a worker type is built off the message thread.
            if (startOnWorker(request, *plan))
                return;
        }
    }

    // Reached with no plan, an empty one, or when startOnWorker returned false. The request is
    // used again here, so startOnWorker may move from it only when it returns true.
    applyAndDeliver(request);
}

// An empty answer means the action may go ahead. It is asked at the start and again at the apply,
// because the edit can be replaced or a recording can begin while the action settles or its device
// is built.
std::optional<juce::var> EngineManager::refusalFor(const SessionPrepareRequest& request) const
{
    if (request.options.requiresSameEdit && request.queuedEditGeneration != editGeneration)
        return failedPrepareResult("The session changed before this audio device change was applied.", true);

    // The first test asks whether the function is set and the last one calls it, so it runs only
    // during a recording.
    if (request.options.changesRunningDevice && edit != nullptr && edit->getTransport().isRecording()
        && request.options.changesRunningDevice())
    {
        auto& manager = const_cast<EngineManager*>(this)->getAudioDeviceManager();
        // With no device open there is nothing a change could interrupt, so it isn't refused.
        if (manager.getCurrentAudioDevice() != nullptr)
        {
            const auto setup = manager.getAudioDeviceSetup();
            // A device that vanished while recording may be replaced.
            if (auto* type = manager.getCurrentDeviceTypeObject())
            {
                // One missing side is enough: if the input in the setup is no longer listed by the
                // driver type, the change is allowed even though the output is still there and the
                // transport still records.
                if (setup.inputDeviceName.isNotEmpty() && ! type->getDeviceNames(true).contains(setup.inputDeviceName))
                    return std::nullopt;
                if (setup.outputDeviceName.isNotEmpty() && ! type->getDeviceNames(false).contains(setup.outputDeviceName))
                    return std::nullopt;
            }
            return failedPrepareResult("Stop recording before changing the audio device.", false);
        }
    }
    return std::nullopt;
}

juce::var EngineManager::applyDeviceAction(SessionPrepareRequest& request)
{
    if (auto refusal = refusalFor(request))
    {
        logDeviceLine("[session-audio] Device action " + request.kind + " not applied: "
                      + refusal->getProperty("error", {}).toString());
        return *refusal;
    }
    // Tested here as well as at the start, since closing the session doesn't cancel actions
    // without session scope: one that was settling meanwhile must not open a device afterwards.
    if (! request.options.sessionScoped && request.options.keepForNextOpen && sessionClosedMark)
    {
        logDeviceLine("[session-audio] Device action " + request.kind
                      + " with no session audio open: kept for the next open, nothing opened");
        return request.options.keepForNextOpen();
    }
    if (request.apply)
        return request.apply();
    // An action without an apply function is answered with a void value.
    return {};
}

void EngineManager::putSessionPrepareInFlight(SessionPrepareRequest request, const juce::String& label)
{
    // Timers and workers keep this id, and by it they find out later whether the slot still holds
    // their action.
    request.id = ++nextSessionPrepareId;
    request.startedEditGeneration = editGeneration;
    request.deviceLabel = label;
    // One token serves all actions until abandonSessionAudioPrepares clears its manager pointer,
    // after which a waiting timer returns without touching this object.
    if (sessionPrepareToken == nullptr)
    {
        sessionPrepareToken = std::make_shared<SessionPrepareToken>();
        sessionPrepareToken->manager = this;
    }
    // The slot must be empty here: emplace would destroy an action already in it, along with its
    // unanswered callbacks.
    sessionPrepareInFlight.emplace(std::move(request));
}

// Waits on a timer instead of blocking, so the message loop keeps running during the settle time;
// the apply then happens on the message thread. The plan is read only during this call, and the
// timer holds just the token and the id.
void EngineManager::settleThenApply(SessionPrepareRequest request, const DeviceCreationPlan& plan)
{
    putSessionPrepareInFlight(std::move(request), plan.label);
    const auto id = sessionPrepareInFlight->id;

    // The action is already in flight at this point, so a device action requested from within
    // beforeCreate is queued or merged and can't start in between.
    if (plan.beforeCreate)
        plan.beforeCreate();

    // A negative time counts as 0. Even then the apply comes from a timer callback and not from
    // within this call.
    const auto settle = juce::jmax(0, plan.settleMs);
    logDeviceLine("[session-audio] Settling " + juce::String(settle) + " ms off the message thread before the '"
                  + (plan.deviceType != nullptr ? plan.deviceType->getTypeName() : juce::String()) + "' device opens");

    juce::Timer::callAfterDelay(settle, [token = sessionPrepareToken, id] {
        auto* self = token->manager;
        if (self == nullptr)
            return;
        auto& slot = self->sessionPrepareInFlight;
        // The action may have been cancelled during the wait, leaving the slot empty or taken by
        // another id. A slot with a prewarmType belongs to a worker creation, which
        // finishSessionPrepare ends. The queue is still given a chance to move on.
        if (! slot.has_value() || slot->id != id || slot->prewarmType != nullptr)
        {
            self->runQueuedSessionPrepare();
            return;
        }
        auto action = std::move(*slot);
        slot.reset();
        self->applyAndDeliver(action);
        self->runQueuedSessionPrepare();
    });
}

// The deadline needs no disarming: once the action has finished, failSessionPrepare finds the slot
// empty or holding another id and returns.
void EngineManager::armSessionPrepareDeadline(int id)
{
    juce::Timer::callAfterDelay(sessionPrepareDeadlineMs, [token = sessionPrepareToken, id] {
        if (token != nullptr && token->manager != nullptr)
            token->manager->failSessionPrepare(id);
    });
}

//==============================================================================
// Outcomes of asynchronous actions.
void EngineManager::finishSessionPrepare(int id, PrewarmAudioDeviceType* type, double workerMs)
{
    const auto ms = juce::String(juce::roundToInt(workerMs));
    // Nobody waits for this creation any more, as it passed its deadline or was cancelled. Its
    // device is kept only if the late slot still carries its id; otherwise it is discarded.
    if (! sessionPrepareInFlight.has_value() || sessionPrepareInFlight->id != id)
    {
        if (lateSessionPrepare.has_value() && lateSessionPrepare->id == id)
        {
            if (type != nullptr && type->holdsDevice(id))
            {
                // The slot stays filled, so the next equal request finds the creation finished and
                // applies with its device in startSessionPrepare.
                lateSessionPrepare->finished = true;
                logDeviceLine("[session-audio] The late device creation finished after " + ms
                              + " ms; kept for the next open of '" + lateSessionPrepare->request.deviceLabel + "'");
                return;
            }
            // The creation ended without a device, so there is nothing to offer a retry.
            lateSessionPrepare.reset();
        }
        if (type != nullptr)
            type->discardPrewarmedDevice(id);
        return;
    }

    auto action = std::move(*sessionPrepareInFlight);
    sessionPrepareInFlight.reset();
    // A replaced edit is only logged here. The apply below works for the edit that is current now,
    // and refuses only an action with requiresSameEdit.
    if (action.startedEditGeneration != editGeneration)
        logDeviceLine("[session-audio] The Edit was replaced while the devices were created; preparing them for the "
                      "current Edit");
    logDeviceLine("[session-audio] Device creation on a worker took " + ms + " ms; opening on the message thread");
    // The apply needs the prewarmed device, so the discard comes after it and clears what is left
    // under this id. The callbacks run last, when the slot is empty and the device is settled.
    auto result = applyDeviceAction(action);
    if (type != nullptr)
        type->discardPrewarmedDevice(id);
    logDeviceLine("[session-audio] Device action " + action.kind + " finished in "
                  + juce::String(juce::roundToInt(juce::Time::getMillisecondCounterHiRes() - action.startedAtMs))
                  + " ms in all");
    deliverDeviceActionResult(action, result);
    runQueuedSessionPrepare();
}

// Runs at the deadline. The callers get their failure now, while the worker carries on and its
// creation moves to the late slot, where an equal request can pick it up.
void EngineManager::failSessionPrepare(int id)
{
    if (! sessionPrepareInFlight.has_value() || sessionPrepareInFlight->id != id)
        return;

    auto action = std::move(*sessionPrepareInFlight);
    sessionPrepareInFlight.reset();

    const auto name = action.deviceLabel.isNotEmpty() ? action.deviceLabel : action.outputId;
    // The phrase brings its own leading space: the name Speakers gives 'the audio device
    // "Speakers" is taking', and no name gives 'the audio device is taking'.
    const auto phrase = name.isNotEmpty() ? " \"" + name + "\"" : juce::String();
    const auto message = action.kind == "session"
                             ? "the audio device" + phrase + " is taking unusually long to start. Try opening the session again."
                             : "The audio device" + phrase + " is taking unusually long to start. Try again.";
    logDeviceLine("[session-audio] Device creation still running after "
                  + juce::String(juce::roundToInt(juce::Time::getMillisecondCounterHiRes() - action.startedAtMs))
                  + " ms; failing this prepare (the worker is left to finish; what it builds is kept for a retry)");

    // There is room for one late creation, so an older one gives way to the one that just missed
    // its deadline.
    if (lateSessionPrepare.has_value())
    {
        if (lateSessionPrepare->prewarmType != nullptr)
            lateSessionPrepare->prewarmType->discardPrewarmedDevice(lateSessionPrepare->id);
        lateSessionPrepare.reset();
    }

    // Copies only what is needed to recognise an equal request and find its device. A retry brings
    // its own plan, apply and callbacks; the ones here stay with the action answered below.
    tarnvelle::sessionaudio::LateSessionPrepare late;
    late.request.kind = action.kind;
    late.request.inputId = action.inputId;
    late.request.outputId = action.outputId;
    late.request.sampleRate = action.sampleRate;
    late.request.deviceLabel = action.deviceLabel;
    late.id = action.id;
    late.prewarmType = action.prewarmType;
    // Filled before the callers are answered, because a callback may queue the retry that is to
    // find this slot.
    lateSessionPrepare.emplace(std::move(late));

    deliverDeviceActionResult(action, failedPrepareResult(message, false));
    runQueuedSessionPrepare();
}

// Cancels session-scoped actions only; the others keep their order in the queue. The queue isn't
// started again here, so the caller has to do it, as closeSessionAudioDevices does.
void EngineManager::cancelSessionAudioPrepares(const juce::String& reason)
{
    if (lateSessionPrepare.has_value())
    {
        if (lateSessionPrepare->prewarmType != nullptr)
            lateSessionPrepare->prewarmType->discardPrewarmedDevice(lateSessionPrepare->id);
        lateSessionPrepare.reset();
    }

    // Cancelled requests are gathered first and answered once the queue is rebuilt, since their
    // callbacks may queue new actions and would change the queue under the loop.
    std::vector<SessionPrepareRequest> cancelled;
    if (sessionPrepareInFlight.has_value() && sessionPrepareInFlight->options.sessionScoped)
    {
        if (sessionPrepareInFlight->prewarmType != nullptr)
            sessionPrepareInFlight->prewarmType->discardPrewarmedDevice(sessionPrepareInFlight->id);
        cancelled.push_back(std::move(*sessionPrepareInFlight));
        // A worker may still be building for this action. When it ends, finishSessionPrepare finds
        // no slot with its id and discards the device.
        sessionPrepareInFlight.reset();
    }

    std::deque<SessionPrepareRequest> kept;
    for (auto& request : sessionPrepareQueue)
    {
        if (request.options.sessionScoped)
            cancelled.push_back(std::move(request));
        else
            kept.push_back(std::move(request));
    }
    sessionPrepareQueue = std::move(kept);

    if (cancelled.empty())
        return;

    logDeviceLine("[session-audio] " + reason + "; " + juce::String((int) cancelled.size())
                  + " session-scoped device action(s) cancelled, nothing will be opened for them");
    // With the reason "The session was closed" the error reads "The session was closed before its
    // audio devices opened."
    const auto result = failedPrepareResult(reason + " before its audio devices opened.", true);
    for (auto& request : cancelled)
        deliverDeviceActionResult(request, result);
}

// Unlike cancelSessionAudioPrepares, this drops actions of every scope, and their callbacks are
// not called.
void EngineManager::abandonSessionAudioPrepares()
{
    if (lateSessionPrepare.has_value())
    {
        if (lateSessionPrepare->prewarmType != nullptr)
            lateSessionPrepare->prewarmType->discardPrewarmedDevice(lateSessionPrepare->id);
        lateSessionPrepare.reset();
    }
    releaseStandbyDevices();

    if (sessionPrepareToken != nullptr)
    {
        sessionPrepareToken->cancelled.store(true);
        // Timers still waiting own a share of the token, so it stays valid for them; they find no
        // manager and return. A later action would create a new token.
        sessionPrepareToken->manager = nullptr;
        sessionPrepareToken.reset();
    }
    if (sessionPrepareInFlight.has_value())
    {
        if (sessionPrepareInFlight->prewarmType != nullptr)
            sessionPrepareInFlight->prewarmType->discardPrewarmedDevice(sessionPrepareInFlight->id);
        sessionPrepareInFlight.reset();
    }
    sessionPrepareQueue.clear();
}

void EngineManager::closeSessionAudioDevices()
{
    // Comes first, because session-scoped actions left in the queue would open devices again when
    // it runs at the end.
    cancelSessionAudioPrepares("The session was closed");

    if (standbyOpenedForSession)
    {
        standbyOpenedForSession = false;
        closeOpenStandbyDevicesOnWorker();
    }

    // From here on, changes that have a keepForNextOpen function are kept through it instead of
    // being applied, including those still queued that run at the end of this method.
    sessionClosedMark = true;
    inputOpenFallback.reset();

    // Track-input notices are held again and may be given afresh.
    pendingInputReplacementNotices.clear();
    trackInputNoticesGiven.clear();
    trackInputNoticesArmed = false;
    // Remembered before the clear, so the hook is called only if there was something to clear, and
    // after the list is already empty.
    const bool hadInputsInUse = ! inputInUse.empty();
    inputInUse.clear();
    if (hadInputsInUse && trackListChangedHooks[0])
        trackListChangedHooks[0]();
    dropoutNoticeGiven = false;

    // Dropouts counted on the old device no longer count.
    AudioDropoutMonitor::instance().restartProblemCount = true;
    rememberCurrentDriverTypeNames();

    // The playback context is freed while its devices still exist; then the engine's devices
    // close, and the framework's device last.
    if (sessionAudioOpen)
    {
        if (edit != nullptr)
            edit->getTransport().freePlaybackContext();
        audioDevices.closeDevices();
        getAudioDeviceManager().closeAudioDevice();
        sessionAudioOpen = false;
        deviceSetupReady = false;
        sampleRateBlock.reset();
        sampleRateBlocked = false;
    }

    // Starts the changes that waited behind the cancelled actions.
    runQueuedSessionPrepare();
}

// "ready" asks for more than "audioReady": when a session prepare has reset deviceSetupReady while
// a device is still open, the first is false and the second true.
juce::var EngineManager::getDeviceSetupReadiness() const
{
    auto& manager = const_cast<EngineManager*>(this)->getAudioDeviceManager();
    const bool hasDevice = manager.getCurrentAudioDevice() != nullptr;
    auto* o = new juce::DynamicObject();
    o->setProperty("ready", deviceSetupReady && sessionAudioOpen && hasDevice);
    o->setProperty("audioReady", sessionAudioOpen && hasDevice);
    o->setProperty("midiScanComplete",
                   const_cast<EngineManager*>(this)->engine.getDeviceManager().getNumMidiInDevices() > 0);
    // Covers the action in flight only; queued actions and a late creation don't count.
    o->setProperty("preparing", sessionPrepareInFlight.has_value());
    return juce::var(o);
}
