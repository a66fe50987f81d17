#pragma once

#include "PacedTestDevice.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <vector>

namespace tarnvelle::test
{
// A device's left output channel, sample after sample, for the whole run of
// a test binary, without a lock (the device thread writes, a test reads
// below `count`): a test reads from where it began listening.
struct HeardOutput
{
    explicit HeardOutput(int capacitySamples) : capacity(capacitySamples), samples((size_t) capacitySamples) {}

    void take(const juce::AudioBuffer<float>& block, int n)
    {
        auto at = count.load();
        for (int i = 0; i < n && at < capacity; ++i)
            samples[(size_t) at++] = block.getSample(0, i);
        count.store(at);
    }

    const int capacity;
    std::vector<float> samples;
    std::atomic<int> count { 0 };
};

// What a test device played on its left channel, kept block by block for a
// test to read by sample count.
struct PlayedAudio
{
    std::mutex mutex;
    std::vector<float> played;

    // The device's output tap.
    void take(const juce::AudioBuffer<float>& out, int channels, int samples)
    {
        if (channels <= 0)
            return;
        const std::lock_guard<std::mutex> lock(mutex);
        played.insert(played.end(), out.getReadPointer(0), out.getReadPointer(0) + samples);
    }

    void restart()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        played.clear();
    }

    size_t count()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return played.size();
    }

    // The peak of what was played between two sample counts since the last restart.
    float peak(size_t from, size_t to)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        float p = 0.0f;
        for (size_t i = from; i < std::min(to, played.size()); ++i)
            p = std::max(p, std::abs(played[i]));
        return p;
    }

    // The RMS level in dB of what was played since the last restart.
    double rmsDb()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        double sum = 0.0;
        for (auto v : played)
            sum += (double) v * v;
        return played.empty() ? -200.0 : 10.0 * std::log10(sum / (double) played.size() + 1e-30);
    }

    // A tone's frequency in Hz at `rate`, from the rising zero crossings of
    // what was played since the last restart (0 when there is too little).
    double frequencyAt(double rate)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        int first = -1, last = -1, crossings = 0;
        for (size_t i = 1; i < played.size(); ++i)
            if (played[i - 1] < 0.0f && played[i] >= 0.0f && std::abs(played[i]) + std::abs(played[i - 1]) > 1.0e-4f)
            {
                if (first < 0)
                    first = (int) i;
                last = (int) i;
                ++crossings;
            }
        return crossings < 10 ? 0.0 : (crossings - 1) * rate / (double) (last - first);
    }
};

// A real-time test device whose left output channel is kept.
struct CapturedDevice : PlayedAudio
{
    static constexpr const char* typeName = "Paced Capture";

    PacedTestDevice device { { typeName, "Capture", -1, [this](const juce::AudioBuffer<float>& out, int channels, int samples) {
                                  take(out, channels, samples);
                              } } };
};
} // namespace tarnvelle::test
