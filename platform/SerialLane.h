#pragma once

#include <juce_core/juce_core.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace tarnvelle
{
// A named worker with exactly one thread: jobs run one after another in the
// order they were added. JUCE 7's ThreadPool names every thread "Pool" and
// force-kills threads whose jobs outlive its time-out; a lane does neither.
//
// Teardown asks the running job to exit, drops the queued jobs and waits for
// the thread (5,000 ms, then another 500 ms with a log line, then for as long
// as it takes): a running job is never killed, because killing a thread that
// holds a lock or half-writes a file is worse than a slow quit.
class SerialLane
{
public:
    using Job = std::function<void()>;

    explicit SerialLane(const juce::String& threadName);
    ~SerialLane();

    const juce::String& getName() const noexcept { return name; }

    // Queues a job; it runs once on the lane's thread. Jobs added after
    // teardown began are dropped.
    void addJob(Job job);

    // Jobs queued or running.
    int getNumJobs() const;

    // Drops every queued job (the running one continues); answers how many.
    int removeQueuedJobs();

    // Sets the exit request that the running job can poll with
    // currentJobShouldExit(). The request is cleared when the next job starts.
    void signalRunningJobShouldExit();

    // Waits until no job is queued or running; false on time-out.
    bool waitUntilIdle(int timeoutMs) const;

    // True on a lane thread whose running job was asked to exit; false on
    // any other thread.
    static bool currentJobShouldExit();

    // The lane whose thread calls this, or nullptr.
    static SerialLane* getCurrentLane();

private:
    class Worker;

    void run();

    const juce::String name;
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::deque<Job> queue;
    bool running = false;   // a job is executing
    bool stopping = false;  // teardown began
    std::atomic<bool> exitRequested { false };
    std::unique_ptr<Worker> worker;

    JUCE_DECLARE_NON_COPYABLE(SerialLane)
};
} // namespace tarnvelle
