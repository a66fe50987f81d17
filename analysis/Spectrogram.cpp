/*
 * Computes short-time Fourier transforms of audio, turns them back into audio, and estimates audio
 * from magnitudes alone. The framer windows and transforms one frame at a time; compute() runs it
 * over the signal and stores each result as a column of a row-major matrix, which to_audio()
 * reverses by overlap-add. griffin_lim() alternates those two directions to find phases that fit
 * the given magnitudes. Magnitude and power are cached on first use, so code that changes the
 * complex data must also drop the caches.
 */
#include "analysis/Spectrogram.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "analysis/NumericUtils.h"

namespace kivora {

namespace detail {

namespace {
// Runs while fft_ is being initialised, so bad sizes throw before the constructor body divides by
// the hop or copies a window that would not fit. A win_length of 0 or less passes, since it stands
// for n_fft.
int checked_fft_size(const StftConfig& config) {
    if (config.n_fft <= 0 || config.hop_length <= 0 || config.win_length > config.n_fft)
        throw_invalid_parameter();
    return config.n_fft;
}
}  // namespace

StftFramer::StftFramer(const Audio& audio, const StftConfig& config)
    : StftFramer(static_cast<long long>(audio.size()), config) {
    // Only the pointer is kept, so the audio must outlive the framer. first_ stays 0 because the
    // whole signal is present.
    samples_ = audio.data();
}

StftFramer::StftFramer(long long n_samples, const StftConfig& config)
    : n_samples_(n_samples),
      n_fft_(config.n_fft),
      hop_(config.hop_length),
      fft_(checked_fft_size(config)) {
    win_length_ = config.win_length <= 0 ? config.n_fft : config.win_length;
    window_.assign(static_cast<size_t>(n_fft_), 0.0f);
    const auto& w = get_window_cached(config.window, win_length_);
    // A window shorter than the FFT sits in the middle of zeros: with n_fft 2048 and win_length
    // 1024 it starts at index 512.
    std::copy(w.begin(), w.end(), window_.begin() + (n_fft_ - win_length_) / 2);
    pad_ = config.center ? n_fft_ / 2 : 0;
    length_ = n_samples_ + 2 * pad_;
    // A signal shorter than one FFT still gives one frame, filled up with zeros. For 22,050
    // samples, n_fft 2048, hop 512 and centring, length_ is 24,098 and the count is 1 + 22,050 /
    // 512 = 44.
    const long long frames = length_ < n_fft_ ? 1 : 1 + (length_ - n_fft_) / hop_;
    // Checked in 64 bits, before the narrowing to int could wrap.
    if (frames > std::numeric_limits<int>::max())
        throw_invalid_parameter();
    n_frames_ = static_cast<int>(frames);
    n_bins_ = n_fft_ / 2 + 1;
    frame_.assign(static_cast<size_t>(n_fft_), 0.0f);
}

void StftFramer::set_samples(const float* samples, long long first) {
    samples_ = samples;
    first_ = first;
}

long long StftFramer::frame_begin(int t) const {
    // The clamp leaves out the padding, which has no samples to wait for. With n_fft 2048 and
    // centring, frame 0 would start at -1024 but reports [0, 1024).
    return std::clamp(static_cast<long long>(t) * hop_ - pad_, 0LL, n_samples_);
}

long long StftFramer::frame_end(int t) const {
    return std::clamp(static_cast<long long>(t) * hop_ - pad_ + n_fft_, 0LL, n_samples_);
}

void StftFramer::transform(int t, std::complex<float>* bins) {
    const long long start = static_cast<long long>(t) * hop_;
    for (int k = 0; k < n_fft_; ++k) {
        const long long p = start + k;  // position in the (virtually) padded signal
        const long long s = p - pad_;
        // Positions in the padding or past the signal read as zero without touching samples_. The
        // others are shifted by first_, as a streamed buffer may begin in the middle of the
        // signal.
        const float x = (p < length_ && s >= 0 && s < n_samples_) ? samples_[s - first_] : 0.0f;
        frame_[static_cast<size_t>(k)] = p < length_ ? x * window_[static_cast<size_t>(k)] : 0.0f;
    }
    fft_.forward(frame_.data(), bins);
}

void SampleQueue::append(const float* samples, size_t count) {
    held_.insert(held_.end(), samples, samples + count);
}

void SampleQueue::drop_before(long long index) {
    // Limiting the index to end() keeps first_ right for the next append: a queue holding [100,
    // 300) asked to drop before 500 becomes empty with first_ at 300. An index at or before first_
    // changes nothing.
    const long long drop = std::min(index, end()) - first_;
    if (drop <= 0)
        return;
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(drop));
    first_ += drop;
}

}  // namespace detail

