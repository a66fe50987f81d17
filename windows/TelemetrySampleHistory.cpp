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
    for (int i = 0; i < written; ++i)
    {
        samples[(size_t) writePos] = source[i];
        writePos = (writePos + 1) % capacity;
    }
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
    out.assign((size_t) n, 0.0f);
    const int k = std::min(filled, n);
    for (int i = 0; i < k; ++i)
    {
        const int index = ((writePos - k + i) % capacity + capacity) % capacity;
        out[(size_t) (n - k + i)] = samples[(size_t) index];
    }
}
} // namespace tarnvelle::telemetry
