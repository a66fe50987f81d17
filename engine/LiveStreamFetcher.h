#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class LiveAudioBuffer;

// Downloads one live stream on its own thread ("LiveStreamFetch") into a
// LiveAudioBuffer: a raw relay of 16-bit stereo PCM at 44,100 Hz, or a framed
// reply whose typed frames carry metadata, PCM audio and the final result.
// The transfer runs on a libcurl easy handle in short slices, so a cancel
// from the message thread ends it within one slice however the server
// behaves; redirects are followed here, each target checked by the address
// rule before it is contacted.
class LiveStreamFetcher
{
public:
    enum Kind : int { relay = 0, framed = 2 };

    static constexpr juce::uint32 maxFramePayload = 16777216;
    static constexpr int maxRedirects = 5;
    static constexpr const char* framedContentType = "application/x-tarnvelle-audio-stream";
    static constexpr const char* malformedBody = "{\"error\":\"The music stream was malformed.\"}";
    static constexpr const char* endedEarlyBody = "{\"error\":\"The music stream ended before the song was saved.\"}";

    struct Request
    {
        int kind = relay;
        juce::String url;
        juce::String headers;   // lines of "name: value\r\n"
        juce::String body;      // the POST body of the framed kind
        int timeoutMs = 300000;
    };

    struct Callbacks
    {
        std::function<void(std::shared_ptr<LiveAudioBuffer>)> bufferCreated;
        std::function<void(const juce::String&)> metadata;
        std::function<void(bool ok, int status, const juce::String& body)> finished;
    };

    // Process-wide hooks for tests: run after a 2xx answer before its body is
    // read, and when the fetch thread is about to exit. Empty by default.
    struct Hooks
    {
        std::function<void()> afterConnect;
        std::function<void()> beforeExit;
    };
    static void setHooks(Hooks hooks);
    // Tests: caps every request's time-out (0 lifts the cap).
    static void setTimeoutCapForTesting(int milliseconds);

    // The address rule of live streams: https with any host; plain http only
    // to 127.0.0.1, localhost or [::1] (any port) without user information.
    // Every opened address and every redirect target passes it.
    static bool isAllowedAddress(const juce::String& url);

    LiveStreamFetcher(Request request, Callbacks callbacks);
    // Cancels and joins the thread.
    ~LiveStreamFetcher();

    void start();
    // Any thread: the fetch stops within one slice.
    void cancel();
    bool hasThreadExited() const noexcept { return threadExited.load(); }
    bool isCancelled() const noexcept { return cancelled.load(); }

private:
    struct Transfer;
    class FetchThread;

    void run();
    void createBuffer(double rate, int channels);
    // Calls the finished callback once; marks the buffer complete.
    void report(bool ok, int status, const juce::String& body);
    void wakeTransfer();

    const Request request;
    const Callbacks callbacks;
    std::shared_ptr<LiveAudioBuffer> buffer;
    std::atomic<bool> finishedReported { false }, cancelled { false }, threadExited { false };

    // The running transfer's multi handle, woken by cancel().
    std::mutex transferLock;
    void* activeMulti = nullptr;

    std::unique_ptr<FetchThread> thread;

    JUCE_DECLARE_NON_COPYABLE(LiveStreamFetcher)
};
