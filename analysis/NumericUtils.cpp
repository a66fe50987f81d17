/*
 * Compares and summarises float arrays and converts between units of pitch, time, frames, samples
 * and bins. The functions keep no state between calls; they share only constant tables and scale
 * factors. The array statistics answer 0 where a division would otherwise be by zero or nearly so,
 * such as for empty or constant input. The unit conversions at the end divide by the sample rate,
 * hop or FFT size unchecked, so callers must pass values above zero.
 */
#include "analysis/NumericUtils.h"

#include <algorithm>
#include <cmath>
#include <cctype>
#include <complex>
#include <vector>

#include "analysis/Fft.h"

namespace kivora {

float cosine_similarity(const float* a, const float* b, int n) {
    if (n <= 0)
        return 0.0f;
    // Dot product and both squared norms are gathered in one pass.
    float dot = 0.0f, na = 0.0f, nb = 0.0f;
    for (int i = 0; i < n; ++i) {
        dot += a[i] * b[i];
        na += a[i] * a[i];
        nb += b[i] * b[i];
    }
    // The roots are taken before multiplying, because the product of two large or tiny squared
    // norms could leave float range. An all-zero vector has no direction and scores 0.
    const float d = std::sqrt(na) * std::sqrt(nb);
    return d < 1e-10f ? 0.0f : dot / d;
}

float pearson_correlation(const float* a, const float* b, int n) {
    if (n <= 1)
        return 0.0f;
    float sa = 0.0f, sb = 0.0f;
    for (int i = 0; i < n; ++i) {
        sa += a[i];
        sb += b[i];
    }
    // Subtracting each mean makes the result blind to offset and scale: {1, 2, 3} against {10, 20,
    // 30} gives 1. If either input is constant its deviations vanish, and the result is 0 instead
    // of NaN.
    const float ma = sa / static_cast<float>(n);
    const float mb = sb / static_cast<float>(n);
    float sab = 0.0f, saa = 0.0f, sbb = 0.0f;
    for (int i = 0; i < n; ++i) {
        const float da = a[i] - ma, db = b[i] - mb;
        sab += da * db;
        saa += da * da;
        sbb += db * db;
    }
    const float d = std::sqrt(saa * sbb);
    return d < 1e-10f ? 0.0f : sab / d;
}

void power_to_db(const float* input, int n, float ref, float amin, float top_db, float* output) {
    // Both the reference and the values are raised to amin, which must be above zero to keep the
    // logarithm finite. With ref 1 and amin 1e-10, an input of 0 becomes -100 dB.
    const float ref_db = 10.0f * std::log10(std::max(ref, amin));
    for (int j = 0; j < n; ++j)
        output[j] = 10.0f * std::log10(std::max(input[j], amin)) - ref_db;
    // The peak is known only after the first pass, hence a second one. With a peak of 0 dB and
    // top_db 80, that -100 becomes -80. A negative top_db turns the limit off.
    if (n > 0 && top_db >= 0.0f) {
        const float floor = *std::max_element(output, output + n) - top_db;
        for (int j = 0; j < n; ++j)
            output[j] = std::max(output[j], floor);
    }
}

// Autocorrelation of the mean-free signal by way of its power spectrum, divided by its energy. All
// max_lag outputs are zeroed first, so lags from n upwards, and signals with almost no variation,
// read 0.
void compute_autocorrelation(const float* x, int n, int max_lag, float* output) {
    if (max_lag <= 0)
        return;
    std::fill(output, output + max_lag, 0.0f);
    if (n <= 0)
        return;
    float sum = 0.0f;
    for (int i = 0; i < n; ++i)
        sum += x[i];
    const float mean = sum / static_cast<float>(n);
    float energy = 0.0f;
    for (int i = 0; i < n; ++i)
        energy += (x[i] - mean) * (x[i] - mean);
    if (energy < 1e-10f)
        return;
    // The FFT's correlation is circular. Padding to at least 2n keeps the signal's end from
    // wrapping round onto its start: n = 5 gives 8, then 16.
    int m = 1;
    while (m < n)
        m *= 2;
    m *= 2;
    std::vector<float> buffer(static_cast<size_t>(m), 0.0f);
    for (int i = 0; i < n; ++i)
        buffer[static_cast<size_t>(i)] = x[i] - mean;
    std::vector<std::complex<float>> spectrum(static_cast<size_t>(m / 2 + 1));
    FFT fft(m);
    fft.forward(buffer.data(), spectrum.data());
    // The squared magnitude drops the phase; its inverse transform is the autocorrelation.
    for (auto& c : spectrum)
        c = {c.real() * c.real() + c.imag() * c.imag(), 0.0f};
    fft.inverse(spectrum.data(), buffer.data());
    const int count = std::min(n, max_lag);
    for (int k = 0; k < count; ++k)
        output[k] = buffer[static_cast<size_t>(k)] / energy;
}

float percentile(const float* x, int n, float p) {
    if (n <= 0)
        return 0.0f;
    std::vector<float> sorted(x, x + n);
    std::sort(sorted.begin(), sorted.end());
    // Outside 0..100 the position is clamped to the data, giving the extremes.
    float position = p / 100.0f * static_cast<float>(n - 1);
    // Written as a negation so that a NaN position also becomes 0 before the cast to int.
    if (!(position > 0.0f))
        position = 0.0f;
    position = std::min(position, static_cast<float>(n - 1));
    // Interpolates between neighbouring ranks: for p = 25 and n = 4 the position is 0.75, giving a
    // quarter of the lowest value plus three quarters of the next. At the last rank, j stays on i.
    const int i = static_cast<int>(position);
    const float frac = position - static_cast<float>(i);
    const int j = std::min(i + 1, n - 1);
    return (1.0f - frac) * sorted[static_cast<size_t>(i)] + frac * sorted[static_cast<size_t>(j)];
}

float median(const float* x, int n) {
    if (n <= 0)
        return 0.0f;
    std::vector<float> sorted(x, x + n);
    std::sort(sorted.begin(), sorted.end());
    const size_t h = static_cast<size_t>(n / 2);
    if (n % 2 == 1)
        return sorted[h];
    // An even count has two middle values, and their mean is returned: {1, 2, 4, 9} gives 3.
    return (sorted[h] + sorted[h - 1]) * 0.5f;
}

namespace {
// The scale is linear below 1000 Hz and logarithmic above. kMelBreak is 1000 / kMelStep, so both
// branches meet there; changing one constant alone would open a jump and break the inverse.
constexpr float kMelStep = 66.666664f;
constexpr float kMelBreak = 15.000001f;
constexpr float kLogStep = 0.068751775f;
}  // namespace

float hz_to_mel(float hz) {
    if (hz < 1000.0f)
        return hz / kMelStep;
    return kMelBreak + std::log(hz / 1000.0f) / kLogStep;
}

float mel_to_hz(float mel) {
    if (mel < kMelBreak)
        return mel * kMelStep;
    return 1000.0f * std::exp(kLogStep * (mel - kMelBreak));
}

float hz_to_mel_htk(float hz) {
    return 2595.0f * std::log10(1.0f + hz / 700.0f);
}

float mel_to_hz_htk(float mel) {
    return 700.0f * (std::pow(10.0f, mel / 2595.0f) - 1.0f);
}

// Twelve steps per octave with 440 Hz at 69, so 880 Hz gives 81. The 0 for frequencies without a
// logarithm is also the number of a real pitch, about 8.18 Hz.
float hz_to_midi(float hz) {
    if (hz <= 0.0f)
        return 0.0f;
    return 12.0f * std::log2(hz / 440.0f) + 69.0f;
}

float midi_to_hz(float midi) {
    return 440.0f * std::pow(2.0f, (midi - 69.0f) / 12.0f);
}

static const char* const kNoteNames[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};

std::string hz_to_note(float hz) {
    if (!(hz > 0.0f))
        return {};
    const int m = static_cast<int>(std::round(12.0f * std::log2(hz / 440.0f) + 69.0f));
    // The remainder of a negative number is negative in C++, so it is shifted into 0..11 to index
    // the names.
    int c = m % 12;
    if (c < 0)
        c += 12;
    // Taking c off first makes the division exact for negative numbers too: 69 gives (69 - 9) / 12
    // - 1 = 4, so A4, and -1 gives B-2.
    const int octave = (m - c) / 12 - 1;
    return std::string(kNoteNames[c]) + std::to_string(octave);
}

// Parses a letter, an optional single # or b, and an optional octave; anything else returns 0. Bb3
// is 12 * 3 + 12 + 10 = 58, about 233 Hz.
float note_to_hz(const std::string& note) {
    if (note.empty())
        return 0.0f;
    static const int kSemitones[7] = {9, 11, 0, 2, 4, 5, 7};  // A..G
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(note[0])));
    if (letter < 'A' || letter > 'G')
        return 0.0f;
    int semitone = kSemitones[letter - 'A'];
    size_t pos = 1;
    if (pos < note.size() && (note[pos] == '#' || note[pos] == 'b')) {
        semitone += note[pos] == '#' ? 1 : -1;
        ++pos;
    }
    // Without an octave the note lies in octave 4, so "A" gives 440 Hz.
    int midi = 60 + semitone;
    if (pos < note.size()) {
        const std::string rest = note.substr(pos);
        size_t used = 0;
        int octave = 0;
        try {
            octave = std::stoi(rest, &used);
        } catch (const std::exception&) {
            return 0.0f;
        }
        // stoi stops quietly at the first non-digit, so a text like "A4x" is caught by comparing
        // the length used.
        if (used != rest.size())
            return 0.0f;
        midi = 12 * octave + 12 + semitone;
    }
    return 440.0f * std::pow(2.0f, (static_cast<float>(midi) - 69.0f) / 12.0f);
}

