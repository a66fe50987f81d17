/*
 * Finds beats by scoring chains of frames through an onset envelope and following the best chain
 * back from its end. The tempo estimate comes first, since it sets the beat spacing that the chain
 * is held to. From the finished chain come the beats, a tempo refined from their spacing and a
 * meter guess. When built from audio, the analyser computes the envelope itself and then moves the
 * beats onto the signal's onsets.
 */
#include "analysis/BeatAnalyzer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "analysis/BpmAnalyzer.h"
#include "analysis/NumericUtils.h"
#include "analysis/OnsetPlacement.h"
#include "analysis/OnsetStrength.h"

namespace kivora {

BeatAnalyzer::BeatAnalyzer(const Audio& audio, const BeatConfig& config)
    : bpm_(config.start_bpm), config_(config) {
    if (audio.size() == 0)
        throw_invalid_parameter();
    MelConfig mel;
    mel.n_fft = config.n_fft;
    mel.hop_length = config.hop_length;
    onset_envelope_ = compute_onset_strength(audio, mel, OnsetConfig{});
    sample_rate_ = audio.sample_rate();
    hop_length_ = config.hop_length;
    // Reads the envelope, rate and hop, so these must be set first; the placement below in turn
    // needs the beats found here.
    track();
    detail::OnsetPlacer onsets(hop_length_);
    onsets.push(audio.data(), audio.size());
    place_on_onsets(onsets);
}

void BeatAnalyzer::place_on_onsets(const detail::OnsetPlacer& onsets) {
    onsets.place(beats_, sample_rate_, onset_envelope_.empty() ? 0.0f : onset_envelope_.front());
}

// There is no signal here to place beats on, so they stay at frame times unless place_on_onsets is
// called.
BeatAnalyzer::BeatAnalyzer(const std::vector<float>& onset_envelope, int sample_rate, int hop_length,
                           const BeatConfig& config)
    : onset_envelope_(onset_envelope), bpm_(config.start_bpm), sample_rate_(sample_rate), hop_length_(hop_length),
      config_(config) {
    track();
}

std::vector<float> BeatAnalyzer::beat_times() const {
    std::vector<float> out;
    out.reserve(beats_.size());
    for (const auto& b : beats_)
        out.push_back(b.time);
    return out;
}

std::vector<int> BeatAnalyzer::beat_frames() const {
    std::vector<int> out;
    out.reserve(beats_.size());
    for (const auto& b : beats_)
        out.push_back(b.frame);
    return out;
}

// The cost grows with the square of the relative error. With a period of 40 and a tightness of
// 100, a gap of 50 frames has an error of 0.25 and costs 6.25.
float BeatAnalyzer::compute_transition_cost(int from_frame, int to_frame, float period) const {
    const float d = (static_cast<float>(to_frame - from_frame) - period) / period;
    return config_.tightness * d * d;
}

void BeatAnalyzer::track() {
    beats_.clear();
    const int n = static_cast<int>(std::min<size_t>(onset_envelope_.size(), static_cast<size_t>(std::numeric_limits<int>::max())));
    if (n == 0)
        return;
    const BpmAnalyzer tempo(onset_envelope_, sample_rate_, hop_length_,
                            BpmConfig{config_.bpm_min, config_.bpm_max, config_.start_bpm, 2048, 512});
    bpm_ = tempo.bpm();
    float bpm = bpm_;
    // The negated test also sends a NaN tempo to the configured start tempo.
    if (!(bpm > 0.0f)) {
        bpm = config_.start_bpm;
        if (!(bpm > 0.0f))
            return;
    }
    // Frames per beat: 22050 Hz, 120 bpm and a hop of 512 give about 21.5.
    const float period = static_cast<float>(sample_rate_) * (60.0f / bpm) / static_cast<float>(hop_length_);
    // A period beyond the envelope cannot chain beats either; the bound also
    // keeps the frame arithmetic below in range.
    if (!(period >= 1.0f) || !(period < 1e9f))
        return;

    std::vector<float> normalised(onset_envelope_);
    const float peak = *std::max_element(normalised.begin(), normalised.end());
    // A practically silent envelope is zeroed, as dividing by its peak would blow up noise or
    // divide by zero.
    if (peak < 1e-10f)
        std::fill(normalised.begin(), normalised.end(), 0.0f);
    else
        for (auto& v : normalised)
            v /= peak;

    const float ninf = -std::numeric_limits<float>::infinity();
    std::vector<float> score(static_cast<size_t>(n), ninf);
    std::vector<int> backlink(static_cast<size_t>(n), -1);
    // A chain may begin only within the first one and a half periods. Later frames start at minus
    // infinity, which marks them as unreachable until a link leads to them.
    const int starters = static_cast<int>(std::min(1.5f * period, static_cast<float>(n)));
    for (int i = 0; i < starters; ++i)
        score[static_cast<size_t>(i)] = normalised[static_cast<size_t>(i)];

    // Neighbouring beats lie between half and twice the period apart: 10 to 43 frames for a period
    // of 21.5. The minimum of 1 makes each link point to an earlier frame, so following them back
    // always ends.
    const int lo = std::max(1, static_cast<int>(period * 0.5f));
    const long long hi_ll = static_cast<long long>(2.0f * period);
    const int hi = static_cast<int>(std::min<long long>(hi_ll, std::numeric_limits<int>::max() / 2));
    for (int i = lo; i < n; ++i) {
        float best = score[static_cast<size_t>(i)];
        int link = -1;
        for (int j = std::max(0, i - hi); j <= i - lo; ++j) {
            const float prev = score[static_cast<size_t>(j)];
            if (prev == ninf)
                continue;
            // Onsets are at most 1 after scaling. At a tightness of 100, a gap 10 percent off the
            // period already costs 1, as much as the strongest onset earns.
            const float candidate = prev + normalised[static_cast<size_t>(i)] - compute_transition_cost(j, i, period);
            if (candidate > best) {
                best = candidate;
                link = j;
            }
        }
        if (link >= 0) {
            backlink[static_cast<size_t>(i)] = link;
            score[static_cast<size_t>(i)] = best;
        }
    }

    int last = n - 1;
    float last_score = ninf;
    // Only the last two periods are searched for the chain's end, so the beats run on to the close
    // of the envelope. On equal scores the earlier frame wins.
    for (int i = std::max(0, n - hi); i < n; ++i)
        if (score[static_cast<size_t>(i)] > last_score) {
            last_score = score[static_cast<size_t>(i)];
            last = i;
        }

    std::vector<int> frames;
    for (int f = last; f >= 0; f = backlink[static_cast<size_t>(f)])
        frames.push_back(f);
    std::reverse(frames.begin(), frames.end());

    if (config_.trim) {
        int first_strong = -1, last_strong = -1;
        // Cuts beats at or below a tenth of the peak from both ends only; weak beats between
        // strong ones stay. If none is strong, nothing is cut.
        for (int k = 0; k < static_cast<int>(frames.size()); ++k)
            if (normalised[static_cast<size_t>(frames[static_cast<size_t>(k)])] > 0.1f) {
                if (first_strong < 0)
                    first_strong = k;
                last_strong = k;
            }
        if (first_strong >= 0)
            frames = std::vector<int>(frames.begin() + first_strong, frames.begin() + last_strong + 1);
    }

    for (int f : frames)
        beats_.push_back({frames_to_time(f, sample_rate_, hop_length_), f, onset_envelope_[static_cast<size_t>(f)]});

    // The mean spacing replaces the estimate: beats at 0, 0.5 and 1 second give 120 bpm. A single
    // beat has no spacing and leaves the estimate as it is.
    if (beats_.size() >= 2) {
        float sum = 0.0f;
        for (size_t k = 1; k < beats_.size(); ++k)
            sum += beats_[k].time - beats_[k - 1].time;
        const float mean = sum / static_cast<float>(beats_.size() - 1);
        if (mean > 0.0f)
            bpm_ = 60.0f / mean;
    }

    std::vector<float> strengths;
    strengths.reserve(beats_.size());
    for (const auto& b : beats_)
        strengths.push_back(b.strength);
    time_signature_ = estimate_time_signature(strengths);
}

TimeSignature BeatAnalyzer::estimate_time_signature(const std::vector<float>& strengths) {
    if (strengths.size() <= 7)
        return TimeSignature{4, 4, 0.5f};
    // Scores a meter by how far its strongest position stands out from the rest. Strengths 2, 1,
    // 1, 1, 2, 1, 1, 1 give 2.0 for four, but only about 1.1 for three.
    auto score_of = [&](int m) {
        std::vector<float> bins(static_cast<size_t>(m), 0.0f);
        for (size_t k = 0; k < strengths.size(); ++k)
            bins[k % static_cast<size_t>(m)] += strengths[k];
        size_t phase = 0;
        for (size_t b = 1; b < bins.size(); ++b)
            if (bins[b] > bins[phase])
                phase = b;
        float on = 0.0f, off = 0.0f;
        int n_on = 0, n_off = 0;
        for (size_t k = 0; k < strengths.size(); ++k) {
            if (k % static_cast<size_t>(m) == phase) {
                on += strengths[k];
                ++n_on;
            } else {
                off += strengths[k];
                ++n_off;
            }
        }
        const float on_mean = n_on > 0 ? on / static_cast<float>(n_on) : 0.0f;
        if (n_off == 0)
            return 0.0f;
        const float off_mean = off / static_cast<float>(n_off);
        return off_mean > 0.0f ? on_mean / off_mean : 0.0f;
    };
    int chosen = 3;
    float chosen_score = score_of(3);
    const float four = score_of(4);
    // A longer meter must score strictly higher, so a tie keeps the shorter one.
    if (four > chosen_score) {
        chosen = 4;
        chosen_score = four;
    }
    const float six = score_of(6);
    if (six > chosen_score) {
        chosen = 6;
        chosen_score = six;
    }
    // Even beats with a ratio of 1 give 0.5, and a ratio of 2 or more gives full confidence.
    return TimeSignature{chosen, 4, std::min(1.0f, 0.5f * chosen_score)};
}

std::vector<float> detect_beats(const Audio& audio, const BeatConfig& config) {
    return BeatAnalyzer(audio, config).beat_times();
}

}  // namespace kivora
