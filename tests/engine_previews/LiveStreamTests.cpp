// Live generated-audio streams against a loopback server: the address rule,
// the frame format with its limits, redirects, events, the preview hand-off
// and closing without waiting on the network.
#include "engine/LiveAudioBuffer.h"
#include "engine/LiveStreamFetcher.h"
#include "engine/LiveStreamManager.h"
#include "engine/StreamingPreviewPlayer.h"
#include "tests/support/LoopbackHttpServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

using namespace tarnvelle::test;

namespace
{
constexpr auto framedType = "application/x-tarnvelle-audio-stream";

// Builds one frame: type, big-endian 32-bit length, payload. A declaredLength of 0 or more
// replaces the true size in the header, so a test can announce a payload that it does not send.
std::string frame(int type, const std::string& payload, juce::int64 declaredLength = -1)
{
    const auto length = (juce::uint32) (declaredLength >= 0 ? declaredLength : (juce::int64) payload.size());
    std::string out(1, (char) type);
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back((char) ((length >> shift) & 0xff));
    return out + payload;
}

// Interleaved 16-bit little-endian PCM.
std::string pcm(int numFrames, int channels, const std::function<juce::int16(int, int)>& sample)
{
    std::string out;
    for (int i = 0; i < numFrames; ++i)
        for (int ch = 0; ch < channels; ++ch)
        {
            // The unsigned form gives the two's complement bytes: a sample of -2 becomes 0xFFFE
            // and is written as FE, then FF.
            const auto v = (juce::uint16) sample(i, ch);
            out.push_back((char) (v & 0xff));
            out.push_back((char) (v >> 8));
        }
    return out;
}

// An empty contentType leaves that header out. Each line in extra must bring its own line ending,
// because the Connection header follows directly. Without a Content-Length in extra, the end of
// the body is marked by the connection closing.
void writeHead(juce::StreamingSocket& client, int status, const juce::String& contentType,
               const juce::String& extra = {})
{
    juce::String head = "HTTP/1.1 " + juce::String(status) + " X\r\n";
    if (contentType.isNotEmpty())
        head << "Content-Type: " << contentType << "\r\n";
    head << extra << "Connection: close\r\n\r\n";
    client.write(head.toRawUTF8(), (int) head.getNumBytesAsUTF8());
}

// Repeats partial writes until all bytes are sent. A failed write ends it quietly, since a client
// that has rejected a frame may hang up before the rest is sent.
void writeAll(juce::StreamingSocket& client, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size())
    {
        const auto n = client.write(bytes.data() + done, (int) juce::jmin<size_t>(bytes.size() - done, 1 << 20));
        if (n <= 0)
            return;
        done += (size_t) n;
    }
}

// The status of -1 is not one that a test expects, so a fetch whose finished callback did not run
// cannot pass for a real answer.
struct Finish
{
    bool ok = false;
    int status = -1;
    juce::String body;
};

// Runs one fetch to its end on its own thread and answers how it finished.
Finish fetch(const LiveStreamFetcher::Request& request, std::shared_ptr<LiveAudioBuffer>* bufferOut = nullptr,
             juce::StringArray* metadata = nullptr)
{
    // The callbacks hold references to done and result, so both are declared before the fetcher
    // and are still there while it is being destroyed.
    std::atomic<bool> done { false };
    Finish result;
    LiveStreamFetcher::Callbacks callbacks;
    // Runs only when the stream gets a buffer. For an answer without audio the caller's pointer
    // keeps its old value, which is how the frame cases tell that no buffer was made.
    callbacks.bufferCreated = [bufferOut](std::shared_ptr<LiveAudioBuffer> b) {
        if (bufferOut != nullptr)
            *bufferOut = std::move(b);
    };
    callbacks.metadata = [metadata](const juce::String& text) {
        if (metadata != nullptr)
            metadata->add(text);
    };
    callbacks.finished = [&](bool ok, int status, const juce::String& body) {
        result = { ok, status, body };
        done = true;
    };
    LiveStreamFetcher fetcher(request, callbacks);
    fetcher.start();
    // Waits for the thread to exit and not just for the callback, for at least 30 seconds before
    // giving up. The check below then reports a fetch that did not finish.
    for (int i = 0; i < 30000 && ! fetcher.hasThreadExited(); ++i)
        juce::Thread::sleep(1);
    EXPECT_TRUE(done.load()) << request.url;
    return result;
}

