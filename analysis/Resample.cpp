/*
 * Converts sample rates with the soxr library, either in one call or as a stream. A Resampler is
 * built for a known input length, fed through push() until exactly that many samples have arrived,
 * and closed with finish(). Input goes to soxr in fixed pieces, with leftovers kept between calls,
 * and the output is cut or zero-padded to the length worked out at construction. The one-call
 * functions run on the same class, so both ways share one path.
 */
#include "analysis/Resample.h"

#include <algorithm>
#include <cmath>

#include <soxr.h>

namespace kivora {

namespace {

constexpr size_t kBlock = 1024;

}  // namespace

// Owns the soxr handle. It exists before soxr_create() is called, so the handle is freed even when
// the constructor throws.
struct Resampler::Converter {
    soxr_t handle = nullptr;
    ~Converter() {
        if (handle)
            soxr_delete(handle);
    }
};

Resampler::Resampler(int source_rate, int target_rate, size_t n) : n_(n) {
    if (source_rate <= 0 || target_rate <= 0)
        throw_invalid_parameter();
    passthrough_ = source_rate == target_rate;
    if (passthrough_) {
        target_ = n;
        return;
    }
    const double ratio = static_cast<double>(target_rate) / static_cast<double>(source_rate);
    // Rounds to the nearest sample: 1001 samples from 44,100 to 22,050 Hz give 500.5, so 501.
    target_ = static_cast<size_t>(std::round(static_cast<double>(n) * ratio));
    // Without input no converter is made; push() then rejects any samples and finish() returns
    // early.
    if (n == 0)
        return;

    // Linear phase with a 2 % transition band, double-precision internals.
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, SOXR_LINEAR_PHASE);
    quality.passband_end = 0.98;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    converter_ = std::make_unique<Converter>();
    converter_->handle = soxr_create(source_rate, target_rate, 1, &error, &io, &quality, &runtime);
    if (error != nullptr || converter_->handle == nullptr)
        throw KivoraException(OutOfMemory, "Failed to create resampler");
    // Room for one piece's share of output plus 1024 spare samples: at ratio 0.5 that is 512 +
    // 1024 = 1536.
    block_.resize(static_cast<size_t>(std::ceil(kBlock * ratio)) + kBlock);
    pending_.reserve(kBlock);
}

// Defined here because unique_ptr needs the complete Converter type to delete it.
Resampler::~Resampler() = default;

void Resampler::append(size_t produced, std::vector<float>& out) {
    // Output beyond the promised length is dropped; the comparison keeps the unsigned subtraction
    // from wrapping.
    const size_t room = target_ > emitted_ ? target_ - emitted_ : 0;
    const size_t kept = std::min(produced, room);
    out.insert(out.end(), block_.begin(), block_.begin() + static_cast<std::ptrdiff_t>(kept));
    emitted_ += kept;
}

// The converter may take fewer than `len` samples, so callers must offer the rest again. `block_`
// is overwritten by each call, so its content is copied out at once.
size_t Resampler::convert(const float* input, size_t len, std::vector<float>& out) {
    size_t done_in = 0, done_out = 0;
    const soxr_error_t error =
        soxr_process(converter_->handle, input, len, &done_in, block_.data(), block_.size(), &done_out);
    if (error != nullptr)
        throw KivoraException(DecodeFailed, "Resampling failed");
    append(done_out, out);
    return done_in;
}

void Resampler::push(const float* input, size_t count, std::vector<float>& out) {
    if (count == 0)
        return;
    // `received_` never exceeds `n_`, so the subtraction cannot wrap. A rejected block changes
    // nothing.
    if (input == nullptr || count > n_ - received_)
        throw_invalid_parameter();
    received_ += count;
    if (passthrough_) {
        out.insert(out.end(), input, input + count);
        emitted_ += count;
        return;
    }
    // The converter gets whole pieces of kBlock samples from the first one
    // it has not taken; the last, shorter piece waits for finish(), as the
    // end of the input does in resample(). Samples it has not taken yet
    // wait in `pending_`, all others are read where they are.
    size_t used = 0;
    // With 300 samples waiting and 2000 arriving, 724 fill the piece. If the converter takes it
    // whole, one piece of 1024 is then read straight from `input` and 252 samples are left to
    // wait.
    while (!pending_.empty()) {
        const size_t take = std::min(kBlock - pending_.size(), count - used);
        pending_.insert(pending_.end(), input + used, input + used + take);
        used += take;
        if (pending_.size() < kBlock)
            return;
        const size_t done = convert(pending_.data(), kBlock, out);
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(done));
    }
    while (count - used >= kBlock)
        used += convert(input + used, kBlock, out);
    pending_.assign(input + used, input + count);
}

void Resampler::finish(std::vector<float>& out) {
    if (received_ != n_)
        throw_invalid_parameter();
    if (passthrough_ || n_ == 0)
        return;
    // Fewer than kBlock samples wait here, so this hands over the short last piece.
    while (!pending_.empty()) {
        const size_t done = convert(pending_.data(), std::min(kBlock, pending_.size()), out);
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(done));
    }
    // Drain the filter's delay line with a null input; bounded so that a
    // misbehaving resampler can never loop forever.
    for (int round = 0; round < 64 && emitted_ < target_; ++round) {
        size_t done_out = 0;
        const soxr_error_t error =
            soxr_process(converter_->handle, nullptr, 0, nullptr, block_.data(), block_.size(), &done_out);
        if (error != nullptr || done_out == 0)
            break;
        append(done_out, out);
    }
    // Zeros make up whatever the drain did not deliver, so the length holds exactly. Setting
    // `emitted_` afterwards means a repeated call adds nothing.
    if (emitted_ < target_)
        out.insert(out.end(), target_ - emitted_, 0.0f);
    emitted_ = target_;
}

std::vector<float> resample(const float* input, size_t n, int source_rate, int target_rate) {
    // Rates are checked before the length, so bad rates throw even for empty input, while a null
    // pointer is accepted when n is 0.
    if (source_rate <= 0 || target_rate <= 0)
        throw_invalid_parameter();
    if (n == 0)
        return {};
    if (input == nullptr)
        throw_invalid_parameter();
    Resampler resampler(source_rate, target_rate, n);
    std::vector<float> output;
    output.reserve(resampler.output_length());
    resampler.push(input, n, output);
    resampler.finish(output);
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
