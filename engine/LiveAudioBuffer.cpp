#include "engine/LiveAudioBuffer.h"

#include <cstring>

#include <sys/mman.h>

#if defined(__SSE2__)
 #include <emmintrin.h>
#endif

namespace
{
constexpr size_t regionBytes = (size_t) LiveAudioBuffer::capacityFrames * sizeof(juce::uint32);

// One reservation from the kernel for the whole capacity: fresh zero pages,
// touched once by the frames written, and large pages where the system
// allows them, so ten minutes of audio take a few hundred page faults
// instead of tens of thousands. From the heap, chunks this size are zeroed
// again whenever the allocator reuses memory of a stream closed earlier.
juce::uint32* reserveRegion()
{
    auto* mapped = ::mmap(nullptr, regionBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED)
        return nullptr;
   #ifdef MADV_HUGEPAGE
    ::madvise(mapped, regionBytes, MADV_HUGEPAGE);
   #endif
    return static_cast<juce::uint32*>(mapped);
}
} // namespace

LiveAudioBuffer::LiveAudioBuffer(double rate, int channels)
    : sampleRate(rate > 0.0 ? rate : 44100.0), numChannels(juce::jlimit(1, 2, channels))
{
}

LiveAudioBuffer::~LiveAudioBuffer()
{
    if (region != nullptr)
        ::munmap(region, regionBytes);
}

juce::uint32* LiveAudioBuffer::chunkForWriting(juce::int64 index)
{
    auto& slot = chunks[(size_t) (index / framesPerChunk)];
    auto* chunk = slot.load(std::memory_order_relaxed);
    if (chunk == nullptr)
    {
        if (region == nullptr && (region = reserveRegion()) == nullptr)
            return nullptr;
        chunk = region + (size_t) (index / framesPerChunk) * (size_t) framesPerChunk;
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
            const auto* frames = chunk + offset;
            int i = 0;
           #if defined(__SSE2__)
            // Four frames at a time: the packed words are left and right
            // 16-bit samples in turn, so lane-wise minima and maxima keep
            // left in the even lanes and right in the odd ones.
            if (n >= 4)
            {
                auto low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(frames));
                auto high = low;
                for (i = 4; i + 4 <= n; i += 4)
                {
                    const auto v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(frames + i));
                    low = _mm_min_epi16(low, v);
                    high = _mm_max_epi16(high, v);
                }
                alignas(16) juce::int16 lows[8], highs[8];
                _mm_store_si128(reinterpret_cast<__m128i*>(lows), low);
                _mm_store_si128(reinterpret_cast<__m128i*>(highs), high);
                for (int lane = 0; lane < 8; lane += 2)
                {
                    lMin = juce::jmin(lMin, (int) lows[lane]), lMax = juce::jmax(lMax, (int) highs[lane]);
                    rMin = juce::jmin(rMin, (int) lows[lane + 1]), rMax = juce::jmax(rMax, (int) highs[lane + 1]);
                }
            }
           #endif
            for (; i < n; ++i)
            {
                const auto frame = frames[i];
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
