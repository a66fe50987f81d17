/*
 * Keeps track of running transfers and ends those that stall or are cancelled. A stop only changes
 * the transfer's atomic state; the transfer's own loop has to notice it and leave. Progress calls
 * store counts and times without a lock, and the watchdog thread compares them with the limits at
 * each tick. The list and the shutdown flags are guarded by the registry mutex. A transfer must be
 * passed to add before it is watched, and the registry must outlive it.
 */
#include "services/NetworkTransfers.h"

#include <algorithm>
#include <cmath>

namespace tarnvelle
{
NetworkTransfers::Transfer::Transfer(NetworkTransfers& o) : owner(o)
{
    // Starts the idle clock now; left at 0, the first watchdog look could take the transfer for
    // long stalled.
    lastProgress.store(nowMs());
}

NetworkTransfers::Transfer::~Transfer()
{
    // Waits for the mutex, so the watchdog cannot be looking at this object while it goes away.
    // Does nothing if it was never added.
    owner.remove(*this);
}

void NetworkTransfers::Transfer::noteSendProgress(juce::int64 bytesSent, juce::int64 total)
{
    if (total > 0)
        totalBytes.store(total);

    // Only a changed count is progress; repeated reports of the same number let the clock run on.
    // The count starts at -1, so a first report of 0 still counts.
    if (bytesMoved.exchange(bytesSent) != bytesSent)
        lastProgress.store(nowMs());

    // Once the whole body is out, the clock restarts for the server's answer.
    if (total > 0 && bytesSent >= total && ! awaitingAnswer.load())
    {
        awaitingAnswer.store(true);
        lastProgress.store(nowMs());
    }
}

void NetworkTransfers::Transfer::noteBytesReceived(juce::int64 total)
{
    if (bytesMoved.exchange(total) != total)
        lastProgress.store(nowMs());
}

// If a stop has already won, the exchange fails and the caller has to report the stop instead.
bool NetworkTransfers::Transfer::markFinished()
{
    int expected = running;
    return stateValue.compare_exchange_strong(expected, finished);
}

bool NetworkTransfers::Transfer::stop(State newState, double now)
{
    int expected = running;
    if (! stateValue.compare_exchange_strong(expected, newState))
        return false;
    stoppedAt.store(now);
    return true;
}

// Meant for a stopped transfer: any state other than stalled is worded as cancelled. An unknown
// total shows as -1, while an unset moved count shows as 0.
juce::var NetworkTransfers::Transfer::stoppedResult(const juce::String& label) const
{
    const bool isStalled = state() == stalled;
    const bool answerPhase = awaitingAnswer.load();
    const auto moved = std::max<juce::int64>(0, bytesMoved.load());
    const auto total = totalBytes.load();
    const auto stopTime = stoppedAt.load();
    // stop sets the state before the time, so a reader may briefly find 0 here and then reports no
    // idle time. Otherwise it is rounded to tenths: 15234 ms gives 15.2 s.
    const double idle = stopTime == 0.0 ? 0.0 : std::round((stopTime - lastProgress.load()) / 100.0) / 10.0;
    const juce::String phase = answerPhase ? "awaitingAnswer" : "body";

    juce::String error;
    if (! isStalled)
    {
        error = label + " cancelled";
    }
    else
    {
        const auto detail = " [phase=" + phase + " moved=" + juce::String(moved) + "/" + juce::String(total)
                            + " idle=" + juce::String(idle, 1) + "s]";
        if (answerPhase)
            error = label + " stalled: no response " + juce::String(owner.limitValues.noAnswerMs / 1000.0, 1)
                    + " s after the last byte was sent" + detail;
        else
            error = label + " stalled: no data moved for " + juce::String(owner.limitValues.noDataMs / 1000.0, 1)
                    + " s" + detail;
    }

    auto* result = new juce::DynamicObject();
    result->setProperty("success", false);
    result->setProperty("reason", isStalled ? "stalled" : "cancelled");
    result->setProperty("phase", phase);
    result->setProperty("bytesMoved", moved);
    result->setProperty("totalBytes", total);
    result->setProperty("secondsSinceProgress", idle);
    result->setProperty("error", error);
    return juce::var(result);
}

NetworkTransfers::NetworkTransfers(Limits limits) : limitValues(limits) {}

NetworkTransfers::~NetworkTransfers()
{
    {
        std::lock_guard<std::mutex> g(mutex);
        cancelling = true;
        stopWatchdog = true;
        transfers.clear();
    }
    // The join comes after the lock is released, because the watchdog needs the mutex to wake up
    // and see the flag.
    wakeUp.notify_all();
    if (watchdog.joinable())
        watchdog.join();
}

void NetworkTransfers::add(Transfer& transfer)
{
    {
        std::lock_guard<std::mutex> g(mutex);
        // cancelling is not reset, so a transfer added after cancelAll is stopped at once.
        if (cancelling)
            transfer.stop(cancelled, nowMs());
        transfers.push_back(&transfer);
        // The thread starts with the first transfer. It blocks on the mutex until this block ends.
        if (! watchdog.joinable() && ! stopWatchdog)
            watchdog = std::thread([this] { watchdogLoop(); });
    }
    wakeUp.notify_all();
}

void NetworkTransfers::remove(Transfer& transfer)
{
    std::lock_guard<std::mutex> g(mutex);
    transfers.erase(std::remove(transfers.begin(), transfers.end(), &transfer), transfers.end());
}

void NetworkTransfers::cancelAll()
{
    std::lock_guard<std::mutex> g(mutex);
    cancelling = true;
    const auto now = nowMs();
    for (auto* t : transfers)
        t->stop(cancelled, now);
}

int NetworkTransfers::registeredCount() const
{
    std::lock_guard<std::mutex> g(mutex);
    return (int) transfers.size();
}

void NetworkTransfers::watchdogLoop()
{
    juce::Thread::setCurrentThreadName("TV Transfer Watchdog");
    std::unique_lock<std::mutex> lock(mutex);

    while (! stopWatchdog)
    {
        // The mutex is free during the wait and held again for the scan, which keeps the listed
        // pointers valid. An early wake-up only means an earlier look. With the default limits, a
        // body stall is normally noticed between 15 and 15.25 s.
        wakeUp.wait_for(lock, std::chrono::milliseconds(limitValues.tickMs));
        if (stopWatchdog)
            break;

        const auto now = nowMs();
        for (auto* t : transfers)
        {
            if (t->state() != running)
                continue;
            const auto limit = t->awaitingAnswer.load() ? limitValues.noAnswerMs : limitValues.noDataMs;
            // The transfer may finish between the state check and this call; stop then fails and
            // the finish stands.
            if (limit <= now - t->lastProgress.load())
                t->stop(stalled, now);
        }
    }
}
} // namespace tarnvelle
