/*
 * Runs downloads and uploads of FileSystemManager against a small HTTP server on the loopback
 * interface, whose handler decides how each test's server behaves. The tests cover complete
 * transfers, error answers, bodies cut short, servers that fall silent and cancellation from
 * another thread. Failed downloads are also checked for leaving the destination as it was. Timing
 * tests compare measured time with the limits, either the defaults or shorter ones given to the
 * constructor.
 */
#include "services/FileSystemManager.h"
#include "tests/services/ServicesTestSupport.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <future>

using namespace tarnvelle::test;
using tarnvelle::NetworkTransfers;

namespace
{
using Handler = LoopbackHttpServer::Handler;

// Polls every 20 ms until the condition turns false, the server starts to stop or the time is used
// up. Handlers use it to hold a connection open, and the check for stopping lets them return when
// the server shuts down. Passing a null server leaves that check out.
void waitWhile(const std::function<bool()>& condition, const LoopbackHttpServer* server, int maxMs = 60000)
{
    for (int waited = 0; waited < maxMs && condition() && (server == nullptr || ! server->isStopping()); waited += 20)
        juce::Thread::sleep(20);
}

// The idle time a stall report measured, "... idle=1.6s]".
double idleSecondsIn(const juce::String& error)
{
    // Takes what follows the last "idle=" and lets the number parser stop at the "s", so
    // "idle=1.6s]" gives 1.6.
    return error.fromLastOccurrenceOf("idle=", false, false).getDoubleValue();
}

// Sends a response exactly as written, which allows headers that do not match the body. The length
// is counted in UTF-8 bytes, since the socket knows nothing of characters.
void writeRaw(juce::StreamingSocket& client, const juce::String& text)
{
    client.write(text.toRawUTF8(), (int) text.getNumBytesAsUTF8());
}

class TransferTest : public ::testing::Test
{
protected:
    // Builds the path without creating anything, so a test can tell whether a download made the
    // file.
    juce::String destination(const juce::String& name) const { return (temp / name).getFullPathName(); }

    TempFolder temp;
};
} // namespace

