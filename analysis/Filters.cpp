#include "analysis/Filters.h"

#include <algorithm>
#include <cmath>

#include "analysis/KivoraException.h"

namespace kivora {

namespace {

constexpr float kTwoPi = 6.2831855f;

void validate(float frequency, int sample_rate, float bandwidth = 1.0f) {
    if (!(frequency > 0.0f) || sample_rate <= 0 || !(bandwidth > 0.0f))
        throw_invalid_parameter();
    if (!(frequency < 0.5f * static_cast<float>(sample_rate)))
        throw_invalid_parameter();
}

struct Angle {
    float c;
    float s;
};

Angle angle(float frequency, int sample_rate) {
    const float w0 = frequency * kTwoPi / static_cast<float>(sample_rate);
    return {std::cos(w0), std::sin(w0)};
}

BiquadCoeffs normalised(float b0, float b1, float b2, float a0, float a1, float a2) {
    return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

BiquadCoeffs highpass_section(Angle w, float alpha) {
    return normalised((1.0f + w.c) / 2.0f, -(1.0f + w.c), (1.0f + w.c) / 2.0f, 1.0f + alpha, -2.0f * w.c, 1.0f - alpha);
}

BiquadCoeffs lowpass_section(Angle w, float alpha) {
    return normalised((1.0f - w.c) / 2.0f, 1.0f - w.c, (1.0f - w.c) / 2.0f, 1.0f + alpha, -2.0f * w.c, 1.0f - alpha);
}

}  // namespace

BiquadCoeffs highpass_coeffs(float cutoff, int sample_rate) {
    validate(cutoff, sample_rate);
    const Angle w = angle(cutoff, sample_rate);
    return highpass_section(w, w.s / 1.4142135f);
}

BiquadCoeffs lowpass_coeffs(float cutoff, int sample_rate) {
    validate(cutoff, sample_rate);
    const Angle w = angle(cutoff, sample_rate);
    return lowpass_section(w, w.s / 1.4142135f);
}

BiquadCoeffs bandpass_coeffs(float center, float bandwidth, int sample_rate) {
    validate(center, sample_rate, bandwidth);
    const Angle w = angle(center, sample_rate);
    const float alpha = w.s / (2.0f * center / bandwidth);
    return normalised(alpha, 0.0f, -alpha, 1.0f + alpha, -2.0f * w.c, 1.0f - alpha);
}

BiquadCoeffs notch_coeffs(float center, float bandwidth, int sample_rate) {
    validate(center, sample_rate, bandwidth);
    const Angle w = angle(center, sample_rate);
    const float alpha = w.s / (2.0f * center / bandwidth);
    return normalised(1.0f, -2.0f * w.c, 1.0f, 1.0f + alpha, -2.0f * w.c, 1.0f - alpha);
}

CascadedBiquad highpass_coeffs_4th(float cutoff, int sample_rate) {
    validate(cutoff, sample_rate);
    const Angle w = angle(cutoff, sample_rate);
    return {{highpass_section(w, w.s / 1.0823922f), highpass_section(w, w.s / 2.613126f)}};
}

CascadedBiquad lowpass_coeffs_4th(float cutoff, int sample_rate) {
    validate(cutoff, sample_rate);
    const Angle w = angle(cutoff, sample_rate);
    return {{lowpass_section(w, w.s / 1.0823922f), lowpass_section(w, w.s / 2.613126f)}};
}

std::vector<float> apply_biquad(const float* input, size_t n, const BiquadCoeffs& c) {
    if (n == 0)
        return {};
    if (input == nullptr)
        throw_invalid_parameter();
    std::vector<float> out(n);
    float z1 = 0.0f, z2 = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        const float x = input[i];
        const float y = c.b0 * x + z1;
        z1 = c.b1 * x - c.a1 * y + z2;
        z2 = c.b2 * x - c.a2 * y;
        out[i] = y;
    }
    return out;
}

std::vector<float> apply_biquad(const std::vector<float>& input, const BiquadCoeffs& c) {
    return apply_biquad(input.data(), input.size(), c);
}

std::vector<float> apply_biquad_filtfilt(const float* input, size_t n, const BiquadCoeffs& c) {
    if (input == nullptr || n == 0)
        throw_invalid_parameter();
    std::vector<float> forward = apply_biquad(input, n, c);
    std::reverse(forward.begin(), forward.end());
    std::vector<float> backward = apply_biquad(forward.data(), n, c);
    std::reverse(backward.begin(), backward.end());
    return backward;
}

std::vector<float> apply_cascade_filtfilt(const float* input, size_t n, const CascadedBiquad& cascade) {
    if (input == nullptr || n == 0 || cascade.sections.empty())
        throw_invalid_parameter();
    std::vector<float> signal(input, input + n);
    for (const auto& section : cascade.sections)
        signal = apply_biquad_filtfilt(signal.data(), n, section);
    return signal;
}

std::vector<float> preemphasis(const float* input, size_t n, float coefficient) {
    if (n == 0)
        return {};
    if (input == nullptr)
        throw_invalid_parameter();
    std::vector<float> out(n);
    out[0] = input[0];
    for (size_t j = 1; j < n; ++j)
        out[j] = input[j] - coefficient * input[j - 1];
    return out;
}

}  // namespace kivora
