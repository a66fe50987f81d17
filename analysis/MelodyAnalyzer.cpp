/*
 * Tracks the pitch of a melody by sliding a frame over the audio, estimating one frequency per
 * frame, and summing up the contour as mean, range, stability and vibrato rate. The constructor
 * does all of this, and the accessors only read the stored results. A frequency of 0 marks an
 * unvoiced frame, which stays in the track but is left out of the summary.
 */
#include "analysis/MelodyAnalyzer.h"

#include <algorithm>
#include <cmath>

#include "analysis/Audio.h"

namespace kivora {

MelodyAnalyzer::MelodyAnalyzer(const Audio& audio, const MelodyConfig& config)
    : config_(config), sample_rate_(audio.sample_rate()) {
    if (audio.size() == 0)
        throw_invalid_parameter();
    analyze();
    // A hop below one would never advance; a frame below one holds nothing.
    if (config.hop_length < 1 || config.frame_length < 1)
        return;
    const float* x = audio.data();
    const size_t n = audio.size();
    const size_t length = static_cast<size_t>(config.frame_length);
    // Only whole frames are used: 4096 samples with length 2048 and hop 512 give 5 frames,
    // starting at 0 to 2048.
    for (size_t s = 0; s + length <= n; s += static_cast<size_t>(config.hop_length)) {
        const float f = yin_pitch(x + s, config.frame_length, sample_rate_);
        // Confidence is the same for each voiced frame, 0.9 at the default threshold, not a
        // measure of how clear the pitch is.
        track_.push_back({static_cast<float>(s) / static_cast<float>(sample_rate_), f,
                          f > 0.0f ? 1.0f - config.threshold : 0.0f});
    }
    compute_contour_features();
}

// Does no pitch tracking: it only clears the track and the summary, so that
// compute_contour_features starts from zeros.
void MelodyAnalyzer::analyze() {
    track_.clear();
    pitch_range_ = pitch_stability_ = mean_frequency_ = vibrato_rate_ = 0.0f;
}

// Compares the first half of the frame with copies shifted by tau; the lag with the first clear
// dip is the period. Returns 0 when no lag in the range qualifies.
float MelodyAnalyzer::yin_pitch(const float* x, int n, int sr) const {
    const int w = n / 2;
    if (w <= 1 || x == nullptr || !(config_.fmin > 0.0f) || !(config_.fmax > 0.0f))
        return 0.0f;
    // Converting a float beyond the int range is undefined, so a tiny frequency gets a large fixed
    // lag, which the half-frame limit then reduces.
    auto lag_of = [&](float hz) {
        const float lag = static_cast<float>(sr) / hz;
        return lag < 2e9f ? static_cast<int>(lag) : 2000000000;
    };
    int lo = lag_of(config_.fmax);
    int hi = lag_of(config_.fmin);
    if (lo > 1) {
        hi = std::min(hi, w);
        if (lo >= hi)
            return 0.0f;
    } else {
        lo = 1;
        hi = std::min(hi, w);
        if (hi <= 1)
            return 0.0f;
    }
    std::vector<float> d(static_cast<size_t>(w), 0.0f);
    // k + tau reaches at most 2w - 2, which stays inside the frame.
    for (int tau = 0; tau < w; ++tau) {
        float sum = 0.0f;
        for (int k = 0; k < w; ++k) {
            const float diff = x[k] - x[k + tau];
            sum += diff * diff;
        }
        d[static_cast<size_t>(tau)] = sum;
    }
    std::vector<float> c(static_cast<size_t>(w), 1.0f);
    float running = 0.0f;
    for (int tau = 1; tau < w; ++tau) {
        running += d[static_cast<size_t>(tau)];
        // Dividing by the running mean makes the threshold independent of loudness. Silence keeps
        // the value 1 and so stays unvoiced under a threshold below 1.
        c[static_cast<size_t>(tau)] = running > 1e-10f ? static_cast<float>(tau) * d[static_cast<size_t>(tau)] / running : 1.0f;
    }
    if (lo >= hi - 1)
        return 0.0f;
    int tau = -1;
    for (int t = lo; t <= hi - 2; ++t) {
        if (c[static_cast<size_t>(t)] < config_.threshold) {
            tau = t;
            // The first dip is followed to its bottom, not the deepest one sought, because
            // multiples of the period dip as well and would report a pitch an octave or more too
            // low.
            while (tau + 1 < hi && c[static_cast<size_t>(tau) + 1] < c[static_cast<size_t>(tau)])
                ++tau;
            break;
        }
    }
    // A dip still falling at the end of the range has no minimum to refine.
    if (tau < 0 || tau >= hi - 1)
        return 0.0f;
    const float r = parabolic_interpolation(c.data(), w, tau);
    if (!(r > 0.0f))
        return 0.0f;
    const float f = static_cast<float>(sr) / r;
    // Lags are truncated to whole samples, so the result can lie just outside the limits: at 22050
    // Hz, fmax 1000 gives lag 22, which is 1002.3 Hz.
    return (config_.fmin <= f && f <= config_.fmax) ? f : 0.0f;
}

float MelodyAnalyzer::parabolic_interpolation(const float* v, int n, int i) const {
    if (i <= 0 || i >= n - 1)
        return static_cast<float>(i);
    const float denominator = v[i - 1] - 2.0f * v[i] + v[i + 1];
    // A flat neighbourhood has no vertex; the index itself is the answer.
    if (denominator == 0.0f)
        return static_cast<float>(i);
    // Vertex of the parabola through three points: values 3, 1, 2 move the index by 0.5 * (3 - 2)
    // / 3, about 0.17.
    return static_cast<float>(i) + 0.5f * (v[i - 1] - v[i + 1]) / denominator;
}

// Relies on analyze() having zeroed the summary, since it returns early without voiced points.
void MelodyAnalyzer::compute_contour_features() {
    std::vector<float> voiced;
    for (const auto& p : track_)
        if (p.frequency > 0.0f)
            voiced.push_back(p.frequency);
    if (voiced.empty())
        return;
    double sum = 0.0, log_sum = 0.0;
    float lo = voiced.front(), hi = voiced.front();
    for (float f : voiced) {
        sum += f;
        log_sum += std::log2(f);
        lo = std::min(lo, f);
        hi = std::max(hi, f);
    }
    const double count = static_cast<double>(voiced.size());
    mean_frequency_ = static_cast<float>(sum / count);
    // In octaves: 110 Hz to 220 Hz gives 1. Stability is 1 minus the standard deviation in the
    // same unit, floored at 0.
    pitch_range_ = std::log2(hi / lo);
    const double log_mean = log_sum / count;
    double var = 0.0;
    for (float f : voiced)
        var += (std::log2(f) - log_mean) * (std::log2(f) - log_mean);
    pitch_stability_ = std::max(0.0f, static_cast<float>(1.0 - std::sqrt(var / count)));
    if (voiced.size() >= 8) {
        int changes = 0;
        float previous = voiced[1] - voiced[0];
        for (size_t i = 2; i < voiced.size(); ++i) {
            const float diff = voiced[i] - voiced[i - 1];
            if ((diff >= 0.0f) != (previous >= 0.0f))
                ++changes;
            previous = diff;
        }
        const float span = track_.back().time - track_.front().time;
        // A cycle turns twice, so 12 changes of direction in one second make 6 Hz. The span covers
        // the whole track, unvoiced frames included.
        if (span > 0.0f)
            vibrato_rate_ = static_cast<float>(changes) / (2.0f * span);
    }
}

void MelodyAnalyzer::set_track(std::vector<PitchPoint> track) {
    analyze();
    track_ = std::move(track);
    compute_contour_features();
}

std::vector<float> MelodyAnalyzer::pitch_times() const {
    std::vector<float> v;
    for (const auto& p : track_)
        v.push_back(p.time);
    return v;
}

std::vector<float> MelodyAnalyzer::pitch_frequencies() const {
    std::vector<float> v;
    for (const auto& p : track_)
        v.push_back(p.frequency);
    return v;
}

std::vector<float> MelodyAnalyzer::pitch_confidences() const {
    std::vector<float> v;
    for (const auto& p : track_)
        v.push_back(p.confidence);
    return v;
}

}  // namespace kivora
