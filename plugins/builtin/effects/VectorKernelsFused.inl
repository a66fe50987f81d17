// The 8-lane kernels' bodies. VectorKernels.cpp includes this twice, inside
// two namespaces compiled for different instruction sets (AVX2 with fused
// multiply-add, and the same with AVX-512VL's 32 registers): the operations
// and their order are the same, so both give the same bits. Not a header of
// its own: it relies on what VectorKernels.cpp includes and declares.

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

// The same, and the first valid (up to eight) samples at target, if any,
// multiplied by their gains while those are still in a register.
[[gnu::always_inline]] inline void exponentialOfLevels(float* g, float* target, int valid) noexcept
{
    Float8 v;
    std::memcpy(&v, g, sizeof v);
    fusedExp2(v);
    std::memcpy(g, &v, sizeof v);

    if (target == nullptr)
        return;

    if (valid >= 8)
    {
        Float8 x;
        std::memcpy(&x, target, sizeof x);
        x = x * v;
        std::memcpy(target, &x, sizeof x);
    }
    else
        for (int i = 0; i < valid; ++i)
            target[i] *= v[i];
}

void compressorGainsFused(float* g, int m, float inverse, float exponent, float* scaled) noexcept
{
    // Zero padding becomes unity at the lower limit, as the padding of one does above.
    std::fill(g + m, g + gainChunk, 0.0f);

    // The log of every level first, then the exponentials: each is a long
    // chain of dependent steps, and shorter loop bodies let the processor
    // work on more vectors at once.
    for (int i = 0; i < gainChunk; i += 8)
        logOfLevels(g + i, inverse, exponent);
    for (int i = 0; i < gainChunk; i += 8)
        exponentialOfLevels(g + i, scaled != nullptr && i < m ? scaled + i : nullptr, m - i);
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
                             float exponent, float* const* scaled) noexcept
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

    // Returns two samples' envelopes, left and right of the first in lanes 0
    // and 1, of the second in lanes 2 and 3.
    const auto followTwo = [&](int k)
    {
        follow(k);
        const __m128 between = e;
        follow(k + 1);
        return _mm_movelh_ps(between, e);
    };

    for (int from = 0; from < gainChunk; from += 8)
    {
        if (from + 8 <= count)
        {
            // Kept in registers: storing the pairs and loading them back as
            // whole vectors would stall on the stores (a load cannot be fed
            // from several smaller stores in flight).
            const __m128 q0 = followTwo(from), q1 = followTwo(from + 2), q2 = followTwo(from + 4),
                         q3 = followTwo(from + 6);

            // The group's levels, one channel after the other.
            const __m256 first = _mm256_set_m128(q1, q0), second = _mm256_set_m128(q3, q2);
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
                exponentialOfLevels(gains[ch] + from - 8, scaled[ch] != nullptr ? scaled[ch] + from - 8 : nullptr,
                                    gainCount - (from - 8));
        }
    }

    for (int ch = 0; ch < 2; ++ch)
        if (gains[ch] != nullptr)
            exponentialOfLevels(gains[ch] + gainChunk - 8,
                                scaled[ch] != nullptr ? scaled[ch] + gainChunk - 8 : nullptr,
                                gainCount - (gainChunk - 8));

    alignas(16) float last[4];
    _mm_store_ps(last, e);
    envelope[0] = last[0];
    if (stereo)
        envelope[1] = last[1];
}

