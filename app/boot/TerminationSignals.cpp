/*
 * Carries a signal to the message thread through one atomic flag: the signal side stores true, and
 * a 50 ms timer takes the flag back and runs the callback. Installing creates the poller before it
 * connects the signal side, either through diagnostics or through sigaction.
 */
#include "app/boot/TerminationSignals.h"

#include "diagnostics/TerminationRecord.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <csignal>
#include <memory>

namespace tarnvelle
{
namespace
{
std::atomic<bool> terminationRequested { false };

void onTerminationSignal()
{
    terminationRequested.store(true); // async-signal-safe: a lock-free store only
}

class TerminationPoller : public juce::Timer
{
public:
    explicit TerminationPoller(std::function<void()> fn) : onRequest(std::move(fn)) { startTimer(50); }
    ~TerminationPoller() override { stopTimer(); }

    void timerCallback() override
    {
        // The exchange clears the flag as it reads it, so several signals within one tick cause
        // one request.
        if (terminationRequested.exchange(false) && onRequest)
            onRequest();
    }

private:
    std::function<void()> onRequest;
};

std::unique_ptr<TerminationPoller>& poller()
{
    static std::unique_ptr<TerminationPoller> instance;
    return instance;
}
} // namespace

void installTerminationQuit(std::function<void()> onTerminationRequested)
{
    poller() = std::make_unique<TerminationPoller>(std::move(onTerminationRequested));

    // When diagnostics own the signals, their handler writes the record and
    // then asks for this quit; a second signal ends the process.
    if (termination::isInstalled())
    {
        termination::setQuitRequest(&onTerminationSignal);
        return;
    }

    struct sigaction action {};
    action.sa_handler = [](int) { onTerminationSignal(); };
    sigemptyset(&action.sa_mask);
    // Restartable system calls interrupted by the signal resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
}

void removeTerminationQuit()
{
    // Detached first; destroying the poller then stops the timer, so the callback cannot run
    // afterwards.
    termination::setQuitRequest(nullptr);
    poller().reset();
}
} // namespace tarnvelle
