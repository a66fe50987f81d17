#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

// Elementary functions for the synthesizer's per-sample paths, without a
// library call or a branch on the value: the library's tanh spends most of
// its time in expm1 and in branches on the sign, per sample and track.
// Accurate to about two float steps (three parts in 10^7), far under what
// the ear or a 24-bit file resolves.
namespace tarnvelle::instruments
{
// 2^t for t in [-126, 127] (clamped there), within 3e-7 of it relatively.
inline float exp2Approx(float t) noexcept
{
    t = std::clamp(t, -126.0f, 127.0f);
    // Nearest integer and the rest in [-0.5, 0.5], without a rounding call.
    const int whole = (int) (t + 256.5f) - 256;
    const float y = (t - (float) whole) * 0.693147180559945309f;
    // e^y by its series to the sixth power: what it leaves out is under
    // 1.3e-7 of the result. Summed in pairs of terms rather than one after
    // another, so that a voice waits on four steps instead of twelve.
    const float y2 = y * y;
    const float low = 1.0f + y, middle = 0.5f + y * (1.0f / 6.0f), high = 1.0f / 24.0f + y * (1.0f / 120.0f);
    const float p = low + y2 * (middle + y2 * (high + y2 * (1.0f / 720.0f)));
    const auto bits = (uint32_t) (whole + 127) << 23;
    float scale;
    std::memcpy(&scale, &bits, sizeof(scale));
    return p * scale;
}

// tanh(x) within 2e-7 anywhere: 1 - 2 / (e^2|x| + 1) with the sign of x.
// Past 9.5 that rounds to exactly 1, as the library's does.
inline float tanhApprox(float x) noexcept
{
    const float a = std::min(std::fabs(x), 9.5f);
    const float e = exp2Approx(a * 2.88539008177792681f);
    return std::copysign(1.0f - 2.0f / (e + 1.0f), x);
}
} // namespace tarnvelle::instruments
