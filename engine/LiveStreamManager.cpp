/*
 * Keeps the open live streams and links their fetchers to the preview player and the page. Fetcher
 * callbacks only fill a shared state under its lock; a 100 ms timer picks that up, reduces new
 * audio to peak buckets, and pushes progress events and one final event per stream. At most one of
 * playingId and pendingPlayId is set: the stream being played, or the one waiting for its first
 * audio. A closed stream leaves its cancelled fetcher parked until its thread has exited, so
 * closing does not wait for the network.
 */
#include "engine/LiveStreamManager.h"

#include "engine/LiveAudioBuffer.h"
#include "engine/LiveStreamFetcher.h"
#include "engine/StreamingPreviewPlayer.h"

#include <algorithm>
#include <cmath>

namespace
{
// Three decimals keep the events short: 0.12345 becomes 0.123. The range must lie within values; a
// count of 0 gives an empty list.
juce::var roundedPeaks(const std::vector<float>& values, int from, int count)
{
    juce::Array<juce::var> list;
    list.ensureStorageAllocated(count);
    for (int i = from; i < from + count; ++i)
        list.add(std::round((double) values[(size_t) i] * 1000.0) / 1000.0);
    return list;
}
} // namespace

LiveStreamManager::LiveStreamManager(StreamingPreviewPlayer& player, PushFunction pushFunction)
    : streamingPlayer(player), push(std::move(pushFunction))
{
}

LiveStreamManager::~LiveStreamManager()
{
    stopTimer();
    // Uses the player, which therefore has to outlive this manager.
    closeAll();
    // closeAll() restarts the timer while fetchers are parked, so it has to be stopped once more.
    stopTimer();
    // Every fetcher was cancelled; deleting one joins its thread within a slice.
    parkedFetchers.clear();
}

// The argument has no influence on the answer.
bool LiveStreamManager::prefersPcmRelay(const juce::var&)
{
    return true;
}

bool LiveStreamManager::isAllowedAddress(const juce::String& url)
{
    return LiveStreamFetcher::isAllowedAddress(url);
}

bool LiveStreamManager::streamReportsDuration(const juce::String& streamId) const
{
    const auto it = streams.find(streamId);
    return it != streams.end() && it->second.request.reportsDuration;
}

juce::String LiveStreamManager::open(const OpenRequest& request)
{
    const auto id = "ls-" + juce::String(idCounter++);

    // Owned by the stream and the callbacks together. A parked fetcher may still report after its
    // stream was erased, and then writes here rather than into something deleted.
    auto shared = std::make_shared<SharedState>();
    LiveStreamFetcher::Callbacks callbacks;
    callbacks.bufferCreated = [shared](std::shared_ptr<LiveAudioBuffer> buffer) {
        std::lock_guard<std::mutex> g(shared->lock);
        shared->buffer = std::move(buffer);
    };
    callbacks.metadata = [shared](const juce::String& text) {
        std::lock_guard<std::mutex> g(shared->lock);
        shared->metadata = text;
        shared->hasMetadata = true;
    };
    // All result fields change under one lock, so the timer never sees finished without the
    // matching status and body.
    callbacks.finished = [shared](bool ok, int status, const juce::String& body) {
        std::lock_guard<std::mutex> g(shared->lock);
        shared->finished = true;
        shared->ok = ok;
        shared->status = status;
        shared->body = body;
    };

    auto& stream = streams[id];
    stream.request = request;
    stream.shared = shared;
    stream.closeWhenPreviewStops = request.closeWhenPreviewStops;
    stream.fetcher = std::make_unique<LiveStreamFetcher>(
        LiveStreamFetcher::Request { request.kind, request.url, request.headers, request.body, request.timeoutMs },
        std::move(callbacks));
    // Started last, when the stream is fully set up. Audio has rarely arrived by the next step, so
    // automatic playback normally begins as pending.
    stream.fetcher->start();

    if (request.autoPlay)
        startPlayback(id, stream, 0.0);

    if (! isTimerRunning())
        startTimer(100);
    return id;
}

bool LiveStreamManager::play(const juce::String& streamId, double startSec)
{
    const auto it = streams.find(streamId);
    if (it == streams.end())
        return false;
    // Infinity and NaN become 0 here; negative or too late starts are limited in startPlayback().
    startPlayback(streamId, it->second, std::isfinite(startSec) ? startSec : 0.0);
    return true;
}

