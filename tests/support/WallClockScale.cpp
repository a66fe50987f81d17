/*
 * Reads the stretch factor once and applies it to millisecond ceilings.
 */
#include "tests/support/WallClockScale.h"

#include <climits>
#include <cmath>
#include <cstdlib>

namespace tarnvelle::test
{
double wallClockScale()
{
    static const double scale = [] {
        const char* text = std::getenv("TARNVELLE_TEST_TIME_SCALE");
        if (text == nullptr)
            return 1.0;
        char* end = nullptr;
        const double value = std::strtod(text, &end);
        // Text such as "2x", "inf" or "0.5" counts as 1.
        return (end != text && *end == 0 && std::isfinite(value) && value >= 1.0) ? value : 1.0;
    }();
    return scale;
}

int scaledMs(int ceilingMs)
{
    // Rounds up: 5 ms at 1.5 gives 7.5, hence 8.
    const double scaled = std::ceil(ceilingMs * wallClockScale());
    return scaled >= (double) INT_MAX ? INT_MAX : (int) scaled;
}
} // namespace tarnvelle::test
