#include "plugins/builtin/effects/VectorKernels.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <immintrin.h>

// This file is built with -ffp-contract=off: the 4-lane forms keep every
// multiply and add rounded on its own, and the fused forms below say where
// they fuse.

namespace tarnvelle::vectorkernels
{
namespace
{
//==============================================================================
// Scalar fast log2 and exp2, the reference every vector width reproduces.

// log2 of a positive, finite, normal x, good to about one part in 10^7:
// the exponent from the bits, the mantissa through the atanh series.
inline float fastLog2(float x) noexcept
{
    std::uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    // Mantissa in [sqrt(1/2), sqrt(2)) so the series converges fast.
    const int e = (std::int32_t) (bits - 0x3f3504f3u) >> 23;
    bits -= (std::uint32_t) e << 23;
    float m;
    std::memcpy(&m, &bits, sizeof m);
    const float t = (m - 1.0f) / (m + 1.0f), t2 = t * t;
    const float series = t * (2.0f + t2 * (0.6666667f + t2 * (0.4f + t2 * (0.2857143f + t2 * 0.2222222f))));
    return (float) e + series * 1.442695041f;
}

// 2^y for y in [-126, 0.5], good to about one part in 10^7.
inline float fastExp2(float y) noexcept
{
    // Rounds to the nearest integer for y <= 0.5.
    const int k = (int) (y - 0.5f);
    const float f = (y - (float) k) * 0.6931471806f;
    const float p = 1.0f + f * (1.0f + f * (0.5f + f * (1.6666667e-1f + f * (4.1666668e-2f + f * (8.3333338e-3f + f * (1.3888889e-3f + f * 1.9841270e-4f))))));
    const std::uint32_t bits = (std::uint32_t) (k + 127) << 23;
    float scale;
    std::memcpy(&scale, &bits, sizeof scale);
    return p * scale;
}

void compressorGainsSse(float* g, int m, float inverse, float exponent) noexcept
{
    juce::FloatVectorOperations::multiply(g, inverse, m);
    std::fill(g + m, g + gainChunk, 1.0f);
    juce::FloatVectorOperations::clip(g, g, 1.0f, 1.0e30f, gainChunk);

    for (int i = 0; i < gainChunk; ++i)
        g[i] = fastExp2(exponent * fastLog2(g[i]));
}

//==============================================================================
[[gnu::always_inline]] inline void followOne(const float* in, int i, float attack, float release, float& e,
                                             float* levels) noexcept
{
    const float x = std::abs(in[i]);
    e = x + (x > e ? attack : release) * (e - x);
    levels[i] = e;
}

// Both envelopes advance in the same pass so their recursions overlap.
[[gnu::always_inline]] inline void followRange(const float* const* in, int from, int to, float attack, float release,
                                               float& e0, float& e1, float* const* levels) noexcept
{
    if (in[1] != nullptr)
        for (int i = from; i < to; ++i)
        {
            followOne(in[0], i, attack, release, e0, levels[0]);
            followOne(in[1], i, attack, release, e1, levels[1]);
        }
    else
        for (int i = from; i < to; ++i)
            followOne(in[0], i, attack, release, e0, levels[0]);
}

void followWhileGainingSse(const float* const* in, int count, float attack, float release, float* envelope,
                           float* const* levels, float* const* gains, int gainCount, float inverse, float exponent,
                           float* const* scaled) noexcept
{
    float e0 = envelope[0], e1 = envelope[1];
    followRange(in, 0, count, attack, release, e0, e1, levels);
    envelope[0] = e0;
    if (in[1] != nullptr)
        envelope[1] = e1;

    for (int ch = 0; ch < 2; ++ch)
        if (gains[ch] != nullptr)
        {
            compressorGainsSse(gains[ch], gainCount, inverse, exponent);
            if (scaled[ch] != nullptr)
                juce::FloatVectorOperations::multiply(scaled[ch], gains[ch], gainCount);
        }
}

// Eight samples of the followers, then one vector of gains of each channel.
//==============================================================================
// Stage s works on sample i - s in step i, so the stages of one step are
// independent and their recursions overlap in the pipeline. Two stages share
// one SSE register, the lower stage's left and right in lanes 0 and 1, the
// upper one's in lanes 2 and 3; each lane does exactly the arithmetic the
// scalar form does. An odd count leaves the upper half of the last register an
// idle stage with zero coefficients.
template <bool edge>
inline void cascadeStep(int i, int n, int pairs, const __m128 (*c)[5], __m128* z1, __m128* z2, __m128* y)
{
    for (int p = pairs - 1; p >= 0; --p)
    {
        // The lower stage's input is the output of the upper stage of the
        // pair before (or the new sample), the upper's that of the lower stage.
        const __m128 x = _mm_shuffle_ps(y[p], y[p + 1], _MM_SHUFFLE(1, 0, 3, 2));
        const __m128 out = _mm_add_ps(_mm_mul_ps(x, c[p][0]), z1[p]);
        const __m128 nz1 = _mm_add_ps(_mm_sub_ps(_mm_mul_ps(x, c[p][1]), _mm_mul_ps(out, c[p][3])), z2[p]);
        const __m128 nz2 = _mm_sub_ps(_mm_mul_ps(x, c[p][2]), _mm_mul_ps(out, c[p][4]));

        if constexpr (edge)
        {
            // Only stages with a sample of this block in this step move on.
            const int lowStage = 2 * p;
            const bool lowOn = i - lowStage >= 0 && i - lowStage < n;
            const bool highOn = i - lowStage - 1 >= 0 && i - lowStage - 1 < n;
            const __m128 on = _mm_castsi128_ps(_mm_set_epi32(highOn ? -1 : 0, highOn ? -1 : 0, lowOn ? -1 : 0, lowOn ? -1 : 0));
            z1[p] = _mm_or_ps(_mm_and_ps(on, nz1), _mm_andnot_ps(on, z1[p]));
            z2[p] = _mm_or_ps(_mm_and_ps(on, nz2), _mm_andnot_ps(on, z2[p]));
            y[p + 1] = _mm_or_ps(_mm_and_ps(on, out), _mm_andnot_ps(on, y[p + 1]));
        }
        else
        {
            z1[p] = nz1;
            z2[p] = nz2;
            y[p + 1] = out;
        }
    }
}

void stereoCascadeSse(const float (*coefficients)[5], float (*memory)[2][2], int count, float* left, float* right, int n)
{
    const int pairs = (count + 1) / 2;
    __m128 c[(maxCascade + 1) / 2][5];
    __m128 z1[(maxCascade + 1) / 2], z2[(maxCascade + 1) / 2];
    // y[p + 1] holds pair p's outputs of the last step; y[0]'s upper half is the new sample.
    __m128 y[(maxCascade + 1) / 2 + 1];

    for (int p = 0; p < pairs; ++p)
    {
        const int lo = 2 * p, hi = 2 * p + 1;
        const bool hasHigh = hi < count;
        for (int k = 0; k < 5; ++k)
            c[p][k] = _mm_setr_ps(coefficients[lo][k], coefficients[lo][k], hasHigh ? coefficients[hi][k] : 0.0f,
                                  hasHigh ? coefficients[hi][k] : 0.0f);
        z1[p] = _mm_setr_ps(memory[lo][0][0], memory[lo][1][0], hasHigh ? memory[hi][0][0] : 0.0f, hasHigh ? memory[hi][1][0] : 0.0f);
        z2[p] = _mm_setr_ps(memory[lo][0][1], memory[lo][1][1], hasHigh ? memory[hi][0][1] : 0.0f, hasHigh ? memory[hi][1][1] : 0.0f);
        y[p + 1] = _mm_setzero_ps();
    }
    y[0] = _mm_setzero_ps();

    const int last = count - 1;
    const int steps = n + last;
    const bool lastIsHigh = (last & 1) != 0;
    const auto emit = [&](int i) {
        if (i < last)
            return;
        alignas(16) float lanes[4];
        _mm_store_ps(lanes, y[pairs]);
        left[i - last] = lanes[lastIsHigh ? 2 : 0];
        right[i - last] = lanes[lastIsHigh ? 3 : 1];
    };
    const auto feed = [&](int i) {
        if (i < n)
            y[0] = _mm_setr_ps(0.0f, 0.0f, left[i], right[i]);
    };

    // Every stage has a sample in the steps from last to n - 1; the steps
    // before and after fill and drain the pipeline.
    const int fullFrom = last, fullTo = n - 1;
    int i = 0;
    for (; i < steps && i < fullFrom; ++i)
    {
        feed(i);
        cascadeStep<true>(i, n, pairs, c, z1, z2, y);
        emit(i);
    }
    for (; i <= fullTo; ++i)
    {
        y[0] = _mm_setr_ps(0.0f, 0.0f, left[i], right[i]);
        cascadeStep<false>(i, n, pairs, c, z1, z2, y);
        if (lastIsHigh)
        {
            left[i - last] = _mm_cvtss_f32(_mm_shuffle_ps(y[pairs], y[pairs], _MM_SHUFFLE(2, 2, 2, 2)));
            right[i - last] = _mm_cvtss_f32(_mm_shuffle_ps(y[pairs], y[pairs], _MM_SHUFFLE(3, 3, 3, 3)));
        }
        else
        {
            left[i - last] = _mm_cvtss_f32(y[pairs]);
            right[i - last] = _mm_cvtss_f32(_mm_shuffle_ps(y[pairs], y[pairs], _MM_SHUFFLE(1, 1, 1, 1)));
        }
    }
    for (; i < steps; ++i)
    {
        feed(i);
        cascadeStep<true>(i, n, pairs, c, z1, z2, y);
        emit(i);
    }

    for (int p = 0; p < pairs; ++p)
    {
        alignas(16) float a[4], b[4];
        _mm_store_ps(a, z1[p]);
        _mm_store_ps(b, z2[p]);
        for (int h = 0; h < 2 && 2 * p + h < count; ++h)
            for (int ch = 0; ch < 2; ++ch)
            {
                memory[2 * p + h][ch][0] = a[2 * h + ch];
                memory[2 * p + h][ch][1] = b[2 * h + ch];
            }
    }
}


//==============================================================================
// The 8-lane kernels for processors with AVX2 and fused multiply-add. Each
// recursion is rewritten so that the step one sample waits on for the next
// is a single fused multiply-add, which halves the latency the plug-ins are
// bound by; the results round differently from the 4-lane forms above (by a
// few units in the last place), but they compute the same filters, envelopes
// and gains.
#pragma GCC push_options
#pragma GCC target("avx2,fma")
namespace fused256
{
#include "plugins/builtin/effects/VectorKernelsFused.inl"
} // namespace fused256
#pragma GCC pop_options

// The same kernels where the processor has AVX-512VL: still 256-bit vectors
// (the wider ones lower the clock), but 32 registers instead of 16, so the
// cascade's coefficients and state, and the follower's constants, stay in
// registers instead of being spilled and reloaded every step.
#pragma GCC push_options
#pragma GCC target("avx2,fma,avx512f,avx512vl,prefer-vector-width=256")
namespace fusedEvex
{
#include "plugins/builtin/effects/VectorKernelsFused.inl"
} // namespace fusedEvex
#pragma GCC pop_options

} // namespace

bool isSupported(Width width) noexcept
{
    switch (width)
    {
        case Width::avx2FmaEvex:
            return isSupported(Width::avx2Fma) && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
        case Width::avx2Fma: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
        case Width::sse: return true;
    }
    return false;
}

namespace
{
// Decided once when the library loads, so that the audio thread never runs a
// guarded first-time initialisation.
const Width widest = []
{
    __builtin_cpu_init();
    for (const auto width : { Width::avx2FmaEvex, Width::avx2Fma })
        if (isSupported(width))
            return width;
    return Width::sse;
}();

// A width the processor lacks falls back to the widest it has below it.
Width usable(Width width) noexcept
{
    if (width == Width::avx2FmaEvex && widest != Width::avx2FmaEvex)
        width = Width::avx2Fma;
    if (width == Width::avx2Fma && widest == Width::sse)
        width = Width::sse;
    return width;
}
} // namespace

Width widestSupported() noexcept
{
    return widest;
}

void compressorGains(float* g, int m, float inverse, float exponent, Width width, float* scaled) noexcept
{
    switch (usable(width))
    {
        case Width::avx2FmaEvex: fusedEvex::compressorGainsFused(g, m, inverse, exponent, scaled); break;
        case Width::avx2Fma: fused256::compressorGainsFused(g, m, inverse, exponent, scaled); break;
        case Width::sse:
            compressorGainsSse(g, m, inverse, exponent);
            if (scaled != nullptr)
                juce::FloatVectorOperations::multiply(scaled, g, m);
            break;
    }
}

void followWhileGaining(const float* const* in, int count, float attack, float release, float* envelope,
                        float* const* levels, float* const* gains, int gainCount, float inverse, float exponent,
                        Width width, float* const* scaledOrNull) noexcept
{
    float* const none[2] = { nullptr, nullptr };
    float* const* scaled = scaledOrNull != nullptr ? scaledOrNull : none;

    switch (usable(width))
    {
        case Width::avx2FmaEvex:
            fusedEvex::followWhileGainingFused(in, count, attack, release, envelope, levels, gains, gainCount, inverse,
                                               exponent, scaled);
            break;
        case Width::avx2Fma:
            fused256::followWhileGainingFused(in, count, attack, release, envelope, levels, gains, gainCount, inverse,
                                              exponent, scaled);
            break;
        case Width::sse:
            followWhileGainingSse(in, count, attack, release, envelope, levels, gains, gainCount, inverse, exponent,
                                  scaled);
            break;
    }
}

void stereoCascade(const float (*coefficients)[5], float (*memory)[2][2], int count, float* left, float* right, int n,
                   Width width) noexcept
{
    if (count <= 0 || n <= 0)
        return;

    switch (usable(width))
    {
        case Width::avx2FmaEvex: fusedEvex::stereoCascadeFused(coefficients, memory, count, left, right, n); break;
        case Width::avx2Fma: fused256::stereoCascadeFused(coefficients, memory, count, left, right, n); break;
        case Width::sse: stereoCascadeSse(coefficients, memory, count, left, right, n); break;
    }
}
} // namespace tarnvelle::vectorkernels