// The body and the X-Session header are fixed because the server in the frame test compares them
// with what arrives.
LiveStreamFetcher::Request framedRequest(const juce::String& url)
{
    LiveStreamFetcher::Request request;
    request.kind = LiveStreamFetcher::framed;
    request.url = url;
    request.body = "{\"prompt\":\"a tune\"}";
    request.headers = "X-Session: s1\r\n";
    return request;
}
} // namespace

//==============================================================================
TEST(LiveStreamAddress, OnlyHttpsOrPlainHttpToThisMachinePasses)
{
    const std::pair<const char*, bool> cases[] = {
        { "https://host/s", true },
        { "HTTPS://gen.example.com:8443/stream?x=1", true },
        { "HTTP://LOCALHOST:8080/a", true },
        { "http://127.0.0.1/s", true },
        { "http://127.0.0.1:5000", true },
        { "http://[::1]/s", true },
        { "http://[::1]:9/s", true },
        { "http://localhost.example.com/", false },
        { "http://127.0.0.1.nip.io/", false },
        { "http://127.0.0.1@remote.example/", false },
        { "http://user@localhost/", false },
        { "http://localhost:80@remote.example/", false },
        { "http://localhost:port/", false },
        { "http://127.0.0.2/", false },
        { "http://[::2]/", false },
        { "http://localhost\\@remote.example/", false },
        { "http://local host/", false },
        { "http:///localhost", false },
        { "ftp://x/", false },
        { "file:///etc/passwd", false },
        { "localhost:8080", false },
        { "https://", false },
        { "", false },
    };
    for (const auto& [url, allowed] : cases)
    {
        // Both classes offer this check, and one table for the two keeps them from drifting apart.
        EXPECT_EQ(LiveStreamFetcher::isAllowedAddress(url), allowed) << url;
        EXPECT_EQ(LiveStreamManager::isAllowedAddress(url), allowed) << url;
    }
}

