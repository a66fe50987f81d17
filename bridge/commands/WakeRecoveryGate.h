#pragma once

#include <juce_core/juce_core.h>

#include <atomic>

namespace tarnvelle::commands
{
// The audio device's recovery after a system wake, as far as the command
// dispatcher sees it: the phase (advanced by the main timer) and whether the
// page acknowledged the recovery overlay. Read from lanes as well: atomic.
class WakeRecoveryState
{
public:
    enum class Phase : int
    {
        idle = 0,
        outputCheck,
        waitingForAcknowledgement,
        reopeningDevice,
        waitingForDevice
    };

    Phase getPhase() const noexcept { return (Phase) phase.load(); }
    void setPhase(Phase newPhase) noexcept { phase.store((int) newPhase); }

    // One of the three phases in which the device is being rebuilt.
    bool isRecovering() const noexcept
    {
        const auto p = getPhase();
        return p == Phase::waitingForAcknowledgement || p == Phase::reopeningDevice || p == Phase::waitingForDevice;
    }

    bool isAcknowledged() const noexcept { return acknowledged.load(); }
    // Sleep and wake both forget an earlier acknowledgement.
    void clearAcknowledgement() noexcept { acknowledged.store(false); }

    // "devices.recoveryUiReady": counts only while the recovery waits for it.
    void acknowledgeFromPage() noexcept
    {
        if (getPhase() == Phase::waitingForAcknowledgement)
            acknowledged.store(true);
    }

    // The refusal of a method while the device is rebuilt, void when it may
    // run: quit, log and diagnostics methods always pass.
    juce::var gateRefusal(const juce::String& method) const;

private:
    std::atomic<int> phase { (int) Phase::idle };
    std::atomic<bool> acknowledged { false };
};
} // namespace tarnvelle::commands
