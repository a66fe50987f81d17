#include "recording/LivePeakCollector.h"

#include <algorithm>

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
        for (int i = 0; i < n; ++i)
        {
            minL = std::min(minL, left[frame + i]);
            maxL = std::max(maxL, left[frame + i]);
        }
        if (right != nullptr)
            for (int i = 0; i < n; ++i)
            {
                minR = std::min(minR, right[frame + i]);
                maxR = std::max(maxR, right[frame + i]);
            }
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
