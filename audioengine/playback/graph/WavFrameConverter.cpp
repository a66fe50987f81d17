/*
 * Turns interleaved 16-bit, 24-bit and 32-bit float frames into float samples, applying gains, and
 * for a steady mix the weights, on the way to the destination. The public methods pick a loop by
 * channel count and sample format, turn the runtime mode and gain into template arguments, and let
 * the loop take whole groups of frames. The loop answers how many frames it did, and slower code
 * finishes the rest. A method's paths take the same float steps in the same order, so a sample's
 * bits don't depend on which path made it; a change to one path must be made in the others.
 */
#include "audioengine/playback/graph/WavFrameConverter.h"
#include "audioengine/playback/graph/SteadyStereoMix.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
 #include <emmintrin.h>
#endif

#if defined(__x86_64__) || defined(__i386__)
 #include <immintrin.h>
 #include <tmmintrin.h>
#endif

namespace audioengine
{
namespace
{
using Mode = WavFrameConverter::Mode;

// Exact powers of two: integer samples scale to float without rounding, as
// the framework's two steps (shift left, times 2^-31) do.
constexpr float int16Scale = 1.0f / 32768.0f;
constexpr float int24Scale = 1.0f / 8388608.0f;

// Copied with memcpy because a sample can lie at any byte address: the block reader starts its
// frames at a shift taken from their file offset. The bytes are taken in the machine's own order.
inline int readInt16 (const char* p) noexcept
{
    std::int16_t v;
    std::memcpy (&v, p, sizeof (v));
    return v;
}

inline int readInt24 (const char* p) noexcept
{
    auto* b = reinterpret_cast<const unsigned char*> (p);
    // Builds the sample in the top three bytes, so that the arithmetic shift down by 8 copies its
    // sign: bytes 00 00 80 give 0x80000000, then -8388608, which scales to -1.0.
    return (int) (((unsigned) b[0] << 8) | ((unsigned) b[1] << 16) | ((unsigned) b[2] << 24)) >> 8;
}

inline float readFloat32 (const char* p) noexcept
{
    float v;
    std::memcpy (&v, p, sizeof (v));
    return v;
}

// One output sample from a converted value. The vector stores below do the
// same arithmetic in the same order.
template <Mode mode, bool withGain>
inline float combine (float x, float gain, float existing) noexcept
{
    if constexpr (withGain)
        x = x * gain;

    // Adding 0.0f does have an effect: it turns -0.0 into +0.0, as adding onto a cleared buffer
    // does. Shortening it to x would change the bits for such samples.
    if constexpr (mode == Mode::replace)
        return x;
    else if constexpr (mode == Mode::replaceAfterClear)
        return 0.0f + x;
    else
        return existing + x;
}

// src already points at the wanted channel's first sample and stride is the size of a whole frame,
// so the loop steps over the other channels. It serves channel counts the vector loaders don't
// cover and the last few frames they leave.
template <Mode mode, bool withGain>
void scalarRun (WavFrameConverter::Format format, const char* src, int stride, int count, float* dest, float gain) noexcept
{
    using Format = WavFrameConverter::Format;

    if (format == Format::int16)
        for (int i = 0; i < count; ++i)
            dest[i] = combine<mode, withGain> ((float) readInt16 (src + (size_t) i * (size_t) stride) * int16Scale, gain, dest[i]);
    else if (format == Format::int24)
        for (int i = 0; i < count; ++i)
            dest[i] = combine<mode, withGain> ((float) readInt24 (src + (size_t) i * (size_t) stride) * int24Scale, gain, dest[i]);
    else
        for (int i = 0; i < count; ++i)
            dest[i] = combine<mode, withGain> (readFloat32 (src + (size_t) i * (size_t) stride), gain, dest[i]);
}

// Calls f with the mode as a compile-time constant.
template <typename F>
void withMode (Mode m, F&& f)
{
    switch (m)
    {
        case Mode::replace:           f (std::integral_constant<Mode, Mode::replace>()); break;
        case Mode::replaceAfterClear: f (std::integral_constant<Mode, Mode::replaceAfterClear>()); break;
        case Mode::add:               f (std::integral_constant<Mode, Mode::add>()); break;
    }
}

// Passes std::false_type for a gain of exactly 1, so that the loop is built without the multiply;
// x * 1.0f is x, so the result is the same. Other gains, NaN included, are multiplied in.
template <typename F>
void withGainOrNot (float gain, F&& f)
{
    if (gain == 1.0f)
        f (std::false_type());
    else
        f (std::true_type());
}

#if defined(__SSE2__)
// Four samples of combine at once: the gain, the mode's addition, then the store. With replace the
// destination isn't read, so it may hold anything. Loads and stores are the unaligned kind, since
// dest + i has no promised alignment.
template <Mode mode, bool withGain>
inline void store4 (float* dest, __m128 x, __m128 gain) noexcept
{
    if constexpr (withGain)
        x = _mm_mul_ps (x, gain);

    if constexpr (mode == Mode::replaceAfterClear)
        x = _mm_add_ps (_mm_setzero_ps(), x);
    else if constexpr (mode == Mode::add)
        x = _mm_add_ps (_mm_loadu_ps (dest), x);

    _mm_storeu_ps (dest, x);
}

// Loaders: four frames from frame i on, as scaled floats. `framesRead` is
// how many frames a load may touch from i on, so that no load reads past
// the frames being converted.
struct Int16Mono
{
    // Four 2-byte samples are just the 8 bytes that _mm_loadl_epi64 reads, so no spare frame is
    // needed.
    static constexpr int framesRead = 4;
    static __m128 load (const char* f, int i) noexcept
    {
        auto w = _mm_loadl_epi64 (reinterpret_cast<const __m128i*> (f + i * 2));
        // Pairing each sample with itself puts it in the top half of a 32-bit lane, and the shift
        // brings it down with its sign: 0x8000 becomes 0x80008000, then -32768, then -1.0.
        return _mm_mul_ps (_mm_cvtepi32_ps (_mm_srai_epi32 (_mm_unpacklo_epi16 (w, w), 16)), _mm_set1_ps (int16Scale));
    }
};

struct Int16Stereo
{
    static constexpr int framesRead = 4;
    static void load (const char* f, int i, __m128& left, __m128& right) noexcept
    {
        // Each 32-bit word holds left in its low half and right in its high half.
        auto w = _mm_loadu_si128 (reinterpret_cast<const __m128i*> (f + i * 4));
        const auto scale = _mm_set1_ps (int16Scale);
        // Left has to move to the top half first, so that the shift down copies its own sign;
        // right is there already, and shifting it down drops left.
        left = _mm_mul_ps (_mm_cvtepi32_ps (_mm_srai_epi32 (_mm_slli_epi32 (w, 16), 16)), scale);
        right = _mm_mul_ps (_mm_cvtepi32_ps (_mm_srai_epi32 (w, 16)), scale);
    }
};

// The four 24-bit samples at bytes 0, 3, 6 and 9 of v, sign-extended: each
// moved to the top three bytes of its 32-bit lane, then shifted down.
inline __m128i unpack24 (__m128i v) noexcept
{
    // Each byte shift lines one sample up with its lane: the second, at bytes 3 to 5, moves up by
    // 2 to bytes 5 to 7, the top three of the second lane. The masks drop the neighbours' bytes
    // and leave each lane's low byte zero.
    const auto m0 = _mm_set_epi32 (0, 0, 0, (int) 0xffffff00), m1 = _mm_set_epi32 (0, 0, (int) 0xffffff00, 0),
               m2 = _mm_set_epi32 (0, (int) 0xffffff00, 0, 0), m3 = _mm_set_epi32 ((int) 0xffffff00, 0, 0, 0);
    auto x = _mm_or_si128 (_mm_or_si128 (_mm_and_si128 (_mm_slli_si128 (v, 1), m0), _mm_and_si128 (_mm_slli_si128 (v, 2), m1)),
                           _mm_or_si128 (_mm_and_si128 (_mm_slli_si128 (v, 3), m2), _mm_and_si128 (_mm_slli_si128 (v, 4), m3)));
    return _mm_srai_epi32 (x, 8);
}

struct Int24Mono
{
    // The load reaches into the sixth 3-byte frame, so six must be left. With 10 frames, groups
    // start at 0 and 4, and the last two frames go to the scalar code.
    static constexpr int framesRead = 6;   // 16 bytes loaded for 12 used
    static __m128 load (const char* f, int i) noexcept
    {
        auto v = _mm_loadu_si128 (reinterpret_cast<const __m128i*> (f + i * 3));
        return _mm_mul_ps (_mm_cvtepi32_ps (unpack24 (v)), _mm_set1_ps (int24Scale));
    }
};

struct Int24Stereo
{
    // The second load ends 4 bytes past the four frames, inside the fifth. So 8 frames give one
    // group here, not two, and the other four are left to the caller.
    static constexpr int framesRead = 5;   // bytes 0..27 for the 24 of four frames
    static void load (const char* f, int i, __m128& left, __m128& right) noexcept
    {
        auto* p = f + i * 6;
        const auto scale = _mm_set1_ps (int24Scale);
        auto a = _mm_mul_ps (_mm_cvtepi32_ps (unpack24 (_mm_loadu_si128 (reinterpret_cast<const __m128i*> (p)))), scale);
        auto b = _mm_mul_ps (_mm_cvtepi32_ps (unpack24 (_mm_loadu_si128 (reinterpret_cast<const __m128i*> (p + 12)))), scale);
        // a holds L0 R0 L1 R1 and b holds L2 R2 L3 R3; the even lanes make up left and the odd
        // ones right.
        left = _mm_shuffle_ps (a, b, _MM_SHUFFLE (2, 0, 2, 0));
        right = _mm_shuffle_ps (a, b, _MM_SHUFFLE (3, 1, 3, 1));
    }
};

#if defined(__x86_64__) || defined(__i386__)
 // Tells the public methods below that the shuffled and eight-frame loops exist. Where it is
 // undefined, an #if reads it as 0 and 24-bit stereo goes through the plain loaders or the scalar
 // code.
 #define TARNVELLE_BYTE_SHUFFLE 1

// The same four samples as unpack24, placed by one byte shuffle: most
// processors have it, the baseline the build targets does not.
__attribute__ ((target ("ssse3"))) inline __m128i unpack24Shuffled (__m128i v) noexcept
{
    // An index of -1 writes a zero byte, which fills the low byte of each lane; the other three
    // name the sample's bytes in order. This needs SSSE3, so the public methods ask
    // hasByteShuffle() before entering a loop that uses it.
    const auto toTopBytes = _mm_setr_epi8 (-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
    return _mm_srai_epi32 (_mm_shuffle_epi8 (v, toTopBytes), 8);
}

// The four samples at bytes 4, 7, 10 and 13 of v, as unpack24Shuffled
// places those at 0, 3, 6 and 9.
__attribute__ ((target ("ssse3"))) inline __m128i unpack24ShuffledFrom4 (__m128i v) noexcept
{
    const auto toTopBytes = _mm_setr_epi8 (-1, 4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15);
    return _mm_srai_epi32 (_mm_shuffle_epi8 (v, toTopBytes), 8);
}

// Four 24-bit stereo frames as scaled floats. The second half is loaded
// from byte 8, so that no load reaches past the four frames' 24 bytes and
// a run of whole groups leaves no tail.
__attribute__ ((target ("ssse3"))) inline void loadInt24StereoShuffled (const char* frames, int i, __m128& left, __m128& right) noexcept
{
    auto* p = frames + i * 6;
    const auto scale = _mm_set1_ps (int24Scale);
    auto a = _mm_mul_ps (_mm_cvtepi32_ps (unpack24Shuffled (_mm_loadu_si128 (reinterpret_cast<const __m128i*> (p)))), scale);
    // Frames 2 and 3 lie at bytes 12 to 23, so in a load from byte 8 they sit at 4 to 15, which is
    // why this half needs its own shuffle.
    auto b = _mm_mul_ps (_mm_cvtepi32_ps (unpack24ShuffledFrom4 (_mm_loadu_si128 (reinterpret_cast<const __m128i*> (p + 8)))), scale);
    left = _mm_shuffle_ps (a, b, _MM_SHUFFLE (2, 0, 2, 0));
    right = _mm_shuffle_ps (a, b, _MM_SHUFFLE (3, 1, 3, 1));
}

// Int24Stereo's loop with the shuffle: the same integers, the same float
// arithmetic, so the same bits.
template <Mode leftMode, Mode rightMode, bool withGain>
__attribute__ ((target ("ssse3"))) int int24StereoShuffledRun (const char* frames, int count, float* left, float* right, float gain) noexcept
{
    const auto g = _mm_set1_ps (gain);
    int i = 0;

    // A group needs just its own four frames, so 8 frames make two groups here, where
    // Int24Stereo's reach into a fifth frame allows one. With 11 frames the answer is 8.
    for (; i + 4 <= count; i += 4)
    {
        __m128 l, r;
        loadInt24StereoShuffled (frames, i, l, r);
        store4<leftMode, withGain> (left + i, l, g);
        store4<rightMode, withGain> (right + i, r, g);
    }

    return i;
}

// convertStereoScaled's four samples of each channel: what the clip's
// write (the left replacing, the right added onto the cleared buffer's
// zeros), the steady gains' multiplies and the meeting with left and right
// give, in that order.
template <Mode leftMode, Mode rightMode, bool withGain>
inline void storeScaled4 (float* left, float* right, __m128 l, __m128 r, __m128 gain, __m128 leftGain, __m128 rightGain) noexcept
{
    if constexpr (withGain)
    {
        l = _mm_mul_ps (l, gain);
        r = _mm_mul_ps (r, gain);
    }

    // Turns a right sample of -0.0 into +0.0 before its gain, as adding onto zeros does. The left
    // one replaces what was there and gets no such step, so treating both alike would change the
    // sign of some zeros.
    r = _mm_add_ps (_mm_setzero_ps(), r);
    // The channel gain is multiplied in here, so store4 runs with withGain false and ignores its
    // last argument.
    store4<leftMode, false> (left, _mm_mul_ps (l, leftGain), leftGain);
    store4<rightMode, false> (right, _mm_mul_ps (r, rightGain), rightGain);
}

// From frame `from` on (a multiple of four).
template <Mode leftMode, Mode rightMode, bool withGain>
__attribute__ ((target ("ssse3"))) int int24StereoShuffledScaledRun (const char* frames, int count, float* left, float* right,
                                                                     float gain, float leftGain, float rightGain, int from) noexcept
{
    const auto g = _mm_set1_ps (gain), lg = _mm_set1_ps (leftGain), rg = _mm_set1_ps (rightGain);
    // Goes on where the eight-frame loop stopped, or from 0 if that didn't run. Of 103 frames,
    // that loop takes 96, this one takes frames 96 to 99, and the caller does the last 3.
    int i = from;

    for (; i + 4 <= count; i += 4)
    {
        __m128 l, r;
        loadInt24StereoShuffled (frames, i, l, r);
        storeScaled4<leftMode, rightMode, withGain> (left + i, right + i, l, r, g, lg, rg);
    }

    return i;
}

// Eight frames at a time where the processor has the wider vectors: each
// half of a register holds four frames, loaded, shuffled and converted as
// the four-frame loop does it, so every sample takes the same steps.
template <Mode mode>
__attribute__ ((target ("avx2"))) inline void store8 (float* dest, __m256 x) noexcept
{
    // The same additions as in store4, but without a gain step: the samples arrive here already
    // scaled.
    if constexpr (mode == Mode::replaceAfterClear)
        x = _mm256_add_ps (_mm256_setzero_ps(), x);
    else if constexpr (mode == Mode::add)
        x = _mm256_add_ps (_mm256_loadu_ps (dest), x);

    _mm256_storeu_ps (dest, x);
}

// Eight 24-bit stereo frames (48 bytes) as two registers of left and right
// samples, each half of a register four frames, shuffled and scaled as the
// four-frame loop does it.
struct Int24StereoEight
{
    // Needs AVX2, so it is built inside loops that are entered after hasWideVectors() has said
    // yes. The byte pattern is written twice because the shuffle works within each 16-byte half
    // and cannot take bytes from the other.
    __attribute__ ((target ("avx2"))) Int24StereoEight() noexcept
        : fromByte0 (_mm256_setr_epi8 (-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11,
                                       -1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11)),
          fromByte4 (_mm256_setr_epi8 (-1, 4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15,
                                       -1, 4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15)),
          scale (_mm256_set1_ps (int24Scale))
    {
    }

    __attribute__ ((target ("avx2"))) void operator() (const char* p, __m256& left, __m256& right) const noexcept
    {
        auto load = [] (const char* at) { return _mm_loadu_si128 (reinterpret_cast<const __m128i*> (at)); };
        // Frames 0 to 3 fill the low halves and frames 4 to 7, 24 bytes on, the high ones. The
        // furthest load covers bytes 32 to 47, so nothing past the eight frames is touched.
        auto first = _mm256_inserti128_si256 (_mm256_castsi128_si256 (load (p)), load (p + 24), 1);
        auto second = _mm256_inserti128_si256 (_mm256_castsi128_si256 (load (p + 8)), load (p + 32), 1);
        auto a = _mm256_mul_ps (_mm256_cvtepi32_ps (_mm256_srai_epi32 (_mm256_shuffle_epi8 (first, fromByte0), 8)), scale);
        auto b = _mm256_mul_ps (_mm256_cvtepi32_ps (_mm256_srai_epi32 (_mm256_shuffle_epi8 (second, fromByte4), 8)), scale);
        // This shuffle also stays within each half. The low halves hold frames 0 to 3 and the high
        // halves 4 to 7, so left comes out as L0 to L7 in order, with no further permute.
        left = _mm256_shuffle_ps (a, b, _MM_SHUFFLE (2, 0, 2, 0));
        right = _mm256_shuffle_ps (a, b, _MM_SHUFFLE (3, 1, 3, 1));
    }

    // The track's samples as its buffer holds them: the clip's gain, then
    // the channel gains ("0 + r" as the four-frame loop adds it).
    template <bool withGain>
    __attribute__ ((target ("avx2"))) void trackSamples (const char* p, __m256 gain, __m256 leftGain, __m256 rightGain,
                                                        __m256& left, __m256& right) const noexcept
    {
        (*this) (p, left, right);

        // Each multiply rounds, so the clip's gain and the channel gains stay separate steps;
        // folding them into one factor could change the last bit of a sample.
        if constexpr (withGain)
        {
            left = _mm256_mul_ps (left, gain);
            right = _mm256_mul_ps (right, gain);
        }

        right = _mm256_add_ps (_mm256_setzero_ps(), right);
        left = _mm256_mul_ps (left, leftGain);
        right = _mm256_mul_ps (right, rightGain);
    }

    __m256i fromByte0, fromByte4;
    __m256 scale;
};

template <Mode leftMode, Mode rightMode, bool withGain>
__attribute__ ((target ("avx2"))) int int24StereoScaledRunWide (const char* frames, int count, float* left, float* right,
                                                                float gain, float leftGain, float rightGain) noexcept
{
    const Int24StereoEight decode;
    const auto g = _mm256_set1_ps (gain);
    const auto lg = _mm256_set1_ps (leftGain), rg = _mm256_set1_ps (rightGain);
    int i = 0;

    // Leaves up to seven frames, which int24StereoShuffledScaledRun picks up from the returned
    // index.
    for (; i + 8 <= count; i += 8)
    {
        __m256 l, r;
        decode.trackSamples<withGain> (frames + i * 6, g, lg, rg, l, r);
        store8<leftMode> (left + i, l);
        store8<rightMode> (right + i, r);
    }

    return i;
}

// int24StereoScaledRunWide's samples, not stored but mixed as
// addSteadyStereoMix mixes them and added to the sums, eight frames a step.
template <bool withGain, bool leftSumClear>
__attribute__ ((target ("avx2"))) int int24StereoScaledMixedRunWide (const char* frames, int count, float* sumLeft, float* sumRight,
                                                                     float gain, float leftGain, float rightGain, const float* weights) noexcept
{
    const Int24StereoEight decode;
    const auto g = _mm256_set1_ps (gain);
    const auto lg = _mm256_set1_ps (leftGain), rg = _mm256_set1_ps (rightGain);
    // weights[1] carries left into the right sum and weights[2] right into the left. With finite
    // samples, weights 1, 0.5, 0, 1 give mixedLeft = l and mixedRight = 0.5 * l + r.
    const auto wll = _mm256_set1_ps (weights[0]), wlr = _mm256_set1_ps (weights[1]);
    const auto wrl = _mm256_set1_ps (weights[2]), wrr = _mm256_set1_ps (weights[3]);
    int i = 0;

    for (; i + 8 <= count; i += 8)
    {
        // The track's samples as its buffer would hold them...
        __m256 l, r;
        decode.trackSamples<withGain> (frames + i * 6, g, lg, rg, l, r);

        // ...then the mix and the sums.
        auto mixedLeft = _mm256_add_ps (_mm256_mul_ps (wll, l), _mm256_mul_ps (wrl, r));
        // Multiply and add stay two operations, as in addSteadyStereoMix: a fused multiply-add
        // would round once where these round twice, and the samples would no longer match the
        // frames mixed there.
        auto mixedRight = _mm256_add_ps (_mm256_mul_ps (wlr, l), _mm256_mul_ps (wrr, r));

        // A clear left sum isn't read, so what its memory holds doesn't matter. The right sum is
        // read either way and must really hold zeros when it is clear.
        if constexpr (leftSumClear)
            _mm256_storeu_ps (sumLeft + i, mixedLeft);
        else
            _mm256_storeu_ps (sumLeft + i, _mm256_add_ps (_mm256_loadu_ps (sumLeft + i), mixedLeft));

        _mm256_storeu_ps (sumRight + i, _mm256_add_ps (_mm256_loadu_ps (sumRight + i), mixedRight));
    }

    return i;
}

bool hasWideVectors() noexcept
{
    // Asked once, on the first call, and kept. The AVX2 loops must not be entered without a yes
    // from here, since a processor lacking those instructions would fault on them.
    static const bool has = __builtin_cpu_supports ("avx2");
    return has;
}

bool hasByteShuffle() noexcept
{
    // Without SSSE3, 24-bit stereo falls back to Int24Stereo, which reaches the same integers
    // through shifts and masks.
    static const bool has = __builtin_cpu_supports ("ssse3");
    return has;
}
#endif

struct Float32Mono
{
    static constexpr int framesRead = 4;
    // Float samples are taken as stored, with no scale, so values beyond 1.0 pass through
    // unclipped. The unaligned load accepts any byte address.
    static __m128 load (const char* f, int i) noexcept { return _mm_loadu_ps (reinterpret_cast<const float*> (f + i * 4)); }
};

struct Float32Stereo
{
    static constexpr int framesRead = 4;
    static void load (const char* f, int i, __m128& left, __m128& right) noexcept
    {
        auto* p = reinterpret_cast<const float*> (f + i * 8);
        // The two loads cover 32 bytes, just the four 8-byte frames, so no spare frame is needed.
        auto a = _mm_loadu_ps (p), b = _mm_loadu_ps (p + 4);
        left = _mm_shuffle_ps (a, b, _MM_SHUFFLE (2, 0, 2, 0));
        right = _mm_shuffle_ps (a, b, _MM_SHUFFLE (3, 1, 3, 1));
    }
};

// One channel of a stereo loader.
template <typename Stereo, int channel>
struct OneOf
{
    static constexpr int framesRead = Stereo::framesRead;
    static __m128 load (const char* f, int i) noexcept
    {
        // Lets a one-channel loop run on stereo frames: both channels are loaded and one is
        // dropped, so the sample is made just as the stereo loop makes it.
        __m128 l, r;
        Stereo::load (f, i, l, r);
        return channel == 0 ? l : r;
    }
};

// Each run answers how many frames it converted; the caller does the rest.
template <typename Loader, Mode mode, bool withGain>
int monoRun (const char* frames, int count, float* dest, float gain) noexcept
{
    const auto g = _mm_set1_ps (gain);
    int i = 0;

    // framesRead guards the load, yet the step is four, because a load yields four samples however
    // many frames it touches. The loop ends at the first group whose load would pass count.
    for (; i + Loader::framesRead <= count; i += 4)
        store4<mode, withGain> (dest + i, Loader::load (frames, i), g);

    return i;
}

template <typename Loader, Mode leftMode, Mode rightMode, bool withGain>
int monoToBothRun (const char* frames, int count, float* left, float* right, float gain) noexcept
{
    const auto g = _mm_set1_ps (gain);
    int i = 0;

    for (; i + Loader::framesRead <= count; i += 4)
    {
        // One load serves both sides; they part at the store, where each meets its destination by
        // its own mode.
        auto x = Loader::load (frames, i);
        store4<leftMode, withGain> (left + i, x, g);
        store4<rightMode, withGain> (right + i, x, g);
    }

    return i;
}

template <typename Loader, Mode leftMode, Mode rightMode, bool withGain>
int stereoRun (const char* frames, int count, float* left, float* right, float gain) noexcept
{
    const auto g = _mm_set1_ps (gain);
    int i = 0;

    // As in monoRun, the test covers what the load touches and the step what it yields, so the
    // answer is a multiple of four and may leave more than three frames.
    for (; i + Loader::framesRead <= count; i += 4)
    {
        __m128 l, r;
        Loader::load (frames, i, l, r);
        store4<leftMode, withGain> (left + i, l, g);
        store4<rightMode, withGain> (right + i, r, g);
    }

    return i;
}

template <typename Loader>
int monoVector (const char* frames, int count, float* dest, float gain, Mode mode) noexcept
{
    int done = 0;

    // The lambdas receive m and g as types, so their values are constants and the loop itself has
    // no branch on mode or gain. Three modes times two gain cases make six loops per loader.
    withMode (mode, [&] (auto m) {
        withGainOrNot (gain, [&] (auto g) {
            done = monoRun<Loader, decltype (m)::value, decltype (g)::value> (frames, count, dest, gain);
        });
    });

    return done;
}

template <typename Loader, bool monoFile>
int stereoVector (const char* frames, int count, float* left, float* right, float gain, Mode leftMode, Mode rightMode) noexcept
{
    int done = 0;

    // The sides choose their modes separately, which makes 3 * 3 * 2 = 18 loops per loader.
    withMode (leftMode, [&] (auto lm) {
        withMode (rightMode, [&] (auto rm) {
            withGainOrNot (gain, [&] (auto g) {
                // Must agree with the loader: a mono one returns a single register, a stereo one
                // fills two, and the wrong pairing doesn't compile.
                if constexpr (monoFile)
                    done = monoToBothRun<Loader, decltype (lm)::value, decltype (rm)::value, decltype (g)::value> (frames, count, left, right, gain);
                else
                    done = stereoRun<Loader, decltype (lm)::value, decltype (rm)::value, decltype (g)::value> (frames, count, left, right, gain);
            });
        });
    });

    return done;
}

template <typename Loader, bool monoFile, Mode leftMode, Mode rightMode, bool withGain>
int scaledRun (const char* frames, int count, float* left, float* right, float gain, float leftGain, float rightGain) noexcept
{
    const auto g = _mm_set1_ps (gain), lg = _mm_set1_ps (leftGain), rg = _mm_set1_ps (rightGain);
    int i = 0;

    for (; i + Loader::framesRead <= count; i += 4)
    {
        __m128 l, r;

        // A mono sample goes to both sides and then takes each side's own gain. storeScaled4 still
        // adds zero to the right one alone, so the two can differ in the sign of a zero.
        if constexpr (monoFile)
            l = r = Loader::load (frames, i);
        else
            Loader::load (frames, i, l, r);

        storeScaled4<leftMode, rightMode, withGain> (left + i, right + i, l, r, g, lg, rg);
    }

    return i;
}

template <typename Loader, bool monoFile>
int scaledVector (const char* frames, int count, float* left, float* right, float gain, float leftGain, float rightGain,
                  Mode leftMode, Mode rightMode) noexcept
{
    int done = 0;

    withMode (leftMode, [&] (auto lm) {
        withMode (rightMode, [&] (auto rm) {
            // Just the clip's gain has a loop without its multiply; leftGain and rightGain are
            // multiplied in even when they are 1.
            withGainOrNot (gain, [&] (auto g) {
                done = scaledRun<Loader, monoFile, decltype (lm)::value, decltype (rm)::value, decltype (g)::value>
                           (frames, count, left, right, gain, leftGain, rightGain);
            });
        });
    });

    return done;
}
#endif
} // namespace

// 24-bit stereo gives 3 bytes a sample and 6 a frame. bytesPerFrame is worked out from
// bytesPerSample, and members are initialised in the order the class declares them, so
// bytesPerSample has to be declared first.
WavFrameConverter::WavFrameConverter (Format f, int channels)
    : format (f), numChannels (channels),
      bytesPerSample (f == Format::int16 ? 2 : f == Format::int24 ? 3 : 4),
      bytesPerFrame (channels * bytesPerSample)
{
}

void WavFrameConverter::convertScalar (const char* frames, int channel, int count, float* dest, float gain, Mode mode) const noexcept
{
    // For channel 1 of 24-bit stereo this starts 3 bytes in, and the run then steps 6 bytes at a
    // time.
    auto* src = frames + channel * bytesPerSample;

    withMode (mode, [&] (auto m) {
        withGainOrNot (gain, [&] (auto g) {
            scalarRun<decltype (m)::value, decltype (g)::value> (format, src, bytesPerFrame, count, dest, gain);
        });
    });
}

void WavFrameConverter::convert (const char* frames, int channel, int count, float* dest, float gain, Mode mode) const noexcept
{
    // Stays 0 for more than two channels, or without SSE2, so that the scalar code does the whole
    // run.
    int done = 0;

   #if defined(__SSE2__)
    if (numChannels == 1)
    {
        switch (format)
        {
            case Format::int16:   done = monoVector<Int16Mono> (frames, count, dest, gain, mode); break;
            case Format::int24:   done = monoVector<Int24Mono> (frames, count, dest, gain, mode); break;
            case Format::float32: done = monoVector<Float32Mono> (frames, count, dest, gain, mode); break;
        }
    }
    else if (numChannels == 2)
    {
        // channel must be 0 or 1 here: the vector loops test for 1, while the scalar rest uses the
        // number as an offset into the frame.
        auto right = channel == 1;

        switch (format)
        {
            case Format::int16:   done = right ? monoVector<OneOf<Int16Stereo, 1>> (frames, count, dest, gain, mode)
                                               : monoVector<OneOf<Int16Stereo, 0>> (frames, count, dest, gain, mode); break;
            case Format::int24:   done = right ? monoVector<OneOf<Int24Stereo, 1>> (frames, count, dest, gain, mode)
                                               : monoVector<OneOf<Int24Stereo, 0>> (frames, count, dest, gain, mode); break;
            case Format::float32: done = right ? monoVector<OneOf<Float32Stereo, 1>> (frames, count, dest, gain, mode)
                                               : monoVector<OneOf<Float32Stereo, 0>> (frames, count, dest, gain, mode); break;
        }
    }
   #endif

    // Source and destination move on together. Of 10 frames of 24-bit stereo the loop does 8, so
    // the rest is 2 frames from byte 48 into dest + 8.
    if (done < count)
        convertScalar (frames + (size_t) done * (size_t) bytesPerFrame, channel, count - done, dest + done, gain, mode);
}

void WavFrameConverter::convertStereo (const char* frames, int count, float* left, float* right, float gain,
                                       Mode leftMode, Mode rightMode) const noexcept
{
    int done = 0;

   #if defined(__SSE2__)
    if (numChannels == 1)
    {
        switch (format)
        {
            case Format::int16:   done = stereoVector<Int16Mono, true> (frames, count, left, right, gain, leftMode, rightMode); break;
            case Format::int24:   done = stereoVector<Int24Mono, true> (frames, count, left, right, gain, leftMode, rightMode); break;
            case Format::float32: done = stereoVector<Float32Mono, true> (frames, count, left, right, gain, leftMode, rightMode); break;
        }
    }
    else if (numChannels == 2)
    {
        switch (format)
        {
            case Format::int16:   done = stereoVector<Int16Stereo, false> (frames, count, left, right, gain, leftMode, rightMode); break;
            case Format::int24:
               #if TARNVELLE_BYTE_SHUFFLE
                if (hasByteShuffle())
                {
                    withMode (leftMode, [&] (auto lm) {
                        withMode (rightMode, [&] (auto rm) {
                            withGainOrNot (gain, [&] (auto g) {
                                done = int24StereoShuffledRun<decltype (lm)::value, decltype (rm)::value, decltype (g)::value> (frames, count, left, right, gain);
                            });
                        });
                    });
                    // Leaves the switch, so that the loader below doesn't convert the same frames
                    // again; with Mode::add they would be added twice.
                    break;
                }
               #endif
                done = stereoVector<Int24Stereo, false> (frames, count, left, right, gain, leftMode, rightMode);
                break;
            case Format::float32: done = stereoVector<Float32Stereo, false> (frames, count, left, right, gain, leftMode, rightMode); break;
        }
    }
   #endif

    // Also does the whole run, one channel after the other, for files of three or more channels.
    if (done < count)
    {
        auto* rest = frames + (size_t) done * (size_t) bytesPerFrame;
        convert (rest, 0, count - done, left + done, gain, leftMode);
        // The second channel is 0 again for a mono file and 1 for wider ones, so channels from the
        // third on are ignored.
        convert (rest, std::min (1, numChannels - 1), count - done, right + done, gain, rightMode);
    }
}

void WavFrameConverter::convertStereoScaled (const char* frames, int count, float* left, float* right, float gain,
                                             float leftGain, float rightGain, Mode leftMode, Mode rightMode) const noexcept
{
    int done = 0;

   #if defined(__SSE2__)
    if (numChannels == 1)
    {
        switch (format)
        {
            case Format::int16:   done = scaledVector<Int16Mono, true> (frames, count, left, right, gain, leftGain, rightGain, leftMode, rightMode); break;
            case Format::int24:   done = scaledVector<Int24Mono, true> (frames, count, left, right, gain, leftGain, rightGain, leftMode, rightMode); break;
            case Format::float32: done = scaledVector<Float32Mono, true> (frames, count, left, right, gain, leftGain, rightGain, leftMode, rightMode); break;
        }
    }
    else if (numChannels == 2)
    {
        switch (format)
        {
            case Format::int16:   done = scaledVector<Int16Stereo, false> (frames, count, left, right, gain, leftGain, rightGain, leftMode, rightMode); break;
            case Format::int24:
               #if TARNVELLE_BYTE_SHUFFLE
                if (hasByteShuffle())
                {
                    withMode (leftMode, [&] (auto lm) {
                        withMode (rightMode, [&] (auto rm) {
                            withGainOrNot (gain, [&] (auto g) {
                                constexpr auto l = decltype (lm)::value, r = decltype (rm)::value;
                                constexpr auto withGain = decltype (g)::value;
                                // The wide loop goes first and answers how far it came; without
                                // AVX2 that is 0 and the four-frame loop starts at the beginning.
                                // The answer is a multiple of eight, so the groups of four follow
                                // on without gap or overlap.
                                auto wide = hasWideVectors() ? int24StereoScaledRunWide<l, r, withGain> (frames, count, left, right, gain, leftGain, rightGain) : 0;
                                done = int24StereoShuffledScaledRun<l, r, withGain> (frames, count, left, right, gain, leftGain, rightGain, wide);
                            });
                        });
                    });
                    break;
                }
               #endif
                done = scaledVector<Int24Stereo, false> (frames, count, left, right, gain, leftGain, rightGain, leftMode, rightMode);
                break;
            case Format::float32: done = scaledVector<Float32Stereo, false> (frames, count, left, right, gain, leftGain, rightGain, leftMode, rightMode); break;
        }
    }
   #endif

    // The rest a frame at a time, through the same steps.
    auto meet = [] (Mode mode, float x, float existing) {
        // The same three cases as combine, for modes known at run time.
        return mode == Mode::replace ? x : mode == Mode::replaceAfterClear ? 0.0f + x : existing + x;
    };

    for (int i = done; i < count; ++i)
    {
        auto* frame = frames + (size_t) i * (size_t) bytesPerFrame;
        float l = 0, r = 0;
        convertScalar (frame, 0, 1, &l, gain, Mode::replace);
        // replaceAfterClear gives right the 0.0f + x that storeScaled4 does, while left is taken
        // as it is. The channel gains come after that, below, which keeps the vector loops' order.
        convertScalar (frame, std::min (1, numChannels - 1), 1, &r, gain, Mode::replaceAfterClear);
        left[i] = meet (leftMode, l * leftGain, left[i]);
        right[i] = meet (rightMode, r * rightGain, right[i]);
    }
}

void WavFrameConverter::convertStereoScaledMixed (const char* frames, int count, float* sumLeft, float* sumRight, float gain,
                                                  float leftGain, float rightGain, const float* weights, bool leftSumClear) const noexcept
{
    int done = 0;

   #if TARNVELLE_BYTE_SHUFFLE
    // This layout has a loop that does everything in one pass, in groups of eight. Other layouts,
    // and the frames it leaves, go through the buffer below.
    if (numChannels == 2 && format == Format::int24 && hasWideVectors() && hasByteShuffle())
    {
        withGainOrNot (gain, [&] (auto g) {
            constexpr auto withGain = decltype (g)::value;
            // leftSumClear holds for the whole call, so it is settled here, by choosing between
            // two builds of the loop, and not tested for each group.
            done = leftSumClear ? int24StereoScaledMixedRunWide<withGain, true> (frames, count, sumLeft, sumRight, gain, leftGain, rightGain, weights)
                                : int24StereoScaledMixedRunWide<withGain, false> (frames, count, sumLeft, sumRight, gain, leftGain, rightGain, weights);
        });
    }
   #endif

    // The rest in the two steps, through a buffer small enough to stay in the cache.
    constexpr int piece = 256;
    // Needs no clearing, because Mode::replace ignores what the destination held before.
    float left[piece], right[piece];

    for (int i = done; i < count; i += piece)
    {
        // Without the wide loop, 1000 frames go as 256, 256, 256 and 232. After it, at most 7
        // frames are left, which make one short piece.
        auto n = std::min (piece, count - i);
        convertStereoScaled (frames + (size_t) i * (size_t) bytesPerFrame, n, left, right, gain, leftGain, rightGain, Mode::replace, Mode::replace);
        // leftSumClear is right for later pieces too, since each piece writes frames of the sums
        // that no earlier one has touched.
        addSteadyStereoMix (left, right, n, weights, sumLeft + i, sumRight + i, leftSumClear);
    }
}
} // namespace audioengine