void LiveStreamManager::startPlayback(const juce::String id, Stream& stream, double startSec)
{
    // id is a copy: callers pass the pending id, which this clears.
    // The preview shows one stream at a time; the one it showed may close now.
    const auto& shown = playingId.isNotEmpty() ? playingId : pendingPlayId;
    // Starting the stream that is already shown is a restart and must not close it.
    if (shown.isNotEmpty() && shown != id)
        previewStopped();

    // The timer may not have run since the fetcher created the buffer, so look for it directly.
    if (stream.buffer == nullptr)
    {
        std::lock_guard<std::mutex> g(stream.shared->lock);
        stream.buffer = stream.shared->buffer;
    }

    const auto readable = stream.buffer != nullptr ? stream.buffer->getFramesReadable() : 0;
    if (readable > 0)
    {
        pendingPlayId.clear();
        playingId = id;
        const auto rate = stream.buffer->getSampleRate();
        // Limits the start to what has arrived: with 44,100 frames at 44,100 Hz, a start of 5 s
        // becomes 1 s and a negative one 0.
        const auto seconds = juce::jmax(0.0, juce::jmin((double) readable / rate, startSec));
        streamingPlayer.start(stream.buffer, seconds * rate);
        return;
    }

    // Started by the timer as soon as audio arrives.
    if (playingId == id)
    {
        streamingPlayer.stop();
        playingId.clear();
    }
    pendingPlayId = id;
    // Kept unlimited, because the readable length it is measured against is not known yet.
    pendingStartSec = startSec;
}

// Cancelling does not wait. Moving the fetcher out lets the caller erase the stream without
// joining its thread on the spot.
void LiveStreamManager::park(Stream& stream)
{
    if (stream.fetcher == nullptr)
        return;
    stream.fetcher->cancel();
    parkedFetchers.push_back(std::move(stream.fetcher));
}

// The timer must go on while fetchers are parked, even with no stream left, because its callback
// is what deletes them.
void LiveStreamManager::stopTimerWhenIdle()
{
    if (streams.empty() && parkedFetchers.empty())
        stopTimer();
    else if (! isTimerRunning())
        startTimer(100);
}

void LiveStreamManager::close(const juce::String& streamId)
{
    const auto it = streams.find(streamId);
    if (it == streams.end())
        return;

    if (streamId == playingId || streamId == pendingPlayId)
    {
        streamingPlayer.stop();
        playingId.clear();
        pendingPlayId.clear();
    }

    // Must come before the erase, which would otherwise destroy the fetcher and wait for its
    // thread.
    park(it->second);
    streams.erase(it);
    stopTimerWhenIdle();
}

void LiveStreamManager::closeAll()
{
    streamingPlayer.stop();
    playingId.clear();
    pendingPlayId.clear();
    for (auto& [id, stream] : streams)
        park(stream);
    streams.clear();
    stopTimerWhenIdle();
}

void LiveStreamManager::previewStopped()
{
    // A copy, since both ids are cleared before close(), which then no longer finds the stream
    // shown and does not stop the player again. A stream without the closing flag goes on
    // downloading.
    const auto id = playingId.isNotEmpty() ? playingId : pendingPlayId;
    streamingPlayer.stop();
    playingId.clear();
    pendingPlayId.clear();

    const auto it = streams.find(id);
    if (it != streams.end() && it->second.closeWhenPreviewStops)
        close(id);
}

void LiveStreamManager::destroyExitedFetchers()
{
    // Deleting a fetcher whose thread has exited joins at once.
    parkedFetchers.erase(std::remove_if(parkedFetchers.begin(), parkedFetchers.end(),
                                        [](const auto& fetcher) { return fetcher->hasThreadExited(); }),
                         parkedFetchers.end());
}

void LiveStreamManager::timerCallback()
{
    // Done first, so the tick that deletes the last fetcher can also stop the timer.
    destroyExitedFetchers();
    if (streams.empty() && parkedFetchers.empty())
    {
        stopTimer();
        return;
    }

    // updateStream() may close its stream and erase it from the map, so the walk goes over copied
    // ids and looks each one up.
    std::vector<juce::String> ids;
    for (const auto& entry : streams)
        ids.push_back(entry.first);
    for (const auto& id : ids)
        if (const auto it = streams.find(id); it != streams.end())
            updateStream(id, it->second);

    // Follows the updates, so audio they have just found starts in the same tick.
    if (pendingPlayId.isNotEmpty())
    {
        const auto it = streams.find(pendingPlayId);
        if (it == streams.end())
        {
            pendingPlayId.clear();
        }
        else
        {
            auto& stream = it->second;
            if (stream.buffer == nullptr)
            {
                std::lock_guard<std::mutex> g(stream.shared->lock);
                stream.buffer = stream.shared->buffer;
            }
            if (stream.buffer != nullptr && stream.buffer->getFramesReadable() > 0)
                startPlayback(pendingPlayId, stream, pendingStartSec);
        }
    }
}

