#include "audioengine/core/Retirement.h"

namespace audioengine
{
Retirement::Retirement() = default;

Retirement::~Retirement()
{
    stopTimer();

    // The owner outlives every processing thread, so whatever is left is safe.
    for (auto& e : pending)
        e.deleter();
}

void Retirement::retire (std::function<void()> deleter)
{
    // The new object was published before this call, so a thread that enters
    // after the increment can only see the new one.
    auto retiredAt = ++epoch;
    pending.push_back ({ retiredAt, std::move (deleter) });

    if (reclaim() > 0 && ! isTimerRunning())
        startTimer (50);
}

int Retirement::reclaim()
{
    auto oldestActive = UINT64_MAX;

    for (auto& a : active)
    {
        auto e = a.load();

        if (e != 0 && e < oldestActive)
            oldestActive = e;
    }

    std::vector<Entry> stillPending;

    for (auto& e : pending)
    {
        if (e.epoch <= oldestActive)
            e.deleter();
        else
            stillPending.push_back (std::move (e));
    }

    pending = std::move (stillPending);

    if (pending.empty())
        stopTimer();

    return (int) pending.size();
}

void Retirement::timerCallback()
{
    reclaim();
}

Retirement::ProcessingScope::ProcessingScope (Retirement& r) noexcept : owner (r)
{
    auto now = owner.epoch.load();

    for (int i = 0; i < maxProcessingThreads; ++i)
    {
        std::uint64_t expected = 0;

        if (owner.active[i].compare_exchange_strong (expected, now))
        {
            slot = i;
            // Another retire may have happened between the load and the claim;
            // re-read so the recorded epoch is never newer than what we can see.
            owner.active[i].store (std::min (now, owner.epoch.load()));
            return;
        }
    }

    jassertfalse; // more processing threads than slots
}

Retirement::ProcessingScope::~ProcessingScope() noexcept
{
    if (slot >= 0)
        owner.active[slot].store (0);
}
} // namespace audioengine

