/*
 * Computes a constant-Q transform by multiplying frame spectra with precomputed filter spectra,
 * and turns the result into chroma or back into audio. cqt gets its kernel from lookup_kernel,
 * which builds missing ones with CqtKernel::create and keeps them, beside a real-valued form, in a
 * global list under a mutex. It then runs an FFT and one matrix product per frame. cqt_to_chroma
 * and icqt need only the finished CqtResult.
 */
#include "analysis/ConstantQ.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <list>
#include <mutex>

#include "analysis/NumericUtils.h"

namespace kivora {

namespace {

constexpr float kTwoPi = 6.2831855f;
// Bounds memory. With 84 bins and a 16384-point FFT, the complex kernel and its real form take
// about 11 MB each, so a full cache of such entries holds roughly 176 MB.
constexpr size_t kCacheCapacity = 8;

using RealMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

struct CqtKernelCacheKey {
    int sample_rate;
    int hop_length;
    float fmin;
    int n_bins;
    int bins_per_octave;

    // fmin values closer than 0.01 Hz share a kernel.
    bool operator==(const CqtKernelCacheKey& o) const {
        return sample_rate == o.sample_rate && hop_length == o.hop_length && n_bins == o.n_bins &&
               bins_per_octave == o.bins_per_octave && std::fabs(fmin - o.fmin) < 0.01f;
    }
};

// The kernel rearranged for real input. A real frame's spectrum X is
// conjugate-symmetric, so kernel x X equals [Pr Qr; Pi Qi] x [u; v] with
// u, v the real and imaginary parts of bins 0..N/2, P = K[j] + K[N-j] and
// Q = i(K[j] - K[N-j]) (bins 0 and N/2 taken once). This is the same product
// with half the arithmetic, all of it real.
struct CachedCqtKernel {
    // Shared ownership keeps a kernel alive for a running transform even when another thread
    // pushes it out of the cache.
    std::shared_ptr<const CqtKernel> kernel;
    std::shared_ptr<const RealMatrix> matrix;  // 2 n_bins x 2 (N/2 + 1)
};

std::shared_ptr<const RealMatrix> real_input_matrix(const CqtKernel& k) {
    const int n = k.fft_size;
    const int half = n / 2;
    const int cols = half + 1;
    // The upper n_bins rows give the real parts of the output and the lower ones the imaginary
    // parts. The left half of the columns takes u, the right half v.
    auto m = std::make_shared<RealMatrix>(RealMatrix::Zero(2 * k.n_bins, 2 * cols));
    for (int b = 0; b < k.n_bins; ++b) {
        const std::complex<float>* row = k.kernel.data() + static_cast<size_t>(b) * static_cast<size_t>(n);
        for (int j = 0; j <= half; ++j) {
            std::complex<float> p = row[j];
            std::complex<float> q{};
            const int mirror = n - j;
            // With N = 8, bins 1, 2 and 3 pair with 7, 6 and 5, while 0 and 4 stand alone. Their q
            // stays zero because a real frame has no imaginary part there.
            if (j != 0 && mirror != j && mirror < n) {
                p += row[mirror];
                q = std::complex<float>(0.0f, 1.0f) * (row[j] - row[mirror]);
            }
            (*m)(b, j) = p.real();
            (*m)(b, cols + j) = q.real();
            (*m)(k.n_bins + b, j) = p.imag();
            (*m)(k.n_bins + b, cols + j) = q.imag();
        }
    }
    return m;
}

// The tolerance on fmin is no valid hash equality, so the eight entries are
// kept in one list, most recently used first, and scanned.
struct CacheEntry {
    CqtKernelCacheKey key;
    CachedCqtKernel value;
};

// Guards the list. The build counter is atomic instead, so it can be read without waiting for a
// build.
std::mutex g_kernel_cache_mutex;
std::list<CacheEntry> g_kernel_cache_lru;
std::atomic<size_t> g_kernel_builds{0};

// The lock is held during a build too, so two threads asking for the same new kernel build it
// once, and other lookups wait meanwhile.
CachedCqtKernel lookup_kernel(const CqtKernelCacheKey& key, const CqtConfig& config) {
    std::lock_guard<std::mutex> lock(g_kernel_cache_mutex);
    for (auto it = g_kernel_cache_lru.begin(); it != g_kernel_cache_lru.end(); ++it) {
        if (it->key == key) {
            // Copied first because erase destroys the element. The loop returns right after, so
            // the invalid iterator is not used again.
            CacheEntry entry = *it;
            g_kernel_cache_lru.erase(it);
            entry.key = key;  // the requested key goes to the front
            g_kernel_cache_lru.push_front(entry);
            return entry.value;
        }
    }
    // If creation throws, the list and the counter are unchanged and the guard releases the lock.
    std::shared_ptr<const CqtKernel> kernel = CqtKernel::create(key.sample_rate, config);
    ++g_kernel_builds;
    CachedCqtKernel value{kernel, real_input_matrix(*kernel)};
    // Makes room before inserting, so the list never exceeds its capacity. The back is the entry
    // unused for longest.
    while (g_kernel_cache_lru.size() >= kCacheCapacity)
        g_kernel_cache_lru.pop_back();
    g_kernel_cache_lru.push_front(CacheEntry{key, value});
    return value;
}

}  // namespace

// Geometric spacing: with 12 bins per octave, bin 12 is twice fmin and bin 24 four times.
// bins_per_octave must not be zero.
std::vector<float> cqt_frequencies(float fmin, int n_bins, int bins_per_octave) {
    std::vector<float> f(static_cast<size_t>(n_bins));
    for (int k = 0; k < n_bins; ++k)
        f[static_cast<size_t>(k)] = fmin * std::pow(2.0f, static_cast<float>(k) / static_cast<float>(bins_per_octave));
    return f;
}

// Builds one windowed complex sinusoid per bin and stores its conjugated spectrum. Low bins get
// long filters and high bins short ones, so that all span about the same number of cycles.
std::unique_ptr<CqtKernel> CqtKernel::create(int sample_rate, const CqtConfig& config) {
    auto k = std::make_unique<CqtKernel>();
    // Ratio of a bin's frequency to the distance to the next bin. At 12 bins per octave and
    // filter_scale 1 it is about 16.82.
    const float q = config.filter_scale / (std::pow(2.0f, 1.0f / static_cast<float>(config.bins_per_octave)) - 1.0f);
    k->frequencies = cqt_frequencies(config.fmin, config.n_bins, config.bins_per_octave);
    k->n_bins = config.n_bins;
    k->lengths.resize(static_cast<size_t>(config.n_bins));
    int longest = 0;
    for (int b = 0; b < config.n_bins; ++b) {
        // At 22050 Hz, 32.703 Hz and q = 16.817 this gives 11339 samples. The negated comparison
        // below also rejects NaN.
        const float len = std::ceil((static_cast<float>(sample_rate) * q) / k->frequencies[static_cast<size_t>(b)]);
        // Guards against absurd settings (fmin near 0) that would overflow.
        if (!(len < 1e8f))
            throw_invalid_parameter();
        k->lengths[static_cast<size_t>(b)] = static_cast<int>(len);
        longest = std::max(longest, k->lengths[static_cast<size_t>(b)]);
    }
    // Smallest power of two that holds the longest filter: 11339 samples need 16384. One size for
    // all bins lets a frame be transformed just once.
    k->fft_size = 1;
    while (k->fft_size < longest)
        k->fft_size *= 2;
    FFT fft(k->fft_size);
    const size_t n = static_cast<size_t>(k->fft_size);
    std::vector<std::complex<float>> time(n), spectrum(n);
    k->kernel.assign(static_cast<size_t>(config.n_bins) * n, {});
    for (int b = 0; b < config.n_bins; ++b) {
        const int len = k->lengths[static_cast<size_t>(b)];
        const std::vector<float> w = create_window(config.window, len);
        // Dividing by the window sum makes magnitudes independent of filter length. A steady sine
        // of amplitude 1 gives about 0.5 in its bin, the other half lying at the negative
        // frequency.
        float sum = 0.0f;
        for (float v : w)
            sum += v;
        const float norm = 1.0f / sum;
        // The buffer is shared by all bins; without clearing, samples of a longer earlier filter
        // would remain around a shorter one.
        std::fill(time.begin(), time.end(), std::complex<float>{});
        const float omega = kTwoPi * k->frequencies[static_cast<size_t>(b)];
        // Centred in the buffer, whose middle is the frame's own time: a
        // filter at the buffer's start would make every frame report audio
        // up to half the longest filter (0.37 s at 32.7 Hz) late.
        const size_t start = n / 2 - static_cast<size_t>(len) / 2;
        // A filter of 11339 samples in a 16384 buffer occupies samples 2523 to 13861.
        for (int i = 0; i < len && start + static_cast<size_t>(i) < n; ++i) {
            // Phase counts from the filter's first sample, not from the frame's centre. icqt
            // starts its sinusoids at their first sample too.
            const float phi = static_cast<float>(i) * omega / static_cast<float>(sample_rate);
            time[start + static_cast<size_t>(i)] =
                norm * w[static_cast<size_t>(i)] * std::complex<float>(std::cos(phi), -std::sin(phi));
        }
        fft.forward_complex(time.data(), spectrum.data());
        // By Parseval's theorem, the sum of conjugated filter spectrum times frame spectrum,
        // divided by N, equals the sum of conjugated filter times frame over the samples. cqt
        // applies the 1/N.
        for (size_t i = 0; i < n; ++i)
            k->kernel[static_cast<size_t>(b) * n + i] = std::conj(spectrum[i]);
    }
    return k;
}

CqtResult::CqtResult(std::vector<std::complex<float>> d, int bins, int frames, std::vector<float> freqs, int hop,
                     int rate)
    : data(std::move(d)), n_bins(bins), n_frames(frames), hop_length(hop), sample_rate(rate), frequencies(std::move(freqs)) {}

float CqtResult::duration() const {
    if (sample_rate == 0)
        return 0.0f;
    return static_cast<float>(static_cast<long long>(n_frames) * hop_length) / static_cast<float>(sample_rate);
}

const std::complex<float>& CqtResult::at(int bin, int frame) const {
    if (bin < 0 || bin >= n_bins || frame < 0 || frame >= n_frames)
        throw_invalid_parameter();
    return data[static_cast<size_t>(bin) * static_cast<size_t>(n_frames) + static_cast<size_t>(frame)];
}

// Computed on the first call and then kept, so later edits to data are not picked up. That first
// call writes to the object although the method is const; threads sharing a result should have it
// filled beforehand.
const std::vector<float>& CqtResult::magnitude() const {
    if (magnitude_.empty() && !data.empty()) {
        magnitude_.resize(data.size());
        for (size_t i = 0; i < data.size(); ++i)
            magnitude_[i] = std::abs(data[i]);
    }
    return magnitude_;
}

// Cached in the same way as magnitude, but computed from the squares directly, without a square
// root.
const std::vector<float>& CqtResult::power() const {
    if (power_.empty() && !data.empty()) {
        power_.resize(data.size());
        for (size_t i = 0; i < data.size(); ++i)
            power_[i] = data[i].real() * data[i].real() + data[i].imag() * data[i].imag();
    }
    return power_;
}

std::vector<float> CqtResult::to_db(float ref, float amin, float top_db) const {
    const auto& p = power();
    std::vector<float> out(p.size());
    power_to_db(p.data(), static_cast<int>(p.size()), ref, amin, top_db, out.data());
    return out;
}

CqtResult cqt(const Audio& audio, const CqtConfig& config, const std::function<void(float)>& progress) {
    return cqt(audio.data(), audio.size(), audio.sample_rate(), config, progress);
}

CqtResult cqt(const float* x, size_t count, int sample_rate, const CqtConfig& config,
              const std::function<void(float)>& progress) {
    // These checks protect the steps below: hop_length and bins_per_octave are divisors, and fmin
    // divides the filter length. The negated comparison rejects NaN as well.
    if (count == 0 || x == nullptr || config.hop_length < 1 || config.n_bins < 1 || config.bins_per_octave < 1 ||
        !(config.fmin > 0.0f))
        throw_invalid_parameter();
    const CqtKernelCacheKey key{sample_rate, config.hop_length, config.fmin, config.n_bins, config.bins_per_octave};
    const CachedCqtKernel cached = lookup_kernel(key, config);
    const int fft_size = cached.kernel->fft_size;
    const int n_bins = cached.kernel->n_bins;

    const long long n = static_cast<long long>(count);
    // Half a frame of zeros on either side centres frame t on sample t * hop_length. For 22050
    // samples, a 16384-point FFT and hop 512, the count is 22050 / 512 + 1 = 44.
    const long long half = fft_size / 2;
    const long long padded = n + 2 * half;
    const long long frames = std::max<long long>(1, (padded - fft_size) / config.hop_length + 1);
    if (frames > std::numeric_limits<int>::max())
        throw_invalid_parameter();
    const int n_frames = static_cast<int>(frames);

    std::vector<std::complex<float>> data(static_cast<size_t>(n_bins) * static_cast<size_t>(n_frames));
    FFT fft(fft_size);
    const float scale = 1.0f / static_cast<float>(fft_size);
    // From 40 frames on, progress is reported about twenty times: 400 frames give a step of 20.
    // Shorter inputs report after each frame.
    const int interval = (padded - fft_size) / config.hop_length > 38 ? n_frames / 20 : 1;

    const int cols = fft_size / 2 + 1;
    std::vector<float> frame(static_cast<size_t>(fft_size));
    std::vector<std::complex<float>> spectrum(static_cast<size_t>(cols));
    Eigen::VectorXf parts(2 * cols);
    Eigen::VectorXf y(2 * n_bins);
    for (int t = 0; t < n_frames; ++t) {
        // Frame of the zero-padded signal, read without building the padding.
        const long long start = static_cast<long long>(t) * config.hop_length;
        for (int i = 0; i < fft_size; ++i) {
            // Negative near the start and past n near the end; both read as zero. In frame 0 the
            // whole first half is padding.
            const long long p = start + i - half;
            frame[static_cast<size_t>(i)] = (p >= 0 && p < n) ? x[p] : 0.0f;
        }
        // A one-sample frame is its own spectrum and needs no transform.
        if (fft_size >= 2) {
            fft.forward(frame.data(), spectrum.data());
        } else {
            spectrum[0] = frame[0];
        }
        // Real parts first, then imaginary parts, matching the column layout from
        // real_input_matrix.
        for (int j = 0; j < cols; ++j) {
            parts[j] = spectrum[static_cast<size_t>(j)].real();
            parts[cols + j] = spectrum[static_cast<size_t>(j)].imag();
        }
        // y overlaps neither factor, so the product can be written straight into it without a
        // temporary.
        y.noalias() = (*cached.matrix) * parts;
        for (int k = 0; k < n_bins; ++k)
            data[static_cast<size_t>(k) * static_cast<size_t>(n_frames) + static_cast<size_t>(t)] =
                std::complex<float>(y[k], y[n_bins + k]) * scale;
        // The last frame reports whatever the step, so a callback ends at exactly 1.
        if (progress && (t % std::max(1, interval) == 0 || t == n_frames - 1))
            progress(static_cast<float>(t + 1) / static_cast<float>(n_frames));
    }
    // The frequencies are those the filters were built for. As close fmin values share a kernel,
    // they can differ slightly from the configured ones.
    return CqtResult(std::move(data), n_bins, n_frames, cached.kernel->frequencies, config.hop_length, sample_rate);
}

// Sums the magnitudes of bins that lie n_chroma apart. Rows are pitch classes only if
// bins_per_octave equals n_chroma, and row 0 is the pitch class of fmin, so it is C only when fmin
// is a C.
std::vector<float> cqt_to_chroma(const CqtResult& result, int n_chroma) {
    if (result.n_frames == 0 || result.n_bins == 0 || n_chroma < 1)
        return {};
    const int n_frames = result.n_frames;
    std::vector<float> chroma(static_cast<size_t>(n_chroma) * static_cast<size_t>(n_frames), 0.0f);
    const auto& mag = result.magnitude();
    for (int k = 0; k < result.n_bins; ++k) {
        float* row = chroma.data() + static_cast<size_t>(k % n_chroma) * static_cast<size_t>(n_frames);
        const float* m = mag.data() + static_cast<size_t>(k) * static_cast<size_t>(n_frames);
        for (int t = 0; t < n_frames; ++t)
            row[t] += m[t];
    }
    // Scales a frame so that its largest entry is 1, which drops loudness differences between
    // frames. Frames peaking at 1e-6 or less keep their tiny values.
    for (int t = 0; t < n_frames; ++t) {
        float peak = 0.0f;
        for (int c = 0; c < n_chroma; ++c)
            peak = std::max(peak, chroma[static_cast<size_t>(c) * static_cast<size_t>(n_frames) + static_cast<size_t>(t)]);
        if (peak > 1e-6f)
            for (int c = 0; c < n_chroma; ++c)
                chroma[static_cast<size_t>(c) * static_cast<size_t>(n_frames) + static_cast<size_t>(t)] /= peak;
    }
    return chroma;
}

// Adds a Hann-shaped sinusoid for each coefficient and divides by the summed window weights. The
// work grows with frames times bins times filter length, so long inputs with low bins are slow.
Audio icqt(const CqtResult& result, int length) {
    if (result.n_frames == 0 || result.n_bins == 0)
        return {};
    // Without a requested length, the output covers one hop per frame.
    if (length < 1)
        length = result.hop_length * result.n_frames;
    std::vector<float> y(static_cast<size_t>(length), 0.0f), wsum(static_cast<size_t>(length), 0.0f);
    const float sr = static_cast<float>(result.sample_rate);
    for (int t = 0; t < result.n_frames; ++t) {
        for (int k = 0; k < result.n_bins; ++k) {
            const std::complex<float> z = result.at(k, t);
            const float fk = result.frequencies[static_cast<size_t>(k)];
            // Low bins can call for more samples than the output has, hence the cap. A length that
            // truncates to 0 adds nothing and is skipped.
            int len = static_cast<int>(std::min((16.81714f * sr) / fk, static_cast<float>(length)));
            if (len <= 0)
                continue;
            // Centred on the frame's time, as the analysis filters are. Parts reaching past either
            // end of the output are dropped below.
            const long long start = static_cast<long long>(t) * result.hop_length - len / 2;
            for (int j = 0; j < len; ++j) {
                const long long p = start + j;
                if (p < 0 || p >= length)
                    continue;
                const float arg = kTwoPi * fk * static_cast<float>(j) / sr;
                const float c = std::cos(arg), s = std::sin(arg);
                const float h = (1.0f - std::cos(kTwoPi * static_cast<float>(j) / static_cast<float>(len))) * 0.5f;
                y[static_cast<size_t>(p)] += (z.real() * c - z.imag() * s) * h;
                // Weights build up over bins as well as frames, so the final division yields a
                // weighted mean of the contributions, not their sum. Two bins with equal weight
                // giving 0.5 and 0 result in 0.25.
                wsum[static_cast<size_t>(p)] += h;
            }
        }
    }
    // Samples with almost no window weight are left undivided, since a tiny divisor would amplify
    // rounding noise.
    for (size_t p = 0; p < y.size(); ++p)
        if (wsum[p] > 1e-6f)
            y[p] /= wsum[p];
    return Audio::from_vector(std::move(y), result.sample_rate);
}

// Takes the lock, so it waits while a kernel is being built.
size_t cqt_kernel_cache_size() {
    std::lock_guard<std::mutex> lock(g_kernel_cache_mutex);
    return g_kernel_cache_lru.size();
}

// Counts builds since program start and never falls. A kernel that was evicted and requested again
// counts twice.
size_t cqt_kernel_builds() {
    return g_kernel_builds.load();
}

}  // namespace kivora
