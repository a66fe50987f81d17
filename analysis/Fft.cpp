/*
 * Wraps three KissFFT plans of one size behind an opaque struct and builds the window tables used
 * with them. The constructor checks the size and allocates the plans, and the transforms then
 * reuse them by casting std::complex pointers to KissFFT's own type. Windows are sampled from a
 * formula by one shared template, and a per-thread map keeps finished tables so that repeated
 * requests cost a lookup.
 */
#include "analysis/Fft.h"

#include <cmath>
#include <cstdlib>
#include <map>

#include <kissfft/kiss_fft.h>
#include <kissfft/kiss_fftr.h>

#include "analysis/KivoraException.h"

namespace kivora {

// The pointer casts in the transforms rely on both types being a pair of floats.
static_assert(sizeof(kiss_fft_cpx) == sizeof(std::complex<float>), "KissFFT must be built for float");

struct FFT::Plans {
    kiss_fftr_cfg real_forward = nullptr;
    kiss_fftr_cfg real_inverse = nullptr;
    kiss_fft_cfg complex_forward = nullptr;

    // Freeing a null pointer does nothing, so a partly filled Plans can be destroyed too.
    ~Plans() {
        // KissFFT allocates its plans with malloc.
        std::free(real_forward);
        std::free(real_inverse);
        std::free(complex_forward);
    }
};

FFT::FFT(int n) : n_(n) {
    if (n <= 0)
        throw KivoraException(InvalidParameter, "FFT size must be positive");
    // KissFFT's real transforms refuse odd sizes (and print to stderr when
    // asked), so the refusal is made here with the same outcome.
    if (n % 2 != 0)
        throw KivoraException(OutOfMemory, "Failed to allocate KissFFT config");
    // Held locally until all three allocations succeed; if one fails, the throw releases the
    // others through ~Plans.
    auto plans = std::make_unique<Plans>();
    plans->real_forward = kiss_fftr_alloc(n, 0, nullptr, nullptr);
    plans->real_inverse = kiss_fftr_alloc(n, 1, nullptr, nullptr);
    plans->complex_forward = kiss_fft_alloc(n, 0, nullptr, nullptr);
    if (!plans->real_forward || !plans->real_inverse || !plans->complex_forward)
        throw KivoraException(OutOfMemory, "Failed to allocate KissFFT config");
    impl_ = std::move(plans);
}

// Defaulted here and not in the header because unique_ptr needs the complete Plans type to destroy
// it.
FFT::~FFT() = default;
// The moved-from object keeps its n_ but has no plans, so it must not run a transform until it is
// assigned again.
FFT::FFT(FFT&& other) noexcept = default;
FFT& FFT::operator=(FFT&& other) noexcept = default;

// Reads n_ samples and writes n_ / 2 + 1 bins, so size 8 needs room for 5 complex values.
void FFT::forward(const float* input, std::complex<float>* output) {
    if (input == nullptr || output == nullptr)
        throw KivoraException(InvalidParameter, "Null pointer passed to FFT::forward");
    kiss_fftr(impl_->real_forward, input, reinterpret_cast<kiss_fft_cpx*>(output));
}

void FFT::inverse(const std::complex<float>* input, float* output) {
    if (input == nullptr || output == nullptr)
        throw KivoraException(InvalidParameter, "Null pointer passed to FFT::inverse");
    // KissFFT leaves the inverse unscaled, n_ times too large, hence the loop below. The input
    // holds n_ / 2 + 1 bins.
    kiss_fftri(impl_->real_inverse, reinterpret_cast<const kiss_fft_cpx*>(input), output);
    const float scale = 1.0f / static_cast<float>(n_);
    for (int i = 0; i < n_; ++i)
        output[i] *= scale;
}

void FFT::forward_complex(const std::complex<float>* input, std::complex<float>* output) {
    kiss_fft(impl_->complex_forward, reinterpret_cast<const kiss_fft_cpx*>(input),
             reinterpret_cast<kiss_fft_cpx*>(output));
}

namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr float kFourPi = 12.566371f;

// Calls value with the position as a ratio, as an index and with its denominator, so each formula
// can choose its order of rounding. The windows are symmetric with both end points included: a
// Hann window of 5 is 0, 0.5, 1, 0.5, 0.
template <typename Fn>
std::vector<float> shaped_window(int n, Fn value) {
    std::vector<float> w(static_cast<size_t>(n));  // negative n: std::length_error
    // One point would make the denominator 0 and the ratio 0 / 0.
    if (n == 1) {
        w[0] = 1.0f;
        return w;
    }
    const float denom = static_cast<float>(n - 1);
    for (int j = 0; j < n; ++j)
        w[static_cast<size_t>(j)] = value(static_cast<float>(j) / denom, static_cast<float>(j), denom);
    return w;
}

using WindowKey = std::pair<int, int>;
thread_local std::map<WindowKey, std::vector<float>> g_window_cache;

}  // namespace

std::vector<float> hann_window(int n) {
    return shaped_window(n, [](float, float j, float d) { return 0.5f * (1.0f - std::cos(kTwoPi * j / d)); });
}

std::vector<float> hamming_window(int n) {
    return shaped_window(n, [](float, float j, float d) { return 0.54f - 0.46f * std::cos(kTwoPi * j / d); });
}

std::vector<float> blackman_window(int n) {
    return shaped_window(n, [](float a, float, float) {
        return 0.42f - 0.5f * std::cos(kTwoPi * a) + 0.08f * std::cos(kFourPi * a);
    });
}

std::vector<float> rectangular_window(int n) {
    return std::vector<float>(static_cast<size_t>(n), 1.0f);
}

std::vector<float> create_window(WindowType type, int n) {
    switch (type) {
        case WindowType::Hamming: return hamming_window(n);
        case WindowType::Blackman: return blackman_window(n);
        case WindowType::Rectangular: return rectangular_window(n);
        // Hann also serves for values outside the enum.
        default: return hann_window(n);
    }
}

const std::vector<float>& get_window_cached(WindowType type, int n) {
    const WindowKey key{static_cast<int>(type), n};
    auto it = g_window_cache.find(key);
    if (it != g_window_cache.end())
        return it->second;
    // With 16 tables held, the next miss empties the whole map, which ends every reference this
    // thread got earlier. Below that limit references survive insertions, because std::map does
    // not move its elements.
    if (g_window_cache.size() > 15)
        g_window_cache.clear();
    return g_window_cache.emplace(key, create_window(type, n)).first->second;
}

size_t window_cache_size() {
    return g_window_cache.size();
}

}  // namespace kivora
