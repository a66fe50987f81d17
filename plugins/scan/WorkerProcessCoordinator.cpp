/*
 * Runs a worker process and talks to it over a named pipe, through two helper objects that each
 * own a thread. A launch creates the pipe, starts the process with the pipe's name as its
 * argument, sends the start message and only then begins pinging. Shutting down sends the quit
 * message, closes the pipe and waits for the process last. Worker messages other than pings, and
 * at most one loss report per connection, reach the virtual handlers on background threads. The
 * finished runner is kept until the next launch, so the worker's end stays readable.
 */
#include "plugins/scan/WorkerProcessCoordinator.h"

#include <juce_events/juce_events.h>

namespace tarnvelle::pluginscan
{
namespace
{
// The framework's coordinator/worker framing, which the worker side expects.
constexpr juce::uint32 connectionHeader = 0x712baf04;
constexpr int specialMessageSize = 8;
const char* const startMessage = "__ipc_st";
const char* const quitMessage = "__ipc_k_";
const char* const pingMessage = "__ipc_p_";

juce::MemoryBlock special (const char* text) { return { text, (size_t) specialMessageSize }; }
} // namespace

//==============================================================================
// The pipe, with pings both ways as the framework's own coordinator does: a
// worker that hears nothing for its time-out gives up, and so does this side.
struct WorkerProcessCoordinator::Connection : public juce::InterprocessConnection,
                                              private juce::Thread
{
    // With false, the framework calls the connection's callbacks on the pipe's own thread instead
    // of the message thread.
    Connection (WorkerProcessCoordinator& o, int timeout)
        : juce::InterprocessConnection (false, connectionHeader), juce::Thread ("Scan worker pings"),
          owner (o), timeoutMs (timeout)
    {
        resetCountdown();
    }

    ~Connection() override
    {
        // Closing from this side is no loss to report.
        lost = true;
        signalThreadShouldExit();
        notify();
        // A ping being written can block for up to timeoutMs, so the wait allows for that and one
        // second more.
        stopThread (timeoutMs + 1000);
        disconnect();
    }

    void startPinging() { startThread (juce::Thread::Priority::low); }

private:
    WorkerProcessCoordinator& owner;
    const int timeoutMs;
    std::atomic<int> countdown { 0 };
    std::atomic<bool> lost { false };

    // Counts ping rounds of one second: 8000 ms gives 9, so with nothing heard the ninth round,
    // about eight seconds in, reaches 0 and reports the loss.
    void resetCountdown() { countdown = timeoutMs / 1000 + 1; }

    void run() override
    {
        while (! threadShouldExit())
        {
            if (--countdown <= 0 || ! sendMessage (special (pingMessage)))
            {
                reportLost();
                return;
            }

            wait (1000);
        }
    }

    void reportLost()
    {
        // The ping thread and the pipe's thread can both notice the same loss; the atomic exchange
        // lets only the first through.
        if (! lost.exchange (true))
            owner.handleConnectionLost();
    }

    void connectionMade() override {}
    void connectionLost() override { reportLost(); }

    void messageReceived (const juce::MemoryBlock& m) override
    {
        // Any message counts as a sign of life, not just a ping.
        resetCountdown();

        if (! (m.getSize() == (size_t) specialMessageSize && m.matches (pingMessage, (size_t) specialMessageSize)))
            owner.handleMessageFromWorker (m);
    }
};

//==============================================================================
// The worker process, started and waited for by the process runner.
struct WorkerProcessCoordinator::Runner : private juce::Thread
{
    explicit Runner (juce::StringArray args) : juce::Thread ("Scan worker process"), arguments (std::move (args))
    {
        startThread();
    }

    ~Runner() override
    {
        stop = true;
        // Waits without limit, because run uses members that must outlive it.
        stopThread (-1);
    }

    bool isRunning() const { return ! finished.load(); }

    // Waits for the worker to end by itself, then kills it; reaped either way.
    void finish (int graceMs)
    {
        // Polls every 5 ms; past graceMs it sets the stop flag and keeps looping until run has
        // stored the result.
        for (auto start = juce::Time::getMillisecondCounterHiRes(); isRunning();)
        {
            if (juce::Time::getMillisecondCounterHiRes() - start > graceMs)
                stop = true;

            juce::Thread::sleep (5);
        }

        stopThread (-1);
    }

    std::optional<tarnvelle::ProcessRunner::Result> getResult() const
    {
        // The runner thread writes result without a lock, so it may be read only once finished is
        // true.
        if (isRunning())
            return std::nullopt;

        return result;
    }

private:
    const juce::StringArray arguments;
    std::atomic<bool> stop { false }, finished { false };
    tarnvelle::ProcessRunner::Result result;

    void run() override
    {
        tarnvelle::ProcessRunner::Options options;
        options.timeoutMs = std::numeric_limits<int>::max();
        options.pollIntervalMs = 10;
        options.shouldStop = [this] { return stop.load(); };
        result = tarnvelle::ProcessRunner::run (arguments, options);
        // Must come after the result is stored, since readers take this flag as permission to read
        // it.
        finished = true;
    }
};

//==============================================================================
WorkerProcessCoordinator::WorkerProcessCoordinator() = default;

WorkerProcessCoordinator::~WorkerProcessCoordinator()
{
    killWorkerProcess();
}

bool WorkerProcessCoordinator::launchWorkerProcess (const juce::File& executable, int timeoutMs)
{
    killWorkerProcess();
    // Forgets the previous worker's end, so getWorkerEnd is empty if the pipe cannot be created.
    runner.reset();

    auto pipeName = "p" + juce::String::toHexString (juce::Random().nextInt64());

    // The pipe exists before the worker looks for it.
    connection = std::make_unique<Connection> (*this, timeoutMs);

    if (! connection->createPipe (pipeName, timeoutMs, true))
    {
        connection.reset();
        return false;
    }

    runner = std::make_unique<Runner> (juce::StringArray { executable.getFullPathName(), "--PluginScan:" + pipeName });

    // Delivered once the worker has opened its end.
    if (! connection->sendMessage (special (startMessage)))
    {
        killWorkerProcess();
        return false;
    }

    connection->startPinging();
    return true;
}

void WorkerProcessCoordinator::killWorkerProcess (int graceMs)
{
    // A repeated call finds no connection and a finished runner, and so has nothing to wait for.
    if (connection != nullptr)
    {
        connection->sendMessage (special (quitMessage));
        connection.reset();
    }

    if (runner != nullptr)
        runner->finish (graceMs);
}

bool WorkerProcessCoordinator::sendMessageToWorker (const juce::MemoryBlock& m)
{
    return connection != nullptr && connection->sendMessage (m);
}

bool WorkerProcessCoordinator::isConnected() const
{
    return connection != nullptr && connection->isConnected();
}

bool WorkerProcessCoordinator::isWorkerRunning() const
{
    return runner != nullptr && runner->isRunning();
}

std::optional<tarnvelle::ProcessRunner::Result> WorkerProcessCoordinator::getWorkerEnd() const
{
    return runner != nullptr ? runner->getResult() : std::nullopt;
}
} // namespace tarnvelle::pluginscan
