#pragma once

#include <juce_events/juce_events.h>

namespace audioengine
{
class TransportControl;
}

namespace tarnvelle
{
// Keeps the diagnostic app state "idle", "playing" or "recording" in step
// with the current edit's transport. Other states ("quitting", ...) are never
// overwritten.
class TransportAppStateFollower : private juce::ChangeListener,
                                  private juce::Timer
{
public:
    TransportAppStateFollower() = default;
    ~TransportAppStateFollower() override;

    // Listens to the transport and evaluates at once.
    void attach(audioengine::TransportControl& transport);
    // Stops listening and returns the state to "idle" by the same rule.
    void detach();

    bool isAttached() const { return transport != nullptr; }
    bool isTimerRunningForTests() const { return isTimerRunning(); }
    void evaluate();

private:
    audioengine::TransportControl* transport = nullptr;

    static void applyState(const juce::String& wanted);
    void changeListenerCallback(juce::ChangeBroadcaster*) override { evaluate(); }
    void timerCallback() override { evaluate(); }
};
} // namespace tarnvelle
