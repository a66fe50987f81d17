#pragma once

#include <juce_events/juce_events.h>
#include <memory>

namespace audioengine
{
// The worker side of out-of-process scanning: the framework's
// coordinator/worker connection, joined through the command line
// "--PluginScan:" + pipe name. What travels over it is the scan protocol's
// business, which plugs in as a Protocol (PluginManager::setScanWorkerProtocol).
class ScanWorkerConnection : public juce::ChildProcessWorker
{
public:
    // The command-line id: a worker is started with "--PluginScan:<pipe>".
    static constexpr const char* commandLineID = "PluginScan";

    struct Protocol
    {
        virtual ~Protocol() = default;
        // The coordinator's start message arrived.
        virtual void connectionMade (ScanWorkerConnection&) {}
        // On the connection's thread.
        virtual void messageReceived (ScanWorkerConnection&, const juce::MemoryBlock&) {}
        // The coordinator quit, stopped answering pings or closed the pipe.
        // A worker has nothing left to do then: by default the process ends
        // at once with status 0.
        virtual void connectionLost (ScanWorkerConnection&);
    };

    explicit ScanWorkerConnection (std::unique_ptr<Protocol>);
    ~ScanWorkerConnection() override;

    // True when the command line names a pipe and a coordinator answers on it.
    bool connect (const juce::String& commandLine);
    bool send (const juce::MemoryBlock& message) { return sendMessageToCoordinator (message); }

    Protocol& getProtocol() const { return *protocol; }

private:
    std::unique_ptr<Protocol> protocol;

    void handleConnectionMade() override;
    void handleMessageFromCoordinator (const juce::MemoryBlock&) override;
    void handleConnectionLost() override;

    JUCE_DECLARE_NON_COPYABLE (ScanWorkerConnection)
};
} // namespace audioengine
