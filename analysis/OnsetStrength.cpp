/*
 * Turns a spectrogram into a curve with one value per frame that is high where the sound changes.
 * The mel versions take the log of the power, add up over the bands how far each frame rises above
 * the one `lag` frames earlier, then shift and scale the whole curve as the config asks.
 * OnsetAccumulator gets the same numbers from blocks: construct it with the final frame count, add
 * the frames in order, then call finish() once. The spectral flux works on plain magnitudes and is
 * neither detrended nor normalised.
 */
#include "analysis/OnsetStrength.h"

#include <algorithm>
#include <cmath>

namespace kivora {

namespace {

// The floor of 1e-10 keeps log() finite for silent cells: zero power becomes about -23.03 instead
// of minus infinity, whose differences would give NaN.
std::vector<float> log_power(const MelSpectrogram& mel) {
    const auto& d = mel.data();
    std::vector<float> s(d.size());
    for (size_t i = 0; i < d.size(); ++i)
        s[i] = std::log(std::max(d[i], 1e-10f));
    return s;
}

// Rectified rise of rows [row_begin, row_end) of the log power into `out`.
void rectified_rise(const std::vector<float>& s, int n_frames, int row_begin, int row_end, int lag, float* out) {
    // No frame has a predecessor `lag` frames back, so `out` keeps the zeros it came with.
    if (lag >= n_frames)
        return;
    for (int m = row_begin; m < row_end; ++m) {
        const float* row = s.data() + static_cast<size_t>(m) * static_cast<size_t>(n_frames);
        for (int t = lag; t < n_frames; ++t)
            out[t] += std::max(0.0f, row[t] - row[t - lag]);
    }
}

// Works in place, and the two steps are independent. With both on, {0, 0, 3} first becomes {-1,
// -1, 2}, then is divided by sqrt(6 / 2) = 1.73.
void detrend_and_normalize(float* e, int n, const OnsetConfig& config) {
    if (config.detrend) {
        float sum = 0.0f;
        for (int t = 0; t < n; ++t)
            sum += e[t];
        const float mean = sum / static_cast<float>(n);
        for (int t = 0; t < n; ++t)
            e[t] -= mean;
    }
    if (config.normalize && n > 1) {
        float sum = 0.0f;
        for (int t = 0; t < n; ++t)
            sum += e[t];
        const float mean = sum / static_cast<float>(n);
        float sq = 0.0f;
        for (int t = 0; t < n; ++t)
            sq += (e[t] - mean) * (e[t] - mean);
        const float sigma = std::sqrt(sq / static_cast<float>(n - 1));
        // A flat curve has no spread to divide by and is left as it is.
        if (sigma > 1e-10f)
            for (int t = 0; t < n; ++t)
                e[t] = (e[t] - mean) / sigma;
    }
}

}  // namespace

std::vector<float> compute_onset_strength(const MelSpectrogram& mel, const OnsetConfig& config) {
    // A lag below 1 would compare a frame with itself or with a later one.
    const int n = mel.n_frames();
    if (n == 0 || mel.n_mels() == 0 || config.lag < 1)
        throw_invalid_parameter();
    const std::vector<float> s = log_power(mel);
    std::vector<float> e(static_cast<size_t>(n), 0.0f);
    rectified_rise(s, n, 0, mel.n_mels(), config.lag, e.data());
    detrend_and_normalize(e.data(), n, config);
    return e;
}

std::vector<float> compute_onset_strength(const Audio& audio, const MelConfig& mel_config, const OnsetConfig& config) {
    return compute_onset_strength(MelSpectrogram::compute(audio, mel_config), config);
}

namespace detail {

OnsetAccumulator::OnsetAccumulator(int n_mels, int n_frames, const OnsetConfig& config)
    : config_(config), n_mels_(n_mels) {
    if (n_frames == 0 || n_mels == 0 || config.lag < 1)
        throw_invalid_parameter();
    envelope_.assign(static_cast<size_t>(n_frames), 0.0f);
    // A ring of `lag` rows: frame t uses row t % lag. With lag 2, frame 5 finds frame 3 in row 1,
    // reads it, then overwrites it.
    history_.assign(static_cast<size_t>(config.lag) * static_cast<size_t>(n_mels), 0.0f);
}

void OnsetAccumulator::add(const MelBlock& block, int count) {
    const int lag = config_.lag;
    for (int j = 0; j < count; ++j, ++frames_in_) {
        const int t = frames_in_;
        float* row = history_.data() + static_cast<size_t>(t % lag) * static_cast<size_t>(n_mels_);
        float& e = envelope_[static_cast<size_t>(t)];
        for (int m = 0; m < n_mels_; ++m) {
            const float s = std::log(std::max(block(m, j), 1e-10f));
            // The slot still holds frame t - lag.
            if (t >= lag)
                e += std::max(0.0f, s - row[m]);
            row[m] = s;
        }
    }
}

std::vector<float> OnsetAccumulator::finish() {
    // The mean and deviation need the complete envelope, so a short count throws. The envelope is
    // moved out, so a second call throws too.
    if (frames_in_ != static_cast<int>(envelope_.size()))
        throw_invalid_parameter();
    detrend_and_normalize(envelope_.data(), frames_in_, config_);
    return std::move(envelope_);
}

}  // namespace detail

std::vector<float> onset_strength_multi(const MelSpectrogram& mel, int n_bands, const OnsetConfig& config) {
    const int n = mel.n_frames();
    const int n_mels = mel.n_mels();
    if (n == 0 || n_mels == 0 || n_bands < 1 || config.lag < 1)
        throw_invalid_parameter();
    const std::vector<float> s = log_power(mel);
    std::vector<float> out(static_cast<size_t>(n_bands) * static_cast<size_t>(n), 0.0f);
    const int band = n_mels / n_bands;
    for (int b = 0; b < n_bands; ++b) {
        const int begin = b * band;
        // The last band takes the remainder: 128 mels in 3 bands give 42, 42 and 44 rows. With
        // more bands than mels `band` is 0, and the last band gets all rows.
        const int end = b == n_bands - 1 ? n_mels : begin + band;
        float* row = out.data() + static_cast<size_t>(b) * static_cast<size_t>(n);
        rectified_rise(s, n, begin, end, config.lag, row);
        detrend_and_normalize(row, n, config);
    }
    return out;
}

std::vector<float> spectral_flux(const Spectrogram& spectrogram, int lag) {
    const int n = spectrogram.n_frames();
    const int bins = spectrogram.n_bins();
    if (n == 0 || bins == 0 || lag < 1)
        throw_invalid_parameter();
    const auto& m = spectrogram.magnitude();
    std::vector<float> f(static_cast<size_t>(n), 0.0f);
    if (lag >= n)
        return f;
    for (int k = 0; k < bins; ++k) {
        const float* row = m.data() + static_cast<size_t>(k) * static_cast<size_t>(n);
        // The absolute difference counts falls as well as rises, unlike the rectified mel version.
        for (int t = lag; t < n; ++t)
            f[static_cast<size_t>(t)] += std::fabs(row[t] - row[t - lag]);
    }
    return f;
}

}  // namespace kivora
