/*
 * Thickens a signal by mixing it with up to four copies read from one ring buffer at slowly swept
 * delays. prepareToPlay sizes and clears the ring, and until it has run processBlock leaves the
 * audio alone. For each frame processBlock computes four sweeps in one SSE vector, writes the
 * input into the ring, then sums the interpolated reads of the voices in use. The write position
 * and phases persist between blocks, so the sweep runs on without a jump.
 */
#include "plugins/builtin/effects/TarnvelleChorus.h"

#include <cmath>
#include <emmintrin.h>

namespace tarnvelle
{
namespace
{
// sin(2 pi p) of four phases in [0, 1), good to about 1e-7: folded onto
// [-1/4, 1/4] of a turn, then the odd series to the 11th power.
inline __m128 sineOfTurns(__m128 p) noexcept
{
    const __m128 half = _mm_set1_ps(0.5f), one = _mm_set1_ps(1.0f);
    // Phases from 0.5 up drop by a full turn, then mirroring around a quarter turn keeps the sine
    // equal: 0.4 becomes 0.1 and 0.75 becomes -0.25.
    __m128 r = _mm_sub_ps(p, _mm_and_ps(_mm_cmpge_ps(p, half), one));
    r = _mm_min_ps(r, _mm_sub_ps(half, r));
    r = _mm_max_ps(r, _mm_sub_ps(_mm_set1_ps(-0.5f), r));

    const __m128 x = _mm_mul_ps(r, _mm_set1_ps(6.28318531f));
    const __m128 x2 = _mm_mul_ps(x, x);
    __m128 s = _mm_set1_ps(-2.50521084e-8f);
    s = _mm_add_ps(_mm_mul_ps(s, x2), _mm_set1_ps(2.75573192e-6f));
    s = _mm_add_ps(_mm_mul_ps(s, x2), _mm_set1_ps(-1.98412698e-4f));
    s = _mm_add_ps(_mm_mul_ps(s, x2), _mm_set1_ps(8.33333333e-3f));
    s = _mm_add_ps(_mm_mul_ps(s, x2), _mm_set1_ps(-1.66666667e-1f));
    s = _mm_add_ps(_mm_mul_ps(s, x2), one);
    return _mm_mul_ps(s, x);
}
} // namespace

TarnvelleChorus::TarnvelleChorus(audioengine::PluginCreationInfo info) : TarnvellePlugin(info)
{
    addFloatParam("rate", "Rate", 0.1f, 5.0f, 1.0f, 0.1f);
    addFloatParam("depth", "Depth", 0.0f, 100.0f, 40.0f, 1.0f);
    addFloatParam("delay", "Delay", 5.0f, 50.0f, 20.0f, 0.1f);
    addFloatParam("voices", "Voices", 0.0f, 3.0f, 1.0f, 1.0f);
    addFloatParam("spread", "Spread", 0.0f, 100.0f, 100.0f, 1.0f);
    addFloatParam("mix", "Mix", 0.0f, 100.0f, 50.0f, 1.0f);
}

TarnvelleChorus::~TarnvelleChorus() = default;

void TarnvelleChorus::prepareToPlay(double rate, int)
{
    // The longest delay is the longest centre plus the deepest sweep, 55 ms;
    // two more samples for the interpolation's second read.
    const int longest = (int) std::ceil(0.055 * std::max(1.0, rate)) + 2;
    // Rounding up to a power of two is what lets lineMask wrap an index: at 48 kHz longest is 2642
    // frames and length 4096.
    int length = 4;
    while (length < longest)
        length *= 2;

    line.assign((size_t) length * 2, 0.0f);
    lineMask = length - 1;
    writeIndex = 0;

    for (int v = 0; v < maxVoices; ++v)
        phases[v] = (float) v * 0.25f;
}

void TarnvelleChorus::processBlock(juce::AudioBuffer<float>& buffer, int numSamples)
{
    const int channels = std::min(2, buffer.getNumChannels());
    if (channels < 1 || numSamples < 1 || line.empty())
        return;

    const int n = juce::jlimit(1, maxVoices, (int) std::nearbyint(lookUpParamValue("voices")) + 1);
    const float spread = lookUpParamValue("spread") / 100.0f;
    const float depth = lookUpParamValue("depth");
    const float centre = lookUpParamValue("delay");
    const float mix = lookUpParamValue("mix") * 0.01f;
    const float step = lookUpParamValue("rate") / (float) sampleRate;
    const float sr = (float) sampleRate;
    // Dividing by the root of the voice count keeps the power of uncorrelated voices level as more
    // are added.
    const float wet = mix / std::sqrt((float) n);
    const float dry = 1.0f - mix;

    float gainL[maxVoices], gainR[maxVoices];
    for (int v = 0; v < maxVoices; ++v)
    {
        gainL[v] = gainR[v] = 1.0f;
        if (n == 1 || v >= n)
            continue;
        // Positions run evenly from -1 to 1 before spread scales them: three voices at full spread
        // sit at -1, 0 and 1. A voice keeps unity gain on its own side and only the far side
        // falls, to zero at the edge.
        const float p = (2.0f * (float) v / (float) (n - 1) - 1.0f) * spread;
        const float c = std::cos(p * juce::MathConstants<float>::halfPi);
        if (p > 0.0f)
            gainL[v] = c;
        else if (p < 0.0f)
            gainR[v] = c;
    }

    float* left = buffer.getWritePointer(0);
    float* right = channels > 1 ? buffer.getWritePointer(1) : nullptr;
    float* const ring = line.data();
    const int mask = lineMask;
    int w = writeIndex;

    // Never negative (a read ahead of the write), never past the line.
    const __m128 lowest = _mm_setzero_ps(), highest = _mm_set1_ps((float) (mask - 1));
    // The sweep is in milliseconds either way: a depth of 40 moves a 20 ms delay between 18 and 22
    // ms.
    const __m128 sweep = _mm_set1_ps(depth * 0.05f), middle = _mm_set1_ps(centre);
    const __m128 perMs = _mm_set1_ps(1000.0f), rate = _mm_set1_ps(sr);
    const __m128 advance = _mm_set1_ps(step), one = _mm_set1_ps(1.0f);
    __m128 phase = _mm_load_ps(phases);

    alignas(16) int whole[maxVoices];
    alignas(16) float frac[maxVoices];

    for (int i = 0; i < numSamples; ++i)
    {
        const float inL = left[i];
        const float inR = right != nullptr ? right[i] : inL;

        const __m128 s = sineOfTurns(phase);
        phase = _mm_add_ps(phase, advance);
        phase = _mm_sub_ps(phase, _mm_and_ps(_mm_cmpge_ps(phase, one), one));

        __m128 d = _mm_mul_ps(_mm_div_ps(_mm_add_ps(_mm_mul_ps(sweep, s), middle), perMs), rate);
        d = _mm_min_ps(_mm_max_ps(d, lowest), highest);
        const __m128i di = _mm_cvttps_epi32(d);
        _mm_store_si128(reinterpret_cast<__m128i*>(whole), di);
        _mm_store_ps(frac, _mm_sub_ps(d, _mm_cvtepi32_ps(di)));

        // The write comes before the reads so that a delay of zero picks up the present frame and
        // not one left from the last lap.
        ring[2 * w] = inL;
        ring[2 * w + 1] = inR;

        float sumL = 0.0f, sumR = 0.0f;
        for (int v = 0; v < n; ++v)
        {
            // The mask also wraps negative differences: with w 3, a delay of 10 and mask 4095, a
            // is 4089. b is one frame older, so a delay of 10.25 takes three quarters of a and one
            // quarter of b.
            const int a = (w - whole[v]) & mask, b = (a - 1) & mask;
            const float l = ring[2 * a] + frac[v] * (ring[2 * b] - ring[2 * a]);
            const float r = ring[2 * a + 1] + frac[v] * (ring[2 * b + 1] - ring[2 * a + 1]);
            sumL += l * gainL[v];
            sumR += r * gainR[v];
        }

        w = (w + 1) & mask;
        left[i] = sumL * wet + inL * dry;
        if (right != nullptr)
            right[i] = sumR * wet + inR * dry;
    }

    _mm_store_ps(phases, phase);
    writeIndex = w;
}
} // namespace tarnvelle