Spectrogram::Spectrogram(std::vector<std::complex<float>> data, int n_bins, int n_frames, int n_fft, int hop_length,
                         int sample_rate, int win_length)
    : data_(std::move(data)),
      n_bins_(n_bins),
      n_frames_(n_frames),
      n_fft_(n_fft),
      hop_length_(hop_length),
      sample_rate_(sample_rate),
      win_length_(win_length < 1 ? n_fft : win_length) {}

Spectrogram Spectrogram::compute(const Audio& audio, const StftConfig& config,
                                 const std::function<void(float)>& progress) {
    if (audio.size() == 0)
        return {};
    detail::StftFramer framer(audio, config);
    const int n_frames = framer.n_frames();
    const int n_bins = framer.n_bins();
    std::vector<std::complex<float>> data(static_cast<size_t>(n_bins) * static_cast<size_t>(n_frames));
    std::vector<std::complex<float>> bins(static_cast<size_t>(n_bins));
    // Reports about twenty times for short inputs and at least every 100 frames for long ones: 44
    // frames report every 2nd, 5,000 every 100th. The last frame reports too, so progress ends at
    // 1.
    const int interval = std::min(100, std::max(1, n_frames / 20));
    for (int t = 0; t < n_frames; ++t) {
        framer.transform(t, bins.data());
        // The framer yields one frame's bins together, but storage keeps each bin's frames
        // together, so neighbouring bins land n_frames apart.
        for (int k = 0; k < n_bins; ++k)
            data[static_cast<size_t>(k) * static_cast<size_t>(n_frames) + static_cast<size_t>(t)] = bins[static_cast<size_t>(k)];
        if (progress && (t % interval == 0 || t == n_frames - 1))
            progress(static_cast<float>(t + 1) / static_cast<float>(n_frames));
    }
    return Spectrogram(std::move(data), n_bins, n_frames, config.n_fft, config.hop_length, audio.sample_rate(),
                       framer.win_length());
}

Spectrogram Spectrogram::from_complex(const std::complex<float>* data, int n_bins, int n_frames, int n_fft,
                                      int hop_length, int sample_rate) {
    const size_t count = static_cast<size_t>(std::max(0, n_bins)) * static_cast<size_t>(std::max(0, n_frames));
    std::vector<std::complex<float>> copy(data, data + count);
    return Spectrogram(std::move(copy), n_bins, n_frames, n_fft, hop_length, sample_rate, n_fft);
}

const std::complex<float>& Spectrogram::at(int bin, int frame) const {
    // Both indices need their own check: a frame equal to n_frames_ would otherwise read the first
    // value of the next bin.
    if (bin < 0 || bin >= n_bins_ || frame < 0 || frame >= n_frames_)
        throw_invalid_parameter();
    return data_[static_cast<size_t>(bin) * static_cast<size_t>(n_frames_) + static_cast<size_t>(frame)];
}

const std::vector<float>& Spectrogram::magnitude() const {
    // An empty cache means not computed yet. The method is const but fills the mutable vector, and
    // the reference it returns loses its contents when release_caches() runs.
    if (magnitude_.empty() && !data_.empty()) {
        magnitude_.resize(data_.size());
        for (size_t i = 0; i < data_.size(); ++i)
            magnitude_[i] = std::abs(data_[i]);
    }
    return magnitude_;
}

const std::vector<float>& Spectrogram::power() const {
    if (power_.empty() && !data_.empty()) {
        power_.resize(data_.size());
        for (size_t i = 0; i < data_.size(); ++i)
            power_[i] = data_[i].real() * data_[i].real() + data_[i].imag() * data_[i].imag();
    }
    return power_;
}

