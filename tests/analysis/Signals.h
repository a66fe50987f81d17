/*
 * Builds deterministic mono test audio as plain float vectors, so a test knows in advance where
 * the clicks, pitches and beats lie. Functions that return a vector size it from seconds times
 * rate, with the fraction dropped; the append functions grow the caller's buffer instead, so
 * successive calls lay sections end to end. Noise comes from a linear congruential generator kept
 * in a local seed, which makes repeated calls with the same arguments give identical samples.
 * Overlapping sounds are summed without clipping, so callers must leave headroom when mixing.
 */
#pragma once

// Generated test signals with exact ground truth.

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace kivora::testsignals {

constexpr double kPi = 3.14159265358979323846;

// Equal temperament around A4: note 69 gives 440 Hz, 81 gives 880 Hz and 64 gives about 329.63 Hz.
inline double midi_hz(int note) {
    return 440.0 * std::pow(2.0, (note - 69) / 12.0);
}

// Short decaying noise-burst clicks every `interval` seconds from `first`.
inline std::vector<float> click_track(double bpm, double seconds, int rate, double first = 0.0) {
    std::vector<float> x(static_cast<size_t>(seconds * rate), 0.0f);
    // bpm must be positive, or t would not advance to the end of the track. At 120 bpm the clicks
    // start 0.5 s apart, which is 11025 samples at 22050 Hz.
    const double interval = 60.0 / bpm;
    uint32_t seed = 12345;
    for (double t = first; t < seconds; t += interval) {
        const size_t start = static_cast<size_t>(std::llround(t * rate));
        const size_t len = static_cast<size_t>(0.03 * rate);
        for (size_t i = 0; i < len && start + i < x.size(); ++i) {
            seed = seed * 1664525u + 1013904223u;
            // The top 24 bits of the seed span 0 to 16777215, so dividing by 2^23 and subtracting
            // 1 gives values from -1 up to just below 1.
            const double noise = (static_cast<double>(seed >> 8) / 8388608.0) - 1.0;
            const double env = std::exp(-static_cast<double>(i) / (0.004 * rate));
            x[start + i] += static_cast<float>(0.8 * noise * env);
        }
    }
    return x;
}

// A chord of MIDI notes, each a few decaying harmonics, appended to `out`.
inline void append_chord(std::vector<float>& out, std::initializer_list<int> notes, double seconds, int rate) {
    const size_t n = static_cast<size_t>(seconds * rate);
    const size_t base = out.size();
    out.resize(base + n, 0.0f);
    for (int note : notes) {
        const double f = midi_hz(note);
        for (int h = 1; h <= 4; ++h) {
            const double fh = f * h;
            // Harmonics rise with h, so the first one at or above half the sample rate ends the
            // loop; the higher ones would alias too.
            if (fh >= rate / 2.0)
                break;
            // The four amplitudes sum to 0.25 per note (0.12 + 0.06 + 0.04 + 0.03), so a triad
            // stays within 0.75.
            const double amp = 0.12 / h;
            for (size_t i = 0; i < n; ++i) {
                const double t = static_cast<double>(i) / rate;
                const double attack = std::min(1.0, t / 0.01);
                const double release = std::min(1.0, (seconds - t) / 0.02);
                out[base + i] += static_cast<float>(amp * attack * release * std::sin(2.0 * kPi * fh * t));
            }
        }
    }
}

inline std::vector<float> sine(double hz, double seconds, int rate, double amplitude = 0.5) {
    std::vector<float> x(static_cast<size_t>(seconds * rate));
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(amplitude * std::sin(2.0 * kPi * hz * static_cast<double>(i) / rate));
    return x;
}

// A decaying noise-burst click of `gain` added at `time` seconds.
inline void add_click(std::vector<float>& x, double time, int rate, double gain = 0.8, uint32_t seed = 777) {
    const size_t start = static_cast<size_t>(std::llround(time * rate));
    const size_t len = static_cast<size_t>(0.03 * rate);
    for (size_t i = 0; i < len && start + i < x.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        const double noise = (static_cast<double>(seed >> 8) / 8388608.0) - 1.0;
        x[start + i] += static_cast<float>(gain * noise * std::exp(-static_cast<double>(i) / (0.004 * rate)));
    }
}

// Uniform white noise in [-amplitude, amplitude].
inline std::vector<float> white_noise(double seconds, int rate, double amplitude = 0.5, uint32_t seed = 99) {
    std::vector<float> x(static_cast<size_t>(seconds * rate));
    for (float& v : x) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<float>(amplitude * ((static_cast<double>(seed >> 8) / 8388608.0) - 1.0));
    }
    return x;
}

// A sine whose frequency rises exponentially from f0 to f1.
inline std::vector<float> exp_sweep(double f0, double f1, double seconds, int rate, double amplitude = 0.5) {
    std::vector<float> x(static_cast<size_t>(seconds * rate));
    const double k = std::log(f1 / f0) / seconds;
    for (size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        // The phase is the integral of f0 * exp(k * t), not frequency times time. f0 and f1 must
        // differ, because equal values make k zero and the division undefined.
        x[i] = static_cast<float>(amplitude * std::sin(2.0 * kPi * f0 * (std::exp(k * t) - 1.0) / k));
    }
    return x;
}

// A drum pattern at `bpm`: kick on beats 1 and 3, snare on 2 and 4 (a noise
// burst), a hi-hat tick on every eighth; appended to `out` for `bars` bars.
inline void append_drums(std::vector<float>& out, double bpm, int bars, int rate, double gain = 1.0) {
    const double beat = 60.0 / bpm;
    const size_t base = out.size();
    out.resize(base + static_cast<size_t>(bars * 4 * beat * rate), 0.0f);
    uint32_t seed = 4242;
    for (int b = 0; b < bars * 4; ++b) {
        const size_t at = base + static_cast<size_t>(std::llround(b * beat * rate));
        const bool kick = b % 2 == 0;
        for (size_t i = 0; i < static_cast<size_t>(0.15 * rate) && at + i < out.size(); ++i) {
            const double t = static_cast<double>(i) / rate;
            // Noise is drawn on kick beats as well, though only the snare uses it, so the sequence
            // advances on both kinds of beat.
            seed = seed * 1664525u + 1013904223u;
            const double noise = (static_cast<double>(seed >> 8) / 8388608.0) - 1.0;
            const double v = kick ? 0.9 * std::sin(2.0 * kPi * (55.0 + 90.0 * std::exp(-t / 0.02)) * t) * std::exp(-t / 0.08)
                                  : 0.6 * noise * std::exp(-t / 0.04);
            out[at + i] += static_cast<float>(gain * v);
        }
        for (int half = 0; half < 2; ++half) {
            const size_t hat = base + static_cast<size_t>(std::llround((b + 0.5 * half) * beat * rate));
            for (size_t i = 0; i < static_cast<size_t>(0.02 * rate) && hat + i < out.size(); ++i) {
                seed = seed * 1664525u + 1013904223u;
                const double noise = (static_cast<double>(seed >> 8) / 8388608.0) - 1.0;
                out[hat + i] += static_cast<float>(gain * 0.25 * noise * std::exp(-static_cast<double>(i) / (0.003 * rate)));
            }
        }
    }
}

}  // namespace kivora::testsignals
