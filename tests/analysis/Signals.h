#pragma once

// Generated test signals with exact ground truth.

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace kivora::testsignals {

constexpr double kPi = 3.14159265358979323846;

inline double midi_hz(int note) {
    return 440.0 * std::pow(2.0, (note - 69) / 12.0);
}

// Short decaying noise-burst clicks every `interval` seconds from `first`.
inline std::vector<float> click_track(double bpm, double seconds, int rate, double first = 0.0) {
    std::vector<float> x(static_cast<size_t>(seconds * rate), 0.0f);
    const double interval = 60.0 / bpm;
    uint32_t seed = 12345;
    for (double t = first; t < seconds; t += interval) {
        const size_t start = static_cast<size_t>(std::llround(t * rate));
        const size_t len = static_cast<size_t>(0.03 * rate);
        for (size_t i = 0; i < len && start + i < x.size(); ++i) {
            seed = seed * 1664525u + 1013904223u;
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
            if (fh >= rate / 2.0)
                break;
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

}  // namespace kivora::testsignals
