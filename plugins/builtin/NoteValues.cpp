/*
 * Turns a note parameter's value into a slot of the table of beat lengths.
 */
#include "plugins/builtin/NoteValues.h"

#include <algorithm>
#include <cmath>

namespace tarnvelle::notevalues
{
const double beats[16] = { 0.25, 0.5, 1.0, 2.0, 4.0, 0.375, 0.75, 1.5, 3.0, 1.0 / 6.0, 1.0 / 3.0, 2.0 / 3.0, 4.0 / 3.0, 0.125, 8.0, 16.0 };

int indexFor(float value) noexcept
{
    // NaN would pass through clamp, and casting it to int is undefined.
    if (! std::isfinite(value))
        return 0;
    return (int) std::clamp(std::nearbyint(value), 0.0f, 15.0f);
}
} // namespace tarnvelle::notevalues
