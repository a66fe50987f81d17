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
                           float* const* levels, float* const* gains, int gainCount, float inverse, float exponent) noexcept
{
    float e0 = envelope[0], e1 = envelope[1];
    followRange(in, 0, count, attack, release, e0, e1, levels);
    envelope[0] = e0;
    if (in[1] != nullptr)
        envelope[1] = e1;

    for (int ch = 0; ch < 2; ++ch)
        if (gains[ch] != nullptr)
            compressorGainsSse(gains[ch], gainCount, inverse, exponent);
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

typedef float Float8 __attribute__((vector_size(32)));
typedef std::int32_t Int8 __attribute__((vector_size(32)));
typedef std::uint32_t Uint8 __attribute__((vector_size(32)));

[[gnu::always_inline]] inline Float8 fused(Float8 a, Float8 b, Float8 c) noexcept
{
    return (Float8) _mm256_fmadd_ps((__m256) a, (__m256) b, (__m256) c);
}

[[gnu::always_inline]] inline Float8 splat(float v) noexcept
{
    return Float8 {} + v;
}

// fastLog2 and fastExp2 with their polynomials evaluated by fused steps. The
// casts between float and integer vectors reinterpret the bits, as the memcpy
// calls of the scalar forms do.
[[gnu::always_inline]] inline void fusedLog2(Float8& x) noexcept
{
    Uint8 bits = (Uint8) x;
    const Int8 e = ((Int8) (bits - 0x3f3504f3u)) >> 23;
    bits -= ((Uint8) e) << 23;
    const Float8 m = (Float8) bits;
    const Float8 t = (m - 1.0f) / (m + 1.0f), t2 = t * t;
    Float8 p = fused(t2, splat(0.2222222f), splat(0.2857143f));
    p = fused(t2, p, splat(0.4f));
    p = fused(t2, p, splat(0.6666667f));
    p = fused(t2, p, splat(2.0f));
    x = fused(t * p, splat(1.442695041f), __builtin_convertvector(e, Float8));
}

[[gnu::always_inline]] inline void fusedExp2(Float8& y) noexcept
{
    // Converting to integers truncates, as the scalar cast does.
    const Int8 k = __builtin_convertvector(y - 0.5f, Int8);
    const Float8 f = (y - __builtin_convertvector(k, Float8)) * 0.6931471806f;
    Float8 p = fused(f, splat(1.9841270e-4f), splat(1.3888889e-3f));
    p = fused(f, p, splat(8.3333338e-3f));
    p = fused(f, p, splat(4.1666668e-2f));
    p = fused(f, p, splat(1.6666667e-1f));
    p = fused(f, p, splat(0.5f));
    p = fused(f, p, splat(1.0f));
    p = fused(f, p, splat(1.0f));
    const Uint8 bits = ((Uint8) (k + 127)) << 23;
    y = p * (Float8) bits;
}

// The level of eight samples to the exponent's power of 2, before fusedExp2.
[[gnu::always_inline]] inline void logOfLevels(float* g, float inverse, float exponent) noexcept
{
    Float8 v;
    std::memcpy(&v, g, sizeof v);
    v = v * inverse;
    // The levels are finite here, so the order of the two limits does not matter.
    v = v < 1.0f ? splat(1.0f) : v;
    v = v > 1.0e30f ? splat(1.0e30f) : v;
    fusedLog2(v);
    v = exponent * v;
    std::memcpy(g, &v, sizeof v);
}

[[gnu::always_inline]] inline void exponentialOfLevels(float* g) noexcept
{
    Float8 v;
    std::memcpy(&v, g, sizeof v);
    fusedExp2(v);
    std::memcpy(g, &v, sizeof v);
}

void compressorGainsFused(float* g, int m, float inverse, float exponent) noexcept
{
    // Zero padding becomes unity at the lower limit, as the padding of one does above.
    std::fill(g + m, g + gainChunk, 0.0f);

    // The log of every level first, then the exponentials: each is a long
    // chain of dependent steps, and shorter loop bodies let the processor
    // work on more vectors at once.
    for (int i = 0; i < gainChunk; i += 8)
        logOfLevels(g + i, inverse, exponent);
    for (int i = 0; i < gainChunk; i += 8)
        exponentialOfLevels(g + i);
}

// The followers as e' = c * e + (1 - c) * |x|: with both candidates'
// (1 - c) * |x| worked out ahead, a step is one fused multiply-add per
// candidate and a pick, instead of a subtract, multiply and add in series.
// The candidates differ by (attack - release) * (e - |x|), so the one the
// comparison |x| > e would choose is the larger when attack <= release, else
// the smaller: a maximum or minimum replaces the comparison and blend. The
// two channels share one register, left in lane 0 and right in lane 1.
// (The rounding of the candidates decides near equal ones, where the
// comparison would have taken the other: either is the envelope within an
// ulp or two.)
template <bool larger>
void followWhileGainingFused(const float* const* in, int count, float attack, float release, float* envelope,
                             float* const* levels, float* const* gains, int gainCount, float inverse,
                             float exponent) noexcept
{
    static_assert(gainChunk % 8 == 0);
    const bool stereo = in[1] != nullptr;
    const float* right = stereo ? in[1] : in[0];

    // The two candidates' offsets, channels interleaved.
    alignas(32) float attackOffset[2 * gainChunk], releaseOffset[2 * gainChunk];
    const float attackRest = 1.0f - attack, releaseRest = 1.0f - release;
    int i = 0;

    for (; i + 8 <= count; i += 8)
    {
        __m256 l = _mm256_loadu_ps(in[0] + i), r = _mm256_loadu_ps(right + i);
        const __m256 sign = _mm256_set1_ps(-0.0f);
        l = _mm256_andnot_ps(sign, l);
        r = _mm256_andnot_ps(sign, r);
        // unpack pairs within each half; the permutes put the halves in order.
        const __m256 lo = _mm256_unpacklo_ps(l, r), hi = _mm256_unpackhi_ps(l, r);
        const __m256 first = _mm256_permute2f128_ps(lo, hi, 0x20), second = _mm256_permute2f128_ps(lo, hi, 0x31);
        _mm256_store_ps(attackOffset + 2 * i, _mm256_mul_ps(first, _mm256_set1_ps(attackRest)));
        _mm256_store_ps(attackOffset + 2 * i + 8, _mm256_mul_ps(second, _mm256_set1_ps(attackRest)));
        _mm256_store_ps(releaseOffset + 2 * i, _mm256_mul_ps(first, _mm256_set1_ps(releaseRest)));
        _mm256_store_ps(releaseOffset + 2 * i + 8, _mm256_mul_ps(second, _mm256_set1_ps(releaseRest)));
    }
    for (; i < count; ++i)
        for (int ch = 0; ch < 2; ++ch)
        {
            const float x = std::abs((ch == 0 ? in[0] : right)[i]);
            attackOffset[2 * i + ch] = x * attackRest;
            releaseOffset[2 * i + ch] = x * releaseRest;
        }

    for (int ch = 0; ch < 2; ++ch)
        if (gains[ch] != nullptr)
            std::fill(gains[ch] + gainCount, gains[ch] + gainChunk, 0.0f);

    const __m128 a = _mm_set1_ps(attack), r = _mm_set1_ps(release);
    __m128 e = _mm_setr_ps(envelope[0], stereo ? envelope[1] : envelope[0], 0.0f, 0.0f);
    const auto pair = [](const float* p) { return _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(p))); };

    const auto follow = [&](int k)
    {
        const __m128 rising = _mm_fmadd_ps(a, e, pair(attackOffset + 2 * k));
        const __m128 falling = _mm_fmadd_ps(r, e, pair(releaseOffset + 2 * k));
        // Both candidates are at least +0, and such floats order as their
        // bit patterns do: the integer maximum takes a cycle where the float
        // one takes four. (A NaN stays a NaN, an infinity non-finite.)
        const __m128i p = _mm_castps_si128(rising), q = _mm_castps_si128(falling);
        e = _mm_castsi128_ps(larger ? _mm_max_epi32(p, q) : _mm_min_epi32(p, q));
    };

    for (int from = 0; from < gainChunk; from += 8)
    {
        if (from + 8 <= count)
        {
            alignas(32) float followed[16];
            for (int k = 0; k < 8; ++k)
            {
                follow(from + k);
                _mm_store_sd(reinterpret_cast<double*>(followed + 2 * k), _mm_castps_pd(e));
            }

            // The group's levels, one channel after the other.
            const __m256 first = _mm256_load_ps(followed), second = _mm256_load_ps(followed + 8);
            const __m256 lefts = _mm256_shuffle_ps(first, second, _MM_SHUFFLE(2, 0, 2, 0));
            const __m256 rights = _mm256_shuffle_ps(first, second, _MM_SHUFFLE(3, 1, 3, 1));
            _mm256_storeu_ps(levels[0] + from,
                             _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(lefts), _MM_SHUFFLE(3, 1, 2, 0))));
            if (stereo)
                _mm256_storeu_ps(levels[1] + from,
                                 _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(rights), _MM_SHUFFLE(3, 1, 2, 0))));
        }
        else
            for (int k = from; k < count; ++k)
            {
                follow(k);
                _mm_store_ss(levels[0] + k, e);
                if (stereo)
                    _mm_store_ss(levels[1] + k, _mm_movehdup_ps(e));
            }

        // The log of this vector of the chunk before and the exponential of
        // the vector before it, worked in while the follower's chain runs.
        for (int ch = 0; ch < 2; ++ch)
        {
            if (gains[ch] == nullptr)
                continue;
            logOfLevels(gains[ch] + from, inverse, exponent);
            if (from > 0)
                exponentialOfLevels(gains[ch] + from - 8);
        }
    }

    for (int ch = 0; ch < 2; ++ch)
        if (gains[ch] != nullptr)
            exponentialOfLevels(gains[ch] + gainChunk - 8);

    alignas(16) float last[4];
    _mm_store_ps(last, e);
    envelope[0] = last[0];
    if (stereo)
        envelope[1] = last[1];
}

