/*
 * Turns a plug-in's parameter callbacks into gestureBegin, gestureChange and gestureEnd events for
 * a sink, with the value before the edit when it is known. A parameter that reports its own
 * gestures is followed through those; one that has never done so has its changes grouped into
 * bursts that end after quietMs without a change. Off the message thread, gesture calls are posted
 * to it, and value changes are posted only while a gesture is open on the calling thread. The
 * per-parameter state remembers the last value and whether it was settled, which decides if an
 * event may carry previousValue.
 */
#include "plugins/inserts/ExternalParameterGestureRelay.h"

#include "audioengine/plugins/external/ExternalPlugin.h"
#include "plugins/inserts/ParameterSchema.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cmath>

namespace
{
// Largest difference at which two values count as equal: 0.5 and 0.50005 match, 0.5 and 0.5002 do
// not.
constexpr float sameValue = 1.0e-4f;

bool onMessageThread()
{
    // Asks without creating, so a call from another thread never makes a MessageManager as a side
    // effect. With none in existence the answer is false.
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    return mm != nullptr && mm->isThisTheMessageThread();
}

// Gestures opened off the message thread by the calling thread and not yet
// ended, over all relays: only such a thread (a plug-in's own editor thread)
// has its changes carried over, so the audio thread never allocates here.
thread_local int gesturesOpenOnThisThread = 0;
} // namespace

// Matches the plug-in's parameters to the hosted instance's by ID, so hostedValue can later read
// the instance directly. With duplicate IDs the first index wins, because emplace leaves an
// existing entry alone.
ExternalParameterGestureRelay::ExternalParameterGestureRelay(const juce::String& id, Sink s, const int* depth,
                                                             audioengine::Plugin::Ptr p, Clock c)
    : insertId(id), sink(std::move(s)), hostSetDepth(depth), plugin(std::move(p)), clock(std::move(c))
{
    if (clock == nullptr)
        clock = [] { return juce::Time::getMillisecondCounterHiRes(); };

    std::map<juce::String, int> processorIndexById;
    if (auto* external = dynamic_cast<audioengine::ExternalPlugin*>(plugin.get()))
        if (auto* instance = external->getAudioPluginInstance())
        {
            const auto& hosted = instance->getParameters();
            for (int i = 0; i < hosted.size(); ++i)
                if (hosted[i] != nullptr)
                    processorIndexById.emplace(tarnvelle::parameterschema::hostedParameterId(*hosted[i], i), i);
        }

    for (auto* parameter : plugin->getAutomatableParameters())
    {
        parameters.add(parameter);
        if (const auto it = processorIndexById.find(parameter->paramID); it != processorIndexById.end())
            hostedIndex[parameter] = it->second;
    }
    // refresh gives each parameter a starting value, so its first change already has an earlier
    // value to report.
    for (auto* parameter : parameters)
    {
        parameter->addListener(this);
        refresh(*parameter);
    }
}

// Clearing the alive flag makes calls still queued by later() do nothing. The listeners are
// removed before the plug-in reference is let go.
ExternalParameterGestureRelay::~ExternalParameterGestureRelay()
{
    *alive = false;
    stopTimer();
    cancelPendingUpdate();
    for (auto* parameter : parameters)
        parameter->removeListener(this);
    parameters.clear();
    plugin = nullptr;
}

// Reads the value from the hosted instance rather than the host's copy of it. The instance is
// fetched anew and the index checked against its present size on each call; nullopt means no
// instance or no matching parameter.
std::optional<float> ExternalParameterGestureRelay::hostedValue(Param& parameter) const
{
    auto* external = dynamic_cast<audioengine::ExternalPlugin*>(plugin.get());
    auto* instance = external != nullptr ? external->getAudioPluginInstance() : nullptr;
    const auto it = hostedIndex.find(&parameter);
    if (instance == nullptr || it == hostedIndex.end() || it->second >= instance->getParameters().size())
        return std::nullopt;
    return instance->getParameters()[it->second]->getValue();
}

// Records the current value and whether it can serve as the value before an edit. An automated
// parameter is unsettled because its value follows the curve. For an external plug-in the hosted
// value must also agree; if it cannot be read, the parameter stays settled.
void ExternalParameterGestureRelay::refresh(Param& parameter)
{
    auto& st = stateOf(parameter);
    st.lastValue = parameter.getCurrentValue();
    if (parameter.getNumAutomationSources() > 0)
    {
        st.settled = false;
        return;
    }
    st.settled = true;
    if (dynamic_cast<audioengine::ExternalPlugin*>(plugin.get()) != nullptr)
        if (const auto hosted = hostedValue(parameter))
            st.settled = std::abs(*hosted - st.lastValue) <= sameValue;
}

