/*
 * Holds the constant tables behind the amp models, cabinets and tone stacks, and hands out
 * references to their rows. The tables last for the whole program, so callers may keep the
 * references.
 */
#include "plugins/builtin/amp/AmpVoicing.h"

namespace tarnvelle::amp
{
namespace
{
// The second row, for example, drives from 6 to 36 dB into shaper 1 with asymmetry 0.25, then
// trims by 9.1 dB.
constexpr ModelSpec guitarModels[4] {
    { 0.0, 24.0, 0, 0.0, 0, 0, -1.9 },
    { 6.0, 36.0, 1, 0.25, 1, 1, -9.1 },
    { 12.0, 48.0, 1, 0.15, 2, 1, -10.3 },
    { 18.0, 54.0, 2, 0.0, 3, 1, -10.2 },
};

// The tone stack column is unused for bass, whose tone controls are plain shelves and a bell.
constexpr ModelSpec bassModels[4] {
    { 0.0, 18.0, 0, 0.0, 0, 0, -4.9 },
    { 6.0, 30.0, 1, 0.2, 0, 0, -11.4 },
    { 12.0, 42.0, 2, 0.0, 4, 0, -16.0 },
    { 0.0, 12.0, 3, 0.0, 0, 0, -3.2 },
};

constexpr CabSpec guitarCabs[4] {
    { false, 100.0, 0.71, 2500.0, 4.0, 1.5, 6000.0 },
    { false, 80.0, 1.0, 2000.0, 3.0, 1.5, 5500.0 },
    { false, 60.0, 1.4, 1800.0, 2.0, 1.5, 5000.0 },
    { true, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0 },
};

constexpr CabSpec bassCabs[4] {
    { false, 35.0, 1.2, 600.0, 2.0, 1.2, 4000.0 },
    { false, 45.0, 1.0, 900.0, 3.0, 1.2, 5000.0 },
    { false, 30.0, 1.1, 700.0, 2.5, 1.2, 4500.0 },
    { true, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0 },
};

constexpr ToneStackParts toneStacks[2] {
    { 250e-12, 20e-9, 20e-9, 250e3, 1e6, 25e3, 56e3 },
    { 470e-12, 22e-9, 22e-9, 220e3, 1e6, 22e3, 33e3 },
};

int row(int index) noexcept
{
    // -2 gives row 0 and 7 gives row 3.
    return index < 0 ? 0 : (index > 3 ? 3 : index);
}
} // namespace

const ModelSpec& modelSpec(Kind kind, int index) noexcept
{
    return kind == guitar ? guitarModels[row(index)] : bassModels[row(index)];
}

const CabSpec& cabSpec(Kind kind, int index) noexcept
{
    return kind == guitar ? guitarCabs[row(index)] : bassCabs[row(index)];
}

const ToneStackParts& toneStackParts(int set) noexcept
{
    return toneStacks[set == 0 ? 0 : 1];
}
} // namespace tarnvelle::amp
