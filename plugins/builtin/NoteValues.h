#pragma once

namespace tarnvelle::notevalues
{
// Lengths of the tempo-synchronised note values in quarter-note beats.
extern const double beats[16];
// A note parameter's value as an index into the table: nearest, ties to
// even, clamped.
int indexFor(float value) noexcept;
} // namespace tarnvelle::notevalues
