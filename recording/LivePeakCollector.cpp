#include "recording/LivePeakCollector.h"

#include <algorithm>
#include <emmintrin.h>

namespace
{
// Folds n samples into a running minimum and maximum, four lanes at a time
// with two sets of lanes so neither chain waits on itself. A sample only
// replaces a bound it passes strictly, as std::min and std::max do, so a NaN
// never enters and the result is the same as the one-by-one loop.
void foldMinMax(const float* x, int n, float& lowest, float& highest) noexcept
{
    int i = 0;
    if (n >= 8)
    {
        __m128 low0 = _mm_set1_ps(lowest), low1 = low0, high0 = _mm_set1_ps(highest), high1 = high0;
        for (; i + 8 <= n; i += 8)
        {
            const __m128 a = _mm_loadu_ps(x + i), b = _mm_loadu_ps(x + i + 4);
            // _mm_min_ps(a, m) is a < m ? a : m, std::min(m, a) exactly.
            low0 = _mm_min_ps(a, low0);
            low1 = _mm_min_ps(b, low1);
            high0 = _mm_max_ps(a, high0);
            high1 = _mm_max_ps(b, high1);
        }
        alignas(16) float lows[8], highs[8];
        _mm_store_ps(lows, low0);
        _mm_store_ps(lows + 4, low1);
        _mm_store_ps(highs, high0);
        _mm_store_ps(highs + 4, high1);
        for (int k = 0; k < 8; ++k)
        {
            lowest = std::min(lowest, lows[k]);
            highest = std::max(highest, highs[k]);
        }
    }
    for (; i < n; ++i)
    {
        lowest = std::min(lowest, x[i]);
        highest = std::max(highest, x[i]);
    }
}
} // namespace

void LivePeakCollector::acceptInputBuffer(const audioengine::InputBufferView& view)
{
    if (view.numChannels <= 0 || view.channels == nullptr || ! active.load(std::memory_order_acquire))
        return;

    const auto requested = requestedGeneration.load(std::memory_order_acquire);
    if (requested != seenGeneration)
    {
        seenGeneration = requested;
        bucketLength = std::max<std::int32_t>(1, samplesPerBucket.load(std::memory_order_relaxed));
        samplesInBucket = 0;
        bucketMinLeft = bucketMaxLeft = bucketMinRight = bucketMaxRight = 0.0f;
        stereo.store(false, std::memory_order_relaxed);
        count.store(0, std::memory_order_relaxed);
        acknowledgedGeneration.store(requested, std::memory_order_release);
    }

    const float* left = view.channels[0];
    if (left == nullptr)
        return;
    const float* right = view.numChannels >= 2 ? view.channels[1] : nullptr;
    if (right != nullptr)
        stereo.store(true, std::memory_order_release);

    // Locals for the loop: the compiler keeps them in registers.
    float minL = bucketMinLeft, maxL = bucketMaxLeft, minR = bucketMinRight, maxR = bucketMaxRight;
    std::int32_t inBucket = samplesInBucket;
    std::int32_t published = count.load(std::memory_order_relaxed);
    const std::int32_t length = bucketLength;
    int frame = 0;

    while (frame < view.numFrames)
    {
        const int n = std::min(view.numFrames - frame, (int) (length - inBucket));
        foldMinMax(left + frame, n, minL, maxL);
        if (right != nullptr)
            foldMinMax(right + frame, n, minR, maxR);
        frame += n;
        inBucket += n;

        if (inBucket == length)
        {
            // A full array drops the bucket; the values are written before the
            // count that publishes them.
            if (published < maxBuckets)
            {
                minLeft[(size_t) published] = minL;
                maxLeft[(size_t) published] = maxL;
                minRight[(size_t) published] = minR;
                maxRight[(size_t) published] = maxR;
                count.store(++published, std::memory_order_release);
            }
            minL = maxL = minR = maxR = 0.0f;
            inBucket = 0;
        }
    }

    bucketMinLeft = minL;
    bucketMaxLeft = maxL;
    bucketMinRight = minR;
    bucketMaxRight = maxR;
    samplesInBucket = inBucket;
}

void LivePeakCollector::requestReset(int bucketSamples) noexcept
{
    samplesPerBucket.store(std::max(1, bucketSamples), std::memory_order_relaxed);
    requestedGeneration.fetch_add(1, std::memory_order_acq_rel);
    active.store(true, std::memory_order_release);
}

int LivePeakCollector::publishedCount() const noexcept
{
    if (acknowledgedGeneration.load(std::memory_order_acquire) != requestedGeneration.load(std::memory_order_acquire))
        return 0;
    return count.load(std::memory_order_acquire);
}
