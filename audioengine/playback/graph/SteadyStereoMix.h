#pragma once

#include <emmintrin.h>

namespace audioengine
{
// A plug-in's steady stereo mix (Plugin::steadyStereoMix) applied to a
// block and added to a sum in one pass: each output channel is the input
// channels times their weights, the products rounded, then added (as the
// plug-in computes it), then added to the sum (as a track's output is added
// to the master). A left sum marked clear takes the mix as it is, the right
// one is added onto its zeros, as addFrom does for a sum marked clear. Four
// samples a step, each with the same roundings as one at a time.
inline void addSteadyStereoMix (const float* left, const float* right, int numSamples, const float* weights,
                                float* sumLeft, float* sumRight, bool leftSumClear) noexcept
{
    const float ll = weights[0], lr = weights[1], rl = weights[2], rr = weights[3];
    const __m128 wll = _mm_set1_ps (ll), wlr = _mm_set1_ps (lr), wrl = _mm_set1_ps (rl), wrr = _mm_set1_ps (rr);
    int i = 0;

    for (; i + 4 <= numSamples; i += 4)
    {
        const __m128 l = _mm_loadu_ps (left + i), r = _mm_loadu_ps (right + i);
        const __m128 mixedLeft = _mm_add_ps (_mm_mul_ps (wll, l), _mm_mul_ps (wrl, r));
        const __m128 mixedRight = _mm_add_ps (_mm_mul_ps (wlr, l), _mm_mul_ps (wrr, r));
        _mm_storeu_ps (sumLeft + i, leftSumClear ? mixedLeft : _mm_add_ps (_mm_loadu_ps (sumLeft + i), mixedLeft));
        _mm_storeu_ps (sumRight + i, _mm_add_ps (_mm_loadu_ps (sumRight + i), mixedRight));
    }

    for (; i < numSamples; ++i)
    {
        const float l = left[i], r = right[i];
        const float mixedLeft = ll * l + rl * r;
        const float mixedRight = lr * l + rr * r;
        sumLeft[i] = leftSumClear ? mixedLeft : sumLeft[i] + mixedLeft;
        sumRight[i] = sumRight[i] + mixedRight;
    }
}
} // namespace audioengine
