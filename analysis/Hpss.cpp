#include "analysis/Hpss.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <system_error>
#include <thread>

namespace kivora {

namespace detail {

namespace {

std::atomic<unsigned> g_thread_override{0};
std::mutex g_starter_mutex;
std::function<bool(std::function<void()>&&, std::vector<std::thread>&)> g_starter;

bool start_thread(std::function<void()>&& work, std::vector<std::thread>& threads) {
    std::function<bool(std::function<void()>&&, std::vector<std::thread>&)> starter;
    {
        std::lock_guard<std::mutex> lock(g_starter_mutex);
        starter = g_starter;
    }
    if (starter)
        return starter(std::move(work), threads);
    try {
        threads.emplace_back(std::move(work));
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace

void set_median_filter_threads(unsigned count) {
    g_thread_override = count;
}

void set_thread_starter(std::function<bool(std::function<void()>&&, std::vector<std::thread>&)> starter) {
    std::lock_guard<std::mutex> lock(g_starter_mutex);
    g_starter = std::move(starter);
}

}  // namespace detail

namespace {

float compute_median(float* values, size_t count) {
    const size_t mid = count / 2;
    std::nth_element(values, values + mid, values + count);
    const float upper = values[mid];
    if (count % 2 == 1)
        return upper;
    const float lower = *std::max_element(values, values + mid);
    return (upper + lower) * 0.5f;
}

// Filters one line of n values read with `stride` from `in` into `out`.
void filter_line(const float* in, float* out, int n, size_t stride, int kernel_size, std::vector<float>& window,
                 std::vector<float>& scratch) {
    const int half = kernel_size / 2;
    // NaN has no place in an ordering; it is filtered as silence so that the
    // sorted window and the selection stay well defined.
    auto value = [&](int i) {
        const float v = in[static_cast<size_t>(i) * stride];
        return std::isnan(v) ? 0.0f : v;
    };
    auto edge_median = [&](int begin, int end) {
        scratch.clear();
        for (int j = begin; j < end; ++j)
            scratch.push_back(value(j));
        return compute_median(scratch.data(), scratch.size());
    };
    for (int i = 0; i < std::min(n, half); ++i)
        out[static_cast<size_t>(i) * stride] = edge_median(0, std::min(n, i + half + 1));
    if (2 * half < n) {
        window.clear();
        for (int j = 0; j < kernel_size; ++j) {
            const float v = value(j);
            window.insert(std::lower_bound(window.begin(), window.end(), v), v);
        }
        out[static_cast<size_t>(half) * stride] = window[static_cast<size_t>(half)];
        for (int i = half + 1; i <= n - half - 1; ++i) {
            const float old_value = value(i - half - 1);
            window.erase(std::lower_bound(window.begin(), window.end(), old_value));
            const float v = value(i + half);
            window.insert(std::lower_bound(window.begin(), window.end(), v), v);
            out[static_cast<size_t>(i) * stride] = window[static_cast<size_t>(half)];
        }
    }
    for (int i = std::max(half, n - half); i < n; ++i)
        out[static_cast<size_t>(i) * stride] = edge_median(i - half, n);
}

// Runs filter over `lines` independent lines on up to hardware-concurrency
// workers. A worker that cannot be started leaves its lines to the caller.
template <typename LineFn>
void run_lines(int lines, int kernel_size, LineFn filter) {
    auto run_range = [&](int begin, int end) {
        std::vector<float> window, scratch;
        window.reserve(static_cast<size_t>(kernel_size) + 1);
        scratch.reserve(static_cast<size_t>(kernel_size));
        for (int line = begin; line < end; ++line)
            filter(line, window, scratch);
    };
    unsigned threads = detail::g_thread_override.load();
    if (threads == 0)
        threads = std::thread::hardware_concurrency();
    if (lines < 2 || threads < 2) {
        run_range(0, lines);
        return;
    }
    const int workers = static_cast<int>(std::min<unsigned>(threads, static_cast<unsigned>(lines)));
    const int chunk = (lines + workers - 1) / workers;
    std::vector<std::thread> started;
    started.reserve(static_cast<size_t>(workers));
    // Joins whatever was started, also when an exception leaves this scope.
    struct Joiner {
        std::vector<std::thread>& threads;
        ~Joiner() {
            for (auto& t : threads)
                if (t.joinable())
                    t.join();
        }
    } joiner{started};
    int i = 0;
    for (; i < workers && i * chunk < lines; ++i) {
        const int begin = i * chunk, end = std::min(lines, (i + 1) * chunk);
        if (!detail::start_thread([&run_range, begin, end] { run_range(begin, end); }, started))
            break;
    }
    for (; i < workers && i * chunk < lines; ++i)
        run_range(i * chunk, std::min(lines, (i + 1) * chunk));
}

void check_filter_args(const float* data, int kernel_size) {
    if (data == nullptr || kernel_size < 1 || kernel_size % 2 == 0)
        throw_invalid_parameter();
}

}  // namespace

std::vector<float> median_filter_horizontal(const float* data, int rows, int cols, int kernel_size) {
    check_filter_args(data, kernel_size);
    std::vector<float> out(static_cast<size_t>(std::max(rows, 0)) * static_cast<size_t>(std::max(cols, 0)), 0.0f);
    if (rows <= 0 || cols <= 0)
        return out;
    run_lines(rows, kernel_size, [&](int r, std::vector<float>& window, std::vector<float>& scratch) {
        const size_t offset = static_cast<size_t>(r) * static_cast<size_t>(cols);
        filter_line(data + offset, out.data() + offset, cols, 1, kernel_size, window, scratch);
    });
    return out;
}

std::vector<float> median_filter_vertical(const float* data, int rows, int cols, int kernel_size) {
    check_filter_args(data, kernel_size);
    std::vector<float> out(static_cast<size_t>(std::max(rows, 0)) * static_cast<size_t>(std::max(cols, 0)), 0.0f);
    if (rows <= 0 || cols <= 0)
        return out;
    run_lines(cols, kernel_size, [&](int c, std::vector<float>& window, std::vector<float>& scratch) {
        // Each column is gathered into contiguous memory first: the filter
        // reads every value several times and strided reads miss the cache.
        thread_local std::vector<float> column, filtered;
        column.resize(static_cast<size_t>(rows));
        filtered.resize(static_cast<size_t>(rows));
        for (int r = 0; r < rows; ++r)
            column[static_cast<size_t>(r)] = data[static_cast<size_t>(r) * static_cast<size_t>(cols) + static_cast<size_t>(c)];
        filter_line(column.data(), filtered.data(), rows, 1, kernel_size, window, scratch);
        for (int r = 0; r < rows; ++r)
            out[static_cast<size_t>(r) * static_cast<size_t>(cols) + static_cast<size_t>(c)] = filtered[static_cast<size_t>(r)];
    });
    return out;
}

namespace {

struct FilteredPowers {
    std::vector<float> hp;
    std::vector<float> pp;
};

FilteredPowers filtered_powers(const Spectrogram& s, const HpssConfig& config) {
    if (s.n_frames() == 0 || s.n_bins() == 0)
        throw_invalid_parameter();
    const auto& m = s.magnitude();
    FilteredPowers f;
    f.hp = median_filter_horizontal(m.data(), s.n_bins(), s.n_frames(), config.kernel_size_harmonic);
    f.pp = median_filter_vertical(m.data(), s.n_bins(), s.n_frames(), config.kernel_size_percussive);
    for (auto& v : f.hp)
        v = std::pow(v, config.power);
    for (auto& v : f.pp)
        v = std::pow(v, config.power);
    return f;
}

Spectrogram masked(const Spectrogram& s, const std::vector<float>& mask) {
    std::vector<std::complex<float>> data(mask.size());
    const std::complex<float>* src = s.complex_data();
    for (size_t i = 0; i < mask.size(); ++i)
        data[i] = std::complex<float>(src[i].real() * mask[i], src[i].imag() * mask[i]);
    return Spectrogram(std::move(data), s.n_bins(), s.n_frames(), s.n_fft(), s.hop_length(), s.sample_rate(), s.n_fft());
}

Spectrogram checked_stft(const Audio& audio, const StftConfig& stft) {
    if (audio.size() == 0)
        throw_invalid_parameter();
    return Spectrogram::compute(audio, stft);
}

int length_of(const Audio& audio) {
    return static_cast<int>(std::min<size_t>(audio.size(), static_cast<size_t>(std::numeric_limits<int>::max())));
}

}  // namespace

HpssSpectrogramResult hpss(const Spectrogram& s, const HpssConfig& config) {
    FilteredPowers f = filtered_powers(s, config);
    const size_t count = f.hp.size();
    std::vector<float> hmask(count), pmask(count);
    for (size_t i = 0; i < count; ++i) {
        if (config.soft_mask) {
            const float a = f.hp[i] * config.margin_harmonic;
            const float b = f.pp[i] * config.margin_percussive;
            hmask[i] = a / (a + b + 1e-10f);
            pmask[i] = b / (a + b + 1e-10f);
        } else {
            hmask[i] = f.hp[i] >= f.pp[i] ? 1.0f : 0.0f;
            pmask[i] = 1.0f - hmask[i];
        }
    }
    return {masked(s, hmask), masked(s, pmask)};
}

HpssSpectrogramResultWithResidual hpss_with_residual(const Spectrogram& s, const HpssConfig& config) {
    FilteredPowers f = filtered_powers(s, config);
    const size_t count = f.hp.size();
    std::vector<float> hmask(count), pmask(count), rmask(count);
    for (size_t i = 0; i < count; ++i) {
        float h, p, r;
        if (config.soft_mask) {
            const float a = f.hp[i] * config.margin_harmonic;
            const float b = f.pp[i] * config.margin_percussive;
            h = a / (a + b + 1e-10f);
            p = b / (a + b + 1e-10f);
            r = std::max(0.0f, 1.0f - (h + p));
            const float sum = h + p + r;
            h /= sum;
            p /= sum;
            r /= sum;
        } else {
            const float q = (f.hp[i] + 1e-10f) / (f.pp[i] + 1e-10f);
            h = q > 2.0f ? 1.0f : 0.0f;
            p = q < 0.5f ? 1.0f : 0.0f;
            r = 1.0f - h - p;
        }
        hmask[i] = h;
        pmask[i] = p;
        rmask[i] = r;
    }
    return {masked(s, hmask), masked(s, pmask), masked(s, rmask)};
}

HpssAudioResult hpss(const Audio& audio, const HpssConfig& config, const StftConfig& stft) {
    const Spectrogram s = checked_stft(audio, stft);
    const HpssSpectrogramResult parts = hpss(s, config);
    const int n = length_of(audio);
    return {parts.harmonic.to_audio(n, WindowType::Hann), parts.percussive.to_audio(n, WindowType::Hann)};
}

HpssAudioResultWithResidual hpss_with_residual(const Audio& audio, const HpssConfig& config, const StftConfig& stft) {
    const Spectrogram s = checked_stft(audio, stft);
    const HpssSpectrogramResultWithResidual parts = hpss_with_residual(s, config);
    const int n = length_of(audio);
    return {parts.harmonic.to_audio(n, WindowType::Hann), parts.percussive.to_audio(n, WindowType::Hann),
            parts.residual.to_audio(n, WindowType::Hann)};
}

namespace detail {

namespace {

// Frames separated together; a median along time reaches half a kernel of
// frames beyond them.
constexpr int kHarmonicBlock = 512;

}  // namespace

struct HarmonicSeparator::Buffers {
    FFT inverse;
    std::vector<std::complex<float>> spectra, column;
    std::vector<float> magnitudes, harmonic_median, percussive_median, frame;

    explicit Buffers(int n_fft, int n_bins)
        : inverse(n_fft), column(static_cast<size_t>(n_bins)), frame(static_cast<size_t>(n_fft)) {}
};

HarmonicSeparator::HarmonicSeparator(long long n_samples, const HpssConfig& config, const StftConfig& stft)
    : framer_(n_samples, stft),
      config_(config),
      n_fft_(stft.n_fft),
      hop_(stft.hop_length),
      reach_(config.kernel_size_harmonic / 2) {
    if (n_samples == 0 || config.kernel_size_harmonic < 1 || config.kernel_size_harmonic % 2 == 0 ||
        config.kernel_size_percussive < 1 || config.kernel_size_percussive % 2 == 0)
        throw_invalid_parameter();
    // The parts are rebuilt with a full-length Hann window, as from_complex
    // spectrograms are.
    window_ = get_window_cached(WindowType::Hann, n_fft_);
    total_ = static_cast<long long>(n_fft_) + static_cast<long long>(framer_.n_frames() - 1) * hop_;
    half_ = n_fft_ / 2;
    const long long length = std::min<long long>(n_samples, std::numeric_limits<int>::max());
    end_ = std::max(half_, std::min<long long>(half_ + length, total_));
    // Overlap-add accumulators for the samples still open: positions
    // [t * hop, t * hop + n_fft) while frame t is added.
    acc_.assign(static_cast<size_t>(n_fft_), 0.0f);
    acc_w_.assign(static_cast<size_t>(n_fft_), 0.0f);
    buffers_ = std::make_unique<Buffers>(n_fft_, framer_.n_bins());
}

HarmonicSeparator::~HarmonicSeparator() = default;

long long HarmonicSeparator::next_begin() const {
    return framer_.frame_begin(std::max(0, next_ - reach_));
}

long long HarmonicSeparator::next_end() const {
    const int t1 = std::min(framer_.n_frames(), next_ + kHarmonicBlock);
    const int b = static_cast<int>(std::min<long long>(framer_.n_frames(), static_cast<long long>(t1) + reach_));
    return framer_.frame_end(b - 1);
}

void HarmonicSeparator::finalise_until(long long limit, std::vector<float>& out) {
    for (; finalised_ < limit; ++finalised_) {
        const size_t slot = static_cast<size_t>(finalised_ % n_fft_);
        float v = acc_[slot];
        if (acc_w_[slot] > 1e-8f)
            v /= acc_w_[slot];
        if (finalised_ >= half_ && finalised_ < end_)
            out.push_back(v);
        acc_[slot] = 0.0f;
        acc_w_[slot] = 0.0f;
    }
}

void HarmonicSeparator::next_block(const float* samples, long long first, std::vector<float>& out) {
    auto& b = *buffers_;
    const int n_frames = framer_.n_frames();
    const int n_bins = framer_.n_bins();
    const int t0 = next_;
    const int t1 = std::min(n_frames, t0 + kHarmonicBlock);
    const int a = std::max(0, t0 - reach_);
    const int z = static_cast<int>(std::min<long long>(n_frames, static_cast<long long>(t1) + reach_));
    const int width = z - a;
    const int count = t1 - t0;
    framer_.set_samples(samples, first);
    b.spectra.assign(static_cast<size_t>(n_bins) * static_cast<size_t>(width), {});
    b.magnitudes.resize(b.spectra.size());
    for (int t = a; t < z; ++t) {
        framer_.transform(t, b.column.data());
        for (int k = 0; k < n_bins; ++k) {
            const size_t i = static_cast<size_t>(k) * static_cast<size_t>(width) + static_cast<size_t>(t - a);
            b.spectra[i] = b.column[static_cast<size_t>(k)];
            b.magnitudes[i] = std::abs(b.column[static_cast<size_t>(k)]);
        }
    }
    // Along time, per bin: medians of the extended block; the first and
    // last `reach` values are kept only where they are the true edges.
    b.harmonic_median.resize(static_cast<size_t>(n_bins) * static_cast<size_t>(count));
    run_lines(n_bins, config_.kernel_size_harmonic, [&](int k, std::vector<float>& w, std::vector<float>& scratch) {
        thread_local std::vector<float> line_out;
        line_out.resize(static_cast<size_t>(width));
        filter_line(b.magnitudes.data() + static_cast<size_t>(k) * static_cast<size_t>(width), line_out.data(), width, 1,
                    config_.kernel_size_harmonic, w, scratch);
        std::copy(line_out.begin() + (t0 - a), line_out.begin() + (t0 - a) + count,
                  b.harmonic_median.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(k) * static_cast<size_t>(count)));
    });
    // Along frequency, per frame.
    b.percussive_median.resize(static_cast<size_t>(n_bins) * static_cast<size_t>(count));
    run_lines(count, config_.kernel_size_percussive, [&](int j, std::vector<float>& w, std::vector<float>& scratch) {
        thread_local std::vector<float> line_in, line_out;
        line_in.resize(static_cast<size_t>(n_bins));
        line_out.resize(static_cast<size_t>(n_bins));
        for (int k = 0; k < n_bins; ++k)
            line_in[static_cast<size_t>(k)] = b.magnitudes[static_cast<size_t>(k) * static_cast<size_t>(width) + static_cast<size_t>(t0 - a + j)];
        filter_line(line_in.data(), line_out.data(), n_bins, 1, config_.kernel_size_percussive, w, scratch);
        for (int k = 0; k < n_bins; ++k)
            b.percussive_median[static_cast<size_t>(k) * static_cast<size_t>(count) + static_cast<size_t>(j)] = line_out[static_cast<size_t>(k)];
    });
    // Mask, inverse transform and overlap-add, frame by frame in order.
    for (int j = 0; j < count; ++j) {
        const int t = t0 + j;
        for (int k = 0; k < n_bins; ++k) {
            const size_t m = static_cast<size_t>(k) * static_cast<size_t>(count) + static_cast<size_t>(j);
            const float hp = std::pow(b.harmonic_median[m], config_.power);
            const float pp = std::pow(b.percussive_median[m], config_.power);
            float mask;
            if (config_.soft_mask) {
                const float x = hp * config_.margin_harmonic;
                const float y = pp * config_.margin_percussive;
                mask = x / (x + y + 1e-10f);
            } else {
                mask = hp >= pp ? 1.0f : 0.0f;
            }
            const auto& c = b.spectra[static_cast<size_t>(k) * static_cast<size_t>(width) + static_cast<size_t>(t - a)];
            b.column[static_cast<size_t>(k)] = std::complex<float>(c.real() * mask, c.imag() * mask);
        }
        b.inverse.inverse(b.column.data(), b.frame.data());
        const long long base = static_cast<long long>(t) * hop_;
        finalise_until(std::min(base, total_), out);
        for (int k = 0; k < n_fft_; ++k) {
            const long long p = base + k;
            if (p >= total_)
                break;
            const size_t slot = static_cast<size_t>(p % n_fft_);
            acc_[slot] += b.frame[static_cast<size_t>(k)] * window_[static_cast<size_t>(k)];
            acc_w_[slot] += window_[static_cast<size_t>(k)] * window_[static_cast<size_t>(k)];
        }
    }
    next_ = t1;
}

void HarmonicSeparator::finish(std::vector<float>& out) {
    if (!done())
        throw_invalid_parameter();
    finalise_until(total_, out);
}

}  // namespace detail

Audio harmonic(const Audio& audio, const HpssConfig& config, const StftConfig& stft) {
    // The same values as hpss(audio, ...).harmonic, computed a block of frames
    // at a time: this runs on whole regions, and the full separation holds
    // several spectrogram-sized matrices (many times the size of the samples).
    // A median along time needs only half a kernel of neighbouring frames, a
    // median along frequency only its own frame, and the overlap-add only the
    // frames that touch a sample, so every value equals the one of the
    // whole-matrix computation.
    if (audio.size() == 0)
        throw_invalid_parameter();
    return Audio::from_vector(detail::harmonic_samples(audio.data(), audio.size(), config, stft), audio.sample_rate());
}

namespace detail {

std::vector<float> harmonic_samples(const float* samples, size_t count, const HpssConfig& config, const StftConfig& stft) {
    HarmonicSeparator separator(static_cast<long long>(count), config, stft);
    std::vector<float> out;
    out.reserve(static_cast<size_t>(separator.output_length()));
    while (!separator.done())
        separator.next_block(samples, 0, out);
    separator.finish(out);
    return out;
}

}  // namespace detail

Audio percussive(const Audio& audio, const HpssConfig& config, const StftConfig& stft) {
    return hpss(audio, config, stft).percussive;
}

Audio residual(const Audio& audio, const HpssConfig& config, const StftConfig& stft) {
    return hpss_with_residual(audio, config, stft).residual;
}

}  // namespace kivora
