#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

// Elementary functions for the synthesizer's per-sample paths, without a
// library call: the library's tanh spends most of its time in expm1 and in
// branches on the sign, its power in cases a level in [0, 1] never meets.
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
    // 1.3e-7 of the result.
    float p = 1.0f / 720.0f;
    p = p * y + 1.0f / 120.0f;
    p = p * y + 1.0f / 24.0f;
    p = p * y + 1.0f / 6.0f;
    p = p * y + 0.5f;
    p = p * y + 1.0f;
    p = p * y + 1.0f;
    const auto bits = (uint32_t) (whole + 127) << 23;
    float scale;
    std::memcpy(&scale, &bits, sizeof(scale));
    return p * scale;
}

// log2(x) for a normal x > 0, within 1.5e-7 of it (of |log2 x| past 1).
inline float log2Approx(float x) noexcept
{
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof(bits));
    int whole = (int) ((bits >> 23) & 0xffu) - 127;
    // The mantissa in [sqrt(1/2), sqrt(2)), where the series below is short.
    bits = (bits & 0x007fffffu) | 0x3f800000u;
    float m;
    std::memcpy(&m, &bits, sizeof(m));
    if (m > 1.41421356f)
    {
        m *= 0.5f;
        ++whole;
    }
    // ln m = 2 (s + s^3/3 + s^5/5 + s^7/7 ...) with s = (m - 1) / (m + 1),
    // |s| < 0.172: what it leaves out is under 3e-8.
    const float s = (m - 1.0f) / (m + 1.0f);
    const float s2 = s * s;
    float p = 2.0f / 7.0f;
    p = p * s2 + 2.0f / 5.0f;
    p = p * s2 + 2.0f / 3.0f;
    p = p * s2 + 2.0f;
    return (float) whole + s * p * 1.44269504088896341f;
}

// base^exponent for a base in [0, 1] and an exponent > 0, the amplifier's
// curve: within 2.5e-7 of full scale, exactly 0 at 0 and 1 at 1.
inline float powApprox(float base, float exponent) noexcept
{
    if (base >= 1.0f)
        return 1.0f;
    if (base < std::numeric_limits<float>::min())
        return base > 0.0f ? std::pow(base, exponent) : 0.0f;
    return exp2Approx(exponent * log2Approx(base));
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