//==============================================================================
// Each case is one answer of the server, chosen by the request path.
TEST(LiveStreamFetcher, FramedRepliesEndAsTheirFramesSay)
{
    // 441 stereo frames, 10 ms at 44,100 Hz and 1764 bytes. This is the 441 that the cases below
    // expect in the buffer.
    const auto audio = frame(2, pcm(441, 2, [](int i, int ch) { return (juce::int16) (ch == 0 ? i : -i); }));
    const auto malformed = juce::String(LiveStreamFetcher::malformedBody);
    struct Case
    {
        const char* name;
        int status;
        const char* contentType;
        std::string body;
        Finish expected;
        juce::int64 frames;   // frames the buffer holds at the end (-1: no buffer)
    };
    // Frame counts follow from the format in force: 100 bytes of mono 16-bit audio are 50 frames,
    // while without metadata a frame is 4 bytes, hence maxFramePayload / 4. A fault after good
    // audio keeps the 441 frames already received; a fault before any audio leaves no buffer.
    // Bytes after the result frame are ignored. The payload of an error frame comes back as
    // rewritten JSON, which is why the expected text has a space after the colon.
    const std::vector<Case> cases = {
        { "result", 200, framedType, frame(1, "{\"sampleRate\":22050,\"channels\":1}") + frame(2, std::string(100, '\1')) + frame(3, "{\"songId\":7}") + "trailing junk",
          { true, 200, "{\"songId\":7}" }, 50 },
        { "largest frame", 200, framedType, frame(2, std::string(LiveStreamFetcher::maxFramePayload, '\0')) + frame(3, "ok"),
          { true, 200, "ok" }, LiveStreamFetcher::maxFramePayload / 4 },
        { "one byte too long", 200, framedType, audio + frame(2, "", (juce::int64) LiveStreamFetcher::maxFramePayload + 1),
          { false, 502, malformed }, 441 },
        { "type 0", 200, framedType, frame(0, "x"), { false, 502, malformed }, -1 },
        { "type 5", 200, framedType, audio + frame(5, "x"), { false, 502, malformed }, 441 },
        { "rate 5", 200, framedType, frame(1, "{\"sampleRate\":5}") + audio, { false, 502, malformed }, -1 },
        { "three channels", 200, framedType, frame(1, "{\"channels\":3}"), { false, 502, malformed }, -1 },
        { "rate as text", 200, framedType, frame(1, "{\"sampleRate\":\"48000\"}"), { false, 502, malformed }, -1 },
        { "error frame", 200, framedType, audio + frame(4, "{\"status\":429,\"payload\":{\"message\":\"busy\"}}"),
          { false, 429, "{\"message\": \"busy\"}" }, 441 },
        { "error without status", 200, framedType, frame(4, "{\"payload\":\"x\"}"), { false, 500, "\"x\"" }, -1 },
        { "no result", 200, framedType, audio, { false, 0, LiveStreamFetcher::endedEarlyBody }, 441 },
        { "half a header", 200, framedType, audio + std::string("\2\0", 2), { false, 0, LiveStreamFetcher::endedEarlyBody }, 441 },
        { "plain reply", 200, "application/json", "{\"done\":true}", { true, 200, "{\"done\":true}" }, -1 },
        { "refused", 404, "text/plain", "no such song", { false, 404, "no such song" }, -1 },
        { "server error", 503, "", "", { false, 503, "" }, -1 },
    };

    // Spaces cannot stand in a request path, so "half a header" is asked for as /half-a-header.
    // The map points into cases, which must therefore outlive it and stay unchanged.
    std::map<juce::String, const Case*> byPath;
    for (const auto& c : cases)
        byPath["/" + juce::String(c.name).replace(" ", "-")] = &c;
    // Counted in the server's handler and compared with the number of cases at the end, so each
    // fetch has to send exactly one POST with its type, header and body intact.
    std::atomic<int> wellFormedPosts { 0 };

    LoopbackHttpServer server([&](const HttpRequest& request, juce::StreamingSocket& client) {
        if (request.method == "POST" && request.headers.getValue("Content-Type", {}) == "application/json"
            && request.headers.getValue("X-Session", {}) == "s1" && request.body.toString() == "{\"prompt\":\"a tune\"}")
            ++wellFormedPosts;
        // The loop below requests just the keys of this map, so the lookup finds an existing case
        // and does not insert an empty one.
        const auto* c = byPath[request.path];
        writeHead(client, c->status, c->contentType);
        writeAll(client, c->body);
    });

    for (const auto& [path, c] : byPath)
    {
        std::shared_ptr<LiveAudioBuffer> buffer;
        const auto result = fetch(framedRequest(server.baseUrl() + path), &buffer);
        EXPECT_EQ(result.ok, c->expected.ok) << c->name;
        EXPECT_EQ(result.status, c->expected.status) << c->name;
        EXPECT_EQ(result.body, c->expected.body) << c->name;
        EXPECT_EQ(buffer != nullptr ? buffer->getFramesReadable() : -1, c->frames) << c->name;
        if (buffer != nullptr)
        {
            // Failed streams are checked too: a buffer has to be marked complete however its
            // stream ended, so that a reader can tell no more audio will come.
            EXPECT_TRUE(buffer->isComplete()) << c->name;
        }
    }
    EXPECT_EQ(wellFormedPosts.load(), (int) cases.size());
}