// Leaves previousValue out when it is unknown, so the sink can tell "unknown" from a real value
// such as 0.
void ExternalParameterGestureRelay::emit(const char* kind, Param& parameter, float value, std::optional<float> previous)
{
    if (sink == nullptr)
        return;
    auto event = std::make_unique<juce::DynamicObject>();
    event->setProperty("insertId", insertId);
    event->setProperty("kind", kind);
    event->setProperty("parameterId", parameter.paramID);
    event->setProperty("value", (double) value);
    if (previous.has_value())
        event->setProperty("previousValue", (double) *previous);
    sink(juce::var(event.release()));
}

void ExternalParameterGestureRelay::curveHasChanged(Param& parameter)
{
    if (onMessageThread() && parameter.getNumAutomationSources() > 0)
        stateOf(parameter).settled = false;
}

// Only queues the refresh. Doing it at once would overwrite lastValue, which parameterChanged
// reads as the value before the change.
void ExternalParameterGestureRelay::currentValueChanged(Param& parameter)
{
    if (! onMessageThread())
        return;
    pendingRefresh.insert(&parameter);
    triggerAsyncUpdate();
}

void ExternalParameterGestureRelay::handleAsyncUpdate()
{
    // Empties the set before working through it, so a parameter queued during the loop waits for
    // the next update.
    const auto pending = std::exchange(pendingRefresh, {});
    // Parameters in an open gesture or burst are skipped; they are refreshed by their changes and
    // again when they end.
    for (auto* parameter : pending)
        if (openGestures.count(parameter) == 0 && openBursts.count(parameter) == 0)
            refresh(*parameter);
}

// Runs work on the message thread if the relay still exists by then. The captured this is used
// only after the token has been checked.
void ExternalParameterGestureRelay::later(std::function<void(ExternalParameterGestureRelay&)> work)
{
    std::weak_ptr<bool> token = alive;
    juce::MessageManager::callAsync([token, this, work = std::move(work)] {
        if (const auto stillHere = token.lock(); stillHere != nullptr && *stillHere)
            work(*this);
    });
}

// Drops a posted change whose gesture is not open here, for example one that was ignored because
// the host was setting values.
void ExternalParameterGestureRelay::foreignChange(Param& parameter, float newValue)
{
    if (openGestures.count(&parameter) > 0)
        parameterChanged(parameter, newValue);
}

// Works out the value before the gesture, since a plug-in may send its first change ahead of the
// begin. Example: a settled 0.2 changes to 0.5 and the begin follows within quietMs; the event
// then has value 0.5 and previousValue 0.2.
void ExternalParameterGestureRelay::parameterChangeGestureBegin(Param& parameter)
{
    if (! onMessageThread())
    {
        ++foreignGestures;
        ++gesturesOpenOnThisThread;
        later([p = &parameter](ExternalParameterGestureRelay& r) { r.parameterChangeGestureBegin(*p); });
        return;
    }
    if (hostSetting())
        return;
    auto& st = stateOf(parameter);
    const double now = clock();

    std::optional<float> previous;
    if (openBursts.count(&parameter) > 0)
    {
        // After a second change it is no longer certain that the burst's start belongs to this
        // gesture, so no previous value is given.
        if (st.burstChanges == 1)
            previous = st.burstPrevious;
    }
    else if (now - st.strayChangeAt < quietMs)
    {
        if (! st.multipleStrays && st.settledBeforeStray)
            previous = st.valueBeforeStray;
    }
    else if (st.endConfirmed && st.settled)
    {
        // With no recent change, the present value is the starting value, provided the last
        // gesture's final value has arrived and nothing is automating the parameter.
        previous = parameter.getCurrentValue();
    }

    st.multipleStrays = false;
    // A time far in the past, so the quietMs test sees no recent stray change.
    st.strayChangeAt = -1e12;
    st.burstChanges = 0;
    st.burstPrevious = previous;

    gestureParameters.insert(&parameter);
    // The gesture takes over an open burst; without this flushIdleBursts would send a gestureEnd
    // of its own.
    openBursts.erase(&parameter);
    if (openGestures.insert(&parameter).second)
        emit("gestureBegin", parameter, parameter.getCurrentValue(), previous);
}

