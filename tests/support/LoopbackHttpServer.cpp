/*
 * Accepts connections on one thread and gives each its own worker, which reads a request, passes
 * it to the handler and closes the socket. The lock guards the lists of clients and workers, and
 * also the closing of a client against the destructor's shutdown. Stopping runs in a fixed order:
 * set the flag, end the acceptor, wake the workers, then join them.
 */
#include "tests/support/LoopbackHttpServer.h"

#include <sys/socket.h>

#include <csignal>

namespace tarnvelle::test
{
LoopbackHttpServer::LoopbackHttpServer(Handler h) : handler(std::move(h))
{
    // A client under test may hang up while a handler still writes; that must
    // end the write, not the test process.
    std::signal(SIGPIPE, SIG_IGN);
    // Port 0 lets the system pick a free port, which is why the number is read back below.
    if (! listener.createListener(0, "127.0.0.1"))
        throw std::runtime_error("cannot listen on 127.0.0.1");
    listenPort = listener.getBoundPort();
    acceptor = std::thread([this] { acceptLoop(); });
}

LoopbackHttpServer::~LoopbackHttpServer()
{
    // The flag goes first, so that the acceptor leaves its loop when the closed listener returns
    // nothing. Once it is joined, no worker can be added to the list taken below.
    stopping = true;
    listener.close();
    acceptor.join();

    std::vector<std::thread> toJoin;
    {
        std::lock_guard<std::mutex> g(lock);
        // Shut down rather than close: a worker still reading or writing its
        // socket wakes up, and only the worker changes the socket object.
        for (auto& c : clients)
            if (const int handle = c->getRawSocketHandle(); handle >= 0)
                ::shutdown(handle, SHUT_RDWR);
        // Joined outside the lock: a worker takes the same lock to close its client, so joining
        // while holding it would deadlock.
        toJoin.swap(workers);
    }
    for (auto& t : toJoin)
        t.join();
}

void LoopbackHttpServer::acceptLoop()
{
    while (! stopping)
    {
        std::unique_ptr<juce::StreamingSocket> raw(listener.waitForNextConnection());
        if (raw == nullptr)
            continue;
        if (stopping)
            break;

        std::shared_ptr<juce::StreamingSocket> client(raw.release());
        std::lock_guard<std::mutex> g(lock);
        clients.push_back(client);
        workers.emplace_back([this, client] { serve(client); });
    }
}

void LoopbackHttpServer::serve(std::shared_ptr<juce::StreamingSocket> client)
{
    juce::MemoryOutputStream head;
    char c = 0;

    // Read the request head byte by byte up to the blank line.
    while (! stopping)
    {
        // The short wait brings an idle worker back to look at the flag every 100 ms.
        if (client->waitUntilReady(true, 100) <= 0)
            continue;
        if (client->read(&c, 1, true) != 1)
            return;
        head.writeByte(c);
        if (head.getDataSize() >= 4 && head.toString().endsWith("\r\n\r\n"))
            break;
        // A head without an end is dropped here and never reaches the handler.
        if (head.getDataSize() > 65536)
            return;
    }
    if (stopping)
        return;

    HttpRequest request;
    auto lines = juce::StringArray::fromLines(head.toString().trimEnd());
    // "GET /a?b=1 HTTP/1.1" gives the method GET and the path /a?b=1.
    auto first = juce::StringArray::fromTokens(lines[0], " ", {});
    request.method = first[0];
    request.path = first[1];
    for (int i = 1; i < lines.size(); ++i)
        if (lines[i].containsChar(':'))
            request.headers.set(lines[i].upToFirstOccurrenceOf(":", false, false).trim(),
                                lines[i].fromFirstOccurrenceOf(":", false, false).trim());

    const auto length = request.headers.getValue("Content-Length", "0").getLargeIntValue();
    if (length > 0)
    {
        request.body.setSize((size_t) length);
        int got = 0;
        while (got < length && ! stopping)
        {
            const int n = client->read(static_cast<char*>(request.body.getData()) + got, (int) (length - got), true);
            if (n <= 0)
                break;
            got += n;
        }
        // A client that hangs up early still reaches the handler, with the bytes that came: 4
        // received of 10 announced give a body of 4.
        request.body.setSize((size_t) got);
    }

    // Counted before the handler answers, so a test that has its reply also finds the request
    // counted.
    ++requests;
    handler(request, *client);
    // The destructor reads the socket handle under this lock; closing without it could leave the
    // destructor shutting down a handle number already in use elsewhere.
    std::lock_guard<std::mutex> g(lock);
    client->close();
}

void LoopbackHttpServer::writeResponse(juce::StreamingSocket& client, int status, const juce::String& contentType,
                                       const juce::MemoryBlock& body, const juce::StringPairArray& extraHeaders)
{
    juce::String text = "HTTP/1.1 " + juce::String(status) + " X\r\n";
    if (contentType.isNotEmpty())
        text << "Content-Type: " << contentType << "\r\n";
    text << "Content-Length: " << (juce::int64) body.getSize() << "\r\n";
    for (auto& key : extraHeaders.getAllKeys())
        text << key << ": " << extraHeaders[key] << "\r\n";
    text << "Connection: close\r\n\r\n";
    client.write(text.toRawUTF8(), (int) text.getNumBytesAsUTF8());
    if (body.getSize() > 0)
        client.write(body.getData(), (int) body.getSize());
}

void LoopbackHttpServer::writeResponse(juce::StreamingSocket& client, int status, const juce::String& contentType,
                                       const juce::String& body)
{
    // The length is taken in UTF-8 bytes, not characters, as Content-Length needs: "é" counts as
    // 2.
    writeResponse(client, status, contentType, juce::MemoryBlock(body.toRawUTF8(), body.getNumBytesAsUTF8()));
}
} // namespace tarnvelle::test
