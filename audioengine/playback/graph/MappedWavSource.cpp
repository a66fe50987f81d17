/*
 * Turns frames of a mapped WAV file into float samples without an intermediate buffer. The
 * constructor checks the reader and fills in the layout once; afterwards the conversion calls work
 * from a frame pointer, a frame size and a sample size, and change no member. The mode and the
 * presence of a gain become template parameters before the loops start, so the inner loops do not
 * branch on them. Where SSE2 is available, 16-bit stereo goes four frames at a time and scalar
 * code finishes the rest. The frame pointer refers into the reader's mapping, so that mapping has
 * to outlive the object.
 */
#include "audioengine/playback/graph/MappedWavSource.h"

#include <cstring>

#if defined(__SSE2__)
 #include <emmintrin.h>
#endif

namespace audioengine
{
namespace
{
// The framework keeps where a mapped reader's frames start to itself. A
// pointer to a member named through a class derived from the reader reaches
// them on any such reader, without copying the file's layout rules here.
struct MappedReaderAccess : juce::MemoryMappedAudioFormatReader
{
    static const char* frameZero (const juce::MemoryMappedAudioFormatReader& r) noexcept
    {
        // Tested first because sampleToPointer works out its address from the map.
        if ((r.*(&MappedReaderAccess::map)) == nullptr)
            return nullptr;

        return static_cast<const char*> ((r.*(&MappedReaderAccess::sampleToPointer)) (0));
    }

