#include "audioengine/plugins/ScanWorkerConnection.h"

#include <cstdlib>

namespace audioengine
{
namespace
{
// The framework's own ping time-out for this connection.
constexpr int pingTimeoutMs = 8000;
} // namespace

void ScanWorkerConnection::Protocol::connectionLost (ScanWorkerConnection&)
{
    // Nothing of the worker is worth a clean shutdown: the coordinator has
    // gone, and a plug-in it loaded may not survive one.
    std::_Exit (0);
}

ScanWorkerConnection::ScanWorkerConnection (std::unique_ptr<Protocol> p)
    : protocol (p != nullptr ? std::move (p) : std::make_unique<Protocol>())
{
}

ScanWorkerConnection::~ScanWorkerConnection() = default;

bool ScanWorkerConnection::connect (const juce::String& commandLine)
{
    return initialiseFromCommandLine (commandLine, commandLineID, pingTimeoutMs);
}

void ScanWorkerConnection::handleConnectionMade() { protocol->connectionMade (*this); }
void ScanWorkerConnection::handleMessageFromCoordinator (const juce::MemoryBlock& m) { protocol->messageReceived (*this, m); }
void ScanWorkerConnection::handleConnectionLost() { protocol->connectionLost (*this); }
} // namespace audioengine
