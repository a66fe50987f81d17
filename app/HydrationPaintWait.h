#pragma once

#include <functional>
#include <utility>

namespace tarnvelle
{
// Waits, at most a bound, for the page to paint after a hydration step. The
// presentation flush function asks the view to present what it has.
class HydrationPaintWait
{
public:
    HydrationPaintWait(std::function<void()> flushPresentation, int boundMilliseconds)
        : flush(std::move(flushPresentation)), boundMs(boundMilliseconds)
    {
    }

    int getBoundMs() const noexcept { return boundMs; }
    void flushNow() const { if (flush) flush(); }

private:
    std::function<void()> flush;
    int boundMs;
};
} // namespace tarnvelle
