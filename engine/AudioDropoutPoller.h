#pragma once

#include "monitoring/AudioDropoutMonitor.h"

#include <juce_events/juce_events.h>

#include <functional>

namespace audioengine
{
class Edit;
class Engine;
} // namespace audioengine

namespace juce
{
class AudioIODevice;
}

// Reads the session device once a second on the message thread (its xruns,
// the callbacks that overran, load and callback times, the transport) and
// feeds the process-wide dropout monitor; also gives the monitor's report
// the session's facts.
class AudioDropoutPoller : private juce::Timer
{
public:
    AudioDropoutPoller(audioengine::Engine& engine, std::function<audioengine::Edit*()> currentEdit,
                       AudioDropoutMonitor& monitor = AudioDropoutMonitor::instance());
    ~AudioDropoutPoller() override;

    void start(int intervalMs) { startTimer(intervalMs); }
    void stop() { stopTimer(); }
    bool isPolling() const { return isTimerRunning(); }

    // One poll: monotonic and wall-clock milliseconds.
    void poll(double nowMs, juce::int64 wallClockMs);

    AudioDropoutMonitor::ReportContext reportContext() const;

private:
    audioengine::Engine& engine;
    std::function<audioengine::Edit*()> currentEdit;
    AudioDropoutMonitor& monitor;
    juce::AudioIODevice* lastDevice = nullptr;
    juce::int64 lastOverrunCount = 0;
    juce::int64 lastWallClockMs = 0;

    void timerCallback() override;
};
