// Audio buffers, errors, FFT and windows, numeric utilities, resampling and
// IIR filters of the analysis library.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <thread>

#include "analysis/Audio.h"
#include "analysis/Fft.h"
#include "analysis/Filters.h"
#include "analysis/NumericUtils.h"
#include "analysis/Resample.h"
#include "tests/analysis/Signals.h"

using namespace kivora;

namespace {

// Passes only when fn throws a KivoraException with this code; any other exception type escapes
// and fails the test. Without a message only the code is compared. The function returns void
// because FAIL() needs that.
template <typename Fn>
void expect_code(Fn fn, int code, const char* message = nullptr) {
    try {
        fn();
        FAIL() << "no exception";
    } catch (const KivoraException& e) {
        EXPECT_EQ(e.code(), code);
        if (message)
            EXPECT_STREQ(e.what(), message);
    }
}

// Each sample equals its own index, so a value read through a slice shows where it came from.
// Floats hold whole numbers exactly up to 16,777,216, far above the lengths used here.
Audio ramp(size_t n, int rate) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<float>(i);
    return Audio::from_vector(std::move(v), rate);
}

}  // namespace

TEST(AnalysisAudio, SlicesShareStorageAndAddOffsets) {
    const Audio a = ramp(1000, 1000);
    const Audio whole = a.slice_samples(0);
    EXPECT_EQ(whole.storage(), a.storage());
    EXPECT_EQ(whole.size(), 1000u);

    // The second slice counts from the start of the first: 100 + 10 = 110 is its first sample, and
    // 20 - 10 = 10 samples end at 119.
    const Audio inner = a.slice_samples(100, 200).slice_samples(10, 20);
    EXPECT_EQ(inner.size(), 10u);
    EXPECT_EQ(inner[0], 110.0f);
    EXPECT_EQ(inner[9], 119.0f);
    EXPECT_EQ(inner.storage(), a.storage());

    // A reversed range, a start past the end and a slice of a default Audio all give the same
    // blank view, which loses even the sample rate of its source.
    for (const Audio& empty : {a.slice_samples(5, 3), a.slice_samples(1001), Audio().slice_samples(0, 10)}) {
        EXPECT_EQ(empty.size(), 0u);
        EXPECT_EQ(empty.sample_rate(), 0);
        EXPECT_EQ(empty.data(), nullptr);
    }
}

TEST(AnalysisAudio, SliceByTime) {
    const Audio a = ramp(44100, 44100);
    const Audio second_half = a.slice(0.5f, -1.0f);
    EXPECT_EQ(second_half.size(), 22050u);
    EXPECT_EQ(second_half[0], 22050.0f);
    // Only a negative end means "to the end"; an end of 0.0 is a real time, and since it lies
    // before the start the slice is empty.
    EXPECT_EQ(a.slice(0.25f, 0.0f).size(), 0u);
    // Unsafe float conversions are clamped: NaN start counts as 0, NaN end and
    // huge end mean the end of the view.
    EXPECT_EQ(a.slice(std::nanf(""), 0.5f).size(), 22050u);
    // With a start of 0.0, falling back to the end of the view gives all 44,100 samples.
    EXPECT_EQ(a.slice(0.0f, std::nanf("")).size(), 44100u);
    EXPECT_EQ(a.slice(0.0f, 1e30f).size(), 44100u);
    EXPECT_EQ(a.slice(1e30f, -1.0f).size(), 0u);
}

