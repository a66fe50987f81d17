#pragma once

#include <atomic>
#include <memory>
#include <semaphore>
#include <thread>
#include <vector>

namespace audioengine
{
// The engine's threads for offline renders. One render at a time leases the
// pool; each block it wakes the helpers, works beside them and waits for them
// to finish. Between blocks the helpers sleep on a semaphore; the per-block
// hand-over uses atomics only.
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

    // Threads a render uses, its own included: the hardware's less one for
    // the message thread, at least one.
    static int defaultThreadCount();

    // One step of a wait for other workers: a short spin covers the usual
    // wait of a block; past it, the core is given away.
    static void pause (int& spins) noexcept;
    // Message thread; applies from the next lease. Tests and settings set it.
    void setThreadCount (int);
    int getThreadCount() const { return threadCount.load(); }

    // Message thread. The helper threads a render may use (threads less one),
    // or -1 while another render holds the pool.
    int tryLease();
    void endLease();

    // The lease holder's thread: runs the job on every helper and here.
    void run (Job&) noexcept;

    // A thread the pool's helpers run on; for tests of where work happened.
    bool isHelperThread (std::thread::id) const;

private:
    std::atomic<int> threadCount { defaultThreadCount() };
    std::atomic<bool> leased { false };
    std::vector<std::thread> helpers;
    std::counting_semaphore<1024> wake { 0 };
    std::atomic<Job*> job { nullptr };
    std::atomic<int> checkedOut { 0 };
    std::atomic<bool> quitting { false };

    void helperLoop() noexcept;
    void stopHelpers();
};
} // namespace audioengine