TEST(LiveStreamFetcher, HeadersAndPayloadsSplitAcrossWritesArriveWhole)
{
    // Runs from -3000 to -907, with the right channel as its negative. Each frame has its own
    // value and the channels differ in sign, so a lost byte, a shifted frame or swapped channels
    // would show up in the comparison.
    const auto left = [](int i) { return (juce::int16) (i * 7 - 3000); };
    // The metadata comes between two audio frames on purpose. It must be reported but must not
    // change the format of a buffer that already exists, and the frames on both sides of it must
    // add up to 300 + 5.
    const auto body = frame(2, pcm(300, 2, [&](int i, int ch) { return ch == 0 ? left(i) : (juce::int16) -left(i); }))
                      + frame(1, "{\"sampleRate\":48000}") + frame(2, pcm(5, 2, [](int, int) { return (juce::int16) 1; }))
                      + frame(3, "saved");

    LoopbackHttpServer server([&](const HttpRequest&, juce::StreamingSocket& client) {
        writeHead(client, 200, framedType);
        // Three bytes at a time: every header and payload is cut somewhere.
        for (size_t i = 0; i < body.size(); i += 3)
        {
            client.write(body.data() + i, (int) juce::jmin<size_t>(3, body.size() - i));
            // A pause after every 32nd write gives the client time to read what is there, so that
            // its reads really end in the middle of headers and payloads.
            if (i % 96 == 0)
                juce::Thread::sleep(1);
        }
    });

    std::shared_ptr<LiveAudioBuffer> buffer;
    juce::StringArray metadata;
    const auto result = fetch(framedRequest(server.baseUrl() + "/s"), &buffer, &metadata);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.body, "saved");
    ASSERT_NE(buffer, nullptr);
    // Audio came first: 2 channels at 44,100 Hz, which later metadata does not change.
    EXPECT_EQ(buffer->getSampleRate(), 44100.0);
    EXPECT_EQ(metadata, juce::StringArray("{\"sampleRate\":48000}"));
    ASSERT_EQ(buffer->getFramesReadable(), 305);
    for (int i = 0; i < 300; ++i)
    {
        // Exact comparison is right here: a 16-bit integer divided by 32768 has an exact float
        // value, so no tolerance is needed.
        ASSERT_EQ(LiveAudioBuffer::leftOf(buffer->getFrame(i)), left(i) / 32768.0f) << i;
        ASSERT_EQ(LiveAudioBuffer::rightOf(buffer->getFrame(i)), -left(i) / 32768.0f) << i;
    }
}

TEST(LiveStreamFetcher, TheRelayKeepsFramesSplitBetweenReadsAndReportsACutOffBody)
{
    // 1000 frames without frame headers, 4000 bytes. The right channel is twice the left, at most
    // 1998, so the last frame identifies both its position and its channel.
    const auto body = pcm(1000, 2, [](int i, int ch) { return (juce::int16) (ch == 0 ? i : 2 * i); });
    std::atomic<bool> cut { false };
    LoopbackHttpServer server([&](const HttpRequest& request, juce::StreamingSocket& client) {
        if (request.path == "/cut")
        {
            // Announces more than it sends, then goes away.
            writeHead(client, 200, "audio/L16", "Content-Length: 100000\r\n");
            // 1001 bytes are 250 whole frames and one byte over. The odd byte must not become a
            // frame, which gives the 250 checked at the end.
            writeAll(client, body.substr(0, 1001));
            cut = true;
            return;
        }
        writeHead(client, 200, "audio/L16");
        // Seven bytes do not divide into 4-byte frames, so most writes end inside a frame and the
        // remainder has to be kept for the next read.
        for (size_t i = 0; i < body.size(); i += 7)
        {
            client.write(body.data() + i, (int) juce::jmin<size_t>(7, body.size() - i));
            if (i % 700 == 0)
                juce::Thread::sleep(1);
        }
    });

    LiveStreamFetcher::Request request;
    // The kind is left at its default, which treats the reply as bare PCM: no result frame is
    // needed, and a normal end of the connection counts as success.
    request.url = server.baseUrl() + "/relay";
    std::shared_ptr<LiveAudioBuffer> buffer;
    const auto result = fetch(request, &buffer);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.status, 200);
    // The bytes of the reply went into the buffer as audio, so there is no text to hand to
    // finished.
    EXPECT_EQ(result.body, "");
    ASSERT_NE(buffer, nullptr);
    ASSERT_EQ(buffer->getFramesReadable(), 1000);
    EXPECT_EQ(LiveAudioBuffer::rightOf(buffer->getFrame(999)), 1998 / 32768.0f);

    request.url = server.baseUrl() + "/cut";
    // The second fetch replaces the buffer from the first, so the count below belongs to the cut
    // stream alone.
    const auto cutResult = fetch(request, &buffer);
    EXPECT_TRUE(cut.load());
    EXPECT_FALSE(cutResult.ok);
    EXPECT_EQ(cutResult.body, "connection failed");
    EXPECT_EQ(buffer->getFramesReadable(), 250);
}

