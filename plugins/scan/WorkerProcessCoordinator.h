#pragma once

#include "platform/ProcessRunner.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>
#include <optional>

namespace tarnvelle::pluginscan
{
// The coordinator side of a scan worker process. It speaks the framework's
// coordinator/worker connection (the worker joins with
// audioengine::PluginManager::startChildProcessPluginScan), but starts the
// worker through the project's process runner on a thread of its own: the
// framework's child process is never waited for, so a dropped or crashed
// worker would stay a zombie, and a death by a signal would read as status 0.
// Here every worker is reaped, and how it ended is kept.
class WorkerProcessCoordinator
{
public:
    WorkerProcessCoordinator();
    // Drops the worker as killWorkerProcess does. A subclass whose callbacks
    // use its own members calls killWorkerProcess in its destructor first.
    virtual ~WorkerProcessCoordinator();

    // Starts the executable with "--PluginScan:" + a fresh pipe name and
    // connects; true once the worker took the start message. timeoutMs bounds
    // the connection's pings and each message.
    bool launchWorkerProcess (const juce::File& executable, int timeoutMs = 8000);

    // Sends the quit message, closes the connection and waits for the worker
    // to end; one still running after graceMs is killed. It is reaped either way.
    void killWorkerProcess (int graceMs = 5000);

    bool sendMessageToWorker (const juce::MemoryBlock&);
    bool isConnected() const;
    bool isWorkerRunning() const;

    // How the last worker ended, once it has.
    std::optional<tarnvelle::ProcessRunner::Result> getWorkerEnd() const;

protected:
    // On the connection's thread.
    virtual void handleMessageFromWorker (const juce::MemoryBlock&) {}
    // The worker stopped answering pings or closed the pipe.
    virtual void handleConnectionLost() {}

private:
    struct Connection;
    struct Runner;
    std::unique_ptr<Connection> connection;
    std::unique_ptr<Runner> runner;

    JUCE_DECLARE_NON_COPYABLE (WorkerProcessCoordinator)
};
} // namespace tarnvelle::pluginscan
