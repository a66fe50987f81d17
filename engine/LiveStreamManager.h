#pragma once

#include <juce_events/juce_events.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class LiveAudioBuffer;
class LiveStreamFetcher;
class StreamingPreviewPlayer;

// Opens live generated-audio streams for the page, lets the streaming preview
// player play each while it still arrives, and tells the page every 100 ms
// how much has come (with min/max peaks for drawing) and, once, how the
// stream ended. Message thread only; each stream's fetcher writes its buffer
// and its shared state on a thread of its own. A closed stream's fetcher is
// parked until its thread has exited, so closing never waits on the network.
class LiveStreamManager : private juce::Timer
{
public:
    using PushFunction = std::function<void(const juce::String& event, const juce::var& data)>;

    static constexpr double bucketSeconds = 0.05;
    static constexpr int maxBucketsPerEvent = 200;

    struct OpenRequest
    {
        int kind = 0;   // 0 raw relay (GET), 2 framed reply (POST)
        juce::String url;
        juce::String headers;
        juce::String body;
        int timeoutMs = 300000;
        bool autoPlay = false;
        bool closeWhenPreviewStops = false;
        bool reportsDuration = false;
    };

    LiveStreamManager(StreamingPreviewPlayer& player, PushFunction pushFunction);
    ~LiveStreamManager() override;

    // Registers the stream, starts its fetcher; answers the id ("ls-N").
    juce::String open(const OpenRequest& request);
    // False when no such stream; else starts its preview, or schedules it
    // until audio arrives.
    bool play(const juce::String& streamId, double startSec);
    void close(const juce::String& streamId);
    void closeAll();
    // The streaming preview was stopped from outside.
    void previewStopped();
    void destroyExitedFetchers();
    // The raw relay plays on every platform.
    static bool prefersPcmRelay(const juce::var& platforms);
    // The address rule every stream and every redirect target passes.
    static bool isAllowedAddress(const juce::String& url);

    // What the preview state shows.
    bool hasPendingPlay() const noexcept { return pendingPlayId.isNotEmpty(); }
    const juce::String& getPlayingId() const noexcept { return playingId; }
    const juce::String& getPendingPlayId() const noexcept { return pendingPlayId; }
    // Whether the stream exists and shows its received seconds as its duration.
    bool streamReportsDuration(const juce::String& streamId) const;
    bool hasStream(const juce::String& streamId) const { return streams.count(streamId) > 0; }
    int getNumStreams() const noexcept { return (int) streams.size(); }
    int getNumParkedFetchers() const noexcept { return (int) parkedFetchers.size(); }
    bool isTicking() const { return isTimerRunning(); }
    // One timer tick, as the 100 ms timer runs it (tests).
    void tick() { timerCallback(); }

private:
    struct SharedState
    {
        std::mutex lock;
        std::shared_ptr<LiveAudioBuffer> buffer;
        juce::String metadata;
        bool hasMetadata = false;
        bool finished = false, ok = false;
        int status = 0;
        juce::String body;
    };

    struct Stream
    {
        OpenRequest request;
        std::shared_ptr<SharedState> shared;
        std::unique_ptr<LiveStreamFetcher> fetcher;
        std::shared_ptr<LiveAudioBuffer> buffer;
        bool metadataSent = false, doneReported = false;
        juce::int64 framesBucketed = 0;
        int bucketsSent = 0;
        std::vector<float> leftMin, leftMax, rightMin, rightMax;
        double lastReceivedSec = -1.0;
        bool closeWhenPreviewStops = false;
    };

    void timerCallback() override;
    void updateStream(const juce::String& id, Stream& stream);
    void startPlayback(juce::String id, Stream& stream, double startSec);
    void park(Stream& stream);
    void stopTimerWhenIdle();

    StreamingPreviewPlayer& streamingPlayer;
    PushFunction push;
    std::map<juce::String, Stream> streams;
    std::vector<std::unique_ptr<LiveStreamFetcher>> parkedFetchers;
    juce::String playingId;
    juce::String pendingPlayId;
    double pendingStartSec = 0.0;
    int idCounter = 1;

    JUCE_DECLARE_NON_COPYABLE(LiveStreamManager)
};
