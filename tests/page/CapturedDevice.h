#pragma once

#include "PacedTestDevice.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

namespace tarnvelle::test
{
// A real-time test device whose left output channel is kept, block by block,
// for a test to read by sample count.
struct CapturedDevice
{
    static constexpr const char* typeName = "Paced Capture";

    std::mutex mutex;
    std::vector<float> played;
    PacedTestDevice device { { typeName, "Capture", -1, [this](const juce::AudioBuffer<float>& out, int channels, int samples) {
                                  if (channels <= 0)
                                      return;
                                  const std::lock_guard<std::mutex> lock(mutex);
                                  played.insert(played.end(), out.getReadPointer(0), out.getReadPointer(0) + samples);
                              } } };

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
};
} // namespace tarnvelle::test