TEST(AnalysisAudio, ConstructionRulesAndErrors) {
    expect_code([] { Audio::from_vector({1.0f}, 0); }, InvalidParameter, "Invalid parameter");
    const float one = 1.0f;
    expect_code([&] { Audio::from_buffer(&one, 1, 0); }, InvalidParameter, "Invalid parameter");
    expect_code([] { Audio::from_buffer(nullptr, 10, 44100); }, InvalidParameter);

    // A null pointer is accepted when the count is 0, and unlike an empty slice the result keeps
    // its sample rate.
    const Audio empty = Audio::from_buffer(nullptr, 0, 22050);
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_EQ(empty.sample_rate(), 22050);

    const Audio a = ramp(22050, 44100);
    EXPECT_FLOAT_EQ(a.duration(), 0.5f);
    EXPECT_EQ(Audio().duration(), 0.0f);
    EXPECT_EQ(a[22049], 22049.0f);
    // Index 22,050 is one past the last sample, so indexing is range-checked.
    expect_code([&] { (void)a[22050]; }, InvalidParameter);

    // to_mono copies just the visible part: 10 samples in a new storage at offset 0, so the 22,050
    // samples of the source are not kept alive by it.
    const Audio mono = a.slice_samples(10, 20).to_mono();
    EXPECT_NE(mono.storage(), a.storage());
    EXPECT_EQ(mono.offset(), 0u);
    EXPECT_EQ(mono.storage()->size(), 10u);
    EXPECT_EQ(mono[0], 10.0f);
    EXPECT_EQ(Audio().to_mono().size(), 0u);
}

TEST(AnalysisFft, SizesAndRoundTrip) {
    expect_code([] { FFT f(0); }, InvalidParameter, "FFT size must be positive");
    // KissFFT's real transform needs an even size and returns no config for 1023, which surfaces
    // as the allocation error rather than as a bad parameter.
    expect_code([] { FFT f(1023); }, OutOfMemory, "Failed to allocate KissFFT config");

    FFT fft(1024);
    std::vector<float> impulse(1024, 0.0f), back(1024);
    // A unit impulse at sample 0 has the value 1 + 0i in each bin, and a real transform of 1024
    // points has 1024 / 2 + 1 = 513 of them.
    impulse[0] = 1.0f;
    std::vector<std::complex<float>> bins(513);
    fft.forward(impulse.data(), bins.data());
    for (const auto& b : bins) {
        EXPECT_NEAR(b.real(), 1.0f, 1e-6f);
        EXPECT_NEAR(b.imag(), 0.0f, 1e-6f);
    }
    // The inverse must include the division by the size: the unscaled sum of KissFFT would return
    // 1024 at sample 0 instead of 1.
    fft.inverse(bins.data(), back.data());
    for (size_t i = 0; i < back.size(); ++i)
        EXPECT_NEAR(back[i], impulse[i], 1e-6f);

    expect_code([&] { fft.forward(nullptr, bins.data()); }, InvalidParameter, "Null pointer passed to FFT::forward");
    expect_code([&] { fft.inverse(bins.data(), nullptr); }, InvalidParameter, "Null pointer passed to FFT::inverse");

    FFT moved = std::move(fft);
    moved.forward(impulse.data(), bins.data());
    EXPECT_NEAR(bins[5].real(), 1.0f, 1e-6f);
}

TEST(AnalysisFft, WindowTable) {
    struct Case {
        std::vector<float> got;
        std::vector<float> want;
    };
    // The windows are symmetric, with both ends included, so a Hann window of 2 is all zeros and
    // one of 5 peaks at its middle sample. Length 1 is a case of its own, because the usual
    // formula divides by n - 1. An unknown window type falls back to Hann.
    const Case cases[] = {
        {hann_window(1), {1.0f}},
        {hann_window(2), {0.0f, 0.0f}},
        {hann_window(5), {0.0f, 0.5f, 1.0f, 0.5f, 0.0f}},
        {hamming_window(3), {0.08f, 1.0f, 0.08f}},
        {blackman_window(3), {0.0f, 1.0f, 0.0f}},
        {rectangular_window(3), {1.0f, 1.0f, 1.0f}},
        {hann_window(0), {}},
        {create_window(static_cast<WindowType>(7), 5), hann_window(5)},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(c.got.size(), c.want.size());
        for (size_t i = 0; i < c.got.size(); ++i)
            EXPECT_NEAR(c.got[i], c.want[i], 1e-6f);
    }
    // A negative length raises a standard exception, not a KivoraException, so expect_code does
    // not fit here.
    EXPECT_THROW(hann_window(-1), std::length_error);
}