void Spectrogram::apply_mask(const std::vector<float>& mask) {
    if (mask.size() != data_.size())
        throw_invalid_parameter();
    // A real factor scales both parts alike, so a positive mask value changes the magnitude and
    // keeps the phase.
    for (size_t i = 0; i < data_.size(); ++i)
        data_[i] = std::complex<float>(data_[i].real() * mask[i], data_[i].imag() * mask[i]);
    release_caches();
}

void Spectrogram::release_caches() {
    // Swapping with a temporary gives the memory back, where clear() would keep the capacity.
    std::vector<float>().swap(magnitude_);
    std::vector<float>().swap(power_);
}

std::vector<float> Spectrogram::to_db(float ref, float amin, float top_db) const {
    const auto& p = power();
    std::vector<float> out(p.size());
    power_to_db(p.data(), static_cast<int>(p.size()), ref, amin, top_db, out.data());
    return out;
}

float Spectrogram::duration() const {
    if (sample_rate_ == 0)
        return 0.0f;
    // Counts whole hops rather than input samples, so 44 frames of hop 512 at 22,050 Hz give about
    // 1.02 s even if the audio lasted 1 s. The product is formed in 64 bits to avoid int overflow.
    return static_cast<float>(static_cast<long long>(n_frames_) * hop_length_) / static_cast<float>(sample_rate_);
}

Audio Spectrogram::to_audio(int length, WindowType window) const {
    if (n_frames_ == 0 || n_bins_ == 0)
        return {};
    std::vector<float> win(static_cast<size_t>(n_fft_), 0.0f);
    {
        const auto& w = get_window_cached(window, win_length_);
        std::copy(w.begin(), w.end(), win.begin() + (n_fft_ - win_length_) / 2);
    }
    const size_t out_len = static_cast<size_t>(n_fft_) + static_cast<size_t>(n_frames_ - 1) * static_cast<size_t>(hop_length_);
    std::vector<float> y(out_len, 0.0f), wsum(out_len, 0.0f);
    const int half_bins = n_fft_ / 2 + 1;
    std::vector<std::complex<float>> column(static_cast<size_t>(half_bins));
    std::vector<float> frame(static_cast<size_t>(n_fft_));
    FFT fft(n_fft_);
    for (int t = 0; t < n_frames_; ++t) {
        // Bins the matrix lacks are taken as zero, because the inverse FFT needs all n_fft / 2 + 1
        // of them.
        for (int k = 0; k < half_bins; ++k)
            column[static_cast<size_t>(k)] = k < n_bins_ ? data_[static_cast<size_t>(k) * static_cast<size_t>(n_frames_) + static_cast<size_t>(t)]
                                                         : std::complex<float>{};
        fft.inverse(column.data(), frame.data());
        const size_t base = static_cast<size_t>(t) * static_cast<size_t>(hop_length_);
        for (int k = 0; k < n_fft_; ++k) {
            const size_t p = base + static_cast<size_t>(k);
            if (p >= out_len)
                break;
            // The frame was windowed once before the forward transform and is windowed again here,
            // so each sample carries the squared window. wsum collects the same squares to divide
            // them out, which is why the window type should match the one used in compute().
            y[p] += frame[static_cast<size_t>(k)] * win[static_cast<size_t>(k)];
            wsum[p] += win[static_cast<size_t>(k)] * win[static_cast<size_t>(k)];
        }
    }
    for (size_t p = 0; p < out_len; ++p)
        if (wsum[p] > 1e-8f)
            y[p] /= wsum[p];
    const size_t half = static_cast<size_t>(n_fft_ / 2);
    // Removes the half FFT that centring put in front, and with no length given the one behind
    // too. For 44 frames, n_fft 2048 and hop 512, out_len is 24,064 and samples 1024 to 23,039
    // remain. A requested length is cut to what exists, not padded.
    size_t end = length <= 0 ? out_len - std::min(half, out_len) : std::min(half + static_cast<size_t>(length), out_len);
    end = std::min(end, out_len);
    if (half < end)
        return Audio::from_vector(std::vector<float>(y.begin() + static_cast<std::ptrdiff_t>(half), y.begin() + static_cast<std::ptrdiff_t>(end)), sample_rate_);
    // Reached when trimming would leave nothing, as for a single frame of even n_fft without a
    // length; the untrimmed signal is returned instead.
    return Audio::from_vector(std::move(y), sample_rate_);
}

