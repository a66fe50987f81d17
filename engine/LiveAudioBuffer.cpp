#include "engine/LiveAudioBuffer.h"

#include <cstdlib>
#include <cstring>

LiveAudioBuffer::LiveAudioBuffer(double rate, int channels)
    : sampleRate(rate > 0.0 ? rate : 44100.0), numChannels(juce::jlimit(1, 2, channels))
{
}

LiveAudioBuffer::~LiveAudioBuffer()
{
    for (auto& chunk : chunks)
        std::free(chunk.load());
}

juce::uint32* LiveAudioBuffer::chunkForWriting(juce::int64 index)
{
    auto& slot = chunks[(size_t) (index / framesPerChunk)];
    auto* chunk = slot.load(std::memory_order_relaxed);
    if (chunk == nullptr)
    {
        // calloc hands a block this large over as fresh zero pages, which are
        // then touched once, by the frames written, instead of twice.
        chunk = static_cast<juce::uint32*>(std::calloc((size_t) framesPerChunk, sizeof(juce::uint32)));
        if (chunk == nullptr)
            return nullptr;
        slot.store(chunk, std::memory_order_release);
    }
    return chunk;
}

int LiveAudioBuffer::appendInterleaved16(const void* bytes, size_t numBytes)
{
    const auto bytesPerFrame = (size_t) numChannels * 2;
    const auto frames = (int) (numBytes / bytesPerFrame);
    auto* source = static_cast<const char*>(bytes);

    int done = 0;
    while (done < frames)
    {
        auto* chunk = framesWritten < capacityFrames ? chunkForWriting(framesWritten) : nullptr;
        if (chunk == nullptr)
        {
            // Past the capacity (or out of memory): the rest of this batch cannot be kept.
            overflow.store(true, std::memory_order_release);
            break;
        }

        const auto offset = (int) (framesWritten % framesPerChunk);
        const auto n = juce::jmin(frames - done, framesPerChunk - offset);
        auto* dest = chunk + offset;
        const auto* in = source + (size_t) done * bytesPerFrame;

        if (numChannels == 2)
        {
           #if JUCE_LITTLE_ENDIAN
            // Left then right, each 16-bit little-endian: already the packed word.
            std::memcpy(dest, in, (size_t) n * 4);
           #else
            for (int i = 0; i < n; ++i)
                dest[i] = juce::ByteOrder::littleEndianInt(in + (size_t) i * 4);
           #endif
        }
        else
        {
            for (int i = 0; i < n; ++i)
            {
                const juce::uint32 sample = juce::ByteOrder::littleEndianShort(in + (size_t) i * 2);
                dest[i] = sample | (sample << 16);
            }
        }

        framesWritten += n;
        done += n;
    }

    framesReadable.store(framesWritten, std::memory_order_release);
    return frames;
}

LiveAudioBuffer::Peaks LiveAudioBuffer::findPeaks(juce::int64 start, juce::int64 end) const noexcept
{
    Peaks peaks;
    bool any = false;
    start = juce::jmax<juce::int64>(0, start);
    end = juce::jmin(end, capacityFrames);
    int lMin = 32767, lMax = -32768, rMin = 32767, rMax = -32768;

    // Chunk by chunk over the raw words: this runs on the message thread for
    // every frame that arrives.
    while (start < end)
    {
        const auto offset = (int) (start % framesPerChunk);
        const auto n = (int) juce::jmin<juce::int64>(end - start, framesPerChunk - offset);
        const auto* chunk = chunks[(size_t) (start / framesPerChunk)].load(std::memory_order_acquire);
        if (chunk == nullptr)
        {
            lMin = juce::jmin(lMin, 0), lMax = juce::jmax(lMax, 0), rMin = juce::jmin(rMin, 0), rMax = juce::jmax(rMax, 0);
        }
        else
        {
            for (int i = 0; i < n; ++i)
            {
                const auto frame = chunk[offset + i];
                const int l = (juce::int16) (frame & 0xffffu), r = (juce::int16) (frame >> 16);
                lMin = l < lMin ? l : lMin;
                lMax = l > lMax ? l : lMax;
                rMin = r < rMin ? r : rMin;
                rMax = r > rMax ? r : rMax;
            }
        }
        any = true;
        start += n;
    }

    if (any)
        peaks = { lMin, lMax, rMin, rMax };
    return peaks;
}