TEST(LiveStreamFetcher, RedirectsAreFollowedOnlyToAllowedAddressesAndAtMostFiveTimes)
{
    // The second server stands for a place that must not be reached. It would answer with a valid
    // result, so a wrongly followed redirect would show both in this counter and as a successful
    // fetch.
    std::atomic<int> outsideContacts { 0 };
    LoopbackHttpServer outside([&](const HttpRequest&, juce::StreamingSocket& client) {
        ++outsideContacts;
        writeHead(client, 200, framedType);
        writeAll(client, frame(3, "leaked"));
    });

    std::atomic<int> loops { 0 };
    // The handler writes this string on the server's side while the test reads it, so both take
    // the lock.
    std::mutex postedLock;
    juce::String postedBodyAfterRedirect;
    // The handler uses server.port() although it is passed to that server's own constructor. This
    // works because no request arrives until the test has the finished server's address.
    LoopbackHttpServer server([&](const HttpRequest& request, juce::StreamingSocket& client) {
        // The Content-Length of 5 is the size of "moved", so each redirect is a complete answer
        // with a body of its own. The loop case below needs that body.
        const auto go = [&](int status, const juce::String& where) {
            writeHead(client, status, "text/plain", "Location: " + where + "\r\nContent-Length: 5\r\n");
            writeAll(client, "moved");
        };
        // The first target is plain HTTP to another host. The second does lead to this machine,
        // but its user information alone is enough to have it refused.
        if (request.path == "/invalid")
            go(302, "http://example.invalid/");
        else if (request.path == "/userinfo")
            go(302, "http://127.0.0.1@127.0.0.1:" + juce::String(outside.port()) + "/");
        else if (request.path == "/loop")
        {
            ++loops;
            // A Location without scheme and host has to be resolved against the address that was
            // just requested.
            go(302, "/loop");
        }
        else if (request.path == "/keep-post")
            go(307, "http://localhost:" + juce::String(server.port()) + "/final");
        else
        {
            {
                std::lock_guard<std::mutex> g(postedLock);
                postedBodyAfterRedirect = request.method + " " + request.body.toString();
            }
            writeHead(client, 200, framedType);
            writeAll(client, frame(3, "arrived"));
        }
    });

    // A refused target keeps the status of the redirect, but the body becomes the fetcher's own
    // error text and not "moved".
    for (const auto* path : { "/invalid", "/userinfo" })
    {
        const auto result = fetch(framedRequest(server.baseUrl() + path));
        EXPECT_FALSE(result.ok) << path;
        EXPECT_EQ(result.status, 302) << path;
        EXPECT_EQ(result.body, "connection failed") << path;
    }
    EXPECT_EQ(outsideContacts.load(), 0);

    // When the redirects run out, the last redirect is itself the final answer, with its own
    // status and body, unlike the refused targets above.
    const auto looped = fetch(framedRequest(server.baseUrl() + "/loop"));
    EXPECT_FALSE(looped.ok);
    EXPECT_EQ(looped.status, 302);
    EXPECT_EQ(looped.body, "moved");
    // The first request is not a redirect, so the server sees one request more than the limit.
    EXPECT_EQ(loops.load(), 1 + LiveStreamFetcher::maxRedirects);

    const auto kept = fetch(framedRequest(server.baseUrl() + "/keep-post"));
    EXPECT_TRUE(kept.ok);
    EXPECT_EQ(kept.body, "arrived");
    {
        std::lock_guard<std::mutex> g(postedLock);
        // A 307 requires the method and body to be repeated, so the final address must receive the
        // same POST. The lock is taken in a block of its own to keep it short.
        EXPECT_EQ(postedBodyAfterRedirect, "POST {\"prompt\":\"a tune\"}");
    }

    // The opened address itself passes the same rule.
    const auto refused = fetch(framedRequest("http://127.0.0.1@127.0.0.1:" + juce::String(outside.port()) + "/"));
    EXPECT_EQ(refused.body, "connection failed");
    EXPECT_EQ(outsideContacts.load(), 0);
}

