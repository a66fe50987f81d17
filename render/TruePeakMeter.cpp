/*
 * Finds the largest level a signal reaches at and between its samples by interpolating evenly
 * spaced positions. The constructor works out the filter taps once and splits them by position;
 * add() runs each block through them and raises two stored float peaks, which getPeak() reads. The
 * end of a block stays in the history buffer, so blocks must arrive in signal order but may be of
 * any length.
 */
#include "render/TruePeakMeter.h"

#include <algorithm>
#include <cmath>

#include <emmintrin.h>

namespace tarnvelle
{
TruePeakMeter::TruePeakMeter(double sampleRate, int channelCount) : channels(std::clamp(channelCount, 1, 2))
{
    const int factor = sampleRate < 96000.0 ? 4 : sampleRate < 192000.0 ? 2 : 0;
    // Leaves phases empty, which makes add() return at once and keeps the peak at 0.
    if (factor == 0)
        return;

    // The library's design, tap by tap; taps it treats as zero are left out.
    constexpr int taps = 49;
    constexpr double almostZero = 0.000001;
    phases.resize((size_t) factor);
    for (int j = 0; j < taps; ++j)
    {
        const double m = (double) j - (double) (taps - 1) / 2.0;
        double c = 1.0;
        if (std::fabs(m) > almostZero)
            c = std::sin(m * M_PI / factor) / (m * M_PI / factor);
        c *= 0.5 * (1 - std::cos(2 * M_PI * j / (taps - 1)));
        if (std::fabs(c) > almostZero)
        {
            // At factor 4, tap 45 belongs to phase 1 and reads 11 frames back.
            auto& phase = phases[(size_t) (j % factor)];
            phase.delays.push_back(j / factor);
            phase.weights.push_back(c);
            longestDelay = std::max(longestDelay, j / factor);
        }
    }
    // Before the first samples the interpolator holds silence.
    history.assign((size_t) longestDelay * 2, 0.0);
}

void TruePeakMeter::add(const float* const* input, int frames)
{
    if (phases.empty() || frames <= 0)
        return;

    // history: the last longestDelay frames, then this block's.
    if (history.size() < (size_t) (longestDelay + frames) * 2)
        history.resize((size_t) (longestDelay + frames) * 2, 0.0);
    // Taken after the resize, which may move the buffer. The longestDelay frames in front keep the
    // reads at now - 2 * delay inside it.
    double* h = history.data() + (size_t) longestDelay * 2;
    const float* right = input[channels - 1];
    for (int i = 0; i < frames; ++i)
    {
        h[2 * i] = (double) input[0][i];
        h[2 * i + 1] = (double) right[i];
    }

    const __m128 magnitudeBits = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    __m128 largest = _mm_setr_ps(peak[0], peak[1], 0.0f, 0.0f);
    for (int i = 0; i < frames; ++i)
    {
        const double* now = h + 2 * i;
        for (const auto& phase : phases)
        {
            __m128d sum = _mm_setzero_pd();
            const size_t count = phase.delays.size();
            for (size_t t = 0; t < count; ++t)
                sum = _mm_add_pd(sum, _mm_mul_pd(_mm_loadu_pd(now - 2 * phase.delays[t]), _mm_set1_pd(phase.weights[t])));
            largest = _mm_max_ps(largest, _mm_and_ps(_mm_cvtpd_ps(sum), magnitudeBits));
        }
    }
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, largest);
    peak[0] = lanes[0];
    peak[1] = lanes[1];
    // Also right for blocks shorter than the delay: with a delay of 11 and 4 new frames, frames 4
    // to 14 move to 0 to 10.
    std::copy(history.begin() + frames * 2, history.begin() + (frames + longestDelay) * 2, history.begin());
}

double TruePeakMeter::getPeak() const noexcept
{
    return (double) std::max(peak[0], channels > 1 ? peak[1] : 0.0f);
}
} // namespace tarnvelle
