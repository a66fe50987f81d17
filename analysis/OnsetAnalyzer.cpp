/*
 * Picks onsets from an onset strength envelope, either computed from audio or handed in. Both
 * constructors do all the work: they set the envelope, rate and hop, then detect peaks, then
 * optionally move each one back to the dip before it. The accessors only read or convert the
 * finished list.
 */
#include "analysis/OnsetAnalyzer.h"

#include <algorithm>
#include <cmath>

#include "analysis/OnsetStrength.h"

namespace kivora {

OnsetAnalyzer::OnsetAnalyzer(const Audio& audio, const OnsetDetectConfig& config) : config_(config) {
    if (audio.size() == 0)
        throw_invalid_parameter();
    MelConfig mel;
    mel.n_fft = config.n_fft;
    mel.hop_length = config.hop_length;
    onset_envelope_ = compute_onset_strength(audio, mel, OnsetConfig{});
    // Rate and hop must be set before detection, which uses them to turn frames into seconds.
    sample_rate_ = audio.sample_rate();
    hop_length_ = config.hop_length;
    detect_onsets();
    if (config_.backtrack)
        backtrack_onsets();
}

OnsetAnalyzer::OnsetAnalyzer(const std::vector<float>& onset_envelope, int sample_rate, int hop_length,
                             const OnsetDetectConfig& config)
    : onset_envelope_(onset_envelope), sample_rate_(sample_rate), hop_length_(hop_length), config_(config) {
    // Times are hop / rate: a rate or hop of 0 would divide by zero.
    if (sample_rate < 1 || hop_length < 1)
        throw_invalid_parameter();
    detect_onsets();
    if (config_.backtrack)
        backtrack_onsets();
}

void OnsetAnalyzer::detect_onsets() {
    onsets_.clear();
    const long long n = static_cast<long long>(onset_envelope_.size());
    if (n == 0)
        return;
    const auto& env = onset_envelope_;
    double mean = 0.0;
    for (float v : env)
        mean += v;
    mean /= static_cast<double>(n);
    // delta counts twice: here above the global mean when no threshold is set, and again below as
    // the margin over the local average.
    const float threshold = config_.threshold > 0.0f ? config_.threshold : static_cast<float>(mean) + config_.delta;
    const long long pre_max = std::max(0, config_.pre_max);
    const long long post_max = std::max(0, config_.post_max);
    const long long pre_avg = std::max(0, config_.pre_avg);
    const long long post_avg = std::max(0, config_.post_avg);
    const long long wait = config_.wait;
    // Lets the first candidate pass the spacing test even at frame 0. With wait = 1, an onset at
    // frame 10 blocks 11 and allows 12.
    long long last = -(wait + 1);
    auto window_mean = [&](long long from, long long to) {  // [from, to)
        if (from >= to)
            return 0.0f;
        float sum = 0.0f;
        for (long long k = from; k < to; ++k)
            sum += env[static_cast<size_t>(k)];
        return sum / static_cast<float>(to - from);
    };
    // The bounds keep the whole peak window inside the envelope, so the first pre_max and last
    // post_max frames are never onsets.
    for (long long j = pre_max; j < n - post_max; ++j) {
        const float v = env[static_cast<size_t>(j)];
        if (!(j - last > wait) || !(v > threshold))
            continue;
        bool is_max = true;
        // An equal neighbour also disqualifies, so a flat top wider than one frame yields no
        // onset.
        for (long long k = j - pre_max; k <= j + post_max && is_max; ++k)
            if (k != j && !(v > env[static_cast<size_t>(k)]))
                is_max = false;
        if (!is_max)
            continue;
        // The averages leave out the peak's own window. With the defaults and j = 10 they cover
        // frames 6 to 8 and 12 to 15. An empty side counts as 0, and the sum is still halved.
        const float before = window_mean(std::max(0LL, j - pre_max - pre_avg), j - pre_max);
        const float after = window_mean(j + post_max + 1, std::min(n, j + post_max + post_avg + 1));
        if (!(v > (before + after) * 0.5f + config_.delta))
            continue;
        onsets_.push_back({static_cast<float>(hop_length_ * j) / static_cast<float>(sample_rate_), v});
        last = j;
    }
}

// Only the time moves; strength stays that of the peak. Close onsets can end on the same frame, as
// duplicates are not removed.
void OnsetAnalyzer::backtrack_onsets() {
    const long long n = static_cast<long long>(onset_envelope_.size());
    for (Onset& onset : onsets_) {
        // Rounded, not truncated: time x rate / hop of frame j may come out
        // a hair below j in float, and the search would start a frame early.
        long long f = std::llround(onset.time * static_cast<float>(sample_rate_) / static_cast<float>(hop_length_));
        f = std::max(0LL, std::min(n - 1, f));
        float m = onset_envelope_[static_cast<size_t>(f)];
        const long long stop = std::max(0LL, f - static_cast<long long>(config_.backtrack_range));
        // Follows the lowest value so far and stops once the envelope climbs past 1.5 times it.
        // Going back over 0.8, 0.5, 0.6, 0.9, the search passes 0.6, stops at 0.9 (above 0.75) and
        // keeps the frame of 0.5.
        for (long long k = f - 1; k >= stop; --k) {
            const float v = onset_envelope_[static_cast<size_t>(k)];
            if (v < m) {
                f = k;
                m = v;
            } else if (v > 1.5f * m) {
                break;
            }
        }
        onset.time = static_cast<float>(f * hop_length_) / static_cast<float>(sample_rate_);
    }
}

std::vector<float> OnsetAnalyzer::onset_times() const {
    std::vector<float> t;
    t.reserve(onsets_.size());
    for (const auto& o : onsets_)
        t.push_back(o.time);
    return t;
}

// Frames are recovered from the stored times, so they reflect backtracking; rounding undoes the
// small float error of the division.
std::vector<int> OnsetAnalyzer::onset_frames() const {
    std::vector<int> f;
    f.reserve(onsets_.size());
    for (const auto& o : onsets_)
        f.push_back(static_cast<int>(std::lround(static_cast<float>(sample_rate_) * o.time / static_cast<float>(hop_length_))));
    return f;
}

std::vector<float> detect_onsets(const Audio& audio, const OnsetDetectConfig& config) {
    // The analyser is a temporary, which is fine because the times are returned by value.
    return OnsetAnalyzer(audio, config).onset_times();
}

}  // namespace kivora
