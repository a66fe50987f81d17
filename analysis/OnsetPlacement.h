#pragma once

#include <cstddef>
#include <vector>

#include "analysis/BeatAnalyzer.h"

namespace kivora {

namespace detail {

// Where the signal's energy rises most within each hop, to a block of 16
// samples. The onset envelope's frames are a hop apart and their centred
// windows see an onset up to half a window before it sounds, so a beat
// tracked on them comes early; its time is taken from the sharpest rise near
// its frame instead. Two values a hop: a long signal stays cheap to hold.
class OnsetPlacer {
public:
    explicit OnsetPlacer(int hop_length);

    // The signal's samples at the analysis rate, in order, in any blocks.
    void push(const float* samples, size_t count);

    // The beats moved onto their onsets (seconds at `sample_rate`), and a beat
    // on the signal's first samples put in front where the beats' grid and a
    // rise there call for one: the envelope has no frame before the first
    // to rise from, so it never tracks a beat there.
    void place(std::vector<Beat>& beats, int sample_rate, float first_frame_strength) const;

private:
    static constexpr int kBlock = 16;
    static constexpr int kHistory = 24;

    // The hop's sharpest rise among hops [first, last], or -1 without a rise.
    long long sharpest_rise(long long first_hop, long long last_hop, double* rise) const;

    int hop_;
    std::vector<float> rise_;        // per hop: largest rise of a block's energy over the blocks before it
    std::vector<long long> at_;      // per hop: first sample of that block, -1 for none
    double energy_ = 0.0;
    int in_block_ = 0;
    long long blocks_ = 0;
    double history_[kHistory] = {};
};

}  // namespace detail

}  // namespace kivora
