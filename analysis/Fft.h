#pragma once

#include <complex>
#include <memory>
#include <vector>

namespace kivora {

// A fixed-size transform over KissFFT: real forward, its inverse (scaled by
// 1/n so that inverse(forward(x)) == x) and a complex forward transform.
// One object must not be used by two threads at once.
class FFT {
public:
    explicit FFT(int n);
    ~FFT();
    FFT(FFT&& other) noexcept;
    FFT& operator=(FFT&& other) noexcept;
    FFT(const FFT&) = delete;
    FFT& operator=(const FFT&) = delete;

    int size() const { return n_; }

    void forward(const float* input, std::complex<float>* output);
    void inverse(const std::complex<float>* input, float* output);
    void forward_complex(const std::complex<float>* input, std::complex<float>* output);

private:
    struct Plans;
    int n_ = 0;
    std::unique_ptr<Plans> impl_;
};

enum class WindowType : int { Hann = 0, Hamming = 1, Blackman = 2, Rectangular = 3 };

std::vector<float> hann_window(int n);
std::vector<float> hamming_window(int n);
std::vector<float> blackman_window(int n);
std::vector<float> rectangular_window(int n);
std::vector<float> create_window(WindowType type, int n);

// The calling thread's cached copy of create_window(type, n). The reference
// stays valid until this thread's cache is emptied (at most 16 tables are kept).
const std::vector<float>& get_window_cached(WindowType type, int n);

// Number of windows in the calling thread's cache (for tests).
size_t window_cache_size();

}  // namespace kivora
