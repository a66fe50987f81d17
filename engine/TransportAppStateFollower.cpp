/*
 * Mirrors a transport's play and record state into the diagnostic app state, on change messages
 * and on a one-second timer while it runs. The transport is held by raw pointer, so detach() must
 * run before it is destroyed.
 */
#include "engine/TransportAppStateFollower.h"

#include "audioengine/playback/TransportControl.h"
#include "diagnostics/DiagnosticManager.h"

namespace tarnvelle
{
TransportAppStateFollower::~TransportAppStateFollower()
{
    detach();
}

void TransportAppStateFollower::attach(audioengine::TransportControl& t)
{
    detach();
    transport = &t;
    transport->addChangeListener(this);
    evaluate();
}

void TransportAppStateFollower::detach()
{
    stopTimer();
    if (transport != nullptr)
    {
        transport->removeChangeListener(this);
        transport = nullptr;
        applyState("idle");
    }
}

void TransportAppStateFollower::applyState(const juce::String& wanted)
{
    auto& diagnostics = DiagnosticManager::instance();
    auto current = diagnostics.getAppState();
    // Only the three states written here may be replaced.
    if (current == "idle" || current == "playing" || current == "recording")
        diagnostics.setAppState(wanted, false);
}

void TransportAppStateFollower::evaluate()
{
    if (transport == nullptr)
        return;

    // Recording is tested first, so it wins when the transport is also playing.
    auto recording = transport->isRecording();
    auto playing = transport->isPlaying();
    applyState(recording ? "recording" : (playing ? "playing" : "idle"));

    if (! playing && ! recording)
        stopTimer();
    else if (! isTimerRunning())
        startTimer(1000);
}
} // namespace tarnvelle
