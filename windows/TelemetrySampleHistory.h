#pragma once

#include <vector>

namespace tarnvelle::telemetry
{
// A ring of the most recent samples of one channel; allocation happens only
// when it is resized for a new sample rate.
struct SampleHistory
{
    void reset(int capacity);
    // Writes the last min(n, capacity) of the samples, oldest first.
    void push(const float* data, int n);
    // The newest n samples (at most the capacity), oldest first, with zeros in
    // front when fewer were ever pushed.
    void latest(int n, std::vector<float>& out) const;

    std::vector<float> samples;
    int writePos = 0;
    int filled = 0;
};
} // namespace tarnvelle::telemetry
