/*
 * Derives rhythm descriptions from beat times, beat strengths and onset times. Each constructor
 * fills these three inputs, from a BeatAnalyzer or from the caller, and then runs the same
 * analysis once; the getters only read its results. The meter comes from which beats are accented,
 * the groove from where onsets fall between beats, and the steadiness values from the spread of
 * the beat intervals. Short input leaves neutral defaults rather than throwing.
 */
#include "analysis/RhythmAnalyzer.h"

#include <algorithm>
#include <cmath>

namespace kivora {

namespace rhythm_constants {
const float kStraightPositions[3] = {0.25f, 0.5f, 0.75f};
}

namespace {

// Population deviation, divided by n. `v` must not be empty; each caller checks its size first.
void mean_and_deviation(const std::vector<float>& v, double& mean, double& deviation) {
    mean = 0.0;
    for (float x : v)
        mean += x;
    mean /= static_cast<double>(v.size());
    double var = 0.0;
    for (float x : v)
        var += (x - mean) * (x - mean);
    deviation = std::sqrt(var / static_cast<double>(v.size()));
}

}  // namespace

RhythmAnalyzer::RhythmAnalyzer(const BeatAnalyzer& beats, const RhythmConfig& config) : config_(config) {
    from_beat_analyzer(beats);
}

RhythmAnalyzer::RhythmAnalyzer(const Audio& audio, const RhythmConfig& config) : config_(config) {
    // Empty audio throws here, before the beat tracker is run.
    if (audio.size() == 0)
        throw_invalid_parameter();
    const BeatAnalyzer beats(audio, BeatConfig{config.start_bpm, config.bpm_min, config.bpm_max, 100.0f, true,
                                               config.n_fft, config.hop_length});
    from_beat_analyzer(beats);
}

RhythmAnalyzer::RhythmAnalyzer(std::vector<Beat> beats, std::vector<float> onset_times, float tempo,
                               const RhythmConfig& config)
    : beats_(std::move(beats)), onset_times_(std::move(onset_times)), tempo_(tempo), config_(config),
      hop_length_(config.hop_length) {
    analyze();
}

void RhythmAnalyzer::from_beat_analyzer(const BeatAnalyzer& beats) {
    tempo_ = beats.bpm();
    sample_rate_ = beats.sample_rate();
    hop_length_ = beats.hop_length();
    beats_ = beats.beats();
    // Onsets are picked from the envelope the beats were tracked on, so both share one rate and
    // hop.
    onset_times_ = detect_onsets(beats.onset_envelope(), sample_rate_, hop_length_);
    analyze();
}

std::vector<float> RhythmAnalyzer::detect_onsets(const std::vector<float>& envelope, int sample_rate, int hop_length) {
    std::vector<float> out;
    if (envelope.size() < 3 || sample_rate < 1)
        return out;
    double mean = 0.0, deviation = 0.0;
    mean_and_deviation(envelope, mean, deviation);
    const float bar = static_cast<float>(mean + 0.5 * deviation);
    const float frame = static_cast<float>(hop_length) / static_cast<float>(sample_rate);
    // Both neighbours must be strictly lower, so a plateau gives no onset, nor do the first and
    // last frames. For {0, 1, 0, 4, 0} the mean is 1 and the deviation 1.55, so the bar is 1.77
    // and only frame 3 passes; at hop 512 and 22,050 Hz that is 0.07 s.
    for (size_t i = 1; i + 1 < envelope.size(); ++i)
        if (envelope[i] > envelope[i - 1] && envelope[i] > envelope[i + 1] && envelope[i] > bar)
            out.push_back(static_cast<float>(i) * frame);
    return out;
}

void RhythmAnalyzer::analyze() {
    beat_intervals_.clear();
    for (size_t i = 1; i < beats_.size(); ++i)
        beat_intervals_.push_back(beats_[i].time - beats_[i - 1].time);
    // The meter must be known before compute_syncopation(), which reads its numerator, and the
    // intervals before compute_regularity().
    detect_time_signature();
    if (beats_.size() <= 3) {
        groove_type_ = "straight";
    } else {
        const float r = calculate_swing_ratio();
        groove_type_ = r > 0.6f ? "swing" : (r > 0.55f ? "shuffle" : "straight");
    }
    compute_syncopation();
    compute_regularity();
}

void RhythmAnalyzer::detect_time_signature() {
    time_signature_ = TimeSignature{4, 4, 0.5f};
    const size_t n = beats_.size();
    if (n <= 7)
        return;
    int best_meter = 0;
    float best_score = -1.0f;
    for (int m : {3, 4, 6}) {
        float score = 0.0f;
        for (int p = 0; p < m; ++p) {
            double on = 0.0, off = 0.0;
            int n_on = 0, n_off = 0;
            for (size_t i = 0; i < n; ++i) {
                if (static_cast<int>(i % static_cast<size_t>(m)) == p) {
                    on += beats_[i].strength;
                    ++n_on;
                } else {
                    off += beats_[i].strength;
                    ++n_off;
                }
            }
            const double on_mean = n_on > 0 ? on / n_on : 0.0;
            const double off_mean = n_off > 0 ? off / n_off : 0.0;
            // Without strength on the other beats there is no ratio, so the phase counts as
            // neutral.
            const float value = (n_off > 0 && off_mean > 0.0) ? static_cast<float>(on_mean / off_mean) : 1.0f;
            score = std::max(score, value);
        }
        // Strictly greater: on a tie the meter tried first stays.
        if (score > best_score) {
            best_score = score;
            best_meter = m;
        }
    }
    time_signature_ = TimeSignature{best_meter, 4, std::min(1.0f, 0.5f * best_score)};
}

// Answers 0.5, which analyze() reads as "straight", when there is too little to judge by.
float RhythmAnalyzer::calculate_swing_ratio() const {
    if (onset_times_.size() <= 3 || beats_.size() <= 3)
        return 0.5f;
    std::vector<float> positions;
    for (size_t i = 0; i + 1 < beats_.size(); ++i) {
        const float b0 = beats_[i].time, b1 = beats_[i + 1].time;
        // Skips beats that coincide or run backwards, which would make the division below
        // meaningless.
        if (!(b1 - b0 > 0.0f))
            continue;
        for (float t : onset_times_)
            if (b0 <= t && t < b1)
                positions.push_back((t - b0) / (b1 - b0));
    }
    if (positions.size() < 4)
        return 0.5f;
    int swung = 0, straight = 0;
    for (float p : positions) {
        // Swing is tested first and wins where the ranges overlap: 0.25 lies 0.08 from 0.33, so it
        // counts as swung. Positions close to a beat, such as 0.05, match neither group.
        if (std::fabs(p - 0.33f) < 0.1f || std::fabs(p - 0.67f) < 0.1f) {
            ++swung;
            continue;
        }
        for (float s : rhythm_constants::kStraightPositions)
            if (std::fabs(p - s) < 0.1f) {
                ++straight;
                break;
            }
    }
    if (swung + straight == 0)
        return 0.5f;
    // This equals swung / (swung + straight): 6 swung and 2 straight onsets give 4 / 16 + 0.5 =
    // 0.75.
    const float r = static_cast<float>(swung - straight) / (2.0f * static_cast<float>(swung + straight)) + 0.5f;
    return std::max(0.0f, std::min(1.0f, r));
}

void RhythmAnalyzer::compute_syncopation() {
    syncopation_ = 0.0f;
    const size_t n = beats_.size();
    if (n <= 3)
        return;
    const int m = time_signature_.numerator < 1 ? 4 : time_signature_.numerator;
    float sum = 0.0f;
    for (size_t j = 0; j < n; ++j) {
        const int phase = static_cast<int>(j % static_cast<size_t>(m));
        // Strong positions are skipped: the first beat of each bar, and the third in 4. Bars are
        // counted from the first beat.
        if (phase == 0 || (m == 4 && phase == 2))
            continue;
        if (beats_[j].strength > 0.6f)
            sum += beats_[j].strength;
    }
    // The sum is divided by all beats, not just the weak ones: eight beats in 4 with strength 0.8
    // on the second and fourth give 3.2 / 8 = 0.4.
    syncopation_ = std::min(1.0f, sum / static_cast<float>(n));
}

void RhythmAnalyzer::compute_regularity() {
    regularity_ = 1.0f;
    tempo_stability_ = 1.0f;
    if (beat_intervals_.empty())
        return;
    double mean = 0.0, deviation = 0.0;
    mean_and_deviation(beat_intervals_, mean, deviation);
    // Intervals of 0.4 and 0.6 s have mean 0.5 and deviation 0.1, giving 1 - 0.4 = 0.6.
    regularity_ = mean > 0.0 ? std::max(0.0f, static_cast<float>(1.0 - 2.0 * deviation / mean)) : 0.0f;
    if (beat_intervals_.size() < 4)
        return;
    std::vector<float> tempos;
    for (float interval : beat_intervals_)
        if (interval > 0.0f)
            tempos.push_back(60.0f / interval);
    if (tempos.size() < 2)
        return;
    mean_and_deviation(tempos, mean, deviation);
    // Stricter than regularity: tempos alternating between 114 and 126 have a deviation of 6
    // around 120, giving 1 - 0.25 = 0.75.
    const double value = mean > 0.0 ? 1.0 - 5.0 * deviation / mean : 0.0;
    tempo_stability_ = value > 0.0 ? static_cast<float>(value) : 0.0f;
}

}  // namespace kivora
