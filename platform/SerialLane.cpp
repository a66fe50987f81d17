/*
 * Runs jobs one at a time on a thread the lane owns. addJob() queues under the lock and wakes the
 * worker, which takes one job, runs it with the lock released, and only then looks at the queue
 * again. The lane thread and callers of waitUntilIdle() sleep on the same condition variable, so
 * every change of state wakes them all. Stopping is cooperative: a job ends early only if it polls
 * for the request.
 */
#include "platform/SerialLane.h"

namespace tarnvelle
{
namespace
{
// One value per thread: the worker sets it around its whole loop, so the static functions can find
// the lane without being handed it.
thread_local SerialLane* currentLane = nullptr;
}

class SerialLane::Worker : public juce::Thread
{
public:
    Worker(SerialLane& ownerIn, const juce::String& threadName) : juce::Thread(threadName), owner(ownerIn) {}

    void run() override
    {
        currentLane = &owner;
        owner.run();
        currentLane = nullptr;
    }

private:
    SerialLane& owner;
};

SerialLane::SerialLane(const juce::String& threadName) : name(threadName)
{
    worker = std::make_unique<Worker>(*this, threadName);
    worker->startThread();
}

SerialLane::~SerialLane()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
        queue.clear();
    }
    // Comes after stopping is set under the lock: run() then takes no further job, so nothing
    // clears this request again.
    exitRequested = true;
    worker->signalThreadShouldExit();
    changed.notify_all();

    if (! worker->waitForThreadToExit(5000))
    {
        DBG("SerialLane \"" << name << "\": a job is still running after 5000 ms");
        if (! worker->waitForThreadToExit(500))
        {
            juce::Logger::writeToLog("[Tarnvelle] lane \"" + name + "\" still busy at teardown; waiting for its job to end");
            worker->waitForThreadToExit(-1);
        }
    }
}

void SerialLane::addJob(Job job)
{
    if (job == nullptr)
        return;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (stopping)
            return;
        queue.push_back(std::move(job));
    }
    // Not notify_one: that could wake a waitUntilIdle() caller and leave the worker asleep.
    changed.notify_all();
}

int SerialLane::getNumJobs() const
{
    std::lock_guard<std::mutex> guard(lock);
    return (int) queue.size() + (running ? 1 : 0);
}

int SerialLane::removeQueuedJobs()
{
    std::deque<Job> dropped;
    {
        std::lock_guard<std::mutex> guard(lock);
        dropped.swap(queue);
    }
    changed.notify_all();
    return (int) dropped.size(); // destroyed outside the lock: captures may be heavy
}

void SerialLane::signalRunningJobShouldExit()
{
    exitRequested = true;
}

bool SerialLane::waitUntilIdle(int timeoutMs) const
{
    std::unique_lock<std::mutex> guard(lock);
    // A negative time-out counts as 0, which tests the condition once without sleeping.
    return changed.wait_for(guard, std::chrono::milliseconds(juce::jmax(0, timeoutMs)),
                            [this] { return queue.empty() && ! running; });
}

bool SerialLane::currentJobShouldExit()
{
    return currentLane != nullptr && currentLane->exitRequested.load();
}

SerialLane* SerialLane::getCurrentLane()
{
    return currentLane;
}

void SerialLane::run()
{
    for (;;)
    {
        Job job;
        {
            std::unique_lock<std::mutex> guard(lock);
            changed.wait(guard, [this] { return stopping || ! queue.empty(); });
            if (stopping)
                return;
            job = std::move(queue.front());
            queue.pop_front();
            // Set in the same locked step as the pop, so a job in hand never looks like an idle
            // lane.
            running = true;
            exitRequested = false;
        }

        try
        {
            job();
        }
        catch (...)
        {
            // A lane outlives any one job: a throwing job must not end the thread.
            juce::Logger::writeToLog("[Tarnvelle] lane \"" + name + "\": a job threw an exception");
        }
        job = nullptr; // release captures before the lane reports idle

        {
            std::lock_guard<std::mutex> guard(lock);
            running = false;
        }
        changed.notify_all();
    }
}
} // namespace tarnvelle