TEST(LiveStreamFetcher, ASilentServerTimesOutAfterTheLoweredLimit)
{
    // Holds the connection open without sending a byte. Watching isStopping lets the server shut
    // down at the end of the test.
    LoopbackHttpServer server([&](const HttpRequest&, juce::StreamingSocket&) {
        while (! server.isStopping())
            juce::Thread::sleep(5);
    });
    // The cap is static and would carry over into later tests, so it is set back to 0 right after
    // the fetch and before any check.
    LiveStreamFetcher::setTimeoutCapForTesting(300);
    const auto result = fetch(framedRequest(server.baseUrl() + "/silent"));
    LiveStreamFetcher::setTimeoutCapForTesting(0);
    EXPECT_FALSE(result.ok);
    // Not even a status line arrived, so there is no HTTP status to report and 0 stands in its
    // place.
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.body, "connection failed");
}

//==============================================================================
// The manager with its pushes recorded; ticks are driven by the test.
struct LiveStreamManagerFixture : public ::testing::Test
{
    // The hooks are static and shared by all fetchers. The second one counts fetch threads as they
    // end, which lets a test wait for an exit and not for a guessed time.
    LiveStreamManagerFixture()
    {
        LiveStreamFetcher::setHooks({ {}, [this] { ++fetchersExited; } });
    }
    // The hook captures this fixture, so it is removed here, before the members are destroyed.
    ~LiveStreamManagerFixture() override { LiveStreamFetcher::setHooks({}); }

    // Needs server to be set already. Kind 2 is the framed format, which the answers in these
    // tests use.
    LiveStreamManager::OpenRequest framed(const juce::String& path, bool autoPlay = false)
    {
        LiveStreamManager::OpenRequest request;
        request.kind = 2;
        request.url = server->baseUrl() + path;
        request.body = "{}";
        request.autoPlay = autoPlay;
        request.reportsDuration = true;
        return request;
    }

    // Waits until this many fetch threads have ended, then ticks once.
    void tickAfterExits(int count)
    {
        // The count is a total since the fixture was built and not since the last call: a test
        // that has seen one fetcher end waits for 2 next.
        for (int i = 0; i < 20000 && fetchersExited.load() < count; ++i)
            juce::Thread::sleep(1);
        // In a helper this assertion leaves just the helper, so after a timeout there is no tick
        // and the test goes on to its own checks.
        ASSERT_GE(fetchersExited.load(), count);
        manager.tick();
    }

    // Keeps the order in which the events were pushed, so an index into the result is the position
    // within that stream's events.
    std::vector<juce::var> eventsOf(const juce::String& name, const juce::String& streamId) const
    {
        std::vector<juce::var> found;
        for (const auto& [event, data] : events)
            if (event == name && data.getProperty("streamId", {}).toString() == streamId)
                found.push_back(data);
        return found;
    }

    // Atomic because the hook raises it on fetch threads while the test thread reads it.
    std::atomic<int> fetchersExited { 0 };
    // A gate for handlers that must hold back their answer until the test has looked at the state
    // before any audio.
    std::atomic<bool> release { false };
    // Created by each test with its own handler. It is declared before the manager, so the manager
    // is destroyed while the server still exists.
    std::unique_ptr<LoopbackHttpServer> server;
    juce::AudioDeviceManager devices;
    StreamingPreviewPlayer player { devices };
    std::vector<std::pair<juce::String, juce::var>> events;
    // Declared last because it uses the player and its callback appends to events. Members are
    // destroyed in reverse order, so both outlive it.
    LiveStreamManager manager { player, [this](const juce::String& e, const juce::var& d) { events.emplace_back(e, d); } };
};

