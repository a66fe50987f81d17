/*
 * Steps the audio device through its recovery after a sleep, one phase at most per tick once a
 * check is under way. Phase changes go through enter, which also restarts the clock and the sample
 * count that later ticks compare with. The phase and the page's acknowledgement live in the shared
 * state object, while the engine, the page and the log are reached only through the hooks.
 */
#include "app/window/WakeRecovery.h"

namespace tarnvelle
{
using Phase = commands::WakeRecoveryState::Phase;

WakeRecovery::WakeRecovery(commands::WakeRecoveryState& s, Hooks h) : state(s), hooks(std::move(h)) {}

void WakeRecovery::enter(Phase phase)
{
    state.setPhase(phase);
    phaseStartMs = hooks.monotonicMs();
    samplesAtPhaseStart = hooks.callbackSamples();
}

// If the wall clock moved 60000 ms and the monotonic clock 20 ms, the gap of 59980 exceeds
// wakeGapMs and counts as a wake. The first call has nothing to compare with and reports none.
bool WakeRecovery::detectWake()
{
    const auto mono = hooks.monotonicMs();
    const auto wall = hooks.wallMs();
    const bool woke = hasLastTick && (double) (wall - lastWallMs) - (mono - lastMonotonicMs) > wakeGapMs;
    if (woke)
        hooks.log("[wake-recovery] The wall clock moved " + juce::String((wall - lastWallMs)) + " ms while "
                  + juce::String(juce::roundToInt(mono - lastMonotonicMs)) + " ms passed here: the system slept");
    hasLastTick = true;
    // Stored on each call, a wake included, so one gap is reported once.
    lastMonotonicMs = mono;
    lastWallMs = wall;
    return woke;
}

void WakeRecovery::systemDidWake(const juce::String& how)
{
    hooks.log("[wake-recovery] System did wake (" + how + "); starting conditional output health check");
    state.clearAcknowledgement();
    enter(Phase::outputCheck);
}

bool WakeRecovery::tick()
{
    // detectWake stays on the left so that its readings are refreshed during a recovery too; a
    // wake seen then does not restart it.
    if (detectWake() && ! state.isRecovering())
        systemDidWake("a gap in the timer");

    const auto elapsed = hooks.monotonicMs() - phaseStartMs;
    switch (state.getPhase())
    {
        case Phase::idle:
            return false;

        case Phase::outputCheck:
            if (! hooks.deviceRunning())
            {
                hooks.log("[wake-recovery] No audio device is running; nothing to recover");
                enter(Phase::idle);
                return false;
            }
            if (hooks.callbackSamples() != samplesAtPhaseStart)
            {
                hooks.log("[wake-recovery] The audio callback resumed; nothing to recover");
                enter(Phase::idle);
                return false;
            }
            // False lets the timer go on with its other work while the check waits.
            if (elapsed < outputCheckMs)
                return false;
            hooks.log("[wake-recovery] The audio callback did not resume within "
                      + juce::String(juce::roundToInt(outputCheckMs)) + " ms; rebuilding the audio device");
            // Cleared before the page is told, so an older acknowledgement cannot answer this
            // notice.
            state.clearAcknowledgement();
            enter(Phase::waitingForAcknowledgement);
            hooks.tellPage("recovering", "The audio device stopped while the computer slept. Reconnecting it...");
            return true;

        case Phase::waitingForAcknowledgement:
            if (! state.isAcknowledged() && elapsed < acknowledgementMs)
                return true;
            hooks.log(state.isAcknowledged() ? "[wake-recovery] The page shows the recovery; reopening the device"
                                             : "[wake-recovery] No acknowledgement from the page; reopening the device");
            enter(Phase::reopeningDevice);
            return true;

        case Phase::reopeningDevice:
        {
            const auto error = hooks.reopen();
            if (error.isNotEmpty())
            {
                finishPostWakeAudioRecovery(false, error);
                return true;
            }
            // Entered after the reopen, so the timeout and the sample baseline start from the
            // reopened device.
            enter(Phase::waitingForDevice);
            return true;
        }

        case Phase::waitingForDevice:
            if (hooks.deviceRunning() && hooks.playbackContextReady() && hooks.callbackSamples() != samplesAtPhaseStart)
            {
                finishPostWakeAudioRecovery(true, {});
                return true;
            }
            if (elapsed > reopenedDeviceMs)
                finishPostWakeAudioRecovery(false, "Timed out waiting for the reopened audio device and playback context");
            return true;
    }
    return false;
}

void WakeRecovery::finishPostWakeAudioRecovery(bool succeeded, const juce::String& error)
{
    hooks.log(succeeded ? juce::String("[wake-recovery] Recovery finished: the audio device runs again")
                        : "[wake-recovery] Recovery failed: " + error);
    // Idle comes before the message, so the gate no longer refuses requests the page sends in
    // response.
    enter(Phase::idle);
    state.clearAcknowledgement();
    if (succeeded)
        hooks.tellPage("recovered", {});
    else
        hooks.tellPage("failed", "The audio device could not be reconnected: " + error);
}
} // namespace tarnvelle
