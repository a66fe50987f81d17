#pragma once

#include "audioengine/devices/WaveInputDevice.h"

#include <array>
#include <atomic>
#include <cstdint>

// Folds the input of one recording track into short min/max buckets on the
// audio thread and publishes them without locks for the message thread's
// live region pushes. The recorder asks for a reset by raising
// requestedGeneration; only the audio thread resets, and it acknowledges, so
// a reader never mixes buckets of two takes.
class LivePeakCollector : public audioengine::WaveInputDevice::Consumer
{
public:
    static constexpr int maxBuckets = 32768;

    ~LivePeakCollector() override = default;

    // Audio thread: no allocation, no lock, constant work per sample.
    void acceptInputBuffer(const audioengine::InputBufferView& view) override;

    // Message thread: asks the audio thread to start a new take with buckets
    // of the given length, and to accept audio.
    void requestReset(int bucketSamples) noexcept;
    void deactivate() noexcept { active.store(false); }
    bool isActive() const noexcept { return active.load(); }

    // Reader side: the published bucket count, 0 while the audio thread has
    // not yet made the reset asked for this take.
    int publishedCount() const noexcept;
    bool isStereo() const noexcept { return stereo.load(std::memory_order_acquire); }

    std::array<float, maxBuckets> minLeft {}, maxLeft {}, minRight {}, maxRight {};

private:
    std::atomic<bool> stereo { false };
    std::atomic<std::int32_t> count { 0 };
    std::atomic<bool> active { false };
    std::atomic<std::int32_t> requestedGeneration { 0 };
    std::atomic<std::int32_t> acknowledgedGeneration { 0 };
    std::atomic<std::int32_t> samplesPerBucket { 960 };

    // Audio thread only.
    std::int32_t seenGeneration = 0;
    std::int32_t bucketLength = 960;
    std::int32_t samplesInBucket = 0;
    float bucketMinLeft = 0.0f, bucketMaxLeft = 0.0f, bucketMinRight = 0.0f, bucketMaxRight = 0.0f;
};