TEST(AnalysisFft, WindowCacheEmptiesAfterSixteen) {
    // Sizes 10 to 25 make 16 entries. The count assumes that nothing was cached on this thread
    // beforehand.
    for (int n = 10; n < 26; ++n)
        get_window_cached(WindowType::Hann, n);
    EXPECT_EQ(window_cache_size(), 16u);
    get_window_cached(WindowType::Hann, 10);  // a hit changes nothing
    EXPECT_EQ(window_cache_size(), 16u);
    // The seventeenth window empties the cache and is then stored alone, so the size drops to 1
    // instead of staying at 16. A reference obtained earlier must not be used after such a call.
    const auto& w = get_window_cached(WindowType::Blackman, 64);
    EXPECT_EQ(window_cache_size(), 1u);
    EXPECT_EQ(w, blackman_window(64));

    const std::vector<float>* other = nullptr;
    std::vector<float> copy;
    // Each thread has its own cache, so the same request yields another address. The values are
    // copied inside the thread because its cache ends with it; afterwards the pointer is only
    // compared, not read.
    std::thread([&] {
        other = &get_window_cached(WindowType::Blackman, 64);
        copy = *other;
    }).join();
    EXPECT_NE(other, &w);
    EXPECT_EQ(copy, w);
}

TEST(AnalysisNumeric, ConversionTable) {
    // The scale is linear up to 1000 Hz at 200/3 Hz per mel, so 500 Hz gives 7.5 and 1000 Hz gives
    // 15. The round trips below include points on both sides of that bend.
    EXPECT_FLOAT_EQ(hz_to_mel(1000.0f), 15.000001f);
    EXPECT_FLOAT_EQ(hz_to_mel(500.0f), 7.5f);
    for (float f : {100.0f, 999.0f, 1000.0f, 4000.0f, 11025.0f})
        EXPECT_NEAR(mel_to_hz(hz_to_mel(f)), f, f * 1e-5f);
    // The HTK formula gives 2595 * log10(1 + 700 / 700) = 781.17.
    EXPECT_NEAR(hz_to_mel_htk(700.0f), 781.17f, 0.01f);
    EXPECT_NEAR(mel_to_hz_htk(hz_to_mel_htk(3000.0f)), 3000.0f, 0.1f);
    EXPECT_FLOAT_EQ(hz_to_midi(440.0f), 69.0f);
    // Zero and negative frequencies have no logarithm and map to 0.
    EXPECT_EQ(hz_to_midi(0.0f), 0.0f);
    EXPECT_EQ(hz_to_midi(-5.0f), 0.0f);
    EXPECT_NEAR(midi_to_hz(60.0f), 261.63f, 0.01f);

    EXPECT_EQ(hz_to_note(440.0f), "A4");
    EXPECT_EQ(hz_to_note(261.63f), "C4");
    EXPECT_EQ(hz_to_note(27.5f), "A0");
    // Below MIDI 0 the octave has to round down: floor(-1 / 12) - 1 = -2, where truncating
    // division would give -1.
    EXPECT_EQ(hz_to_note(midi_to_hz(-1.0f)), "B-2");
    EXPECT_EQ(hz_to_note(0.0f), "");

    struct NoteCase {
        const char* text;
        float hz;
    };
    // A missing octave means 4 and lower case is accepted. The flat is applied after the octave,
    // so "Cb4" is the B below C4. Unknown letters, trailing text, an empty text and an octave too
    // large to hold all give 0.
    const NoteCase notes[] = {{"A4", 440.0f}, {"a", 440.0f},     {"A", 440.0f},      {"C", 261.63f},
                              {"Db4", 277.18f}, {"Cb4", 246.94f}, {"A-1", 13.75f},    {"H4", 0.0f},
                              {"A4x", 0.0f},   {"", 0.0f},        {"A99999999999", 0.0f}};
    for (const auto& c : notes)
        EXPECT_NEAR(note_to_hz(c.text), c.hz, 0.01f) << c.text;

    // 22,050 / 512 = 43.07 is cut to 43 frames, so converting back gives 0.9985 s rather than 1 s.
    EXPECT_EQ(time_to_frames(1.0f, 22050, 512), 43);
    EXPECT_NEAR(frames_to_time(43, 22050, 512), 0.9985f, 1e-4f);
    EXPECT_FLOAT_EQ(samples_to_time(22050, 44100), 0.5f);
    EXPECT_EQ(time_to_samples(0.5f, 44100), 22050);
    EXPECT_FLOAT_EQ(bin_to_hz(10, 22050, 2048), 107.66602f);
    // Rounded to the nearest bin: 440 * 2048 / 22,050 = 40.87 becomes 41.
    EXPECT_EQ(hz_to_bin(440.0f, 22050, 2048), 41);
}