void followWhileGainingFused(const float* const* in, int count, float attack, float release, float* envelope,
                             float* const* levels, float* const* gains, int gainCount, float inverse,
                             float exponent) noexcept
{
    if (attack <= release)
        followWhileGainingFused<true>(in, count, attack, release, envelope, levels, gains, gainCount, inverse, exponent);
    else
        followWhileGainingFused<false>(in, count, attack, release, envelope, levels, gains, gainCount, inverse, exponent);
}

// The skewed cascade of the SSE form, eight lanes to a register: stage s
// lives in register s % registers, lanes 2p and 2p + 1 (left and right) with
// p = s / registers. A stage's input is then the same lanes of the register
// before it, and only the first register takes the last one's outputs moved
// up by one lane pair (the new sample coming into lanes 0 and 1), so a step
// needs one cross-lane move whatever the stage count.
//
// The transposed form's state, with out = b0 x + z1 put into its update:
// z1' = (b1 - a1 b0) x + z2 - a1 z1 and z2' = (b2 - a2 b0) x - a2 z1. The
// state is the same, but no longer waits on the output: z1 waits on one fused
// step a sample (the plain form: an add, multiply, subtract and add, or two
// fused steps through out). The combined coefficients are worked out in
// double precision, so they are as exact as the ones given. The register
// count is a template argument so that the state stays in registers between
// steps.
template <int registers>
struct Cascade
{
    static constexpr int lanes = 8;
    static constexpr int pairs = lanes / 2;

