/*
 * Declares the numeric helpers for array statistics, pitch scales and frame timing; array
 * functions take a bare pointer and a count, and the caller owns all buffers.
 */
#pragma once

#include <string>

namespace kivora {

float cosine_similarity(const float* a, const float* b, int n);
float pearson_correlation(const float* a, const float* b, int n);
// output needs room for n values.
void power_to_db(const float* input, int n, float ref, float amin, float top_db, float* output);
// output needs room for max_lag values, even when that exceeds n.
void compute_autocorrelation(const float* x, int n, int max_lag, float* output);
float percentile(const float* x, int n, float p);
float median(const float* x, int n);

float hz_to_mel(float hz);
float mel_to_hz(float mel);
float hz_to_mel_htk(float hz);
float mel_to_hz_htk(float mel);
float hz_to_midi(float hz);
float midi_to_hz(float midi);
std::string hz_to_note(float hz);
// Returns 0 for text that is not a note.
float note_to_hz(const std::string& note);

float frames_to_time(int frames, int sample_rate, int hop_length);
int time_to_frames(float seconds, int sample_rate, int hop_length);
float samples_to_time(int samples, int sample_rate);
int time_to_samples(float seconds, int sample_rate);
float bin_to_hz(int bin, int sample_rate, int n_fft);
int hz_to_bin(float hz, int sample_rate, int n_fft);

}  // namespace kivora
