// Live streams at full loopback speed: ten minutes of framed stereo read by
// the fetcher against the curl tool reading the same answer to /dev/null in
// the same run (goal: at least half curl's speed), and the longest 100 ms
// manager tick while such a stream arrives (goal: below 50 ms).
#include "engine/LiveStreamFetcher.h"
#include "engine/LiveStreamManager.h"
#include "engine/StreamingPreviewPlayer.h"
#include "tests/support/LoopbackHttpServer.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>

namespace
{
using tarnvelle::test::HttpRequest;
using tarnvelle::test::LoopbackHttpServer;

// Five header bytes come before each payload: the type, then the length as 32 bits with the most
// significant byte first. A second of audio, 176400 bytes, gives 00 02 B1 10 after the type byte.
std::string frameHeader(int type, size_t length)
{
    std::string out(1, (char) type);
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back((char) ((length >> shift) & 0xff));
    return out;
}

// Metadata, one frame per second of a stereo tone, and the result.
struct TenMinuteStream
{
    // Builds the complete answer in memory, about 106 MB: 600 audio frames of 176405 bytes each,
    // header included, between the metadata and the result. One second is computed once and
    // repeated, so no tone is generated while a stream is being timed.
    TenMinuteStream()
    {
        std::string second((size_t) 44100 * 4, '\0');
        for (int i = 0; i < 44100; ++i)
        {
            // A step of 0.0627 radians per sample is about 440 Hz at 44,100 samples a second, and
            // the amplitude of 12000 stays well inside 16 bits.
            const auto v = (juce::int16) std::lround(12000.0 * std::sin(i * 0.0627));
            for (int ch = 0; ch < 2; ++ch)
            {
                second[(size_t) (i * 4 + ch * 2)] = (char) (v & 0xff);
                second[(size_t) (i * 4 + ch * 2 + 1)] = (char) ((juce::uint16) v >> 8);
            }
        }
        const std::string meta = "{\"sampleRate\":44100,\"channels\":2}";
        body = frameHeader(1, meta.size()) + meta;
        // The 5 is the frame header and the 16 leaves room for the 7-byte result frame, so
        // appending 600 frames does not reallocate and copy a growing string.
        body.reserve(body.size() + 600 * (second.size() + 5) + 16);
        for (int s = 0; s < 600; ++s)
            body += frameHeader(2, second.size()) + second;
        body += frameHeader(3, 2) + "{}";
    }

    std::string body;
    // The handler reads body through this, so the server is declared after body and is destroyed
    // before it.
    LoopbackHttpServer server { [this](const HttpRequest&, juce::StreamingSocket& client) {
        const juce::String head = "HTTP/1.1 200 OK\r\nContent-Type: application/x-tarnvelle-audio-stream\r\n"
                                  "Content-Length: " + juce::String((juce::int64) body.size()) + "\r\nConnection: close\r\n\r\n";
        client.write(head.toRawUTF8(), (int) head.getNumBytesAsUTF8());
        for (size_t done = 0; done < body.size();)
        {
            // The socket takes an int length and may accept less than it was offered, so at most 1
            // MiB is offered at a time and done advances by what was really written.
            const auto n = client.write(body.data() + done, (int) std::min<size_t>(body.size() - done, 1 << 20));
            if (n <= 0)
                return;
            done += (size_t) n;
        }
    } };
};

// Built on first use and shared by the three benchmarks. Each calls it before its state loop,
// which keeps the building of the body out of the measured time.
TenMinuteStream& stream()
{
    static TenMinuteStream instance;
    return instance;
}

void BM_FetcherReadsTenMinutesOfFramedStereo(benchmark::State& state)
{
    auto& s = stream();
    for (auto _ : state)
    {
        std::atomic<bool> ok { false };
        LiveStreamFetcher::Request request;
        request.kind = LiveStreamFetcher::framed;
        request.url = s.server.baseUrl() + "/song";
        request.body = "{}";
        // The finished callback writes to ok by reference, so ok is declared before the fetcher
        // and outlives it. It is read once the thread has exited.
        LiveStreamFetcher fetcher(request, { {}, {}, [&](bool success, int, const juce::String&) { ok = success; } });
        fetcher.start();
        while (! fetcher.hasThreadExited())
            juce::Thread::sleep(1);
        if (! ok.load())
            state.SkipWithError("the stream did not finish");
    }
    // Counts the whole body, frame headers included. The curl benchmark uses the same formula, so
    // the two reported rates can be compared directly.
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) s.body.size());
}
BENCHMARK(BM_FetcherReadsTenMinutesOfFramedStereo)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlToolReadsTheSameAnswerToDevNull(benchmark::State& state)
{
    auto& s = stream();
    for (auto _ : state)
    {
        juce::ChildProcess curl;
        // The stream flags of 0 leave curl's output uncaptured, so there is no pipe to drain. The
        // exit code is asked for only after the process has finished within its 60 seconds.
        if (! curl.start(juce::StringArray { "curl", "-s", "-o", "/dev/null", "-X", "POST", "--data", "{}",
                                             s.server.baseUrl() + "/song" }, 0)
            || ! curl.waitForProcessToFinish(60000) || curl.getExitCode() != 0)
            state.SkipWithError("curl did not fetch the stream");
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) s.body.size());
}
BENCHMARK(BM_CurlToolReadsTheSameAnswerToDevNull)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LongestManagerTickWhileTenMinutesArrive(benchmark::State& state)
{
    auto& s = stream();
    juce::AudioDeviceManager devices;
    StreamingPreviewPlayer player(devices);
    // Lives outside the state loop, so the counter reports the worst tick of all iterations and
    // not just of the last one.
    double worstMs = 0.0;
    for (auto _ : state)
    {
        bool done = false;
        LiveStreamManager manager(player, [&](const juce::String& event, const juce::var&) { done = done || event == "liveStreamDone"; });
        LiveStreamManager::OpenRequest request;
        request.kind = 2;
        request.url = s.server.baseUrl() + "/song";
        request.autoPlay = true;
        manager.open(request);
        while (! done)
        {
            juce::Thread::sleep(100);
            // The clock starts after the 100 ms sleep, so worstMs covers the tick alone, while the
            // benchmark's own time covers the whole arrival.
            const auto start = juce::Time::getMillisecondCounterHiRes();
            manager.tick();
            worstMs = std::max(worstMs, juce::Time::getMillisecondCounterHiRes() - start);
        }
        manager.closeAll();
    }
    state.counters["worstTickMs"] = worstMs;
}
BENCHMARK(BM_LongestManagerTickWhileTenMinutesArrive)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace

int main(int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce; // this thread is the message thread
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
