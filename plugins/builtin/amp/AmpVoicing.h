#pragma once

namespace tarnvelle::amp
{
enum Kind : int
{
    guitar = 0,
    bass = 1
};

// One amp model: drive range, waveshaper, pre-emphasis, tone-stack parts
// and the level trim after the shaper.
struct ModelSpec
{
    double minGainDb;
    double maxGainDb;
    int stage;
    double asymmetry;
    int preEmphasis;
    int toneStackSet;
    double trimDb;
};

// One cabinet: a resonant high-pass, a mid bell and a fourth-order high cut;
// a bypassed row stands for no cabinet at all.
struct CabSpec
{
    bool bypass;
    double lowHz, lowQ, midHz, midDb, midQ, highCutHz;
};

// Component values of the passive guitar tone stack (farads, ohms).
struct ToneStackParts
{
    double c1, c2, c3, r1, r2, r3, r4;
};

// Rows of the kind's tables; indices outside 0..3 take the nearest end.
const ModelSpec& modelSpec(Kind kind, int index) noexcept;
const CabSpec& cabSpec(Kind kind, int index) noexcept;
const ToneStackParts& toneStackParts(int set) noexcept;
} // namespace tarnvelle::amp