    static int frameBytes (const juce::MemoryMappedAudioFormatReader& r) noexcept
    {
        return r.*(&MappedReaderAccess::bytesPerFrame);
    }
};

// Exact powers of two: integer samples scale to float without rounding, as
// the framework's two steps (shift left, times 2^-31) do.
constexpr float int16Scale = 1.0f / 32768.0f;
// 2^-23: the 24-bit value 4194304 becomes 0.5, and the lowest one, -8388608, becomes -1.
constexpr float int24Scale = 1.0f / 8388608.0f;

inline int readInt16 (const char* p) noexcept
{
    // Copied bytewise because a sample in the file need not sit on an address aligned for its
    // type; the bytes are taken in the machine's own order.
    std::int16_t v;
    std::memcpy (&v, p, sizeof (v));
    return v;
}

inline int readInt24 (const char* p) noexcept
{
    auto* b = reinterpret_cast<const unsigned char*> (p);
    // The three bytes go into the top of a 32-bit word, so the file's sign bit lands on the int's,
    // and the shift back down extends it: FF FF FF becomes 0xFFFFFF00, which is -256, then -1.
    return (int) (((unsigned) b[0] << 8) | ((unsigned) b[1] << 16) | ((unsigned) b[2] << 24)) >> 8;
}

inline float readFloat32 (const char* p) noexcept
{
    float v;
    std::memcpy (&v, p, sizeof (v));
    return v;
}

// One output sample from a converted value. Kept apart from the loops so
// the vector and scalar forms store the same arithmetic.
template <MappedWavSource::Mode mode, bool withGain>
inline float combine (float x, float gain, float existing) noexcept
{
    // The gain applies to the new sample alone; what is already in the destination is added
    // afterwards, unscaled.
    if constexpr (withGain)
        x = x * gain;

    if constexpr (mode == MappedWavSource::Mode::replace)
        return x;
    else if constexpr (mode == MappedWavSource::Mode::replaceAfterClear)
        return 0.0f + x;
    else
        return existing + x;
}

// Converts one channel. src points at that channel's sample in the first frame, and stride is the
// number of bytes from one frame to the next. The index i is shared by the vector and scalar
// loops, so the scalar one picks up where the other stopped: of 10 samples the vector loop takes 0
// to 7 and the scalar loop 8 and 9.
template <MappedWavSource::Mode mode, bool withGain>
void convertRun (const char* src, int channel, int stride, int bytesPerSample, int count, float* dest, float gain) noexcept
{
    int i = 0;

    if (bytesPerSample == 2)
    {
   #if defined(__SSE2__)
        // Stereo frames: four at a time, each 32-bit word holding left in
        // its low half and right in its high half.
        if (stride == 4)
        {
            const auto scale = _mm_set1_ps (int16Scale), g = _mm_set1_ps (gain);
            const bool high = channel == 1;
            // For the right channel src is two bytes into the frame. Stepping back to the frame's
            // start keeps left in the low halves, and keeps the last 16-byte load from running
            // past the four frames it is meant to cover.
            auto* base = high ? src - 2 : src;

            for (; i + 4 <= count; i += 4)
            {
                auto words = _mm_loadu_si128 (reinterpret_cast<const __m128i*> (base + i * 4));
                // Both forms end in an arithmetic right shift, which extends the sign. The left
                // sample is first moved to the top half, which also discards the right one: the
                // word 0x0001FFFF gives -1 for left and 1 for right.
                auto ints = high ? _mm_srai_epi32 (words, 16) : _mm_srai_epi32 (_mm_slli_epi32 (words, 16), 16);
                auto x = _mm_mul_ps (_mm_cvtepi32_ps (ints), scale);

                if constexpr (withGain)
                    x = _mm_mul_ps (x, g);

                if constexpr (mode == MappedWavSource::Mode::replaceAfterClear)
                    x = _mm_add_ps (_mm_setzero_ps(), x);
                else if constexpr (mode == MappedWavSource::Mode::add)
                    x = _mm_add_ps (_mm_loadu_ps (dest + i), x);

                _mm_storeu_ps (dest + i, x);
            }
        }
   #endif

        for (; i < count; ++i)
            dest[i] = combine<mode, withGain> ((float) readInt16 (src + (size_t) i * (size_t) stride) * int16Scale, gain, dest[i]);
    }
    else if (bytesPerSample == 3)
    {
        for (; i < count; ++i)
            dest[i] = combine<mode, withGain> ((float) readInt24 (src + (size_t) i * (size_t) stride) * int24Scale, gain, dest[i]);
    }
    else
    {
        // Float samples are already at output scale, so no factor is applied here.
        for (; i < count; ++i)
            dest[i] = combine<mode, withGain> (readFloat32 (src + (size_t) i * (size_t) stride), gain, dest[i]);
    }
}

#if defined(__SSE2__)
// The four-sample counterpart of combine(), with the same order of gain, then mode. Unaligned
// loads and stores let dest start at any sample of a buffer.
template <MappedWavSource::Mode mode, bool withGain>
inline void store4 (float* dest, __m128 x, __m128 gain) noexcept
{
    if constexpr (withGain)
        x = _mm_mul_ps (x, gain);

    if constexpr (mode == MappedWavSource::Mode::replaceAfterClear)
        x = _mm_add_ps (_mm_setzero_ps(), x);
    else if constexpr (mode == MappedWavSource::Mode::add)
        x = _mm_add_ps (_mm_loadu_ps (dest), x);

    _mm_storeu_ps (dest, x);
}

// Both channels of 16-bit stereo frames from one load: four frames at a
// time. Answers how many frames it did; the caller does the rest.
template <MappedWavSource::Mode leftMode, MappedWavSource::Mode rightMode, bool withGain>
int stereo16 (const char* frames, int count, float* left, float* right, float gain) noexcept
{
    const auto scale = _mm_set1_ps (int16Scale), g = _mm_set1_ps (gain);
    int i = 0;

    for (; i + 4 <= count; i += 4)
    {
        // One load holds four whole frames; the two calls below take the low and the high half of
        // each word from it.
        auto words = _mm_loadu_si128 (reinterpret_cast<const __m128i*> (frames + i * 4));
        store4<leftMode, withGain> (left + i, _mm_mul_ps (_mm_cvtepi32_ps (_mm_srai_epi32 (_mm_slli_epi32 (words, 16), 16)), scale), g);
        store4<rightMode, withGain> (right + i, _mm_mul_ps (_mm_cvtepi32_ps (_mm_srai_epi32 (words, 16)), scale), g);
    }

    return i;
}

template <MappedWavSource::Mode leftMode, MappedWavSource::Mode rightMode>
int stereo16WithGain (const char* frames, int count, float* left, float* right, float gain) noexcept
{
    return gain == 1.0f ? stereo16<leftMode, rightMode, false> (frames, count, left, right, gain)
                        : stereo16<leftMode, rightMode, true> (frames, count, left, right, gain);
}

// Second step of turning the two runtime modes into template parameters: the left mode is fixed by
// the caller, the right one here, and the gain test follows.
template <MappedWavSource::Mode leftMode>
int stereo16WithModes (MappedWavSource::Mode rightMode, const char* frames, int count, float* left, float* right, float gain) noexcept
{
    using Mode = MappedWavSource::Mode;

    switch (rightMode)
    {
        case Mode::replace:           return stereo16WithGain<leftMode, Mode::replace> (frames, count, left, right, gain);
        case Mode::replaceAfterClear: return stereo16WithGain<leftMode, Mode::replaceAfterClear> (frames, count, left, right, gain);
        case Mode::add:               return stereo16WithGain<leftMode, Mode::add> (frames, count, left, right, gain);
    }

    // Reached for a value outside the enum: no frames done, so the caller's fallback converts the
    // whole run.
    return 0;
}
#endif

template <MappedWavSource::Mode mode>
void convertWithMode (const char* src, int channel, int stride, int bytesPerSample, int count, float* dest, float gain) noexcept
{
    if (gain == 1.0f)
        convertRun<mode, false> (src, channel, stride, bytesPerSample, count, dest, gain);
    else
        convertRun<mode, true> (src, channel, stride, bytesPerSample, count, dest, gain);
}
} // namespace

// The members keep their defaults until the checks have passed, so an early return leaves frames
// null and isValid() false.
MappedWavSource::MappedWavSource (juce::AudioFormatReader* reader)
{
    auto* mapped = dynamic_cast<juce::MemoryMappedAudioFormatReader*> (reader);

    // A null reader also ends here, since dynamic_cast of null gives null. The format name matters
    // because another mapped format may order its sample bytes differently.
    if (mapped == nullptr || mapped->getFormatName() != "WAV file" || mapped->numChannels < 1 || mapped->lengthInSamples <= 0)
        return;

    const auto bits = (int) mapped->bitsPerSample;
    Format f;

    // 32-bit integer files match none of these and are left to the ordinary reader.
    if (bits == 16 && ! mapped->usesFloatingPointData)       f = Format::int16;
    else if (bits == 24 && ! mapped->usesFloatingPointData)  f = Format::int24;
    else if (bits == 32 && mapped->usesFloatingPointData)    f = Format::float32;
    else return;

    // The framework steps from frame to frame by the frame size and within a
    // frame by the sample size; only where the two agree is the layout plain.
    const auto channels = (int) mapped->numChannels;
    const auto frameBytes = MappedReaderAccess::frameBytes (*mapped);

    // For 24-bit stereo the frame must be 2 * 24 / 8 = 6 bytes. The mapped section has to cover
    // the whole length because convert() indexes any frame in it without looking at the mapping
    // again.
    if (frameBytes != channels * bits / 8 || ! mapped->getMappedSection().contains (juce::Range<juce::int64> (0, mapped->lengthInSamples)))
        return;

    frames = MappedReaderAccess::frameZero (*mapped);

    if (frames == nullptr)
        return;

    format = f;
    numChannels = channels;
    bytesPerSample = bits / 8;
    bytesPerFrame = frameBytes;
    length = mapped->lengthInSamples;
}

void MappedWavSource::convert (int channel, juce::int64 first, int count, float* dest, float gain, Mode mode) const noexcept
{
    jassert (isValid() && first >= 0 && first + count <= length && juce::isPositiveAndBelow (channel, numChannels));
    // Byte offset of the channel's first sample: frame 10, channel 1 of a 24-bit stereo file is at
    // 10 * 6 + 3 = 63. The range is checked by the assertion in debug builds alone, so callers
    // must clip beforehand, as read() does.
    auto* src = frames + first * bytesPerFrame + channel * bytesPerSample;

    switch (mode)
    {
        case Mode::replace:           convertWithMode<Mode::replace> (src, channel, bytesPerFrame, bytesPerSample, count, dest, gain); break;
        case Mode::replaceAfterClear: convertWithMode<Mode::replaceAfterClear> (src, channel, bytesPerFrame, bytesPerSample, count, dest, gain); break;
        case Mode::add:               convertWithMode<Mode::add> (src, channel, bytesPerFrame, bytesPerSample, count, dest, gain); break;
    }
}

void MappedWavSource::convertStereo (juce::int64 first, int count, float* left, float* right, float gain,
                                     Mode leftMode, Mode rightMode) const noexcept
{
    // Frames already written to both outputs. It stays 0 for other formats and channel counts, and
    // then the code at the end does all the work.
    int done = 0;

   #if defined(__SSE2__)
    if (format == Format::int16 && numChannels == 2)
    {
        jassert (isValid() && first >= 0 && first + count <= length);
        auto* src = frames + first * bytesPerFrame;

        switch (leftMode)
        {
            case Mode::replace:           done = stereo16WithModes<Mode::replace> (rightMode, src, count, left, right, gain); break;
            case Mode::replaceAfterClear: done = stereo16WithModes<Mode::replaceAfterClear> (rightMode, src, count, left, right, gain); break;
            case Mode::add:               done = stereo16WithModes<Mode::add> (rightMode, src, count, left, right, gain); break;
        }
    }
   #endif

    if (done < count)
    {
        convert (0, first + done, count - done, left + done, gain, leftMode);
        // A mono file has numChannels - 1 = 0, so its one channel is converted a second time, with
        // the right side's own mode.
        convert (std::min (1, numChannels - 1), first + done, count - done, right + done, gain, rightMode);
    }
}

void MappedWavSource::read (float* left, float* right, juce::int64 first, int count) const noexcept
{
    // Silence before frame 0 and from the end of the file on.
    auto inStart = (int) juce::jlimit<juce::int64> (0, count, -first);
    // inStart and inEnd bound the part of the block inside the file. With 100 frames, first = -3
    // and count = 8 give 3 and 8; first = 95 gives 0 and 5. Limiting inEnd from below by inStart
    // keeps the range from turning negative when the block lies wholly outside.
    auto inEnd = (int) juce::jlimit<juce::int64> (inStart, count, length - first);

    for (auto* d : { left, right })
    {
        std::fill (d, d + inStart, 0.0f);
        std::fill (d + inEnd, d + count, 0.0f);
    }

    // A block wholly outside the file is already silent, and going on would hand convert() a
    // position it does not accept.
    if (inEnd <= inStart)
        return;

    convert (0, first + inStart, inEnd - inStart, left + inStart, 1.0f, Mode::replace);

    if (numChannels > 1)
        convert (1, first + inStart, inEnd - inStart, right + inStart, 1.0f, Mode::replace);
    else
        std::copy (left + inStart, left + inEnd, right + inStart);
}
} // namespace audioengine
