#include "audioengine/playback/AudioFileCache.h"

namespace audioengine
{
namespace
{
constexpr int chunkFrames = 8192;
} // namespace

void ClipSourceMap::read (juce::AudioFormatReader& reader, juce::AudioBuffer<float>& dest, int destStart,
                          juce::int64 first, int count) const
{
    while (count > 0)
    {
        auto fileFrame = toFile (first);
        auto n = count;

        if (loopLength > 0)
            n = (int) std::min<juce::int64> (n, loopStart + loopLength - fileFrame);

        reader.read (&dest, destStart, n, fileFrame, true, true);
        destStart += n;
        first += n;
        count -= n;
    }
}

//==============================================================================
ClipReadAhead::ClipReadAhead (std::unique_ptr<juce::AudioFormatReader> r, ClipSourceMap m, int capacityFrames)
    : reader (std::move (r)), map (m), capacity ((int) juce::nextPowerOfTwo (std::max (chunkFrames * 2, capacityFrames)))
{
    ring.setSize (2, capacity);
    ring.clear();
    ringChannels[0] = ring.getWritePointer (0);
    ringChannels[1] = ring.getWritePointer (1);
    decoded.setSize (2, chunkFrames);
}

ClipReadAhead::~ClipReadAhead() = default;

ClipReadAhead::Availability ClipReadAhead::availability (juce::int64 first, int count) const noexcept
{
    // Within reach: at or after what this side still holds, and close enough
    // to the decoded end that the reader thread gets there soon.
    auto reach = capacity / 4;

    if (generation == 0)
        return Availability::elsewhere;   // nothing asked for yet

    if (heldGeneration.load (std::memory_order_acquire) == generation)
    {
        auto end = decodedEnd.load (std::memory_order_acquire);

        if (first >= consumedFrame && first + count <= end)
            return Availability::ready;

        if (first >= consumedFrame && first + count <= consumedFrame + capacity && first <= end + reach)
            return Availability::coming;

        return Availability::elsewhere;
    }

    // A request is on its way.
    return first >= requestedFrame && first + count <= requestedFrame + capacity && first <= requestedFrame + reach
             ? Availability::coming : Availability::elsewhere;
}

void ClipReadAhead::request (juce::int64 first) noexcept
{
    requestedFrame = first;
    consumedFrame = first;
    consumed.store (first, std::memory_order_relaxed);
    wantedFrame.store (first, std::memory_order_relaxed);
    wantedGeneration.store (++generation, std::memory_order_release);
}

bool ClipReadAhead::read (juce::AudioBuffer<float>& dest, juce::int64 first, int count) noexcept
{
    count = std::min (count, dest.getNumSamples());
    auto state = availability (first, count);

    if (state == Availability::ready)
    {
        auto start = slot (first);
        auto firstPart = std::min (count, capacity - start);

        for (int ch = 0; ch < 2; ++ch)
        {
            dest.copyFrom (ch, 0, ringChannels[ch] + start, firstPart);

            if (firstPart < count)
                dest.copyFrom (ch, firstPart, ringChannels[ch], count - firstPart);
        }

        // Frames before this read are no longer needed; reads only move on.
        consumedFrame = first;
        consumed.store (first, std::memory_order_release);
        return true;
    }

    if (state == Availability::elsewhere)
        request (first);

    for (int ch = 0; ch < 2; ++ch)
        dest.clear (ch, 0, count);

    underruns.fetch_add (1, std::memory_order_relaxed);

    if (totalUnderruns != nullptr)
        totalUnderruns->fetch_add (1, std::memory_order_relaxed);

    return false;
}

void ClipReadAhead::prefetch (juce::int64 first) noexcept
{
    if (availability (first, 1) == Availability::elsewhere)
        request (first);
}

void ClipReadAhead::prime (juce::int64 first, int numFrames)
{
    request (first);

    for (int done = 0; done < numFrames && service(); done += chunkFrames)
    {}
}

bool ClipReadAhead::service()
{
    auto wanted = wantedGeneration.load (std::memory_order_acquire);

    if (wanted == 0)
        return false;

    if (wanted != readerGeneration)
    {
        // Start again where the processing side asks. It reads nothing of
        // the ring until the new generation is published with an empty range.
        readerGeneration = wanted;
        writeFrame = wantedFrame.load (std::memory_order_relaxed);
        decodedEnd.store (writeFrame, std::memory_order_relaxed);
        heldGeneration.store (wanted, std::memory_order_release);
    }

    // Frames before the consumed one may be overwritten; a consumed value
    // from a newer request can only shrink or grow this, and such a chunk is
    // never published.
    auto free = consumed.load (std::memory_order_acquire) + capacity - writeFrame;
    auto n = (int) juce::jlimit<juce::int64> (0, chunkFrames, free);
    n = std::min (n, capacity - slot (writeFrame));

    if (n <= 0)
        return false;

    map.read (*reader, decoded, 0, writeFrame, n);

    if (wantedGeneration.load (std::memory_order_acquire) != readerGeneration)
        return true;   // superseded; the next call starts again

    auto start = slot (writeFrame);

    for (int ch = 0; ch < 2; ++ch)
        juce::FloatVectorOperations::copy (ringChannels[ch] + start, decoded.getReadPointer (ch), n);

    writeFrame += n;
    decodedEnd.store (writeFrame, std::memory_order_release);
    return true;
}

bool ClipReadAhead::isSettled() const noexcept
{
    auto wanted = wantedGeneration.load (std::memory_order_acquire);

    if (wanted == 0)
        return true;   // never asked for anything

    return wanted == heldGeneration.load (std::memory_order_acquire)
        && decodedEnd.load (std::memory_order_acquire) >= consumed.load (std::memory_order_acquire) + capacity;
}

//==============================================================================
AudioFileCache::AudioFileCache() : juce::Thread ("AudioFileCache") {}

AudioFileCache::~AudioFileCache()
{
    stopThread (-1);
}

void AudioFileCache::add (std::shared_ptr<ClipReadAhead> item)
{
    item->setUnderrunCounter (&underruns);

    {
        const juce::ScopedLock sl (lock);
        items.push_back (std::move (item));
    }

    if (! isThreadRunning())
        startThread();

    notify();
}

void AudioFileCache::run()
{
    std::vector<std::shared_ptr<ClipReadAhead>> current;

    while (! threadShouldExit())
    {
        {
            // A read-ahead held only here belongs to a node that is gone.
            const juce::ScopedLock sl (lock);
            items.erase (std::remove_if (items.begin(), items.end(), [] (auto& i) { return i.use_count() == 1; }), items.end());
            current = items;
        }

        bool busy = false;

        for (auto& item : current)
            busy = item->service() || busy;

        // Processing asks without waking this thread (that would lock), so
        // it looks again soon while there are clips to serve.
        auto idleWait = current.empty() ? 100 : 2;
        current.clear();

        if (! busy)
            wait (idleWait);
    }
}

bool AudioFileCache::waitUntilSettled (int timeoutMs)
{
    auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    for (;;)
    {
        bool settled = true;

        {
            const juce::ScopedLock sl (lock);

            for (auto& item : items)
                settled = settled && (item.use_count() == 1 || item->isSettled());
        }

        if (settled)
            return true;

        if (juce::Time::getMillisecondCounter() >= deadline)
            return false;

        juce::Thread::sleep (1);
    }
}
} // namespace audioengine
