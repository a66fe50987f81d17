#pragma once

#include <juce_events/juce_events.h>

#include <functional>

namespace audioengine
{
class Edit;
class Engine;
} // namespace audioengine

// Polls the session device for dropouts once a second on the message thread
// and feeds the process-wide dropout monitor.
class AudioDropoutPoller : private juce::Timer
{
public:
    AudioDropoutPoller(audioengine::Engine& engine, std::function<audioengine::Edit*()> currentEdit);
    ~AudioDropoutPoller() override;

    void start(int intervalMs) { startTimer(intervalMs); }
    void stop() { stopTimer(); }
    bool isPolling() const { return isTimerRunning(); }

private:
    audioengine::Engine& engine;
    std::function<audioengine::Edit*()> currentEdit;

    void timerCallback() override;
};