    static constexpr int registerOf(int stage) noexcept { return stage % registers; }
    static constexpr int laneOf(int stage, int channel) noexcept { return 2 * (stage / registers) + channel; }

    // b0, b1 - a1 b0, b2 - a2 b0, -a1, -a2 of each lane's stage.
    Float8 c[registers][5], z1[registers], z2[registers], y[registers];
    Int8 stageOfLane[registers];

    template <bool edge>
    [[gnu::always_inline]] inline void step(const Float8& sample, int i, int n) noexcept
    {
        // Lanes 0 and 1 from the sample, the rest from the last register's lanes moved up by two.
        const Int8 fromSample { 0, 1, 8, 9, 10, 11, 12, 13 };
        Float8 x[registers];
        x[0] = __builtin_shuffle(sample, y[registers - 1], fromSample);
        for (int r = 1; r < registers; ++r)
            x[r] = y[r - 1];

#pragma GCC unroll 4
        for (int r = 0; r < registers; ++r)
        {
            const Float8 out = fused(x[r], c[r][0], z1[r]);
            const Float8 nz1 = fused(c[r][3], z1[r], fused(x[r], c[r][1], z2[r]));
            const Float8 nz2 = fused(c[r][4], z1[r], x[r] * c[r][2]);

            if constexpr (edge)
            {
                // Only stages with a sample of this block in this step move on.
                const Int8 at = i - stageOfLane[r];
                const Int8 on = (at >= 0) & (at < n);
                z1[r] = on ? nz1 : z1[r];
                z2[r] = on ? nz2 : z2[r];
                y[r] = on ? out : y[r];
            }
            else
            {
                z1[r] = nz1;
                z2[r] = nz2;
                y[r] = out;
            }
        }
    }
};

