/*
 * Estimates a tempo from the strength of note onsets over time. analyze autocorrelates the
 * envelope, and tempo_peaks turns the local maxima into tempos. Each positive peak then votes in
 * build_bpm_histogram in proportion to its height, harmonic_cluster groups the fullest bins by
 * simple tempo ratios, and smart_choice picks one tempo from the groups. The order matters:
 * clustering starts from the bin with the most votes, so it relies on the histogram being sorted
 * by count.
 */
#include "analysis/BpmAnalyzer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "analysis/NumericUtils.h"
#include "analysis/OnsetStrength.h"

namespace kivora {

namespace bpm_constants {
// Each ratio is tested together with its reciprocal, so 3 also covers a third and 4 a quarter. The
// extern declaration in the header gives this const array external linkage.
const float kHarmonicRatios[9] = {1.0f / 2.0f, 2.0f / 3.0f, 3.0f / 4.0f, 1.0f, 4.0f / 3.0f, 3.0f / 2.0f, 2.0f, 3.0f, 4.0f};
}

namespace {

// Frames per beat at a tempo, truncated; saturates instead of overflowing.
long long lag_of(float tempo, int sample_rate, int hop) {
    // At 22,050 Hz and hop 512, 120 BPM gives 0.5 * 43.07 = 21.53, cut to 21; 30 BPM gives 86 and
    // 300 BPM gives 8.
    const float lag = (60.0f / tempo) * static_cast<float>(sample_rate) / static_cast<float>(hop);
    // Written as a negation so that NaN lands here as well as infinity; converting either to an
    // integer is undefined.
    if (!(lag < 1e15f))
        return std::isnan(lag) ? 0 : static_cast<long long>(1e15);
    if (lag <= -1e15f)
        return static_cast<long long>(-1e15);
    return static_cast<long long>(lag);
}

struct Peak {
    int lag;
    float tempo;
    float value;
};

// Returns the local maxima in order of rising lag, that is, from fast tempo to slow. ac must hold
// max_lag values.
std::vector<Peak> tempo_peaks(const std::vector<float>& ac, int sample_rate, int hop, float bpm_min, float bpm_max,
                              long long max_lag) {
    std::vector<Peak> peaks;
    if (bpm_max <= 0.0f)
        return peaks;
    // The bounds leave room for both neighbours of j. For 30 to 300 BPM at 22,050 Hz, hop 512 and
    // max_lag 86, the search runs from lag 9 to lag 83, and j + 1 stays inside ac.
    const long long min_lag = std::max<long long>(1, lag_of(bpm_max, sample_rate, hop)) + 1;
    const long long top = std::min(lag_of(bpm_min, sample_rate, hop), max_lag - 1) - 1;
    for (long long j = min_lag; j < top; ++j) {
        const float v = ac[static_cast<size_t>(j)];
        if (!(v > ac[static_cast<size_t>(j - 1)] && v > ac[static_cast<size_t>(j + 1)]))
            continue;
        // A beat period rarely falls on a whole frame (23 ms at 22,050 Hz):
        // the parabola through the peak and its neighbours places it between
        // frames, where whole lags alone would be off by up to 3 %.
        const float before = ac[static_cast<size_t>(j - 1)];
        const float after = ac[static_cast<size_t>(j + 1)];
        const float curvature = before - 2.0f * v + after;
        // The offset leans towards the higher neighbour: values 0.6, 1.0, 0.8 give a curvature of
        // -0.6 and an offset of 0.5 * -0.2 / -0.6 = 0.17. At lag 21 that moves the tempo from
        // 123.0 to about 122.1 BPM. Rounding can flatten the curvature to 0, and then the whole
        // lag is used.
        float offset = curvature < 0.0f ? 0.5f * (before - after) / curvature : 0.0f;
        offset = std::max(-0.5f, std::min(0.5f, offset));
        const float lag = static_cast<float>(j) + offset;
        const float tempo = 60.0f / (lag * static_cast<float>(hop) / static_cast<float>(sample_rate));
        // The shift between frames can carry a peak just outside the requested range, so the tempo
        // is checked again.
        if (bpm_min <= tempo && tempo <= bpm_max)
            peaks.push_back({static_cast<int>(j), tempo, v});
    }
    return peaks;
}

}  // namespace

BpmAnalyzer::BpmAnalyzer(const Audio& audio, const BpmConfig& config) : config_(config) {
    if (audio.size() == 0)
        throw_invalid_parameter();
    MelConfig mel;
    mel.n_fft = config.n_fft;
    mel.hop_length = config.hop_length;
    const std::vector<float> envelope = compute_onset_strength(audio, mel, OnsetConfig{});
    analyze(envelope, audio.sample_rate(), config.hop_length);
}

// Here the hop_length argument converts lags to tempos, and the one in config is not used; it must
// be the hop the envelope was computed with.
BpmAnalyzer::BpmAnalyzer(const std::vector<float>& onset_envelope, int sample_rate, int hop_length,
                         const BpmConfig& config)
    : config_(config) {
    analyze(onset_envelope, sample_rate, hop_length);
}

void BpmAnalyzer::analyze(const std::vector<float>& envelope, int sample_rate, int hop) {
    // These values stand whenever the analysis returns early, so a caller gets start_bpm with
    // confidence 0 if no tempo is found.
    bpm_ = config_.start_bpm;
    confidence_ = 0.0f;
    autocorrelation_.clear();
    candidates_.clear();
    if (envelope.empty() || !(config_.bpm_min > 0.0f) || sample_rate <= 0 || hop <= 0)
        return;
    const long long n = static_cast<long long>(envelope.size());
    // The slowest tempo sets the longest useful lag, but a lag cannot exceed the envelope length
    // less one. A short envelope therefore loses the slow tempos first.
    const long long max_lag = std::min(lag_of(config_.bpm_min, sample_rate, hop), n - 1);
    if (max_lag < 2)
        return;
    autocorrelation_.assign(static_cast<size_t>(max_lag), 0.0f);
    compute_autocorrelation(envelope.data(), static_cast<int>(std::min<long long>(n, std::numeric_limits<int>::max())),
                            static_cast<int>(max_lag), autocorrelation_.data());

    const std::vector<Peak> peaks =
        tempo_peaks(autocorrelation_, sample_rate, hop, config_.bpm_min, config_.bpm_max, max_lag);
    for (const auto& p : peaks)
        candidates_.push_back({p.tempo, p.value});
    std::stable_sort(candidates_.begin(), candidates_.end(),
                     [](const BpmCandidate& a, const BpmCandidate& b) { return a.strength > b.strength; });
    if (candidates_.empty())
        return;

    std::vector<float> tempos;
    for (const auto& p : peaks) {
        if (!(p.value > 0.0f))
            continue;
        // The height becomes a number of votes: a peak of 0.5 adds 50 copies of its tempo, and a
        // positive peak below 0.01 still adds one.
        const int copies = std::max(1, static_cast<int>(p.value * 100.0f));
        tempos.insert(tempos.end(), static_cast<size_t>(copies), p.tempo);
    }
    // With no positive peak there is nothing to vote with, so the highest autocorrelation value
    // decides.
    if (tempos.empty()) {
        bpm_ = candidates_.front().bpm;
        confidence_ = candidates_.front().strength;
        return;
    }
    const std::vector<BpmHistogramBin> histogram = build_bpm_histogram(tempos, config_.bpm_min, config_.bpm_max, 0.5f);
    int total = 0;
    for (const auto& b : histogram)
        total += b.count;
    // At most the ten fullest bins are clustered, while total counts the votes of all bins. The
    // confidence is thus a share of the whole vote.
    const std::vector<BpmHistogramBin> top(histogram.begin(),
                                           histogram.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(10, histogram.size())));
    const auto choice = smart_choice(harmonic_cluster(top), total);
    // Bins are named by their lower edge; the tempo they stand for is their
    // centre, a quarter BPM higher.
    const float half_bin = 0.25f;
    bpm_ = choice.first + half_bin;
    confidence_ = choice.second / 100.0f;
    // The raw peaks give way to the histogram bins, so strength changes meaning from
    // autocorrelation value to share of votes.
    candidates_.clear();
    for (const auto& b : top)
        candidates_.push_back(
            {b.bpm + half_bin, total < 1 ? 0.0f : static_cast<float>(b.count) / static_cast<float>(total)});
}