TEST(AnalysisNumeric, VectorUtilities) {
    const float in[] = {1.0f, 0.1f, 0.0f};
    float out[3];
    // The zero is first raised to the floor of 1e-10, which is -100 dB, then to 80 dB below the
    // loudest value, giving -80. A negative or NaN range turns off the second step, so -100
    // remains in the calls below.
    power_to_db(in, 3, 1.0f, 1e-10f, 80.0f, out);
    EXPECT_NEAR(out[0], 0.0f, 1e-5f);
    EXPECT_NEAR(out[1], -10.0f, 1e-5f);
    EXPECT_NEAR(out[2], -80.0f, 1e-5f);
    power_to_db(in, 3, 1.0f, 1e-10f, -1.0f, out);
    EXPECT_NEAR(out[2], -100.0f, 1e-4f);
    power_to_db(in, 3, 1.0f, 1e-10f, std::nanf(""), out);
    EXPECT_NEAR(out[2], -100.0f, 1e-4f);

    const float data[] = {4.0f, 1.0f, 3.0f, 2.0f};
    // Interpolates between sorted values: 50 % of the way over 1, 2, 3, 4 is position 1.5, hence
    // 2.5. Percentages outside 0 to 100 are clamped.
    EXPECT_FLOAT_EQ(percentile(data, 4, 50.0f), 2.5f);
    EXPECT_FLOAT_EQ(percentile(data, 4, 100.0f), 4.0f);
    EXPECT_FLOAT_EQ(percentile(data, 4, 250.0f), 4.0f);
    EXPECT_FLOAT_EQ(percentile(data, 4, -5.0f), 1.0f);
    EXPECT_FLOAT_EQ(median(data, 4), 2.5f);
    EXPECT_FLOAT_EQ(median(data, 3), 3.0f);
    EXPECT_EQ(median(data, 0), 0.0f);

    const float one = 3.0f;
    // A single pair has no variance, and a zero vector below has no length; both give 0 instead of
    // dividing by zero.
    EXPECT_EQ(pearson_correlation(&one, &one, 1), 0.0f);
    EXPECT_NEAR(pearson_correlation(data, data, 4), 1.0f, 1e-6f);
    EXPECT_NEAR(cosine_similarity(data, data, 4), 1.0f, 1e-6f);
    const float zeros[] = {0.0f, 0.0f, 0.0f, 0.0f};
    EXPECT_EQ(cosine_similarity(data, zeros, 4), 0.0f);
}

TEST(AnalysisNumeric, Autocorrelation) {
    // The mean is removed first, so a constant signal leaves nothing and yields zeros rather than
    // a division by zero. The output is prefilled with 7 to show that each lag is written.
    std::vector<float> constant(100, 2.0f), ac(50, 7.0f);
    compute_autocorrelation(constant.data(), 100, 50, ac.data());
    for (float v : ac)
        EXPECT_EQ(v, 0.0f);

    // A period-10 pulse train: peaks at multiples of 10, linear (not circular).
    std::vector<float> pulses(100, 0.0f);
    for (size_t i = 0; i < pulses.size(); i += 10)
        pulses[i] = 1.0f;
    // More lags are asked for than there are samples, and those from 100 on must be zero. Ten
    // pulses overlap in 9 pairs at lag 10 but only 8 at lag 20, so the peaks fall; a circular
    // correlation would keep them equal.
    std::vector<float> r(120, 9.0f);
    compute_autocorrelation(pulses.data(), 100, 120, r.data());
    EXPECT_NEAR(r[0], 1.0f, 1e-5f);
    EXPECT_GT(r[10], r[5]);
    EXPECT_GT(r[10], r[20]);
    for (size_t k = 100; k < 120; ++k)
        EXPECT_EQ(r[k], 0.0f);
}

