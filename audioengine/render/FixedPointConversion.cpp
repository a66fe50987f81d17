#include "audioengine/render/FixedPointConversion.h"

#include <juce_core/juce_core.h>
#include <limits>

#if defined(__SSE2__)
 #include <emmintrin.h>
#endif

namespace audioengine
{
void convertFloatsToFixed (const float* source, int* dest, int numSamples) noexcept
{
    constexpr double scale = (double) std::numeric_limits<int>::max();
    int i = 0;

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
} // namespace audioengine
