#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "analysis/KivoraException.h"

namespace kivora {

// One channel of float samples with a sample rate. The samples live in
// shared, immutable storage, so copies and slices never copy samples.
class Audio {
public:
    static constexpr size_t npos = std::numeric_limits<size_t>::max();

    Audio() = default;
    Audio(std::shared_ptr<const std::vector<float>> buffer, size_t offset, size_t size, int sample_rate);

    static Audio from_buffer(const float* samples, size_t count, int sample_rate);
    static Audio from_vector(std::vector<float> samples, int sample_rate);
    // WAV or MP3, mixed down to one channel (see AudioFile.h).
    static Audio from_file(const std::string& path);
    static Audio from_memory(const uint8_t* data, size_t size);

    const float* data() const;
    size_t size() const { return size_; }
    int sample_rate() const { return sample_rate_; }
    float duration() const;

    float operator[](size_t index) const;

    Audio slice_samples(size_t start, size_t end = npos) const;
    Audio slice(float start_seconds, float end_seconds) const;
    Audio to_mono() const;

    // For tests and diagnostics: whether two views share one storage.
    const std::vector<float>* storage() const { return buffer_.get(); }
    size_t offset() const { return offset_; }
    long storage_use_count() const { return buffer_.use_count(); }

private:
    std::shared_ptr<const std::vector<float>> buffer_;
    size_t offset_ = 0;
    size_t size_ = 0;
    int sample_rate_ = 0;
};

// Throws InvalidParameter "Audio contains nonfinite samples" when a sample is
// NaN or infinite. The analyses' entry points check their input with it: such
// a sample spreads through every frame it touches, and an answer made from it
// (beats at the tempo's default, a key held with full confidence) would look
// like a finding.
void require_finite_samples(const float* samples, size_t count);

}  // namespace kivora