TEST(AnalysisResample, LengthsAndErrors) {
    struct Case {
        size_t n;
        int from;
        int to;
        size_t want;
    };
    // Lengths are rounded to the nearest sample: 1000 * 22,050 / 48,000 = 459.4 gives 459, and
    // 1000 * 48,000 / 22,050 = 2176.9 gives 2177. One sample at half the rate still gives one.
    const Case cases[] = {{44100, 44100, 22050, 22050}, {1, 44100, 22050, 1}, {1000, 48000, 22050, 459},
                          {1000, 22050, 48000, 2177}, {12345, 96000, 22050, 2835}};
    for (const auto& c : cases) {
        std::vector<float> in(c.n, 0.25f);
        EXPECT_EQ(resample(in.data(), c.n, c.from, c.to).size(), c.want) << c.n << " " << c.from << "->" << c.to;
    }
    // The rates are checked before the input, so a zero rate is an error even when there is
    // nothing to resample.
    expect_code([] { resample(nullptr, 0, 0, 22050); }, InvalidParameter);
    expect_code([] { resample(nullptr, 0, 44100, 0); }, InvalidParameter);
    EXPECT_TRUE(resample(nullptr, 0, 44100, 22050).empty());

    const std::vector<float> in = {0.5f, -0.25f, 1.0f};
    EXPECT_EQ(resample(in.data(), 3, 22050, 22050), in);
    // Even with equal rates the Audio overload copies the slice into its own storage, so the
    // result starts at offset 0.
    const Audio a = Audio::from_vector(in, 22050).slice_samples(1);
    const Audio same = resample(a, 22050);
    EXPECT_NE(same.storage(), a.storage());
    EXPECT_EQ(same.offset(), 0u);
    EXPECT_EQ(same[0], -0.25f);
    EXPECT_EQ(resample(Audio(), 22050).size(), 0u);
}

TEST(AnalysisResample, SineKeepsFrequencyAndAmplitude) {
    const auto x = testsignals::sine(1000.0, 1.0, 44100, 0.5);
    const Audio out = resample(Audio::from_vector(x, 44100), 22050);
    ASSERT_EQ(out.size(), 22050u);
    // Compare with the ideal 1 kHz sine at 22,050 Hz away from the edges.
    double err = 0.0;
    // Skips about 500 samples at each end, where the filter lacks input on one side. Comparing
    // sample by sample checks timing as well as level: a shift of one sample would alone cause an
    // error of about 0.14.
    for (size_t i = 500; i < 21500; ++i) {
        const double want = 0.5 * std::sin(2.0 * testsignals::kPi * 1000.0 * static_cast<double>(i) / 22050.0);
        err = std::max(err, std::fabs(out[i] - want));
    }
    EXPECT_LT(err, 1e-3);
}

