#pragma once

#include <juce_events/juce_events.h>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace audioengine
{
// Safe reclamation of objects that processing threads may still be reading
// (compiled graphs, curve point arrays, tempo snapshots).
//
// Processing threads wrap each block in a ProcessingScope, which records the
// epoch at which they started reading shared pointers. The message thread
// swaps in a new object, then hands the old one to retire(). It is freed only
// when every thread that was processing at that moment has left its block:
// on a 50 ms timer, or at once when nothing is processing.
class Retirement : private juce::Timer
{
public:
    static constexpr int maxProcessingThreads = 64;

    Retirement();
    ~Retirement() override;

    // Message thread. The deleter runs on the message thread once it is safe.
    void retire (std::function<void()> deleter);

    template <typename T>
    void retire (std::unique_ptr<T> object)
    {
        if (object != nullptr)
        {
            auto* raw = object.release();
            retire ([raw] { delete raw; });
        }
    }

    // Message thread: frees whatever is safe now. Answers how many remain.
    int reclaim();
    int getNumPending() const { return (int) pending.size(); }

    // Real-time side: one per processed block, never allocates or locks.
    class ProcessingScope
    {
    public:
        explicit ProcessingScope (Retirement&) noexcept;
        ~ProcessingScope() noexcept;
        ProcessingScope (const ProcessingScope&) = delete;
        ProcessingScope& operator= (const ProcessingScope&) = delete;

    private:
        Retirement& owner;
        int slot = -1;
    };

    std::uint64_t getCurrentEpoch() const noexcept { return epoch.load(); }

private:
    struct Entry { std::uint64_t epoch; std::function<void()> deleter; };

    std::atomic<std::uint64_t> epoch { 1 };
    std::atomic<std::uint64_t> active[maxProcessingThreads] {};
    std::vector<Entry> pending;

    void timerCallback() override;
};
} // namespace audioengine