void ExternalParameterGestureRelay::parameterChangeGestureEnd(Param& parameter)
{
    if (! onMessageThread())
    {
        // Lowers the count by one but never below zero, so an end without a begin cannot make it
        // negative. A failed exchange reloads open and tries again.
        for (int open = foreignGestures.load(); open > 0 && ! foreignGestures.compare_exchange_weak(open, open - 1);)
        {
        }
        if (gesturesOpenOnThisThread > 0)
            --gesturesOpenOnThisThread;
        later([p = &parameter](ExternalParameterGestureRelay& r) { r.parameterChangeGestureEnd(*p); });
        return;
    }
    if (hostSetting())
        return;
    // An end without an open gesture is ignored, so after repeated begins the first end closes the
    // gesture.
    if (openGestures.erase(&parameter) == 0)
        return;
    auto& st = stateOf(parameter);
    st.burstPrevious.reset();
    st.gestureEndedAt = clock();
    const auto hosted = hostedValue(parameter);
    // If the hosted value and the parameter still differ, the final change is yet to come. With
    // 0.7 hosted and 0.65 here, endConfirmed is false and parameterChanged takes a change to 0.7
    // within quietMs as the tail of this gesture.
    st.endValue = hosted.value_or(parameter.getCurrentValue());
    if (dynamic_cast<audioengine::ExternalPlugin*>(plugin.get()) == nullptr)
        st.endConfirmed = true;
    else
        st.endConfirmed = hosted.has_value() && std::abs(*hosted - parameter.getCurrentValue()) <= sameValue;
    refresh(parameter);
    emit("gestureEnd", parameter, parameter.getCurrentValue(), std::nullopt);
}

void ExternalParameterGestureRelay::parameterChanged(Param& parameter, float newValue)
{
    if (! onMessageThread())
    {
        // The thread's count covers all relays and foreignGestures this one. Both must be above
        // zero before anything is posted, so ordinary changes on the audio thread return without
        // allocating.
        if (gesturesOpenOnThisThread > 0 && foreignGestures.load() > 0)
            later([p = &parameter, newValue](ExternalParameterGestureRelay& r) { r.foreignChange(*p, newValue); });
        return;
    }
    auto& st = stateOf(parameter);
    // Must be read before refresh, which overwrites both fields.
    const float earlierValue = st.lastValue;
    const bool earlierSettled = st.settled;
    refresh(parameter);

    // The host's own changes update the state but are not reported.
    if (hostSetting())
    {
        st.multipleStrays = false;
        st.endConfirmed = true;
        st.strayChangeAt = -1e12;
        return;
    }
    if (openGestures.count(&parameter) > 0)
    {
        emit("gestureChange", parameter, newValue, std::nullopt);
        return;
    }
    const double now = clock();
    // A parameter that has ever opened a gesture gets no burst. A change outside its gestures is
    // only remembered as a stray, in case a begin follows it.
    if (gestureParameters.count(&parameter) > 0)
    {
        if (! st.endConfirmed && now - st.gestureEndedAt < quietMs && std::abs(newValue - st.endValue) <= sameValue)
        {
            st.endConfirmed = true;
            return;
        }
        st.endConfirmed = true;
        // Each stray restarts the window, so a run of them keeps the value from before the first.
        if (now - st.strayChangeAt < quietMs)
        {
            st.multipleStrays = true;
        }
        else
        {
            st.valueBeforeStray = earlierValue;
            st.settledBeforeStray = earlierSettled;
            st.multipleStrays = false;
        }
        st.strayChangeAt = now;
        return;
    }

    if (openBursts.count(&parameter) > 0)
    {
        ++st.burstChanges;
        emit("gestureChange", parameter, newValue, std::nullopt);
    }
    else
    {
        st.burstChanges = 1;
        st.burstPrevious = earlierSettled ? std::optional<float>(earlierValue) : std::nullopt;
        // The first change of a burst is reported as the begin itself, already with the new value.
        emit("gestureBegin", parameter, newValue, st.burstPrevious);
    }
    // Restarts the quiet period on every change.
    openBursts[&parameter] = now;
    if (! isTimerRunning())
        startTimer(timerPeriodMs);
}

// Ends each burst whose last change is at least quietMs before now.
void ExternalParameterGestureRelay::flushIdleBursts(double now)
{
    for (auto it = openBursts.begin(); it != openBursts.end();)
    {
        if (now - it->second >= quietMs)
        {
            auto* parameter = it->first;
            // Erased before the event goes out, so the burst is already closed when the sink runs.
            it = openBursts.erase(it);
            auto& st = stateOf(*parameter);
            st.burstPrevious.reset();
            st.burstChanges = 0;
            refresh(*parameter);
            emit("gestureEnd", *parameter, parameter->getCurrentValue(), std::nullopt);
        }
        else
        {
            ++it;
        }
    }
    // parameterChanged starts the timer again with the next burst.
    if (openBursts.empty())
        stopTimer();
}