std::vector<BpmCandidate> BpmAnalyzer::candidates(int top_n) const {
    const size_t count = std::min(static_cast<size_t>(std::max(top_n, 0)), candidates_.size());
    return std::vector<BpmCandidate>(candidates_.begin(), candidates_.begin() + static_cast<std::ptrdiff_t>(count));
}

float detect_bpm(const Audio& audio, const BpmConfig& config) {
    return BpmAnalyzer(audio, config).bpm();
}

std::vector<BpmHistogramBin> build_bpm_histogram(const std::vector<float>& tempos, float bpm_min, float bpm_max,
                                                 float bin_width) {
    if (tempos.empty() || !(bpm_min < bpm_max) || !(bin_width > 0.0f))
        return {};
    const float span = (bpm_max - bpm_min) / bin_width;
    if (!(span < 1e7f))
        return {};  // an absurd range would allocate without bound
    // A range of 30 to 300 in steps of 0.5 gives last = 540 and 541 counters; the extra one takes
    // a tempo exactly at bpm_max. A tempo of 120.3 falls in counter 180, whose lower edge is
    // 120.0.
    const int last = static_cast<int>(span);
    std::vector<int> counters(static_cast<size_t>(last) + 1, 0);
    for (float t : tempos) {
        if (!(bpm_min <= t && t <= bpm_max))
            continue;
        const int index = std::max(0, std::min(last, static_cast<int>((t - bpm_min) / bin_width)));
        ++counters[static_cast<size_t>(index)];
    }
    std::vector<BpmHistogramBin> bins;
    for (int i = 0; i <= last; ++i)
        if (counters[static_cast<size_t>(i)] > 0)
            bins.push_back({static_cast<float>(i) * bin_width + bpm_min, counters[static_cast<size_t>(i)]});
    // Stable: among equal counts the slower tempo stays first.
    std::stable_sort(bins.begin(), bins.end(), [](const BpmHistogramBin& a, const BpmHistogramBin& b) { return a.count > b.count; });
    return bins;
}

