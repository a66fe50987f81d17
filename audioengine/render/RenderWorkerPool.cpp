#include "audioengine/render/RenderWorkerPool.h"
#include "audioengine/core/RealtimeScope.h"

#include <algorithm>
#include <chrono>

#if defined(__x86_64__) || defined(__i386__)
 #include <immintrin.h>
#endif

namespace audioengine
{
namespace
{
void relax() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::atomic_signal_fence (std::memory_order_seq_cst);
#endif
}

// How long a helper spins between blocks before it sleeps: long enough to
// span a block's serial part (master chain, file write), short enough that
// helpers left idle (a render on one thread, a busy machine) give their cores
// back at once instead of competing with the thread doing the work.
constexpr auto spinBeforeSleep = std::chrono::microseconds (100);

// How long the lease holder spins for helpers still inside a block's job
// before it sleeps: about one track's share of a run.
constexpr auto ownerSpinBeforeSleep = std::chrono::microseconds (50);

constexpr std::uint64_t gateClosed = std::uint64_t (1) << 31, gateCount = gateClosed - 1;

constexpr std::uint64_t gateOf (std::uint32_t generation) noexcept { return std::uint64_t (generation) << 32; }
} // namespace

void RenderWorkerPool::pause (int& spins) noexcept
{
    if (++spins > 256)
        std::this_thread::yield();
    else
        relax();
}

RenderWorkerPool::RenderWorkerPool() = default;

RenderWorkerPool::~RenderWorkerPool()
{
    stopHelpers();
}

int RenderWorkerPool::defaultThreadCount()
{
    return std::max (1, (int) std::thread::hardware_concurrency() - 1);
}

void RenderWorkerPool::setThreadCount (int n)
{
    threadCount = std::clamp (n, 1, 64);
}

int RenderWorkerPool::tryLease()
{
    if (leased.exchange (true))
        return -1;

    auto wanted = (size_t) threadCount.load() - 1;

    if (helpers.size() != wanted)
    {
        stopHelpers();

        // A helper that starts late must still take the first block: it
        // watches from the generation of its creation, not of its start.
        auto now = generation.load();

        for (size_t i = 0; i < wanted; ++i)
            helpers.emplace_back ([this, now] { helperLoop (now); });
    }

    return (int) helpers.size();
}

void RenderWorkerPool::endLease()
{
    leased = false;
}

void RenderWorkerPool::run (Job& j) noexcept
{
    start (j);
    finish (j);
}

void RenderWorkerPool::start (Job& j) noexcept
{
    job.store (&j, std::memory_order_relaxed);

    if (helpers.empty())
        return;

    // Opened for the coming generation; the generation's increment publishes
    // the job and everything set before it.
    gate.store (gateOf (generation.load (std::memory_order_relaxed) + 1), std::memory_order_relaxed);
    wakeHelpers();
}

void RenderWorkerPool::finish (Job& j) noexcept
{
    j.work();

    if (helpers.empty())
        return;

    // Helpers that have not entered by now find nothing left; shut them out
    // and wait only for those inside.
    gate.fetch_or (gateClosed, std::memory_order_seq_cst);

    // A helper inside is usually a track from done: spin for it a moment.
    // Past that it has likely lost its core to something else, and yielding
    // in a loop would only burn this one; sleep until the last helper out
    // wakes this thread instead.
    auto sleepAt = std::chrono::steady_clock::now() + ownerSpinBeforeSleep;

    for (int spins = 0; (gate.load (std::memory_order_acquire) & gateCount) != 0;)
    {
        if ((++spins & 63) != 0 || std::chrono::steady_clock::now() < sleepAt)
        {
            relax();
            continue;
        }

        ownerSleeping.store (1, std::memory_order_seq_cst);

        if ((gate.load (std::memory_order_seq_cst) & gateCount) != 0)
            ownerSleeping.wait (1, std::memory_order_acquire);

        ownerSleeping.store (0, std::memory_order_relaxed);
    }
}

bool RenderWorkerPool::enter (std::uint32_t seenGeneration) noexcept
{
    auto current = gate.load (std::memory_order_acquire);

    for (;;)
    {
        if ((current >> 32) != seenGeneration || (current & gateClosed) != 0)
            return false;

        if (gate.compare_exchange_weak (current, current + 1, std::memory_order_acq_rel, std::memory_order_acquire))
            return true;
    }
}

void RenderWorkerPool::leave() noexcept
{
    // Sequentially consistent with the owner's flag: either the owner sees
    // the count at zero before it sleeps, or the last helper out sees the
    // flag and wakes it. A late wake-up only makes the owner look again.
    auto before = gate.fetch_sub (1, std::memory_order_seq_cst);

    if ((before & gateCount) == 1 && ownerSleeping.load (std::memory_order_seq_cst) != 0)
    {
        ownerSleeping.store (0, std::memory_order_relaxed);
        ownerSleeping.notify_one();
    }
}

void RenderWorkerPool::wakeHelpers() noexcept
{
    // Sequentially consistent with the sleepers' count: either a helper sees
    // the new generation before it sleeps, or it is counted and woken here.
    generation.fetch_add (1, std::memory_order_seq_cst);

    if (sleepers.load (std::memory_order_seq_cst) > 0)
        generation.notify_all();
}

bool RenderWorkerPool::isHelperThread (std::thread::id id) const
{
    return std::any_of (helpers.begin(), helpers.end(), [id] (auto& t) { return t.get_id() == id; });
}

void RenderWorkerPool::helperLoop (std::uint32_t seen) noexcept
{
    for (;;)
    {
        // Blocks follow each other closely during a render: spinning a while
        // before sleeping saves the wake-up, which can take longer than a
        // block's work.
        auto sleepAt = std::chrono::steady_clock::now() + spinBeforeSleep;

        for (int spins = 0; generation.load (std::memory_order_acquire) == seen;)
        {
            if ((++spins & 63) != 0 || std::chrono::steady_clock::now() < sleepAt)
            {
                relax();
                continue;
            }

            sleepers.fetch_add (1, std::memory_order_seq_cst);

            if (generation.load (std::memory_order_seq_cst) == seen)
                generation.wait (seen, std::memory_order_acquire);

            sleepers.fetch_sub (1, std::memory_order_relaxed);
        }

        seen = generation.load (std::memory_order_acquire);

        if (quitting.load (std::memory_order_acquire))
            return;

        if (! enter (seen))
            continue;

        {
            RealtimeScope realtime;
            job.load (std::memory_order_relaxed)->work();
        }

        leave();
    }
}

void RenderWorkerPool::stopHelpers()
{
    quitting = true;
    wakeHelpers();

    for (auto& t : helpers)
        t.join();

    helpers.clear();
    quitting = false;
}
} // namespace audioengine
