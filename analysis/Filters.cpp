/*
 * Designs second-order filter sections and runs them over signals. Each design function validates
 * its arguments, turns the frequency into the cosine and sine of its angle per sample, and returns
 * coefficients already divided by a0. The filtering functions share one in-place loop: the copying
 * variants duplicate the input and then call it, while the zero-phase variants run it forwards and
 * backwards.
 */
#include "analysis/Filters.h"

#include <algorithm>
#include <cmath>

#include "analysis/KivoraException.h"

namespace kivora {

namespace {

constexpr float kTwoPi = 6.2831855f;

// The comparisons are negated so that NaN is rejected as well. The frequency must lie strictly
// below half the sample rate: at 48000 Hz, 24000 Hz itself throws. Designs without a bandwidth
// rely on the default of 1 to pass that test.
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
    // Radians per sample: 12000 Hz at 48000 Hz is a quarter turn, so c is about 0 and s about 1.
    const float w0 = frequency * kTwoPi / static_cast<float>(sample_rate);
    return {std::cos(w0), std::sin(w0)};
}

BiquadCoeffs normalised(float b0, float b1, float b2, float a0, float a1, float a2) {
    // Here a0 is 1 + alpha with a positive alpha, so the division is defined, and the filter loop
    // needs none per sample.
    return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

// The three numerator terms add up to 0, so a constant input is removed.
BiquadCoeffs highpass_section(Angle w, float alpha) {
    return normalised((1.0f + w.c) / 2.0f, -(1.0f + w.c), (1.0f + w.c) / 2.0f, 1.0f + alpha, -2.0f * w.c, 1.0f - alpha);
}

// Numerator and denominator both add up to 2 x (1 - c), so a constant input passes with gain 1.
BiquadCoeffs lowpass_section(Angle w, float alpha) {
    return normalised((1.0f - w.c) / 2.0f, 1.0f - w.c, (1.0f - w.c) / 2.0f, 1.0f + alpha, -2.0f * w.c, 1.0f - alpha);
}

}  // namespace

BiquadCoeffs highpass_coeffs(float cutoff, int sample_rate) {
    validate(cutoff, sample_rate);
    const Angle w = angle(cutoff, sample_rate);
    // alpha is sin(w0) / (2Q); the divisor is 2Q for Q = 0.7071, the Butterworth response.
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
    // Q is center / bandwidth: 1000 Hz with a bandwidth of 100 Hz gives Q = 10 and alpha = s / 20.
    const float alpha = w.s / (2.0f * center / bandwidth);
    return normalised(alpha, 0.0f, -alpha, 1.0f + alpha, -2.0f * w.c, 1.0f - alpha);
}

BiquadCoeffs notch_coeffs(float center, float bandwidth, int sample_rate) {
    validate(center, sample_rate, bandwidth);
    const Angle w = angle(center, sample_rate);
    const float alpha = w.s / (2.0f * center / bandwidth);
    // The numerator is zero exactly at the center frequency, and bandwidth acts only through the
    // denominator.
    return normalised(1.0f, -2.0f * w.c, 1.0f, 1.0f + alpha, -2.0f * w.c, 1.0f - alpha);
}

CascadedBiquad highpass_coeffs_4th(float cutoff, int sample_rate) {
    validate(cutoff, sample_rate);
    const Angle w = angle(cutoff, sample_rate);
    // A fourth-order Butterworth filter is two sections at one cutoff with Q of 0.5412 and 1.3066;
    // the divisors are twice those values. Two equal sections would not give that response.
    return {{highpass_section(w, w.s / 1.0823922f), highpass_section(w, w.s / 2.613126f)}};
}

CascadedBiquad lowpass_coeffs_4th(float cutoff, int sample_rate) {
    validate(cutoff, sample_rate);
    const Angle w = angle(cutoff, sample_rate);
    return {{lowpass_section(w, w.s / 1.0823922f), lowpass_section(w, w.s / 2.613126f)}};
}


std::vector<float> apply_biquad(const std::vector<float>& input, const BiquadCoeffs& c) {
    return apply_biquad(input.data(), input.size(), c);
}

namespace {

// One biquad over the n values of a signal in place, from the first or
// from the last.
void biquad_in_place(float* signal, size_t n, bool backwards, const BiquadCoeffs& c) {
    // The state starts at zero in every call, so nothing carries over between passes or blocks.
    float z1 = 0.0f, z2 = 0.0f;
    for (size_t k = 0; k < n; ++k) {
        float& v = signal[backwards ? n - 1 - k : k];
        // v refers to the output slot as well, so the input is copied before it is overwritten. z1
        // must be updated before z2, since it needs the previous z2.
        const float x = v;
        const float y = c.b0 * x + z1;
        z1 = c.b1 * x - c.a1 * y + z2;
        z2 = c.b2 * x - c.a2 * y;
        v = y;
    }
}

// Forwards, then backwards: the backward pass is the forward filter of the
// reversed signal, read in reverse.
void filtfilt_in_place(float* signal, size_t n, const BiquadCoeffs& c) {
    // Two passes cancel the phase shift and square the gain: a Butterworth cutoff at -3 dB ends up
    // at -6 dB.
    biquad_in_place(signal, n, false, c);
    biquad_in_place(signal, n, true, c);
}

}  // namespace

std::vector<float> apply_biquad(const float* input, size_t n, const BiquadCoeffs& c) {
    // Length is tested first, so a null pointer with zero samples returns an empty result here;
    // the zero-phase variants throw for it.
    if (n == 0)
        return {};
    if (input == nullptr)
        throw_invalid_parameter();
    std::vector<float> out(input, input + n);
    biquad_in_place(out.data(), n, false, c);
    return out;
}

std::vector<float> apply_biquad_filtfilt(const float* input, size_t n, const BiquadCoeffs& c) {
    if (input == nullptr || n == 0)
        throw_invalid_parameter();
    std::vector<float> signal(input, input + n);
    filtfilt_in_place(signal.data(), n, c);
    return signal;
}

std::vector<float> apply_cascade_filtfilt(const float* input, size_t n, const CascadedBiquad& cascade) {
    if (input == nullptr || n == 0 || cascade.sections.empty())
        throw_invalid_parameter();
    std::vector<float> signal(input, input + n);
    apply_cascade_filtfilt_in_place(signal, cascade);
    return signal;
}

void apply_cascade_filtfilt_in_place(std::vector<float>& signal, const CascadedBiquad& cascade) {
    if (signal.empty() || cascade.sections.empty())
        throw_invalid_parameter();
    // Each section finishes both directions before the next one starts on its result.
    for (const auto& section : cascade.sections)
        filtfilt_in_place(signal.data(), signal.size(), section);
}

std::vector<float> preemphasis(const float* input, size_t n, float coefficient) {
    if (n == 0)
        return {};
    if (input == nullptr)
        throw_invalid_parameter();
    std::vector<float> out(input, input + n);
    preemphasis_in_place(out, coefficient);
    return out;
}

// The first sample has no predecessor and stays as it is: {1, 2, 3} with coefficient 0.5 becomes
// {1, 1.5, 2}.
void preemphasis_in_place(std::vector<float>& signal, float coefficient) {
    // From the end, so that each sample's predecessor is still its input.
    for (size_t j = signal.size(); j-- > 1;)
        signal[j] = signal[j] - coefficient * signal[j - 1];
}

}  // namespace kivora