TEST_F(TransferTest, ADownloadStoresTheBodyAndReportsProgress)
{
    const auto body = randomBytes(100000, 3);
    LoopbackHttpServer server([&](const HttpRequest& request, juce::StreamingSocket& client)
    {
        // The first request is answered with a redirect, so success below means the client
        // followed it and stored the second body instead of the empty first one.
        if (request.path == "/old")
            writeRaw(client, "HTTP/1.1 302 Found\r\nLocation: /file.bin\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        else
            LoopbackHttpServer::writeResponse(client, 200, "application/octet-stream", body);
    });

    FileSystemManager files;
    juce::int64 lastReceived = 0, lastTotal = 0;
    // The folder "sub" does not exist beforehand, so the download has to create it.
    auto result = files.downloadFile(server.baseUrl() + "/old", destination("sub/file.bin"),
                                     [&](juce::int64 received, juce::int64 total)
                                     {
                                         lastReceived = received;
                                         lastTotal = total;
                                     });
    ASSERT_TRUE((bool) result["success"]) << result["error"].toString();
    EXPECT_EQ((int) result["statusCode"], 200);
    EXPECT_EQ((juce::int64) result["size"], 100000);
    // The last progress call has to report the full size; a final block that went unreported would
    // leave this value short.
    EXPECT_EQ(lastReceived, 100000);
    EXPECT_EQ(lastTotal, 100000);
    juce::MemoryBlock stored;
    (temp / "sub/file.bin").loadFileAsData(stored);
    EXPECT_EQ(stored, body);
    // A finished transfer must take itself off the register, which is the list that cancelling
    // works through.
    EXPECT_EQ(files.networkTransfers().registeredCount(), 0);
}

TEST_F(TransferTest, FailedDownloadsNeverTouchTheDestination)
{
    LoopbackHttpServer server([&](const HttpRequest& request, juce::StreamingSocket& client)
    {
        if (request.path == "/missing")
            LoopbackHttpServer::writeResponse(client, 404, "text/plain", "nope");
        else if (request.path == "/short")
        {
            // The header promises 1000 bytes and 600 follow, after which the connection ends.
            // Comparing the two numbers is how the client can notice the loss.
            writeRaw(client, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n");
            const auto part = randomBytes(600, 4);
            client.write(part.getData(), 600);
        }
        else if (request.path == "/elsewhere")
            writeRaw(client, "HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });

    FileSystemManager files;
    const auto dest = temp.write("kept.bin", "previous");

    auto missing = files.downloadFile(server.baseUrl() + "/missing", destination("new.bin"));
    EXPECT_EQ(missing["error"].toString(), "Download failed with status 404");
    EXPECT_EQ((int) missing["statusCode"], 404);
    // The body of an error page must not be stored under the name of the wanted file.
    EXPECT_FALSE((temp / "new.bin").exists());

    auto truncated = files.downloadFile(server.baseUrl() + "/short", dest.getFullPathName());
    EXPECT_FALSE((bool) truncated["success"]);
    EXPECT_EQ(truncated["error"].toString(), "Download incomplete: received 600 of 1000 bytes");
    EXPECT_EQ(dest.loadFileAsString(), "previous");

    // A redirect to a local file is not followed.
    auto redirected = files.downloadFile(server.baseUrl() + "/elsewhere", dest.getFullPathName());
    EXPECT_FALSE((bool) redirected["success"]);
    // Since the file address is not followed, the redirect itself is the final answer and its
    // status is the one reported.
    EXPECT_EQ(redirected["error"].toString(), "Download failed with status 302");
    EXPECT_EQ(dest.loadFileAsString(), "previous");

    auto refused = files.downloadFile("http://127.0.0.1:1/x", destination("never.bin"));
    EXPECT_EQ(refused["error"].toString(), "Failed to connect to URL");
    // The single file is kept.bin, which the test itself wrote; none of the four failures may add
    // another.
    EXPECT_EQ(temp.file().getNumberOfChildFiles(juce::File::findFiles), 1) << "temporary file left behind";
}

TEST_F(TransferTest, ADownloadWithoutALengthSucceedsWhenTheBodyEnds)
{
    LoopbackHttpServer server([&](const HttpRequest&, juce::StreamingSocket& client)
    {
        // Without a Content-Length, the closing of the connection is the only sign that the body
        // is complete, so the client has no size to hold it against.
        writeRaw(client, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nstreamed body");
    });
    FileSystemManager files;
    auto result = files.downloadFile(server.baseUrl() + "/x", destination("streamed.txt"));
    EXPECT_TRUE((bool) result["success"]) << result["error"].toString();
    EXPECT_EQ((temp / "streamed.txt").loadFileAsString(), "streamed body");
}

TEST_F(TransferTest, ASilentServerIsDeclaredStalledAfterFifteenSeconds)
{
    // The handler needs the server it belongs to, which does not exist yet while its constructor
    // is being called. The pointer is captured by reference and filled in on the line after,
    // before any request is made.
    LoopbackHttpServer* serverPointer = nullptr;
    LoopbackHttpServer server([&](const HttpRequest&, juce::StreamingSocket&) { waitWhile([] { return true; }, serverPointer); });
    serverPointer = &server;

    FileSystemManager files;
    const auto started = juce::Time::getMillisecondCounterHiRes();
    auto result = files.downloadFile(server.baseUrl() + "/silent", destination("silent.bin"));
    const auto elapsed = juce::Time::getMillisecondCounterHiRes() - started;

    EXPECT_EQ(result["reason"].toString(), "stalled");
    // No header has arrived either, but waiting for the answer of a download is counted as part of
    // the body phase. For the same reason the total is still unknown and reported as -1.
    EXPECT_EQ(result["phase"].toString(), "body");
    EXPECT_EQ((juce::int64) result["bytesMoved"], 0);
    EXPECT_EQ((juce::int64) result["totalBytes"], -1);
    // Never before the limit; a loaded machine only makes the watchdog later,
    // so the upper bound leaves it five seconds.
    EXPECT_GE(elapsed, 15000);
    EXPECT_LT(elapsed, 20000);
    const auto error = result["error"].toString();
    // The 15.0 in the text is the limit, while the idle value at the end is measured. It can be
    // somewhat higher, so it is parsed and compared with a range instead of a fixed text.
    EXPECT_TRUE(error.startsWith("Download stalled: no data moved for 15.0 s [phase=body moved=0/-1 idle=")) << error;
    EXPECT_GE(idleSecondsIn(error), 15.0) << error;
    EXPECT_LT(idleSecondsIn(error), 20.0) << error;
    EXPECT_FALSE((temp / "silent.bin").exists());
}

TEST_F(TransferTest, CancellingStopsRunningTransfersAndEveryLaterOne)
{
    std::atomic<bool> started { false };
    LoopbackHttpServer* serverPointer = nullptr;
    LoopbackHttpServer server([&](const HttpRequest&, juce::StreamingSocket& client)
    {
        writeRaw(client, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n");
        client.write("0123456789", 10);
        started = true;
        waitWhile([] { return true; }, serverPointer);
    });
    serverPointer = &server;

    FileSystemManager files;
    const auto dest = temp.write("dest.bin", "previous");
    // The async policy forces a real thread. A deferred call would not start until get, and there
    // would be nothing running to cancel.
    auto running = std::async(std::launch::async, [&] { return files.downloadFile(server.baseUrl() + "/slow", dest.getFullPathName()); });
    // Waits until the server has sent its first bytes and the transfer is registered, because
    // cancelling earlier would test a transfer that had not begun.
    waitWhile([&] { return ! started.load() || files.networkTransfers().registeredCount() == 0; }, nullptr, 5000);
    // Leaves the client time to read the headers that were sent, since the cancelled answer is
    // expected to know the total of 100000.
    juce::Thread::sleep(200);

    // Cancelling has a lasting effect: it ends the running download and also makes this manager
    // refuse the transfers started below.
    files.cancelAllTransfers();
    ASSERT_EQ(running.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto result = running.get();
    EXPECT_EQ(result["reason"].toString(), "cancelled");
    EXPECT_EQ(result["error"].toString(), "Download cancelled");
    EXPECT_EQ((juce::int64) result["totalBytes"], 100000);
    EXPECT_EQ(dest.loadFileAsString(), "previous");

    const auto requestsBefore = server.requestCount();
    auto later = files.downloadFile(server.baseUrl() + "/again", destination("later.bin"));
    EXPECT_EQ(later["error"].toString(), "Download cancelled");
    EXPECT_EQ(later["phase"].toString(), "body");
    EXPECT_EQ((juce::int64) later["bytesMoved"], 0);
    // The unchanged count shows that the later download was turned away before any request reached
    // the server.
    EXPECT_EQ(server.requestCount(), requestsBefore);

    temp.write("up.bin", "data");
    EXPECT_EQ(files.uploadFile((temp / "up.bin").getFullPathName(), server.baseUrl() + "/u", "text/plain")["error"].toString(),
              "Upload cancelled");
}

TEST_F(TransferTest, AnUploadSendsTheFileWithItsContentType)
{
    HttpRequest received;
    // The handler runs on a thread of the server, so the request it stores and the checks that
    // read it share this lock.
    std::mutex lock;
    LoopbackHttpServer server([&](const HttpRequest& request, juce::StreamingSocket& client)
    {
        {
            std::lock_guard<std::mutex> g(lock);
            received = request;
        }
        LoopbackHttpServer::writeResponse(client, request.path == "/fail" ? 500 : 200, "text/plain", "ok");
    });

    FileSystemManager files;
    const auto body = randomBytes(300000, 5);
    const auto source = temp / "upload.bin";
    source.replaceWithData(body.getData(), body.getSize());

    // The content type carries a line break and a second header. It has to be cut at the break, or
    // the extra line would go out as a header of its own. The escaped plus sign in the address
    // must arrive unchanged, because decoding or escaping it again would alter a signed URL.
    auto result = files.uploadFile(source.getFullPathName(), server.baseUrl() + "/put?sig=a%2Bb", "audio/wav\r\nX-Injected: 1");
    ASSERT_TRUE((bool) result["success"]) << result["error"].toString();
    EXPECT_EQ((juce::int64) result["size"], 300000);
    EXPECT_EQ((int) result["statusCode"], 200);
    {
        std::lock_guard<std::mutex> g(lock);
        EXPECT_EQ(received.method, "PUT");
        EXPECT_EQ(received.path, "/put?sig=a%2Bb");
        EXPECT_EQ(received.headers["Content-Type"], "audio/wav");
        EXPECT_FALSE(received.headers.containsKey("X-Injected"));
        EXPECT_EQ(received.body, body);
    }

    // The server takes the whole body and then answers 500, so the status decides the result and
    // not the number of bytes sent.
    auto failed = files.uploadFile(source.getFullPathName(), server.baseUrl() + "/fail", "application/octet-stream");
    EXPECT_EQ(failed["error"].toString(), "Upload failed with status 500");
    EXPECT_EQ((int) failed["statusCode"], 500);

    EXPECT_EQ(files.uploadFile((temp / "none").getFullPathName(), server.baseUrl(), "x")["error"].toString(),
              "Source file not found: " + (temp / "none").getFullPathName());
    EXPECT_EQ(files.uploadFile(source.getFullPathName(), "http://127.0.0.1:1/x", "x")["error"].toString(),
              "Failed to connect to upload URL");
}

TEST_F(TransferTest, AnUploadWhoseAnswerNeverComesStallsAwaitingTheAnswer)
{
    LoopbackHttpServer* serverPointer = nullptr;
    LoopbackHttpServer server([&](const HttpRequest&, juce::StreamingSocket&) { waitWhile([] { return true; }, serverPointer); });
    serverPointer = &server;

    // Shortens the limits so the test does not have to wait for the defaults; the second value,
    // 1500 ms, is the wait for an answer. This constructor also takes the two application folders.
    FileSystemManager files({ homeFolder().getChildFile("Documents/Tarnvelle Pro"), homeFolder().getChildFile(".config/Tarnvelle Pro") },
                            NetworkTransfers::Limits { 1000, 1500, 50 });
    const auto source = temp.write("answer.bin", juce::String::repeatedString("x", 5000));

    const auto started = juce::Time::getMillisecondCounterHiRes();
    auto result = files.uploadFile(source.getFullPathName(), server.baseUrl() + "/hang", "text/plain");
    const auto elapsed = juce::Time::getMillisecondCounterHiRes() - started;

    EXPECT_EQ(result["reason"].toString(), "stalled");
    EXPECT_EQ(result["phase"].toString(), "awaitingAnswer");
    // All 5000 bytes count as moved, which is what tells this stall apart from one in the middle
    // of sending.
    EXPECT_EQ((juce::int64) result["bytesMoved"], 5000);
    EXPECT_EQ((juce::int64) result["totalBytes"], 5000);
    // Well short of the default 20 s limit that would fire if these limits were ignored.
    EXPECT_GE(elapsed, 1500);
    EXPECT_LT(elapsed, 10000);
    const auto error = result["error"].toString();
    EXPECT_TRUE(error.startsWith("Upload stalled: no response 1.5 s after the last byte was sent [phase=awaitingAnswer moved=5000/5000 idle="))
        << error;
    EXPECT_GE(idleSecondsIn(error), 1.5) << error;
    EXPECT_LT(idleSecondsIn(error), 10.0) << error;
}

TEST_F(TransferTest, ASlowButSteadyDownloadIsNeverStopped)
{
    LoopbackHttpServer server([&](const HttpRequest&, juce::StreamingSocket& client)
    {
        writeRaw(client, "HTTP/1.1 200 OK\r\nContent-Length: 12\r\nConnection: close\r\n\r\n");
        // Twelve pauses of 250 ms add up to 3000 ms, more than the 2500 ms allowed without data.
        // The download can finish only if each arriving byte starts the idle time afresh.
        for (int i = 0; i < 12; ++i)
        {
            juce::Thread::sleep(250);
            client.write("x", 1);
        }
    });

    // The whole download outlasts the no-data limit; each gap stays ten times
    // shorter than it, so a loaded machine cannot stretch one gap past it.
    FileSystemManager files({ homeFolder().getChildFile("Documents/Tarnvelle Pro"), homeFolder().getChildFile(".config/Tarnvelle Pro") },
                            NetworkTransfers::Limits { 2500, 3000, 50 });
    auto result = files.downloadFile(server.baseUrl() + "/trickle", destination("trickle.txt"));
    EXPECT_TRUE((bool) result["success"]) << result["error"].toString();
    // All twelve bytes have to be there, so the download ended because it was complete and not
    // because it was cut off.
    EXPECT_EQ((temp / "trickle.txt").loadFileAsString(), "xxxxxxxxxxxx");
}
