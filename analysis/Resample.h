#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "analysis/Audio.h"

namespace kivora {

// Sample-rate conversion with a linear-phase, very-high-quality filter.
// The output holds exactly round(n * target / source) samples.
std::vector<float> resample(const float* input, size_t n, int source_rate, int target_rate);
Audio resample(const Audio& audio, int target_rate);

// The same conversion of n samples that arrive in order a block at a time:
// the converter is handed the same pieces as resample() hands it, so the
// output equals resample()'s sample for sample, without holding the input.
class Resampler {
public:
    Resampler(int source_rate, int target_rate, size_t n);
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // Appends the output the input so far gives.
    void push(const float* input, size_t count, std::vector<float>& out);
    // After all n samples: appends the rest, up to round(n * target / source).
    void finish(std::vector<float>& out);

    size_t output_length() const { return target_; }

private:
    // Hands len samples to the converter; answers how many it took.
    size_t convert(const float* input, size_t len, std::vector<float>& out);
    void append(size_t produced, std::vector<float>& out);

    struct Converter;
    std::unique_ptr<Converter> converter_;
    bool passthrough_ = false;
    size_t n_ = 0;
    size_t received_ = 0;
    size_t target_ = 0;
    size_t emitted_ = 0;
    std::vector<float> pending_;
    std::vector<float> block_;
};

}  // namespace kivora
