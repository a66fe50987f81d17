#pragma once

#include <juce_audio_formats/juce_audio_formats.h>
#include <atomic>
#include <memory>
#include <vector>

namespace audioengine
{
// Where a clip's source frames come from. Frames are counted on the clip's
// own unwrapped timeline: without a loop that is the file's frame index; in
// a looped section the count keeps rising and maps back into the section, so
// a reader moving through the clip only ever moves forwards.
struct ClipSourceMap
{
    juce::int64 loopStart = 0, loopLength = 0;   // file frames; no loop when the length is 0

    juce::int64 toFile (juce::int64 frame) const noexcept
    {
        if (loopLength <= 0)
            return frame;

        auto x = (frame - loopStart) % loopLength;
        return loopStart + (x < 0 ? x + loopLength : x);
    }

    // Reads frames [first, first + count) through the map into dest (2
    // channels) from destStart, splitting at the loop's end. Blocking.
    void read (juce::AudioFormatReader&, juce::AudioBuffer<float>& dest, int destStart, juce::int64 first, int count) const;

    // The same split: fn (fileFrame, destStart, n) for each contiguous piece.
    template <typename Fn>
    void forEachPiece (juce::int64 first, int count, Fn&& fn) const
    {
        for (int destStart = 0; count > 0;)
        {
            auto fileFrame = toFile (first);
            auto n = count;

            if (loopLength > 0)
                n = (int) std::min<juce::int64> (n, loopStart + loopLength - fileFrame);

            fn (fileFrame, destStart, n);
            destStart += n;
            first += n;
            count -= n;
        }
    }
};

// A clip's read-ahead for live playback of files that cannot be mapped into
// memory (FLAC, Ogg, MP3). The "AudioFileCache" thread decodes ahead into a
// ring of frames; the processing thread copies out of it. The two sides talk
// only through atomics: the processing thread never waits, locks or
// allocates, and frames that are not decoded yet play as silence and are
// counted as an underrun. A read away from what is buffered (a seek, a loop
// wrap of the transport) asks the reader thread to start again there.
class ClipReadAhead
{
public:
    ClipReadAhead (std::unique_ptr<juce::AudioFormatReader>, ClipSourceMap, int capacityFrames = 1 << 17);
    ~ClipReadAhead();

    // Processing thread. Copies frames [first, first + count) into dest (2
    // channels, from sample 0); false, with silence, when they are not there.
    bool read (juce::AudioBuffer<float>& dest, juce::int64 first, int count) noexcept;
    // Processing thread: whether those frames can be read now.
    bool canRead (juce::int64 first, int count) const noexcept { return availability (first, count) == Availability::ready; }
    // Processing thread: makes sure data from this frame on is buffered or
    // on its way, without reading any.
    void prefetch (juce::int64 first) noexcept;

    // Before the read-ahead is shared (message thread): asks for data from
    // this position and decodes the first frames of it synchronously, so
    // playback starts with data (0 leaves all of it to the reader thread).
    void prime (juce::int64 first, int numFrames);

    // Reader thread: decodes one chunk into free space; false when there was
    // nothing to do.
    bool service();
    // Whether the ring is full from what the processing side last asked for.
    bool isSettled() const noexcept;

    int getNumUnderruns() const noexcept { return underruns.load(); }
    void setUnderrunCounter (std::atomic<int>* total) noexcept { totalUnderruns = total; }
    int getCapacity() const noexcept { return capacity; }

private:
    std::unique_ptr<juce::AudioFormatReader> reader;
    const ClipSourceMap map;
    const int capacity;               // a power of two
    juce::AudioBuffer<float> ring, decoded;
    // The ring is used only through these: AudioBuffer's own calls keep a
    // "clear" flag that both threads would write.
    float* ringChannels[2] {};

    // Processing side to reader side: where to start decoding, stamped with
    // a generation; and the first frame still needed (those before it may be
    // overwritten).
    std::atomic<juce::int64> wantedFrame { 0 }, consumed { 0 };
    std::atomic<juce::uint64> wantedGeneration { 0 };
    // Reader side to processing side: the generation the ring now holds and
    // the end of its decoded frames.
    std::atomic<juce::uint64> heldGeneration { 0 };
    std::atomic<juce::int64> decodedEnd { 0 };

    // Processing side only.
    juce::uint64 generation = 0;
    juce::int64 requestedFrame = 0, consumedFrame = 0;
    // Reader side only.
    juce::uint64 readerGeneration = 0;
    juce::int64 writeFrame = 0;

    std::atomic<int> underruns { 0 };
    std::atomic<int>* totalUnderruns = nullptr;

    enum class Availability { ready, coming, elsewhere };
    Availability availability (juce::int64 first, int count) const noexcept;
    void request (juce::int64 first) noexcept;
    int slot (juce::int64 frame) const noexcept { return (int) (frame & (juce::int64) (capacity - 1)); }
};

// The engine's read-ahead thread ("AudioFileCache"): keeps every live clip's
// ring filled. A read-ahead is dropped once its clip node is gone.
class AudioFileCache : private juce::Thread
{
public:
    AudioFileCache();
    ~AudioFileCache() override;

    // Message thread: starts servicing a read-ahead (and the thread, at first use).
    void add (std::shared_ptr<ClipReadAhead>);

    // Reads that played as silence because their frames were not decoded in time.
    int getNumUnderruns() const noexcept { return underruns.load(); }

    // Tests and hand-overs: waits until every read-ahead is full from where
    // its clip last asked, or the time-out passes. True when all are.
    bool waitUntilSettled (int timeoutMs);

private:
    juce::CriticalSection lock;
    std::vector<std::shared_ptr<ClipReadAhead>> items;
    std::atomic<int> underruns { 0 };

    void run() override;
};
} // namespace audioengine
