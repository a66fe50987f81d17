#pragma once

#include "tests/support/LoopbackHttpServer.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tarnvelle::test
{
// A self-signed certificate for 127.0.0.1 made when the test runs, so a
// client trusts it only through the CA file the test hands it.
struct TestCertificate
{
    std::string certificatePem;
    std::string privateKeyPem;

    static TestCertificate create(const juce::String& commonName = "127.0.0.1");
    // Writes the certificate as a CA file for the client.
    void writeAuthorityFile(const juce::File& file) const;
};

// A small HTTPS/1.1 server on 127.0.0.1 and a free port (OpenSSL). Requests
// are served one after another on one thread; the handler answers each with
// a whole response, and the connection closes after it.
class LoopbackHttpsServer
{
public:
    struct Response
    {
        int status = 200;
        juce::StringPairArray headers;
        std::string body;
    };
    using Handler = std::function<Response(const HttpRequest&)>;

    LoopbackHttpsServer(const TestCertificate& certificate, Handler handler);
    ~LoopbackHttpsServer();

    int port() const { return listenPort; }
    juce::String baseUrl() const { return "https://127.0.0.1:" + juce::String(listenPort); }
    int requestCount() const { return requests.load(); }
    juce::StringArray requestTargets() const;

private:
    void acceptLoop();
    void serve(int fd);

    Handler handler;
    void* context = nullptr; // SSL_CTX
    int listenFd = -1;
    int listenPort = 0;
    std::atomic<bool> stopping { false };
    std::atomic<int> requests { 0 };
    mutable std::mutex lock;
    juce::StringArray targets;
    std::thread acceptor;

    JUCE_DECLARE_NON_COPYABLE(LoopbackHttpsServer)
};
} // namespace tarnvelle::test