TEST_F(LiveStreamManagerFixture, ProgressEventsCarryPeaksInRunsOfAtMostTwoHundredThenOneDoneEvent)
{
    // 250 buckets of stereo at 44.1 kHz; bucket k peaks at k / 1000.
    const auto audio = pcm(250 * 2205, 2, [](int i, int ch) {
        // A bucket is 2205 frames, which is 0.05 s at 44,100 Hz. The 250 buckets make 12.5 s.
        const auto k = i / 2205;
        // The sign alternates from frame to frame, so a bucket's minimum mirrors its maximum. The
        // right channel is twice the left, which shows whether the two are mixed up. The largest
        // value, 2 * 8159, still fits in 16 bits.
        return (juce::int16) ((i % 2 == 0 ? 1 : -1) * (ch == 0 ? 1 : 2) * std::lround(k * 32.768));
    });
    server = std::make_unique<LoopbackHttpServer>([&](const HttpRequest&, juce::StreamingSocket& client) {
        // Nothing is sent before release, not even the head, so the first ticks are certain to
        // find an open stream without audio.
        while (! release.load() && ! server->isStopping())
            juce::Thread::sleep(1);
        writeHead(client, 200, framedType);
        writeAll(client, frame(1, "{\"title\":\"Song\"}") + frame(2, audio) + frame(3, "{\"id\":1}"));
    });

    const auto id = manager.open(framed("/song"));
    EXPECT_EQ(id, "ls-1");
    EXPECT_TRUE(manager.isTicking());

    // Before any audio: one event, nothing received.
    manager.tick();
    auto progress = eventsOf("liveStream", id);
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ((double) progress[0]["receivedSec"], 0.0);
    EXPECT_EQ(progress[0]["leftMin"].size(), 0);
    EXPECT_FALSE(progress[0].hasProperty("meta"));
    manager.tick();
    EXPECT_EQ(eventsOf("liveStream", id).size(), 1u);   // nothing new, nothing sent

    release = true;
    // By the time the thread has ended the whole song has been received, so this single tick has
    // to report all 250 buckets, the metadata and the end.
    tickAfterExits(1);
    progress = eventsOf("liveStream", id);
    // One empty event from before, then the 250 buckets split into 200 and 50. The peaksFrom
    // values 0 and 200 tell the receiver where each run belongs.
    ASSERT_EQ(progress.size(), 3u);
    EXPECT_EQ((int) progress[1]["peaksFrom"], 0);
    EXPECT_EQ(progress[1]["leftMax"].size(), 200);
    EXPECT_EQ(progress[1]["meta"]["title"].toString(), "Song");
    EXPECT_EQ((int) progress[2]["peaksFrom"], 200);
    EXPECT_EQ(progress[2]["rightMin"].size(), 50);
    // Metadata goes out with the first event after it arrives and is not repeated in the second
    // run of the same tick.
    EXPECT_FALSE(progress[2].hasProperty("meta"));
    EXPECT_DOUBLE_EQ((double) progress[2]["receivedSec"], 250 * 0.05);
    EXPECT_EQ((double) progress[2]["bucketSec"], 0.05);
    // The peaks are rounded to three decimals. Bucket 123 holds lround(4030.464) = 4030, and 4030
    // / 32768 is about 0.12299, which is sent as 0.123.
    EXPECT_DOUBLE_EQ((double) progress[1]["leftMax"][123], 0.123);
    EXPECT_DOUBLE_EQ((double) progress[1]["leftMin"][123], -0.123);
    // Index 7 of the second run is bucket 207. Its right channel reaches 2 * 6783 = 13566, and
    // 13566 / 32768 is 0.414 after rounding.
    EXPECT_DOUBLE_EQ((double) progress[2]["rightMin"][7], -0.414);
    EXPECT_EQ((double) progress[1]["leftMin"][0], 0.0);

    const auto done = eventsOf("liveStreamDone", id);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_TRUE((bool) done[0]["ok"]);
    EXPECT_EQ((int) done[0]["status"], 200);
    EXPECT_EQ(done[0]["body"].toString(), "{\"id\":1}");

    // Not previewed: closed once done, its fetcher reaped by the next tick.
    EXPECT_FALSE(manager.hasStream(id));
    EXPECT_FALSE(manager.play(id, 0.0));
    manager.tick();
    manager.tick();
    EXPECT_EQ(manager.getNumParkedFetchers(), 0);
    EXPECT_FALSE(manager.isTicking());
    // The later ticks must not announce the end a second time.
    EXPECT_EQ(eventsOf("liveStreamDone", id).size(), 1u);
}

