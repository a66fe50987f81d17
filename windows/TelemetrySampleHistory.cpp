#include "windows/TelemetrySampleHistory.h"

#include <algorithm>

namespace tarnvelle::telemetry
{
void SampleHistory::reset(int capacity)
{
    samples.assign((size_t) std::max(0, capacity), 0.0f);
    writePos = 0;
    filled = 0;
}

void SampleHistory::push(const float* data, int n)
{
    const int capacity = (int) samples.size();
    if (capacity == 0 || n <= 0)
        return;
    const int written = std::min(n, capacity);
    const float* source = data + (n - written);
    // At most two runs: up to the end of the ring, then from its start.
    const int firstRun = std::min(written, capacity - writePos);
    std::copy(source, source + firstRun, samples.begin() + writePos);
    std::copy(source + firstRun, source + written, samples.begin());
    writePos = (writePos + written) % capacity;
    filled = (int) std::min<long long>(capacity, (long long) filled + n);
}

void SampleHistory::latest(int n, std::vector<float>& out) const
{
    const int capacity = (int) samples.size();
    n = std::min(n, capacity);
    if (n <= 0)
    {
        out.clear();
        return;
    }
    out.resize((size_t) n);
    const int k = std::min(filled, n);
    std::fill(out.begin(), out.begin() + (n - k), 0.0f);
    // The newest k samples end just before writePos, in at most two runs.
    const int start = (writePos - k + capacity) % capacity;
    const int firstRun = std::min(k, capacity - start);
    auto target = out.begin() + (n - k);
    std::copy(samples.begin() + start, samples.begin() + start + firstRun, target);
    std::copy(samples.begin(), samples.begin() + (k - firstRun), target + firstRun);
}
} // namespace tarnvelle::telemetry
