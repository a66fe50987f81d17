#include "audioengine/render/FixedPointConversion.h"

#include <juce_core/juce_core.h>
#include <cmath>
#include <limits>

#if defined(__SSE2__)
 #include <emmintrin.h>
#endif

#if defined(__x86_64__) || defined(__i386__)
 #include <immintrin.h>
#endif

namespace audioengine
{
namespace
{
#if defined(__x86_64__) || defined(__i386__)
// The low 32 bits of each of four 64-bit lanes.
__attribute__ ((target ("avx2"))) inline __m128i lows (__m256d v) noexcept
{
    return _mm_castps_si128 (_mm_shuffle_ps (_mm_castpd_ps (_mm256_castpd256_pd128 (v)),
                                             _mm_castpd_ps (_mm256_extractf128_pd (v, 1)), _MM_SHUFFLE (2, 0, 2, 0)));
}

// Four samples at a time where the processor has 256-bit vectors: the same
// double operations as the two-at-a-time loop below.
__attribute__ ((target ("avx2"))) int convertFourAtATime (const float* source, int* dest, int numSamples) noexcept
{
    const auto minusOne = _mm256_set1_pd (-1.0), one = _mm256_set1_pd (1.0);
    const auto factor = _mm256_set1_pd ((double) std::numeric_limits<int>::max());
    const auto magic = _mm256_set1_pd (6755399441055744.0);
    const auto least = _mm_set1_epi32 (std::numeric_limits<int>::min()), greatest = _mm_set1_epi32 (std::numeric_limits<int>::max());

    int i = 0;

    for (; i + 4 <= numSamples; i += 4)
    {
        auto x = _mm256_cvtps_pd (_mm_loadu_ps (source + i));
        auto low = lows (_mm256_add_pd (_mm256_mul_pd (factor, x), magic));
        auto below = lows (_mm256_cmp_pd (x, minusOne, _CMP_LE_OS));
        auto above = lows (_mm256_cmp_pd (x, one, _CMP_GE_OS));
        auto result = _mm_or_si128 (_mm_andnot_si128 (_mm_or_si128 (below, above), low),
                                    _mm_or_si128 (_mm_and_si128 (below, least), _mm_andnot_si128 (below, _mm_and_si128 (above, greatest))));
        _mm_storeu_si128 (reinterpret_cast<__m128i*> (dest + i), result);
    }

    return i;
}

bool hasWideVectors() noexcept
{
    static const bool has = __builtin_cpu_supports ("avx2");
    return has;
}
#endif
} // namespace

void convertFloatsToFixed (const float* source, int* dest, int numSamples) noexcept
{
    constexpr double scale = (double) std::numeric_limits<int>::max();
    int i = 0;

   #if defined(__x86_64__) || defined(__i386__)
    if (hasWideVectors())
        i = convertFourAtATime (source, dest, numSamples);
   #endif

   #if defined(__SSE2__)
    // The same double operations as the scalar form: widen, compare, multiply,
    // add 1.5 x 2^52 and keep the low 32 bits of each result.
    const auto minusOne = _mm_set1_pd (-1.0), one = _mm_set1_pd (1.0), factor = _mm_set1_pd (scale);
    const auto magic = _mm_set1_pd (6755399441055744.0);
    const auto least = _mm_set1_epi32 (std::numeric_limits<int>::min()), greatest = _mm_set1_epi32 (std::numeric_limits<int>::max());

    for (; i + 2 <= numSamples; i += 2)
    {
        auto x = _mm_cvtps_pd (_mm_castsi128_ps (_mm_loadl_epi64 (reinterpret_cast<const __m128i*> (source + i))));
        auto rounded = _mm_castpd_si128 (_mm_add_pd (_mm_mul_pd (factor, x), magic));
        auto low = _mm_shuffle_epi32 (rounded, _MM_SHUFFLE (3, 3, 2, 0));
        auto below = _mm_shuffle_epi32 (_mm_castpd_si128 (_mm_cmple_pd (x, minusOne)), _MM_SHUFFLE (3, 3, 2, 0));
        auto above = _mm_shuffle_epi32 (_mm_castpd_si128 (_mm_cmpge_pd (x, one)), _MM_SHUFFLE (3, 3, 2, 0));
        // Below -1 wins over above 1 only where both could hold, which no value does.
        auto result = _mm_or_si128 (_mm_andnot_si128 (_mm_or_si128 (below, above), low),
                                    _mm_or_si128 (_mm_and_si128 (below, least), _mm_andnot_si128 (below, _mm_and_si128 (above, greatest))));
        _mm_storel_epi64 (reinterpret_cast<__m128i*> (dest + i), result);
    }
   #endif

    for (; i < numSamples; ++i)
    {
        const double sample = source[i];

        if (sample <= -1.0)
            dest[i] = std::numeric_limits<int>::min();
        else if (sample >= 1.0)
            dest[i] = std::numeric_limits<int>::max();
        else
            dest[i] = juce::roundToInt (scale * sample);
    }
}
void convertFloatsToDepth (const float* source, int* dest, int numSamples, int bitsPerSample) noexcept
{
    // Scaling by a power of two is exact in floats, and so are both limits.
    const auto scale = (float) (1 << (bitsPerSample - 1));
    const auto least = -scale, greatest = scale - 1.0f;
    int i = 0;

   #if defined(__SSE2__)
    // max_ps answers its second operand for a NaN, so a NaN ends at the least.
    const auto factor = _mm_set1_ps (scale), low = _mm_set1_ps (least), high = _mm_set1_ps (greatest);

    for (; i + 4 <= numSamples; i += 4)
    {
        auto v = _mm_min_ps (_mm_max_ps (_mm_mul_ps (_mm_loadu_ps (source + i), factor), low), high);
        _mm_storeu_si128 (reinterpret_cast<__m128i*> (dest + i), _mm_cvtps_epi32 (v));
    }
   #endif

    for (; i < numSamples; ++i)
    {
        auto v = source[i] * scale;

        if (! (v >= least))
            v = least;
        else if (v > greatest)
            v = greatest;

        dest[i] = (int) std::nearbyint (v);
    }
}
} // namespace audioengine