template <int registers>
[[gnu::always_inline]] inline void stereoCascadeOf(const float (*coefficients)[5], float (*memory)[2][2], int count,
                                                   float* left, float* right, int n) noexcept
{
    using C = Cascade<registers>;
    C cascade;

    for (int r = 0; r < registers; ++r)
    {
        for (int k = 0; k < 5; ++k)
            cascade.c[r][k] = Float8 {};
        cascade.z1[r] = cascade.z2[r] = cascade.y[r] = Float8 {};
        for (int l = 0; l < C::lanes; ++l)
            cascade.stageOfLane[r][l] = (l / 2) * registers + r;
    }

    // Pass-through stages (b0 = 1, which every step reproduces exactly) fill
    // the cascade up to a multiple of the register count, so that the output
    // is always in the last register.
    const int stages = (count + registers - 1) / registers * registers;
    for (int s = 0; s < stages; ++s)
        for (int ch = 0; ch < 2; ++ch)
        {
            const int r = C::registerOf(s), l = C::laneOf(s, ch);
            if (s >= count)
            {
                cascade.c[r][0][l] = 1.0f;
                continue;
            }
            const double b0 = coefficients[s][0], a1 = coefficients[s][3], a2 = coefficients[s][4];
            cascade.c[r][0][l] = coefficients[s][0];
            cascade.c[r][1][l] = (float) (coefficients[s][1] - a1 * b0);
            cascade.c[r][2][l] = (float) (coefficients[s][2] - a2 * b0);
            cascade.c[r][3][l] = -coefficients[s][3];
            cascade.c[r][4][l] = -coefficients[s][4];
            cascade.z1[r][l] = memory[s][ch][0];
            cascade.z2[r][l] = memory[s][ch][1];
        }

    const int last = stages - 1;
    const int steps = n + last;
    // Moves the last stage's two lanes down to lanes 0 and 1.
    Int8 pick {};
    for (int l = 0; l < C::lanes; ++l)
        pick[l] = C::laneOf(last, l & 1);

    const auto emit = [&](int i) {
        const Float8 picked = __builtin_shuffle(cascade.y[registers - 1], pick);
        left[i - last] = picked[0];
        right[i - last] = picked[1];
    };

    int i = 0;
    for (; i < steps && i < last; ++i)
        cascade.template step<true>(i < n ? Float8 { left[i], right[i] } : Float8 {}, i, n);
    // Unrolled so that the compiler can alternate registers instead of copying.
#pragma GCC unroll 2
    for (; i < n; ++i)
    {
        cascade.template step<false>(Float8 { left[i], right[i] }, i, n);
        emit(i);
    }
    for (; i < steps; ++i)
    {
        cascade.template step<true>(Float8 {}, i, n);
        if (i >= last)
            emit(i);
    }

    for (int s = 0; s < count; ++s)
        for (int ch = 0; ch < 2; ++ch)
        {
            const int r = C::registerOf(s), l = C::laneOf(s, ch);
            memory[s][ch][0] = cascade.z1[r][l];
            memory[s][ch][1] = cascade.z2[r][l];
        }
}

static_assert(maxCascade <= 12, "the eight-lane cascade takes at most three registers");

void stereoCascadeFused(const float (*coefficients)[5], float (*memory)[2][2], int count, float* left, float* right,
                        int n) noexcept
{
    if (count <= 4)
        stereoCascadeOf<1>(coefficients, memory, count, left, right, n);
    else if (count <= 8)
        stereoCascadeOf<2>(coefficients, memory, count, left, right, n);
    else
        stereoCascadeOf<3>(coefficients, memory, count, left, right, n);
}

#pragma GCC pop_options

} // namespace

bool isSupported(Width width) noexcept
{
    switch (width)
    {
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
    return isSupported(Width::avx2Fma) ? Width::avx2Fma : Width::sse;
}();
} // namespace

Width widestSupported() noexcept
{
    return widest;
}

void compressorGains(float* g, int m, float inverse, float exponent, Width width) noexcept
{
    if (width == Width::avx2Fma && isSupported(width))
        compressorGainsFused(g, m, inverse, exponent);
    else
        compressorGainsSse(g, m, inverse, exponent);
}

void followWhileGaining(const float* const* in, int count, float attack, float release, float* envelope,
                        float* const* levels, float* const* gains, int gainCount, float inverse, float exponent,
                        Width width) noexcept
{
    if (width == Width::avx2Fma && isSupported(width))
        followWhileGainingFused(in, count, attack, release, envelope, levels, gains, gainCount, inverse, exponent);
    else
        followWhileGainingSse(in, count, attack, release, envelope, levels, gains, gainCount, inverse, exponent);
}

void stereoCascade(const float (*coefficients)[5], float (*memory)[2][2], int count, float* left, float* right, int n,
                   Width width) noexcept
{
    if (count <= 0 || n <= 0)
        return;

    if (width == Width::avx2Fma && isSupported(width))
        stereoCascadeFused(coefficients, memory, count, left, right, n);
    else
        stereoCascadeSse(coefficients, memory, count, left, right, n);
}
} // namespace tarnvelle::vectorkernels