// Greedy, so the result depends on input order: a bin joins the first cluster, by rising founding
// tempo, whose ratio fits, and otherwise founds its own. With a cluster founded at 120, a bin at
// 60 joins (ratio 0.5), while one at 100 does not, as 0.833 is more than 0.05 from 0.75 and from
// 1. Members are compared with the founder, not with each other.
HarmonicClusters harmonic_cluster(const std::vector<BpmHistogramBin>& bins) {
    HarmonicClusters clusters;
    for (const auto& bin : bins) {
        const float t = bin.bpm;
        bool placed = false;
        for (auto& [key, members] : clusters) {
            for (float r : bpm_constants::kHarmonicRatios) {
                if (std::fabs(t / key - r) < 0.05f || std::fabs(t / key - 1.0f / r) < 0.05f) {
                    members.emplace_back(t, bin.count);
                    placed = true;
                    break;
                }
            }
            if (placed)
                break;
        }
        if (!placed)
            clusters[t].emplace_back(t, bin.count);
    }
    return clusters;
}

std::pair<float, float> smart_choice(const HarmonicClusters& clusters, int total) {
    if (clusters.empty() || total <= 0)
        return {120.0f, 0.0f};
    auto sum_of = [](const std::vector<std::pair<float, int>>& members) {
        int s = 0;
        for (const auto& m : members)
            s += m.second;
        return s;
    };
    auto strongest = clusters.end();
    int strongest_sum = -1;
    for (auto it = clusters.begin(); it != clusters.end(); ++it) {
        const int s = sum_of(it->second);
        // Counts are at least 0, so the first cluster beats -1 and strongest is valid for
        // std::next below. On a tie the slower founding tempo stays.
        if (s > strongest_sum) {
            strongest_sum = s;
            strongest = it;
        }
    }
    auto faster = clusters.end();
    int faster_sum = -1;
    // The map is ordered by founding tempo, so what follows strongest is faster. Such a cluster
    // wins with 15 % of all votes, even against a larger one: 40 votes of 200 at 170 BPM return
    // 170 with 20 %.
    for (auto it = std::next(strongest); it != clusters.end(); ++it) {
        const int s = sum_of(it->second);
        if (s > faster_sum) {
            faster_sum = s;
            faster = it;
        }
    }
    const float ftotal = static_cast<float>(total);
    if (faster != clusters.end() && static_cast<float>(faster_sum) / ftotal >= 0.15f)
        return {faster->first, static_cast<float>(faster_sum) * 100.0f / ftotal};

    const auto& members = strongest->second;
    int c_max = 0;
    for (const auto& m : members)
        c_max = std::max(c_max, m.second);
    // Takes the fastest member between 80 and 180 BPM that has at least 30 % of the top count,
    // then tries the ranges on either side with 50 %, and at last the member with the most votes.
    // With 50 votes at 60 and 20 at 120, the result is 120, since 20 exceeds 15.
    float chosen = -1.0f;
    for (const auto& m : members)
        if (m.first >= 80.0f && m.first <= 180.0f && static_cast<float>(m.second) >= 0.3f * static_cast<float>(c_max))
            chosen = std::max(chosen, m.first);
    if (chosen < 0.0f)
        for (const auto& m : members)
            if (((m.first >= 60.0f && m.first < 80.0f) || (m.first > 180.0f && m.first <= 200.0f)) &&
                static_cast<float>(m.second) >= 0.5f * static_cast<float>(c_max))
                chosen = std::max(chosen, m.first);
    if (chosen < 0.0f) {
        int best_count = -1;
        for (const auto& m : members)
            if (m.second > best_count) {
                best_count = m.second;
                chosen = m.first;
            }
    }
    // The percentage covers the whole cluster, not just the chosen member.
    return {chosen, static_cast<float>(strongest_sum) * 100.0f / ftotal};
}

}  // namespace kivora