void LiveStreamManager::updateStream(const juce::String& id, Stream& stream)
{
    bool finished = false, ok = false, metadataWaiting = false;
    int status = 0;
    juce::String body, metadata;
    {
        // Copies everything needed and releases the lock before the slow work, so the fetch thread
        // is not held up by peaks or events.
        std::lock_guard<std::mutex> g(stream.shared->lock);
        if (stream.buffer == nullptr)
            stream.buffer = stream.shared->buffer;
        // Only one metadata text is sent per stream; once it is out, later ones are ignored.
        if (! stream.metadataSent && stream.shared->hasMetadata)
        {
            metadataWaiting = true;
            metadata = stream.shared->metadata;
        }
        finished = stream.shared->finished;
        ok = stream.shared->ok;
        status = stream.shared->status;
        body = stream.shared->body;
    }

    double receivedSec = 0.0;
    if (auto* buffer = stream.buffer.get())
    {
        const auto rate = buffer->getSampleRate();
        // At least one frame, so the division below is valid and the loop always moves on.
        const auto bucket = juce::jmax<juce::int64>(1, (juce::int64) std::llround(bucketSeconds * rate));
        // Complete before readable: once complete, the count read after it is final.
        const bool complete = buffer->isComplete() || finished;
        const auto readable = buffer->getFramesReadable();
        // While audio still comes, only full buckets are measured, so a sent bucket never changes.
        // If a bucket were 4,410 frames, 10,000 readable ones would give 8,820 now, and the other
        // 1,180 would form a short last bucket at the end.
        const auto last = complete ? readable : readable / bucket * bucket;

        while (stream.framesBucketed < last)
        {
            const auto end = juce::jmin(stream.framesBucketed + bucket, last);
            // Every bucket reaches zero both ways, so silence draws as a line.
            const auto peaks = buffer->findPeaks(stream.framesBucketed, end);
            constexpr float scale = 1.0f / 32768.0f;
            // Scales to -1..1: a lowest sample of -16,384 becomes -0.5.
            stream.leftMin.push_back((float) juce::jmin(0, peaks.leftMin) * scale);
            stream.leftMax.push_back((float) juce::jmax(0, peaks.leftMax) * scale);
            stream.rightMin.push_back((float) juce::jmin(0, peaks.rightMin) * scale);
            stream.rightMax.push_back((float) juce::jmax(0, peaks.rightMax) * scale);
            stream.framesBucketed = end;
        }
        // Counts all readable frames, so the time shown may run ahead of the last bucket.
        receivedSec = (double) readable / rate;
    }

    const auto buckets = (int) stream.leftMin.size();
    // The tolerance is less than one frame, which lasts about 0.0000026 s even at 384,000 Hz, so a
    // single new frame is enough for an event.
    if (metadataWaiting || stream.bucketsSent < buckets || std::abs(receivedSec - stream.lastReceivedSec) > 0.000001)
    {
        // Runs at least once, because metadata or a new time may have to go out without new
        // buckets. More buckets than one event may hold are spread over several; peaksFrom says
        // where each part belongs.
        do
        {
            const auto from = stream.bucketsSent;
            const auto count = juce::jmin(maxBucketsPerEvent, buckets - from);
            auto event = std::make_unique<juce::DynamicObject>();
            event->setProperty("streamId", id);
            event->setProperty("receivedSec", receivedSec);
            event->setProperty("peaksFrom", from);
            event->setProperty("bucketSec", bucketSeconds);
            event->setProperty("leftMin", roundedPeaks(stream.leftMin, from, count));
            event->setProperty("leftMax", roundedPeaks(stream.leftMax, from, count));
            event->setProperty("rightMin", roundedPeaks(stream.rightMin, from, count));
            event->setProperty("rightMax", roundedPeaks(stream.rightMax, from, count));
            if (metadataWaiting)
            {
                event->setProperty("meta", juce::JSON::parse(metadata));
                metadataWaiting = false;
                stream.metadataSent = true;
            }
            stream.bucketsSent += count;
            if (push)
                push("liveStream", juce::var(event.release()));
        } while (stream.bucketsSent < buckets);
        stream.lastReceivedSec = receivedSec;
    }

    // Comes after the progress events. The finished flag was read before the frame count, so the
    // count was final and every bucket has gone out by now.
    if (finished && ! stream.doneReported)
    {
        stream.doneReported = true;
        auto done = std::make_unique<juce::DynamicObject>();
        done->setProperty("streamId", id);
        done->setProperty("ok", ok);
        done->setProperty("status", status);
        // "cancelled" is the fetcher's own word for a stopped fetch; the page gets an empty body
        // for it.
        done->setProperty("body", body == "cancelled" ? juce::String() : body);
        if (push)
            push("liveStreamDone", juce::var(done.release()));

        // A stream that is shown stays, so the rest of its audio can play, and closes when the
        // preview stops. Any other stream is no longer needed.
        if (id == playingId || id == pendingPlayId)
            stream.closeWhenPreviewStops = true;
        else
            close(id);   // the stream is gone after this
    }
}
