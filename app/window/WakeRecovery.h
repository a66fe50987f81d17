#pragma once

#include "bridge/commands/WakeRecoveryGate.h"

#include <juce_core/juce_core.h>

#include <functional>

namespace tarnvelle
{
// The audio device's recovery after the machine slept, driven by the main
// timer. No sleep or wake notification reaches the window here, so a wake is
// recognised by the wall clock having run on while the monotonic clock stood
// still (the system was suspended between two ticks). Then the output check
// watches whether the audio callback resumes; when it does not, the page is
// told to show its recovery notice, the device is reopened once, and the
// recovery ends when the reopened device calls back with a playback context,
// or fails. While the device is rebuilt the dispatcher's gate refuses most
// requests (the state's phase). Message thread only.
class WakeRecovery
{
public:
    struct Hooks
    {
        std::function<double()> monotonicMs;
        std::function<juce::int64()> wallMs;
        // Session audio is open on a device that says it runs.
        std::function<bool()> deviceRunning;
        // Samples the audio callback has processed since the device opened.
        std::function<juce::int64()> callbackSamples;
        // The edit's playback context is allocated.
        std::function<bool()> playbackContextReady;
        // Reopens the device; the error text, empty on success.
        std::function<juce::String()> reopen;
        // "recovering", "recovered" or "failed" with a message, to the page.
        std::function<void(const juce::String& state, const juce::String& message)> tellPage;
        std::function<void(const juce::String&)> log;
    };

    // A wall-clock step this far beyond the monotonic time counts as a wake.
    static constexpr double wakeGapMs = 5000.0;
    static constexpr double outputCheckMs = 1500.0;
    static constexpr double acknowledgementMs = 1000.0;
    static constexpr double reopenedDeviceMs = 10000.0;

    WakeRecovery(commands::WakeRecoveryState& state, Hooks hooks);

    // One main-timer tick; true while the device is rebuilt, when the timer
    // does nothing else.
    bool tick();

    // A wake (as a notification would report it): forgets an earlier
    // acknowledgement and starts the output check.
    void systemDidWake(const juce::String& how);

    // Ends a recovery (also one that failed): the phase returns to idle and
    // the page hears the outcome.
    void finishPostWakeAudioRecovery(bool succeeded, const juce::String& error);

private:
    commands::WakeRecoveryState& state;
    Hooks hooks;
    bool hasLastTick = false;
    double lastMonotonicMs = 0.0;
    juce::int64 lastWallMs = 0;
    double phaseStartMs = 0.0;
    juce::int64 samplesAtPhaseStart = 0;

    void enter(commands::WakeRecoveryState::Phase phase);
    bool detectWake();
};
} // namespace tarnvelle
