#pragma once

namespace tarnvelle::vectorkernels
{
// The register width an inner loop runs with. The 4-lane forms round every
// multiply and add on its own; the 8-lane forms need fused multiply-add too
// and rearrange the recursions around it, so they round differently (a few
// units in the last place) while computing the same filters and gains. The
// plug-ins take the widest the processor has. (512-bit registers measured
// slower here: the processor lowers its clock for them and divides no faster
// per lane.)
enum class Width
{
    sse = 4,
    avx2Fma = 8,
    // The 8-lane forms built for AVX-512VL: the same operations in the same
    // order, so the same bits as avx2Fma, with twice the registers to keep
    // the recursions' state and constants in.
    avx2FmaEvex = 9
};

bool isSupported(Width width) noexcept;
Width widestSupported() noexcept;

// The compressor's gain for one chunk of at most gainChunk levels: gains[i] =
// max(levels[i] * inverse, 1) to the power exponent, through fast log2 and
// exp2, good to about one part in 10^7 (either width). Works in place on
// gainChunk values, the ones from count on giving unity. With scaled given,
// the count samples there are also multiplied by their gains, in place.
constexpr int gainChunk = 64;
void compressorGains(float* levelsToGains, int count, float inverse, float exponent, Width width,
                     float* scaled = nullptr) noexcept;

// The compressor's two envelope followers over one chunk of count (at most
// gainChunk) samples: e = |x| + (|x| > e ? attack : release) * (e - |x|)
// (the 8-lane form as c * e + (1 - c) * |x|), each value written to
// levels[channel]; in[1] null follows one channel. Meanwhile the gains of the
// chunk before are computed in place in gains[channel] (null: none for that
// channel) from its gainCount levels, exactly as compressorGains does. The
// follower is one long serial chain that leaves most of the processor idle,
// so the wide form interleaves the gains with it. With scaled given, the
// gainCount samples at scaled[channel] (null: none) are also multiplied by
// that channel's gains, in place.
void followWhileGaining(const float* const* in, int count, float attack, float release, float* envelope,
                        float* const* levels, float* const* gains, int gainCount, float inverse, float exponent,
                        Width width, float* const* scaled = nullptr) noexcept;

// Runs count biquad stages (transposed direct form II, at most maxCascade) in
// series over a stereo block. coefficients[s] holds b0, b1, b2, a1, a2 of
// stage s (a0 = 1); memory[s][channel] its two state values, updated.
constexpr int maxCascade = 9;
void stereoCascade(const float (*coefficients)[5], float (*memory)[2][2], int count, float* left, float* right, int n,
                   Width width) noexcept;
} // namespace tarnvelle::vectorkernels
