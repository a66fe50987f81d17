#pragma once

#include <atomic>
#include <cstdint>

namespace audioengine
{
// Duration statistics of a real-time callback. One writer (the audio thread)
// adds samples without locking; a reader takes the window since its previous
// read and resets it. A sequence counter makes the reader retry while a write
// is in progress, so a reader never sees a half-updated triple.
class SeqlockStats
{
public:
    struct Snapshot { double meanSeconds = 0, maxSeconds = 0; std::int64_t count = 0; };

    void add (double seconds) noexcept
    {
        // Take the reset request of a reader first, so each window stands alone.
        if (resetRequested.exchange (false, std::memory_order_acq_rel))
        {
            sum = 0; max = 0; count = 0;
        }

        auto s = sequence.load (std::memory_order_relaxed);
        sequence.store (s + 1, std::memory_order_relaxed);
        std::atomic_thread_fence (std::memory_order_release);
        sum.store (sum.load (std::memory_order_relaxed) + seconds, std::memory_order_relaxed);
        max.store (seconds > max.load (std::memory_order_relaxed) ? seconds : max.load (std::memory_order_relaxed), std::memory_order_relaxed);
        count.store (count.load (std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        sequence.store (s + 2, std::memory_order_release);
    }

    // Answers the statistics since the previous call and starts a new window.
    Snapshot readAndReset() noexcept
    {
        Snapshot snap;

        for (;;)
        {
            auto s1 = sequence.load (std::memory_order_acquire);

            if ((s1 & 1) != 0)
                continue;

            auto total = sum.load (std::memory_order_relaxed);
            snap.maxSeconds = max.load (std::memory_order_relaxed);
            snap.count = count.load (std::memory_order_relaxed);
            std::atomic_thread_fence (std::memory_order_acquire);

            if (sequence.load (std::memory_order_relaxed) == s1)
            {
                snap.meanSeconds = snap.count > 0 ? total / (double) snap.count : 0.0;
                break;
            }
        }

        // Samples already counted above must not show again; the writer clears
        // on its next add. Until then, report nothing twice.
        if (resetRequested.exchange (true, std::memory_order_acq_rel))
            return {};

        return snap;
    }

private:
    std::atomic<std::uint64_t> sequence { 0 };
    std::atomic<double> sum { 0 }, max { 0 };
    std::atomic<std::int64_t> count { 0 };
    std::atomic<bool> resetRequested { false };
};
} // namespace audioengine