TEST_F(LiveStreamManagerFixture, AFinishedStreamStaysWhilePreviewedAndOthersCloseAtOnce)
{
    server = std::make_unique<LoopbackHttpServer>([&](const HttpRequest& request, juce::StreamingSocket& client) {
        if (request.path == "/wait")
            while (! release.load() && ! server->isStopping())
                juce::Thread::sleep(1);
        writeHead(client, 200, framedType);
        // 4410 frames are 0.1 s, so the start position of 0.05 s used below lies inside the audio.
        writeAll(client, frame(2, pcm(4410, 2, [](int, int) { return (juce::int16) 1000; })) + frame(3, "done"));
    });

    // Played before any audio: waits, and starts as soon as audio is readable.
    const auto first = manager.open(framed("/wait"));
    // A play request is accepted before there is audio and is remembered as pending. The player
    // gets no buffer until a tick finds something readable.
    EXPECT_TRUE(manager.play(first, 0.05));
    EXPECT_EQ(manager.getPendingPlayId(), first);
    EXPECT_FALSE(player.hasBuffer());
    release = true;
    tickAfterExits(1);
    EXPECT_EQ(manager.getPlayingId(), first);
    EXPECT_TRUE(manager.getPendingPlayId().isEmpty());
    ASSERT_TRUE(player.hasBuffer());
    // The position is in frames: 0.05 s * 44100 = 2205. The fixture does not open an audio device,
    // so nothing moves it on from there.
    EXPECT_DOUBLE_EQ(player.getPosition(), 2205.0);
    EXPECT_TRUE(manager.hasStream(first));   // done, but previewed

    // Another stream finishing meanwhile is closed at once.
    const auto second = manager.open(framed("/now"));
    // The total is 2 because the first stream's fetcher has already been counted.
    tickAfterExits(2);
    EXPECT_EQ(eventsOf("liveStreamDone", second).size(), 1u);
    EXPECT_FALSE(manager.hasStream(second));
    EXPECT_FALSE(manager.play(second, 0.0));
    EXPECT_EQ(manager.getPlayingId(), first);

    // The previewed one closes when its preview stops.
    manager.previewStopped();
    // The stream had finished long before, so the end of its preview was all it was waiting for.
    // It goes at once, without another tick, and takes the player's buffer with it.
    EXPECT_FALSE(manager.hasStream(first));
    EXPECT_FALSE(player.hasBuffer());
    EXPECT_TRUE(manager.getPlayingId().isEmpty());
}

TEST_F(LiveStreamManagerFixture, ClosingAStalledConnectionReturnsAtOnceAndTheFetcherIsReapedLater)
{
    server = std::make_unique<LoopbackHttpServer>([&](const HttpRequest&, juce::StreamingSocket& client) {
        writeHead(client, 200, framedType);
        // 100 frames are enough to start a preview, and without a result frame the stream stays
        // open.
        writeAll(client, frame(2, pcm(100, 2, [](int, int) { return (juce::int16) 5; })));
        while (! server->isStopping())
            juce::Thread::sleep(2);   // a trickle that never comes
    });

    const auto stalled = manager.open(framed("/stall", true));
    const auto other = manager.open(framed("/stall"));
    // The fetchers are still running, so there is no exit to wait for. The loop ticks by itself
    // because the buffer is handed to the player in a tick.
    for (int i = 0; i < 5000 && ! player.hasBuffer(); ++i)
    {
        manager.tick();
        juce::Thread::sleep(1);
    }
    ASSERT_TRUE(player.hasBuffer());
    EXPECT_EQ(manager.getPlayingId(), stalled);

    // Closing does not wait for the stalled fetcher: it is parked, still
    // running, when close returns (a clock would only measure the machine).
    manager.close(stalled);
    EXPECT_FALSE(player.hasBuffer());
    EXPECT_FALSE(manager.hasStream(stalled));
    EXPECT_EQ(manager.getNumParkedFetchers(), 1);
    // A parked fetcher keeps the manager ticking, since it is a tick that removes it once its
    // thread has ended.
    EXPECT_TRUE(manager.isTicking());

    // The server still holds the connection open, so this exit can only come from the close, which
    // must have told the fetcher to stop.
    tickAfterExits(1);
    EXPECT_EQ(manager.getNumParkedFetchers(), 0);
    // The caller closed this stream itself, so it gets no done event, even though its fetcher
    // ended later.
    EXPECT_TRUE(eventsOf("liveStreamDone", stalled).empty());

    manager.closeAll();
    EXPECT_EQ(manager.getNumStreams(), 0);
    EXPECT_FALSE(manager.hasStream(other));
    // Again a total: the fetcher of the first stream and that of the other one, which closeAll
    // parked in the same way.
    tickAfterExits(2);
    EXPECT_EQ(manager.getNumParkedFetchers(), 0);
    EXPECT_FALSE(manager.isTicking());
}
