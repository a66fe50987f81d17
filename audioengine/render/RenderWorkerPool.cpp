#include "audioengine/render/RenderWorkerPool.h"
#include "audioengine/core/RealtimeScope.h"

#include <algorithm>
#include <limits>

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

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

// Spins before a sleep: a few hundred nanoseconds, enough for a change that
// is already on its way, far below what a wake-up costs.
constexpr int spinsBeforeSleep = 32;

// The futex directly: the library's atomic wait yields the core in a loop
// before it sleeps, which is the busy waiting this pool avoids. `bitset`
// is for the bitset operations: a helper sleeps on a bit of its own, so that
// a run can wake particular helpers.
long futex (const std::atomic<std::uint32_t>& word, int op, std::uint32_t value, std::uint32_t bitset = 0) noexcept
{
    static_assert (sizeof (std::atomic<std::uint32_t>) == sizeof (std::uint32_t));
    return ::syscall (SYS_futex, reinterpret_cast<const std::uint32_t*> (&word), op, value, nullptr, nullptr, bitset);
}

constexpr std::uint64_t gateClosed = std::uint64_t (1) << 31, gateCount = gateClosed - 1;

constexpr std::uint64_t gateOf (std::uint32_t generation) noexcept { return std::uint64_t (generation) << 32; }
} // namespace

void RenderWorkerPool::sleepWhileEqual (const std::atomic<std::uint32_t>& word, std::uint32_t expected, std::uint32_t bitset) noexcept
{
    for (int i = 0; i < spinsBeforeSleep; ++i)
    {
        if (word.load (std::memory_order_acquire) != expected)
            return;

        relax();
    }

    // Without a timeout the bitset wait is the plain wait, woken by the plain wake too.
    futex (word, FUTEX_WAIT_BITSET_PRIVATE, expected, bitset);
}

void RenderWorkerPool::wakeAll (const std::atomic<std::uint32_t>& word) noexcept
{
    futex (word, FUTEX_WAKE_PRIVATE, (std::uint32_t) std::numeric_limits<int>::max());
}

RenderWorkerPool::RenderWorkerPool() = default;

RenderWorkerPool::~RenderWorkerPool()
{
    stopHelpers();
}

int RenderWorkerPool::defaultThreadCount()
{
    // The cores this process may run on (a process held to some cores, by
    // taskset or its container, gets threads for those only), less one.
    cpu_set_t allowed;
    CPU_ZERO (&allowed);
    const auto cores = sched_getaffinity (0, sizeof (allowed), &allowed) == 0 ? CPU_COUNT (&allowed)
                                                                             : (int) std::thread::hardware_concurrency();
    return std::max (1, cores - 1);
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
            helpers.emplace_back ([this, now, i] { helperLoop ((int) i, now); });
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

void RenderWorkerPool::start (Job& j, int helpersToWake) noexcept
{
    job.store (&j, std::memory_order_relaxed);

    if (helpers.empty())
        return;

    // Opened for the coming generation; the generation's increment publishes
    // the job and everything set before it.
    gate.store (gateOf (generation.load (std::memory_order_relaxed) + 1), std::memory_order_relaxed);
    wakeHelpers (helpersToWake);
}

void RenderWorkerPool::finish (Job& j) noexcept
{
    j.work();

    if (helpers.empty())
        return;

    // Helpers that have not entered by now find nothing left; shut them out
    // and wait only for those inside.
    gate.fetch_or (gateClosed, std::memory_order_seq_cst);

    // Sleep until the last helper out wakes this thread: spinning here would
    // take a core from a helper still working on a busy machine.
    while ((gate.load (std::memory_order_acquire) & gateCount) != 0)
    {
        ownerSleeping.store (1, std::memory_order_seq_cst);

        if ((gate.load (std::memory_order_seq_cst) & gateCount) != 0)
            sleepWhileEqual (ownerSleeping, 1);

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
        ownerSleeping.store (0, std::memory_order_seq_cst);
        futex (ownerSleeping, FUTEX_WAKE_PRIVATE, 1);
    }
}

void RenderWorkerPool::wakeHelpers (int count) noexcept
{
    // Sequentially consistent with the sleepers' count: either a helper sees
    // the new generation before it sleeps, or it is counted and woken here.
    // One left asleep joins a later generation when woken for it.
    generation.fetch_add (1, std::memory_order_seq_cst);

    if (count == 0 || sleepers.load (std::memory_order_seq_cst) <= 0)
        return;

    // Runs that wake a few helpers wake the same ones every time, the first:
    // a core kept busy keeps its speed, while one left idle for a few runs is
    // slow to get it back (on a virtual machine especially), and the share of
    // a helper woken there costs a sixth more.
    const auto mask = count < 0 || count >= 32 ? (std::uint32_t) FUTEX_BITSET_MATCH_ANY : (std::uint32_t) ((1u << count) - 1u);
    futex (generation, FUTEX_WAKE_BITSET_PRIVATE, count < 0 ? (std::uint32_t) std::numeric_limits<int>::max() : (std::uint32_t) count, mask);
}

bool RenderWorkerPool::isHelperThread (std::thread::id id) const
{
    return std::any_of (helpers.begin(), helpers.end(), [id] (auto& t) { return t.get_id() == id; });
}

void RenderWorkerPool::helperLoop (int index, std::uint32_t seen) noexcept
{
    // Named, so that profiles and stack samples tell them from other threads.
    pthread_setname_np (pthread_self(), "Render helper");

    for (;;)
    {
        while (generation.load (std::memory_order_acquire) == seen)
        {
            sleepers.fetch_add (1, std::memory_order_seq_cst);

            if (generation.load (std::memory_order_seq_cst) == seen)
                sleepWhileEqual (generation, seen, 1u << (index % 32));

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