Audio griffin_lim(const float* magnitudes, int n_bins, int n_frames, int n_fft, int hop_length, int sample_rate,
                  const GriffinLimConfig& config) {
    if (magnitudes == nullptr || n_bins < 1 || n_frames < 1 || n_bins != n_fft / 2 + 1)
        throw_invalid_parameter();
    const size_t count = static_cast<size_t>(n_bins) * static_cast<size_t>(n_frames);
    std::vector<std::complex<float>> x(count);
    // The fixed seed makes the starting phases, and so the result, repeatable for the same input.
    std::mt19937 rng(42);
    for (size_t i = 0; i < count; ++i) {
        float u = static_cast<float>(rng()) * 2.3283064e-10f;  // 2^-32
        // Large generator values round up to 2^32 as float and would give exactly 1, so they are
        // pulled just below it to keep u in [0, 1).
        if (u >= 1.0f)
            u = std::nextafter(1.0f, 0.0f);
        const float phi = u * 6.2831855f;
        x[i] = magnitudes[i] * std::complex<float>(std::cos(phi), std::sin(phi));
    }
    std::vector<float> previous(count, 0.0f);
    // Must mirror what to_audio() undoes, a centred Hann window of full length, or the phases
    // would drift between rounds.
    const StftConfig settings{n_fft, hop_length, 0, WindowType::Hann, true};
    for (int iter = 0; iter < config.n_iter; ++iter) {
        const Spectrogram current = Spectrogram::from_complex(x.data(), n_bins, n_frames, n_fft, hop_length, sample_rate);
        const Audio y = current.to_audio(0, WindowType::Hann);
        const Spectrogram again = Spectrogram::compute(y, settings);
        const int again_frames = again.n_frames();
        for (int b = 0; b < n_bins; ++b) {
            for (int t = 0; t < n_frames; ++t) {
                const size_t i = static_cast<size_t>(b) * static_cast<size_t>(n_frames) + static_cast<size_t>(t);
                // The new transform may have a different frame count, so it is indexed with its
                // own stride. A frame it lacks keeps z at zero, which gives phase 0.
                std::complex<float> z{};
                if (t < again_frames)
                    z = again.complex_data()[static_cast<size_t>(b) * static_cast<size_t>(again_frames) + static_cast<size_t>(t)];
                const float theta = std::atan2(z.imag(), z.real());
                float phi = theta;
                // Pushes the phase further along its last change: theta 1.0 after 0.8 with
                // momentum 0.99 gives 1.99 - 0.792 = 1.198. The first round has no earlier phase
                // to use.
                if (iter > 0 && config.momentum > 0.0f)
                    phi = (1.0f + config.momentum) * theta - config.momentum * previous[i];
                // Stores the measured phase, not the extrapolated one, so momentum does not build
                // on itself.
                previous[i] = theta;
                // Only the phase is taken from the round trip; the magnitude goes back to the
                // given one each time.
                x[i] = magnitudes[i] * std::complex<float>(std::cos(phi), std::sin(phi));
            }
        }
    }
    return Spectrogram::from_complex(x.data(), n_bins, n_frames, n_fft, hop_length, sample_rate).to_audio(0, WindowType::Hann);
}

Audio griffin_lim(const std::vector<float>& magnitudes, int n_bins, int n_frames, int n_fft, int hop_length,
                  int sample_rate, const GriffinLimConfig& config) {
    // Negative counts become 0 here and are then refused by the pointer overload. Surplus entries
    // are ignored.
    if (magnitudes.size() < static_cast<size_t>(std::max(0, n_bins)) * static_cast<size_t>(std::max(0, n_frames)))
        throw_invalid_parameter();
    return griffin_lim(magnitudes.data(), n_bins, n_frames, n_fft, hop_length, sample_rate, config);
}

}  // namespace kivora
