/*
 * Builds audio views from raw samples, vectors, files or memory, and cuts them into smaller views.
 * The file and memory loaders decode first and then go through from_vector, which takes over the
 * samples as shared storage. Slicing in seconds is turned into sample positions and handed to
 * slice_samples, which only moves the offset and size over the same storage.
 */
#include "analysis/Audio.h"

#include <cmath>

#include "analysis/AudioFile.h"

namespace kivora {

// Nothing is checked here: the caller must keep offset + size within the buffer.
Audio::Audio(std::shared_ptr<const std::vector<float>> buffer, size_t offset, size_t size, int sample_rate)
    : buffer_(std::move(buffer)), offset_(offset), size_(size), sample_rate_(sample_rate) {}

Audio Audio::from_buffer(const float* samples, size_t count, int sample_rate) {
    if (sample_rate < 1)
        throw_invalid_parameter();
    // A null pointer with samples to copy would be read out of bounds.
    if (samples == nullptr && count > 0)
        throw_invalid_parameter();
    // The samples are copied, so the caller's memory need not outlive this call.
    auto storage = std::make_shared<std::vector<float>>(samples, samples + count);
    return Audio(std::move(storage), 0, count, sample_rate);
}

void require_finite_samples(const float* samples, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (!std::isfinite(samples[i]))
            throw KivoraException(InvalidParameter, "Audio contains nonfinite samples");
}

Audio Audio::from_vector(std::vector<float> samples, int sample_rate) {
    if (sample_rate <= 0)
        throw_invalid_parameter();
    // The size is read before the move empties the vector.
    const size_t n = samples.size();
    auto storage = std::make_shared<const std::vector<float>>(std::move(samples));
    return Audio(std::move(storage), 0, n, sample_rate);
}

Audio Audio::from_file(const std::string& path) {
    LoadedAudio loaded = load_audio(path, kDefaultLoadOptions);
    return from_vector(std::move(loaded.samples), loaded.sample_rate);
}

Audio Audio::from_memory(const uint8_t* data, size_t size) {
    LoadedAudio loaded = load_buffer(data, size);
    return from_vector(std::move(loaded.samples), loaded.sample_rate);
}

const float* Audio::data() const {
    return buffer_ ? buffer_->data() + offset_ : nullptr;
}

float Audio::duration() const {
    if (sample_rate_ == 0)
        return 0.0f;
    return static_cast<float>(size_) / static_cast<float>(sample_rate_);
}

float Audio::operator[](size_t index) const {
    // Checked against the view, not the storage, so a slice cannot reach its neighbours' samples.
    if (index >= size_)
        throw_invalid_parameter();
    return (*buffer_)[offset_ + index];
}

Audio Audio::slice_samples(size_t start, size_t end) const {
    if (!buffer_)
        return {};
    const size_t e = (end == npos) ? size_ : std::min(end, size_);
    const size_t s = std::min(start, size_);
    if (s >= e)
        return {};
    // Offsets add up: a view at offset 50 sliced from 10 starts at 60 in the storage.
    return Audio(buffer_, offset_ + s, e - s, sample_rate_);
}

namespace {

// Seconds times rate as a sample position, clamped in double so that huge or
// NaN times never reach an undefined float-to-integer conversion.
size_t seconds_to_position(float seconds, int rate, size_t view_size) {
    const double product = static_cast<double>(seconds * static_cast<float>(rate));
    // Written as a negation so that NaN, which fails every comparison, also gives 0.
    if (!(product > 0.0))
        return 0;
    if (product >= static_cast<double>(view_size))
        return view_size;
    return static_cast<size_t>(product);
}

}  // namespace

Audio Audio::slice(float start_seconds, float end_seconds) const {
    if (!buffer_ || sample_rate_ == 0)
        return {};
    const float start = std::isnan(start_seconds) ? 0.0f : std::max(start_seconds, 0.0f);
    const size_t s = seconds_to_position(start, sample_rate_, size_);
    // A NaN or negative end means the end of the view: slice(1, -1) of three seconds at 8000 Hz
    // keeps samples 8000 to 23999.
    size_t e = size_;
    if (!std::isnan(end_seconds) && end_seconds >= 0.0f)
        e = seconds_to_position(end_seconds, sample_rate_, size_);
    return slice_samples(s, e);
}

Audio Audio::to_mono() const {
    if (!buffer_)
        return {};
    const float* p = data();
    // Copies just this view, so the result does not keep a larger shared storage alive.
    return from_vector(std::vector<float>(p, p + size_), sample_rate_);
}

}  // namespace kivora
