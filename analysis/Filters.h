/*
 * Declares the coefficient types, the functions that design them and the functions that apply
 * them. A caller designs coefficients for one sample rate and passes them to a filter together
 * with samples of that same rate, which the coefficients do not record.
 */
#pragma once

#include <cstddef>
#include <vector>

namespace kivora {

// Biquad coefficients normalised by a0.
struct BiquadCoeffs {
    // The defaults pass a signal through unchanged. a1 and a2 are subtracted in the recursion, so
    // their signs must follow that convention.
    float b0 = 1.0f;
    float b1 = 0.0f;
    float b2 = 0.0f;
    float a1 = 0.0f;
    float a2 = 0.0f;
};

// Sections run in series; the functions that apply a cascade throw if there are none.
struct CascadedBiquad {
    std::vector<BiquadCoeffs> sections;
};

BiquadCoeffs highpass_coeffs(float cutoff, int sample_rate);
BiquadCoeffs lowpass_coeffs(float cutoff, int sample_rate);
BiquadCoeffs bandpass_coeffs(float center, float bandwidth, int sample_rate);
BiquadCoeffs notch_coeffs(float center, float bandwidth, int sample_rate);
CascadedBiquad highpass_coeffs_4th(float cutoff, int sample_rate);
CascadedBiquad lowpass_coeffs_4th(float cutoff, int sample_rate);

std::vector<float> apply_biquad(const float* input, size_t n, const BiquadCoeffs& c);
std::vector<float> apply_biquad(const std::vector<float>& input, const BiquadCoeffs& c);
std::vector<float> apply_biquad_filtfilt(const float* input, size_t n, const BiquadCoeffs& c);
std::vector<float> apply_cascade_filtfilt(const float* input, size_t n, const CascadedBiquad& cascade);
std::vector<float> preemphasis(const float* input, size_t n, float coefficient);

// The same filters over a signal in place, for signals too long to copy.
void apply_cascade_filtfilt_in_place(std::vector<float>& signal, const CascadedBiquad& cascade);
void preemphasis_in_place(std::vector<float>& signal, float coefficient);

}  // namespace kivora
