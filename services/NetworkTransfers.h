#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnvelle
{
// Stall limits of the transfer watchdog, in milliseconds.
struct TransferLimits
{
    int noDataMs = 15000;     // no byte moved for this long
    int noAnswerMs = 20000;   // no answer this long after an upload's last byte
    int tickMs = 250;         // how often the watchdog looks
};

// The registry of running downloads and uploads. A transfer that stops moving
// data would block the network lane for a long time, so a watchdog thread
// stops any transfer without progress for the no-data limit (the no-answer
// limit once an upload's body is fully sent), and cancelAll stops everything
// at shutdown. Exactly one of "finished", "cancelled" and "stalled" wins for
// each transfer: the state changes only by compare-and-swap from "running".
class NetworkTransfers
{
public:
    using Limits = TransferLimits;

    enum State : int { running = 0, finished = 1, cancelled = 2, stalled = 3 };

    // One running transfer; lives on the stack of the download or upload,
    // whose loop polls isStopped() and ends when a stop arrives.
    class Transfer
    {
    public:
        explicit Transfer(NetworkTransfers& owner);
        ~Transfer();

        // Upload progress: bytes of the body sent so far and the body's size.
        void noteSendProgress(juce::int64 bytesSent, juce::int64 totalBytes);
        // Download progress: the running total of bytes received.
        void noteBytesReceived(juce::int64 total);
        void setTotalBytes(juce::int64 total) { totalBytes.store(total); }

        int state() const { return stateValue.load(); }
        bool isStopped() const { const auto s = state(); return s == cancelled || s == stalled; }
        // Running -> finished; false when a stop came first.
        bool markFinished();

        // {success: false, reason, phase, bytesMoved, totalBytes, secondsSinceProgress, error}.
        juce::var stoppedResult(const juce::String& label) const;

    private:
        friend class NetworkTransfers;
        bool stop(State newState, double now); // caller holds the registry mutex

        NetworkTransfers& owner;
        std::atomic<juce::int64> bytesMoved { -1 };
        std::atomic<juce::int64> totalBytes { -1 };
        std::atomic<double> lastProgress { 0.0 };
        std::atomic<double> stoppedAt { 0.0 };
        std::atomic<bool> awaitingAnswer { false };
        std::atomic<int> stateValue { running };

        JUCE_DECLARE_NON_COPYABLE(Transfer)
    };

    explicit NetworkTransfers(Limits limits = Limits());
    ~NetworkTransfers();

    void add(Transfer& transfer);
    void remove(Transfer& transfer);
    void cancelAll();

    const Limits& limits() const { return limitValues; }
    int registeredCount() const;

    static double nowMs() { return juce::Time::getMillisecondCounterHiRes(); }

private:
    void watchdogLoop();

    mutable std::mutex mutex;
    std::condition_variable wakeUp;
    std::vector<Transfer*> transfers;
    bool cancelling = false;
    bool stopWatchdog = false;
    const Limits limitValues;
    std::thread watchdog;

    JUCE_DECLARE_NON_COPYABLE(NetworkTransfers)
};
} // namespace tarnvelle
