#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace audioengine
{
// The engine's threads for offline renders. One render at a time leases the
// pool; each block it wakes the helpers, works beside them and waits for them
// to finish. The per-block hand-over is a generation count the helpers sleep
// on (a futex wait, no lock): a spinning helper burns a core the render's
// other threads, or the machine's other work, could use, and the wake-up
// costs little beside a block's work. Each helper sleeps on a bit of its own,
// so that runs needing a few helpers wake the same first ones every time.
class RenderWorkerPool
{
public:
    // What every thread of a block runs; returns when nothing is left to take.
    struct Job
    {
        virtual ~Job() = default;
        virtual void work() noexcept = 0;
    };

    RenderWorkerPool();
    ~RenderWorkerPool();

    // Threads a render uses, its own included: the cores the process may run
    // on less one for the message thread, at least one.
    static int defaultThreadCount();

    // Sleeps while the word still holds `expected`, until a wake below (or
    // a spurious return: callers look again). A few spins first catch the
    // change that is about to happen without a system call.
    // `bitset`: the bits a wake must name to end this sleep (all by default).
    static void sleepWhileEqual (const std::atomic<std::uint32_t>&, std::uint32_t expected, std::uint32_t bitset = 0xffffffffu) noexcept;
    static void wakeAll (const std::atomic<std::uint32_t>&) noexcept;
    // Message thread; applies from the next lease. Tests and settings set it.
    void setThreadCount (int);
    int getThreadCount() const { return threadCount.load(); }

    // Message thread. The helper threads a render may use (threads less one),
    // or -1 while another render holds the pool.
    int tryLease();
    void endLease();

    // The lease holder's thread: runs the job on every helper and here. The
    // optional step runs on this thread first, beside the helpers' work.
    // helpersToWake: how many helpers are woken for it, the first ones, those
    // of them asleep (all when negative); a helper awake anyway still joins in.
    void run (Job&) noexcept;
    template <typename Step>
    void run (Job& j, Step&& beforeOwnShare, int helpersToWake = -1) noexcept
    {
        start (j, helpersToWake);
        beforeOwnShare();
        finish (j);
    }

    // A thread the pool's helpers run on; for tests of where work happened.
    bool isHelperThread (std::thread::id) const;

private:
    std::atomic<int> threadCount { defaultThreadCount() };
    std::atomic<bool> leased { false };
    std::vector<std::thread> helpers;
    alignas (64) std::atomic<std::uint32_t> generation { 0 };
    alignas (64) std::atomic<int> sleepers { 0 };
    // Who is inside the current generation's job: its generation (high 32
    // bits), a closed flag and the helpers that entered. The lease holder
    // closes it once its own share is done and waits only for helpers that
    // entered, never for one that has not woken yet: on a busy machine a
    // helper can take longer to be scheduled than the whole block takes.
    alignas (64) std::atomic<std::uint64_t> gate { 0 };
    // Set while the lease holder sleeps waiting for helpers to leave a job.
    alignas (64) std::atomic<std::uint32_t> ownerSleeping { 0 };
    std::atomic<Job*> job { nullptr };
    std::atomic<bool> quitting { false };

    void start (Job&, int helpersToWake = -1) noexcept;
    void finish (Job&) noexcept;
    void wakeHelpers (int count = -1) noexcept;
    bool enter (std::uint32_t seenGeneration) noexcept;
    void leave() noexcept;
    void helperLoop (int index, std::uint32_t seenGeneration) noexcept;
    void stopHelpers();
};
} // namespace audioengine
