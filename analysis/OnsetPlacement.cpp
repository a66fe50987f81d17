#include "analysis/OnsetPlacement.h"

#include <algorithm>

#include "analysis/KivoraException.h"

namespace kivora::detail {

OnsetPlacer::OnsetPlacer(int hop_length) : hop_(hop_length) {
    if (hop_length < 1)
        throw_invalid_parameter();
}

void OnsetPlacer::push(const float* samples, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        energy_ += static_cast<double>(samples[i]) * static_cast<double>(samples[i]);
        if (++in_block_ < kBlock)
            continue;
        // Against the loudest block of the last 17 ms, not their mean: the
        // blocks of a low note rise and fall with its cycles, which are no
        // onsets. Before the signal's start there is silence: a signal that
        // starts on a beat rises on its first block.
        const double rise = energy_ - *std::max_element(history_, history_ + kHistory);
        const long long start = blocks_ * kBlock;
        const auto hop = static_cast<size_t>(start / hop_);
        if (rise_.size() <= hop) {
            rise_.resize(hop + 1, 0.0f);
            at_.resize(hop + 1, -1);
        }
        if (rise > static_cast<double>(rise_[hop])) {
            rise_[hop] = static_cast<float>(rise);
            at_[hop] = start;
        }
        history_[blocks_ % kHistory] = energy_;
        ++blocks_;
        energy_ = 0.0;
        in_block_ = 0;
    }
}

long long OnsetPlacer::sharpest_rise(long long first_hop, long long last_hop, double* rise) const {
    first_hop = std::max(0LL, first_hop);
    last_hop = std::min(static_cast<long long>(at_.size()) - 1, last_hop);
    long long best = -1;
    float best_rise = 0.0f;
    for (long long h = first_hop; h <= last_hop; ++h)
        if (at_[static_cast<size_t>(h)] >= 0 && rise_[static_cast<size_t>(h)] > best_rise) {
            best_rise = rise_[static_cast<size_t>(h)];
            best = at_[static_cast<size_t>(h)];
        }
    if (rise != nullptr)
        *rise = best_rise;
    return best;
}

void OnsetPlacer::place(std::vector<Beat>& beats, int sample_rate, float first_frame_strength) const {
    if (beats.empty() || sample_rate < 1)
        return;
    // A centred frame sees an onset from half its window (two hops) early;
    // the search reaches three hops after the frame and one before it.
    std::vector<double> rises;
    for (auto& beat : beats) {
        double rise = 0.0;
        const long long at = sharpest_rise(beat.frame - 1LL, beat.frame + 2LL, &rise);
        if (at < 0)
            continue;
        beat.time = static_cast<float>(static_cast<double>(at) / sample_rate);
        rises.push_back(rise);
    }
    if (beats.size() < 2 || rises.empty())
        return;

    const double period =
        static_cast<double>(beats.back().time - beats.front().time) / static_cast<double>(beats.size() - 1);
    const double grid = static_cast<double>(beats.front().time) - period;
    if (!(period > 0.0) || grid < -0.1 * period || grid > 0.1 * period)
        return;
    std::nth_element(rises.begin(), rises.begin() + static_cast<long>(rises.size() / 2), rises.end());
    const double typical = rises[rises.size() / 2];
    double rise = 0.0;
    const long long last_hop = static_cast<long long>(std::max(0.0, grid) * sample_rate) / hop_ + 2;
    const long long at = sharpest_rise(0, last_hop, &rise);
    if (at < 0 || rise < 0.5 * typical || static_cast<double>(at) / sample_rate > beats.front().time - 0.5 * period)
        return;
    beats.insert(beats.begin(), Beat{static_cast<float>(static_cast<double>(at) / sample_rate), 0, first_frame_strength});
}

}  // namespace kivora::detail
