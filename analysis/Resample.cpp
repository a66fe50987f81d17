#include "analysis/Resample.h"

#include <algorithm>
#include <cmath>

#include <soxr.h>

namespace kivora {

namespace {

constexpr size_t kBlock = 1024;

struct SoxrHandle {
    soxr_t handle = nullptr;
    ~SoxrHandle() {
        if (handle)
            soxr_delete(handle);
    }
};

}  // namespace

std::vector<float> resample(const float* input, size_t n, int source_rate, int target_rate) {
    if (source_rate <= 0 || target_rate <= 0)
        throw_invalid_parameter();
    if (n == 0)
        return {};
    if (input == nullptr)
        throw_invalid_parameter();
    if (source_rate == target_rate)
        return std::vector<float>(input, input + n);

    const double ratio = static_cast<double>(target_rate) / static_cast<double>(source_rate);
    const double expected = static_cast<double>(n) * ratio;
    const size_t target = static_cast<size_t>(std::round(expected));

    // Linear phase with a 2 % transition band, double-precision internals.
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, SOXR_LINEAR_PHASE);
    quality.passband_end = 0.98;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    SoxrHandle soxr;
    soxr.handle = soxr_create(source_rate, target_rate, 1, &error, &io, &quality, &runtime);
    if (error != nullptr || soxr.handle == nullptr)
        throw KivoraException(OutOfMemory, "Failed to create resampler");

    std::vector<float> output;
    output.reserve(static_cast<size_t>(expected) + kBlock);
    std::vector<float> block(static_cast<size_t>(std::ceil(kBlock * ratio)) + kBlock);

    auto append = [&](size_t produced) {
        const size_t room = target > output.size() ? target - output.size() : 0;
        output.insert(output.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(std::min(produced, room)));
    };

    size_t consumed = 0;
    while (consumed < n) {
        const size_t len = std::min(kBlock, n - consumed);
        size_t done_in = 0, done_out = 0;
        error = soxr_process(soxr.handle, input + consumed, len, &done_in, block.data(), block.size(), &done_out);
        if (error != nullptr)
            throw KivoraException(DecodeFailed, "Resampling failed");
        append(done_out);
        consumed += done_in;
    }
    // Drain the filter's delay line with a null input; bounded so that a
    // misbehaving resampler can never loop forever.
    for (int round = 0; round < 64 && output.size() < target; ++round) {
        size_t done_out = 0;
        error = soxr_process(soxr.handle, nullptr, 0, nullptr, block.data(), block.size(), &done_out);
        if (error != nullptr || done_out == 0)
            break;
        append(done_out);
    }
    output.resize(target, 0.0f);
    return output;
}

Audio resample(const Audio& audio, int target_rate) {
    if (audio.size() == 0)
        return {};
    if (target_rate == audio.sample_rate())
        return audio.to_mono();
    return Audio::from_vector(resample(audio.data(), audio.size(), audio.sample_rate(), target_rate), target_rate);
}

}  // namespace kivora
