#include "audioengine/render/RenderWorkerPool.h"
#include "audioengine/core/RealtimeScope.h"

#include <algorithm>

namespace audioengine
{
void RenderWorkerPool::pause (int& spins) noexcept
{
    if (++spins > 64)
        std::this_thread::yield();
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

        for (size_t i = 0; i < wanted; ++i)
            helpers.emplace_back ([this] { helperLoop(); });
    }

    return (int) helpers.size();
}

void RenderWorkerPool::endLease()
{
    leased = false;
}

void RenderWorkerPool::run (Job& j) noexcept
{
    auto n = (int) helpers.size();
    job.store (&j, std::memory_order_relaxed);
    checkedOut.store (0, std::memory_order_relaxed);

    if (n > 0)
        wake.release (n);   // publishes the job and everything set before it

    j.work();

    // Every token taken is one checkout, so the helpers are done with the job.
    for (int spins = 0; checkedOut.load (std::memory_order_acquire) < n;)
        pause (spins);
}

bool RenderWorkerPool::isHelperThread (std::thread::id id) const
{
    return std::any_of (helpers.begin(), helpers.end(), [id] (auto& t) { return t.get_id() == id; });
}

void RenderWorkerPool::helperLoop() noexcept
{
    for (;;)
    {
        // Blocks follow each other closely during a render: waiting a little
        // before sleeping saves the wake-up, which can take longer than a
        // block's work.
        for (int spins = 0; ! wake.try_acquire();)
        {
            if (spins > 20000)
            {
                wake.acquire();
                break;
            }

            pause (spins);
        }

        if (quitting.load (std::memory_order_acquire))
            return;

        {
            RealtimeScope realtime;
            job.load (std::memory_order_relaxed)->work();
        }

        checkedOut.fetch_add (1, std::memory_order_acq_rel);
    }
}

void RenderWorkerPool::stopHelpers()
{
    quitting = true;
    wake.release ((std::ptrdiff_t) helpers.size());

    for (auto& t : helpers)
        t.join();

    helpers.clear();
    quitting = false;
}
} // namespace audioengine
