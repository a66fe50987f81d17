/*
 * Boils spectral features down to a few scores capped at 1, for the whole piece and for
 * consecutive windows. Both constructors end in init_from_features(), which fills the per-frame
 * curves and the MFCC spreads before analyze() averages them. The spreads cover the whole piece,
 * so complexity is the same in every window that has frames.
 */
#include "analysis/TimbreAnalyzer.h"

#include <algorithm>
#include <cmath>

#include "analysis/FrameFeatures.h"
#include "analysis/MelSpectrogram.h"
#include "analysis/OnsetStrength.h"

namespace kivora {

TimbreAnalyzer::TimbreAnalyzer(const Audio& audio, const TimbreConfig& config) : config_(config) {
    if (audio.size() == 0)
        throw_invalid_parameter();
    StftConfig stft;
    stft.n_fft = config.n_fft;
    stft.hop_length = config.hop_length;
    const Spectrogram spectrogram = Spectrogram::compute(audio, stft);
    MelConfig mc;
    // The mel frames use the same FFT size and hop as the spectrogram, so both describe the same
    // stretches of audio.
    mc.n_mels = config.n_mels;
    mc.n_fft = config.n_fft;
    mc.hop_length = config.hop_length;
    const MelSpectrogram mel = MelSpectrogram::compute(audio, mc);
    sample_rate_ = audio.sample_rate();
    init_from_features(spectrogram, mel);
}

TimbreAnalyzer::TimbreAnalyzer(const Spectrogram& spectrogram, const MelSpectrogram& mel, const TimbreConfig& config)
    : sample_rate_(spectrogram.sample_rate()), config_(config) {
    // config.hop_length should be the spectrogram's own hop, because analyze() uses it to turn
    // seconds into frames.
    init_from_features(spectrogram, mel);
}

void TimbreAnalyzer::init_from_features(const Spectrogram& spectrogram, const MelSpectrogram& mel) {
    n_frames_ = spectrogram.n_frames();
    // Without frames the overall timbre keeps its defaults and no windows are made.
    if (n_frames_ == 0)
        return;
    centroid_ = spectral_centroid(spectrogram, sample_rate_);
    flatness_ = spectral_flatness(spectrogram);
    rolloff_ = spectral_rolloff(spectrogram, sample_rate_, 0.85f);
    flux_ = spectral_flux(spectrogram, 1);

    const std::vector<float> mfcc = mel.mfcc(config_.n_mfcc, 0.0f);
    const int frames = mel.n_frames();
    mfcc_spread_.assign(static_cast<size_t>(std::max(0, config_.n_mfcc)), 0.0f);
    for (int c = 0; c < config_.n_mfcc && frames > 0; ++c) {
        // Coefficients are rows, each with one value per frame. The loop takes the mean and then
        // the variance of each row, summing in double to limit rounding over long inputs.
        const float* row = mfcc.data() + static_cast<size_t>(c) * static_cast<size_t>(frames);
        double mean = 0.0;
        for (int t = 0; t < frames; ++t)
            mean += row[t];
        mean /= frames;
        double var = 0.0;
        for (int t = 0; t < frames; ++t)
            var += (row[t] - mean) * (row[t] - mean);
        mfcc_spread_[static_cast<size_t>(c)] = static_cast<float>(var / frames);
    }
    analyze();
}

void TimbreAnalyzer::analyze() {
    timbre_ = compute_window_timbre(0, n_frames_);
    windows_.clear();
    // Seconds to frames: 2 s at 22,050 Hz with hop 512 gives 86.1, cut to 86.
    const float span = static_cast<float>(sample_rate_) * config_.window_duration / static_cast<float>(config_.hop_length);
    // A huge or NaN window is one window over everything.
    const int w = std::max(1, span < static_cast<float>(n_frames_) ? static_cast<int>(span) : n_frames_);
    // The last window may be shorter than the rest.
    for (int start = 0; start < n_frames_; start += w)
        windows_.push_back(compute_window_timbre(start, std::min(start + w, n_frames_)));
}

Timbre TimbreAnalyzer::compute_window_timbre(int s, int e) const {
    Timbre t;
    if (s >= e)
        return t;
    const float length = static_cast<float>(e) - static_cast<float>(s);
    auto sum_over = [&](const std::vector<float>& v) {
        float sum = 0.0f;
        // Frames a curve lacks add nothing, yet callers divide by the full window length, so they
        // count as zero.
        for (int k = std::max(0, s); k < e && k < static_cast<int>(v.size()); ++k)
            sum += v[static_cast<size_t>(k)];
        return sum;
    };
    // A mean centroid of 2,000 Hz gives brightness 0.25 and warmth 1 - 0.175 = 0.825.
    const float b = sum_over(centroid_) / length / 8000.0f;
    if (b < 1.0f) {
        t.brightness = b;
        t.warmth = 1.0f - 0.7f * b;
    } else {
        // Warmth meets the formula above at b = 1, so there is no jump. A NaN also ends up here,
        // as it fails the comparison.
        t.brightness = 1.0f;
        t.warmth = 0.3f;
    }
    t.noisiness = std::min(1.0f, sum_over(flatness_) / length * 2.0f);
    t.spectral_change = std::min(1.0f, sum_over(flux_) / length / 100.0f);
    if (!mfcc_spread_.empty()) {
        float mean = 0.0f;
        for (float v : mfcc_spread_)
            mean += v;
        mean /= static_cast<float>(mfcc_spread_.size());
        // The root turns the mean variance back into a deviation: 625 gives 25 / 50 = 0.5.
        t.complexity = std::min(1.0f, std::sqrt(mean) / 50.0f);
    }
    return t;
}

Timbre TimbreAnalyzer::compute_overall_timbre() {
    // Refreshes the stored overall result as well as returning it; the windows stay as they are.
    timbre_ = n_frames_ > 0 ? compute_window_timbre(0, n_frames_) : Timbre{};
    return timbre_;
}

}  // namespace kivora