TEST(AnalysisFilters, DesignTable) {
    // The cutoff must lie strictly between 0 and half the rate, so 11,025 Hz at 22,050 Hz is
    // refused. Zero rates, zero bandwidths and NaN are refused too.
    expect_code([] { highpass_coeffs(11025.0f, 22050); }, InvalidParameter);
    expect_code([] { highpass_coeffs(0.0f, 44100); }, InvalidParameter);
    expect_code([] { lowpass_coeffs(1000.0f, 0); }, InvalidParameter);
    expect_code([] { bandpass_coeffs(1000.0f, 0.0f, 44100); }, InvalidParameter);
    expect_code([] { highpass_coeffs(std::nanf(""), 44100); }, InvalidParameter);

    const BiquadCoeffs lp = lowpass_coeffs(1000.0f, 44100);
    // At 0 Hz the gain of a biquad is the sum of b over 1 plus the sum of a: 1 for the low-pass, 0
    // for the high-pass.
    EXPECT_NEAR((lp.b0 + lp.b1 + lp.b2) / (1.0f + lp.a1 + lp.a2), 1.0f, 1e-4f);
    const BiquadCoeffs hp = highpass_coeffs(1000.0f, 44100);
    EXPECT_NEAR(hp.b0 + hp.b1 + hp.b2, 0.0f, 1e-6f);
    const BiquadCoeffs notch = notch_coeffs(1000.0f, 100.0f, 44100);
    // Notch: zero gain at its centre.
    const double w = 2.0 * testsignals::kPi * 1000.0 / 44100.0;
    // z stands for a delay of one sample at the centre frequency. A numerator of zero there means
    // zero gain, so the denominator need not be computed.
    const std::complex<double> z = std::polar(1.0, -w);
    const std::complex<double> num = double(notch.b0) + double(notch.b1) * z + double(notch.b2) * z * z;
    EXPECT_LT(std::abs(num), 1e-3);

    EXPECT_EQ(highpass_coeffs_4th(80.0f, 22050).sections.size(), 2u);
    EXPECT_EQ(lowpass_coeffs_4th(80.0f, 22050).sections.size(), 2u);
}

TEST(AnalysisFilters, FilteringRules) {
    const BiquadCoeffs lp = lowpass_coeffs(1000.0f, 44100);
    EXPECT_TRUE(apply_biquad(nullptr, 0, lp).empty());
    expect_code([&] { apply_biquad(nullptr, 3, lp); }, InvalidParameter);
    // Unlike the single pass, the two-way filter refuses empty input, and a cascade without
    // sections is refused as well.
    expect_code([&] { apply_biquad_filtfilt(nullptr, 0, lp); }, InvalidParameter);
    const float one = 1.0f;
    expect_code([&] { apply_cascade_filtfilt(&one, 1, CascadedBiquad{}); }, InvalidParameter);

    std::vector<float> impulse(2001, 0.0f);
    impulse[1000] = 1.0f;
    // Running forward and then backward cancels the phase shift, so the response to an impulse is
    // a mirror image around sample 1000. A single pass would respond only from that sample on.
    const auto y = apply_biquad_filtfilt(impulse.data(), impulse.size(), lp);
    for (int k = 1; k < 200; ++k)
        EXPECT_NEAR(y[static_cast<size_t>(1000 - k)], y[static_cast<size_t>(1000 + k)], 1e-6f);

    const float ones[] = {1.0f, 1.0f, 1.0f};
    // Each sample loses 0.97 of the one before it, leaving 1 - 0.97 = 0.03; the first has none
    // before it and stays as it is.
    const auto pe = preemphasis(ones, 3, 0.97f);
    EXPECT_FLOAT_EQ(pe[0], 1.0f);
    EXPECT_NEAR(pe[1], 0.03f, 1e-6f);
    EXPECT_NEAR(pe[2], 0.03f, 1e-6f);
    EXPECT_TRUE(preemphasis(nullptr, 0, 0.97f).empty());

    // The 80 Hz fourth-order high-pass removes a 20 Hz tone and keeps 1 kHz.
    auto low = testsignals::sine(20.0, 2.0, 22050);
    auto high = testsignals::sine(1000.0, 2.0, 22050);
    const auto cascade = highpass_coeffs_4th(80.0f, 22050);
    const auto low_out = apply_cascade_filtfilt(low.data(), low.size(), cascade);
    const auto high_out = apply_cascade_filtfilt(high.data(), high.size(), cascade);
    float low_peak = 0.0f, high_peak = 0.0f;
    // Looks only at the middle second of two, half a second from either end, so that start and end
    // transients do not count toward the peaks.
    for (size_t i = 11025; i < 33075; ++i) {
        low_peak = std::max(low_peak, std::fabs(low_out[i]));
        high_peak = std::max(high_peak, std::fabs(high_out[i]));
    }
    EXPECT_LT(low_peak, 0.01f);
    EXPECT_NEAR(high_peak, 0.5f, 0.01f);
}