float frames_to_time(int frames, int sample_rate, int hop_length) {
    return static_cast<float>(frames) * static_cast<float>(hop_length) / static_cast<float>(sample_rate);
}

// Gives the frame whose hop contains the time: 1 s at 22050 Hz with hop 512 is 43.07, so 43.
// Negative times round down, whereas time_to_samples cuts towards zero.
int time_to_frames(float seconds, int sample_rate, int hop_length) {
    return static_cast<int>(std::floor(static_cast<float>(sample_rate) * seconds / static_cast<float>(hop_length)));
}

float samples_to_time(int samples, int sample_rate) {
    return static_cast<float>(samples) / static_cast<float>(sample_rate);
}

int time_to_samples(float seconds, int sample_rate) {
    return static_cast<int>(static_cast<float>(sample_rate) * seconds);
}

float bin_to_hz(int bin, int sample_rate, int n_fft) {
    return static_cast<float>(bin * sample_rate) / static_cast<float>(n_fft);
}

// Picks the nearest bin: 440 Hz at 22050 Hz with 2048 points is 40.87, so 41. The result is not
// limited to the spectrum's range.
int hz_to_bin(float hz, int sample_rate, int n_fft) {
    return static_cast<int>(std::round(static_cast<float>(n_fft) * hz / static_cast<float>(sample_rate)));
}

}  // namespace kivora
