#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>

// A growing store of 16-bit stereo frames: one writer (a live stream's fetch
// thread) appends while readers (the streaming preview on the audio thread,
// the live-stream manager on the message thread) read what was published.
// Frames live in chunks of 44,100 that are allocated on first write and never
// move, so a reader needs no lock: it only reads below the readable count it
// saw, and the writer publishes that count after writing the frames.
class LiveAudioBuffer
{
public:
    static constexpr int framesPerChunk = 44100;
    static constexpr int maxChunks = 1200;
    static constexpr juce::int64 capacityFrames = (juce::int64) framesPerChunk * maxChunks;

    // A rate not above 0 becomes 44,100; the channel count is limited to 1..2.
    LiveAudioBuffer(double sampleRate, int numChannels);
    ~LiveAudioBuffer();

    double getSampleRate() const noexcept { return sampleRate; }
    int getNumChannels() const noexcept { return numChannels; }

    //==============================================================================
    // Writer side.

    // Appends whole frames of interleaved signed 16-bit little-endian samples,
    // getNumChannels() per frame; a trailing part of a frame is ignored.
    // Publishes the readable count afterwards. Answers the frames consumed
    // from the bytes (stored or dropped past the capacity).
    int appendInterleaved16(const void* littleEndianBytes, size_t numBytes);
    // No more frames will come.
    void markComplete() noexcept { complete.store(true, std::memory_order_release); }

    //==============================================================================
    // Reader side (any thread).

    juce::int64 getFramesReadable() const noexcept { return framesReadable.load(std::memory_order_acquire); }
    bool isComplete() const noexcept { return complete.load(std::memory_order_acquire); }
    bool hasOverflowed() const noexcept { return overflow.load(std::memory_order_acquire); }

    // The packed frame: left in the low 16 bits, right in the high 16 bits.
    // Frames never written (or beyond the capacity) read as 0.
    juce::uint32 getFrame(juce::int64 index) const noexcept
    {
        if (index < 0 || index >= capacityFrames)
            return 0;
        auto* chunk = chunks[(size_t) (index / framesPerChunk)].load(std::memory_order_acquire);
        return chunk != nullptr ? chunk[index % framesPerChunk] : 0;
    }

    // The smallest and largest left and right samples of frames [start, end)
    // (16-bit values), all below the readable count; frames never written count as 0.
    struct Peaks
    {
        int leftMin = 0, leftMax = 0, rightMin = 0, rightMax = 0;
    };
    Peaks findPeaks(juce::int64 start, juce::int64 end) const noexcept;

    static float leftOf(juce::uint32 frame) noexcept { return (float) (juce::int16) (frame & 0xffffu) * (1.0f / 32768.0f); }
    static float rightOf(juce::uint32 frame) noexcept { return (float) (juce::int16) (frame >> 16) * (1.0f / 32768.0f); }

private:
    const double sampleRate;
    const int numChannels;
    std::array<std::atomic<juce::uint32*>, maxChunks> chunks {};
    // The writer's address space for every chunk, reserved at the first
    // write; pages become memory only when frames reach them.
    juce::uint32* region = nullptr;
    juce::int64 framesWritten = 0;   // the writer's cursor
    std::atomic<juce::int64> framesReadable { 0 };
    std::atomic<bool> complete { false };
    std::atomic<bool> overflow { false };

    // Null when the chunk cannot be allocated.
    juce::uint32* chunkForWriting(juce::int64 index);

    JUCE_DECLARE_NON_COPYABLE(LiveAudioBuffer)
};