void followWhileGainingFused(const float* const* in, int count, float attack, float release, float* envelope,
                             float* const* levels, float* const* gains, int gainCount, float inverse,
                             float exponent, float* const* scaled) noexcept
{
    if (attack <= release)
        followWhileGainingFused<true>(in, count, attack, release, envelope, levels, gains, gainCount, inverse, exponent,
                                      scaled);
    else
        followWhileGainingFused<false>(in, count, attack, release, envelope, levels, gains, gainCount, inverse, exponent,
                                       scaled);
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

    // unitLead: every stage's b0 is 1 (the plug-in's gains moved to the
    // input), so its output is x + z1, an add rather than a fused step: the
    // step is bound by the multiply-add units, and this takes one of five.
    template <bool edge, bool unitLead>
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
            const Float8 out = unitLead ? x[r] + z1[r] : fused(x[r], c[r][0], z1[r]);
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

// Whether the cascade can run with every b0 moved to the input: stage s then
// works on its input times the product of b0 from s on, and its state is
// kept in units of the product after it (scale[s]). Products outside a wide
// range (a stage with b0 near zero, say) keep the plain form.
inline bool unitLeadScales(const float (*coefficients)[5], int count, double& inputGain, double* scale) noexcept
{
    double product = 1.0;
    for (int s = count - 1; s >= 0; --s)
    {
        scale[s] = product;
        product *= (double) coefficients[s][0];
        if (! (std::abs(product) >= 1.0e-20 && std::abs(product) <= 1.0e20))
            return false;
    }
    inputGain = product;
    return true;
}

template <int registers, bool unitLead>
[[gnu::always_inline]] inline void stereoCascadeOf(const float (*coefficients)[5], float (*memory)[2][2], int count,
                                                   float* left, float* right, int n, double inputGain,
                                                   const double* scale) noexcept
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
            cascade.c[r][3][l] = -coefficients[s][3];
            cascade.c[r][4][l] = -coefficients[s][4];
            if constexpr (unitLead)
            {
                cascade.c[r][0][l] = 1.0f;
                cascade.c[r][1][l] = (float) (coefficients[s][1] / b0 - a1);
                cascade.c[r][2][l] = (float) (coefficients[s][2] / b0 - a2);
                cascade.z1[r][l] = (float) (memory[s][ch][0] * scale[s]);
                cascade.z2[r][l] = (float) (memory[s][ch][1] * scale[s]);
            }
            else
            {
                cascade.c[r][0][l] = coefficients[s][0];
                cascade.c[r][1][l] = (float) (coefficients[s][1] - a1 * b0);
                cascade.c[r][2][l] = (float) (coefficients[s][2] - a2 * b0);
                cascade.z1[r][l] = memory[s][ch][0];
                cascade.z2[r][l] = memory[s][ch][1];
            }
        }
    const Float8 gain = splat(unitLead ? (float) inputGain : 1.0f);
    const auto feed = [&](int i) { return unitLead ? Float8 { left[i], right[i] } * gain : Float8 { left[i], right[i] }; };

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
        cascade.template step<true, unitLead>(i < n ? feed(i) : Float8 {}, i, n);
    // Unrolled so that the compiler can alternate registers instead of copying.
#pragma GCC unroll 2
    for (; i < n; ++i)
    {
        cascade.template step<false, unitLead>(feed(i), i, n);
        emit(i);
    }
    for (; i < steps; ++i)
    {
        cascade.template step<true, unitLead>(Float8 {}, i, n);
        if (i >= last)
            emit(i);
    }

    for (int s = 0; s < count; ++s)
        for (int ch = 0; ch < 2; ++ch)
        {
            const int r = C::registerOf(s), l = C::laneOf(s, ch);
            memory[s][ch][0] = unitLead ? (float) (cascade.z1[r][l] / scale[s]) : cascade.z1[r][l];
            memory[s][ch][1] = unitLead ? (float) (cascade.z2[r][l] / scale[s]) : cascade.z2[r][l];
        }
}

template <int registers>
void stereoCascadeOf(const float (*coefficients)[5], float (*memory)[2][2], int count, float* left, float* right,
                     int n) noexcept
{
    double inputGain = 1.0, scale[maxCascade];
    if (unitLeadScales(coefficients, count, inputGain, scale))
        stereoCascadeOf<registers, true>(coefficients, memory, count, left, right, n, inputGain, scale);
    else
        stereoCascadeOf<registers, false>(coefficients, memory, count, left, right, n, inputGain, scale);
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
