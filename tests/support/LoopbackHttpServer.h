#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnvelle::test
{
struct HttpRequest
{
    juce::String method;
    juce::String path;              // request target as sent, query included
    juce::StringPairArray headers;  // names as sent; look-ups ignore case
    juce::MemoryBlock body;         // Content-Length bytes, when given
};

// A small HTTP/1.1 server on 127.0.0.1 and a free port, for fakes of outside
// services. Each connection runs on its own thread; the handler writes the
// whole answer itself (so tests can split, delay or cut it) and the server
// closes the connection when the handler returns.
class LoopbackHttpServer
{
public:
    using Handler = std::function<void(const HttpRequest&, juce::StreamingSocket& client)>;

    explicit LoopbackHttpServer(Handler handler);
    ~LoopbackHttpServer();

    int port() const { return listenPort; }
    juce::String baseUrl() const { return "http://127.0.0.1:" + juce::String(listenPort); }
    int requestCount() const { return requests.load(); }

    // True while the server is being destroyed: long-running handlers poll it.
    bool isStopping() const { return stopping.load(); }

    static void writeResponse(juce::StreamingSocket& client, int status, const juce::String& contentType,
                              const juce::MemoryBlock& body, const juce::StringPairArray& extraHeaders = {});
    static void writeResponse(juce::StreamingSocket& client, int status, const juce::String& contentType,
                              const juce::String& body);

private:
    void acceptLoop();
    void serve(std::shared_ptr<juce::StreamingSocket> client);

    Handler handler;
    juce::StreamingSocket listener;
    int listenPort = 0;
    std::atomic<bool> stopping { false };
    std::atomic<int> requests { 0 };
    std::mutex lock;
    std::vector<std::thread> workers;
    std::vector<std::shared_ptr<juce::StreamingSocket>> clients;
    std::thread acceptor;

    JUCE_DECLARE_NON_COPYABLE(LoopbackHttpServer)
};
} // namespace tarnvelle::test
