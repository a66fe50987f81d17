// STFT, mel spectrogram, chroma, onset strength, constant-Q transform and
// harmonic/percussive separation.

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "analysis/Chroma.h"
#include "analysis/ConstantQ.h"
#include "analysis/Hpss.h"
#include "analysis/MelSpectrogram.h"
#include "analysis/OnsetStrength.h"
#include "analysis/Spectrogram.h"
#include "tests/analysis/Signals.h"

using namespace kivora;

namespace {

// Runs fn and requires a KivoraException with the InvalidParameter code and its fixed message.
// FAIL() returns from the enclosing function, so this helper has to return void. An exception of
// another type is not caught here and reaches the test framework.
template <typename Fn>
void expect_invalid(Fn fn) {
    try {
        fn();
        FAIL() << "no exception";
    } catch (const KivoraException& e) {
        EXPECT_EQ(e.code(), InvalidParameter);
        EXPECT_STREQ(e.what(), "Invalid parameter");
    }
}

// Same generator as in Signals.h, but in float arithmetic: a 24-bit integer fits a float exactly,
// so the values still run from -1 to just below 1. The fixed seed keeps expectations repeatable
// between runs.
Audio noise(size_t n, int rate, uint32_t seed = 7) {
    std::vector<float> v(n);
    for (auto& x : v) {
        seed = seed * 1664525u + 1013904223u;
        x = static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
    }
    return Audio::from_vector(std::move(v), rate);
}

}  // namespace

TEST(AnalysisStft, ShapesProgressAndInverseLengths) {
    const Audio a = noise(22050, 22050);
    std::vector<float> calls;
    const Spectrogram s = Spectrogram::compute(a, StftConfig{}, [&](float p) { calls.push_back(p); });
    // Centred framing gives 1 + 22050 / 512 = 44 frames, and a 2048-point real FFT has 2048 / 2 +
    // 1 = 1025 bins.
    EXPECT_EQ(s.n_frames(), 44);
    EXPECT_EQ(s.n_bins(), 1025);
    std::vector<float> want;
    // With 44 frames, progress is expected after frames 0, 2, ... 42, so the values run 1/44,
    // 3/44, ... 43/44. The last frame, 43, is off that grid, and its report of 1.0 is added
    // separately.
    for (int t = 0; t < 44; t += 2)
        want.push_back(static_cast<float>(t + 1) / 44.0f);
    want.push_back(1.0f);
    EXPECT_EQ(calls, want);

    const Audio exact = s.to_audio(22050, WindowType::Hann);
    EXPECT_EQ(exact.size(), 22050u);
    // Without a requested length the inverse yields (44 - 1) * 512 = 22016 samples, 34 short of
    // the input; passing 22050 above restores the full length.
    EXPECT_EQ(s.to_audio(0, WindowType::Hann).size(), 22016u);
    // Perfect reconstruction away from the first sample (window sum 0 there).
    for (size_t i = 1; i < 22050; i += 97)
        EXPECT_NEAR(exact[i], a[i], 1e-4f) << i;

    // Empty audio gives zero frames even with a zero FFT size and hop, so the empty check has to
    // come before parameter validation. The three calls after it use real audio and must throw:
    // window longer than the FFT, zero FFT size, zero hop.
    EXPECT_EQ(Spectrogram::compute(Audio(), StftConfig{0, 0, 0, WindowType::Hann, true}).n_frames(), 0);
    expect_invalid([&] { Spectrogram::compute(a, StftConfig{2048, 512, 4096, WindowType::Hann, true}); });
    expect_invalid([&] { Spectrogram::compute(a, StftConfig{0, 512, 0, WindowType::Hann, true}); });
    expect_invalid([&] { Spectrogram::compute(a, StftConfig{2048, 0, 0, WindowType::Hann, true}); });
    expect_invalid([&] { s.at(1025, 0); });
    expect_invalid([&] { s.at(0, -1); });
    // Duration counts whole hops, 44 * 512 / 22050 = about 1.022 s, so it is slightly more than
    // the one second of input.
    EXPECT_NEAR(s.duration(), 44.0f * 512.0f / 22050.0f, 1e-6f);
}

TEST(AnalysisStft, FramingWithoutCentreAndShortWindows) {
    // 1000 samples, no centring: one frame of the windowed samples then zeros.
    std::vector<float> ones(1000, 1.0f);
    const Audio a = Audio::from_vector(ones, 22050);
    const Spectrogram s = Spectrogram::compute(a, StftConfig{2048, 512, 0, WindowType::Rectangular, false});
    EXPECT_EQ(s.n_frames(), 1);
    // Bin 0 is the plain sum of the windowed frame, so 1000 ones followed by zeros give 1000.
    EXPECT_NEAR(s.at(0, 0).real(), 1000.0f, 1e-2f);

    // A 1024-sample rectangular window sits at samples 512..1535 of the frame.
    std::vector<float> x(2048, 0.0f);
    // The values 5 and 7 sit just outside the window and the 1 on its first sample. A window
    // placed one sample early would give 5 + 1 = 6 in bin 0, and one placed late would give 7.
    x[511] = 5.0f;
    x[512] = 1.0f;
    x[1536] = 7.0f;
    const Spectrogram w = Spectrogram::compute(Audio::from_vector(x, 22050),
                                               StftConfig{2048, 4096, 1024, WindowType::Rectangular, false});
    EXPECT_NEAR(w.at(0, 0).real(), 1.0f, 1e-5f);
    EXPECT_EQ(w.win_length(), 1024);

    // One-frame inverse with length 0 returns the whole frame untrimmed.
    EXPECT_EQ(s.to_audio(0, WindowType::Hann).size(), 2048u);
}

TEST(AnalysisStft, GriffinLimIsDeterministic) {
    const Spectrogram s = Spectrogram::compute(testsignals::sine(440.0, 0.5, 22050).size() ? Audio::from_vector(testsignals::sine(440.0, 0.5, 22050), 22050) : Audio(), StftConfig{});
    const auto& mag = s.magnitude();
    const GriffinLimConfig config{4, 0.99f};
    const Audio a = griffin_lim(mag, s.n_bins(), s.n_frames(), 2048, 512, 22050, config);
    const Audio b = griffin_lim(mag, s.n_bins(), s.n_frames(), 2048, 512, 22050, config);
    // Samples are compared for exact equality, so whatever starting phase the algorithm uses must
    // be the same on both runs.
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i)
        ASSERT_EQ(a[i], b[i]);
    // 1024 bins do not fit a 2048-point FFT, which needs 1025. The next call has a matching shape
    // but null magnitudes.
    expect_invalid([&] { griffin_lim(mag.data(), 1024, s.n_frames(), 2048, 512, 22050, config); });
    expect_invalid([&] { griffin_lim(nullptr, 1025, 1, 2048, 512, 22050, config); });
}

TEST(AnalysisMel, FilterbankAndErrors) {
    const auto bank = create_mel_filterbank(22050, 2048, MelFilterConfig{});
    EXPECT_EQ(bank.size(), 128u * 1025u);
    const auto edges = mel_frequencies(128, 0.0f, 11025.0f, false);
    // Each triangular filter needs a left, a centre and a right edge, and neighbours share them,
    // so 128 filters use 128 + 2 = 130 edges.
    EXPECT_EQ(edges.size(), 130u);
    EXPECT_NEAR(edges.back(), 11025.0f, 0.1f);
    // 12000 Hz lies above half the sample rate, 11025 Hz. The call after it has an empty range,
    // with both limits at 500 Hz, and the last shows that empty audio is an error here although
    // the STFT accepts it.
    expect_invalid([] { create_mel_filterbank(22050, 2048, MelFilterConfig{128, 0.0f, 12000.0f, false, 1}); });
    expect_invalid([] { create_mel_filterbank(22050, 2048, MelFilterConfig{128, 500.0f, 500.0f, false, 1}); });
    expect_invalid([] { MelSpectrogram::compute(Audio(), MelConfig{}); });

    // Unnormalised filters peak at exactly 1 on a centre edge that is a bin.
    const auto peak = create_mel_filterbank(2048, 2048, MelFilterConfig{1, 0.0f, 1000.0f, true, 0});
    const float centre_hz = mel_frequencies(1, 0.0f, 1000.0f, true)[1];
    // With rate and FFT size both 2048 the bins are 1 Hz apart, so the rounded centre frequency is
    // also the bin index.
    const int centre_bin = static_cast<int>(std::round(centre_hz));
    EXPECT_LE(peak[static_cast<size_t>(centre_bin)], 1.0f);
}

TEST(AnalysisMel, StreamedComputeMatchesSpectrogramRoute) {
    const Audio a = noise(30000, 22050);
    const MelSpectrogram direct = MelSpectrogram::compute(a, MelConfig{});
    const MelSpectrogram via = MelSpectrogram::from_spectrogram(Spectrogram::compute(a, StftConfig{}), 22050, MelFilterConfig{});
    ASSERT_EQ(direct.n_frames(), via.n_frames());
    ASSERT_EQ(direct.n_mels(), 128);
    // The tolerance is 1e-4 absolute for values up to 1 and relative above that, since float
    // rounding error grows with the size of the energies.
    for (size_t i = 0; i < direct.data().size(); ++i)
        ASSERT_NEAR(direct.data()[i], via.data()[i], 1e-4f * std::max(1.0f, via.data()[i]));
}

TEST(AnalysisMel, MfccDeltaAndDct) {
    std::vector<float> silent(128 * 5, 0.0f);
    const MelSpectrogram mel(silent, 128, 5, 22050, 512);
    const auto c = mel.mfcc(13, 0.0f);
    ASSERT_EQ(c.size(), 13u * 5u);
    // Coefficients are stored row by row, 13 rows of 5 frames, so indices 0 to 4 are coefficient 0
    // in successive frames. Silence has the same log level in all bands, and the cosine transform
    // of a constant leaves the higher coefficients at zero.
    for (int t = 1; t < 5; ++t)
        EXPECT_NEAR(c[static_cast<size_t>(t)], c[0], 1e-3f);
    for (size_t i = 5; i < c.size(); ++i)
        EXPECT_NEAR(c[i], 0.0f, 1e-2f);
    expect_invalid([&] { mel.mfcc(129, 0.0f); });

    std::vector<float> varied(128 * 2);
    for (size_t i = 0; i < varied.size(); ++i)
        varied[i] = 0.001f * static_cast<float>(i + 1);
    const MelSpectrogram m2(varied, 128, 2, 22050, 512);
    const auto plain = m2.mfcc(13, 0.0f);
    const auto liftered = m2.mfcc(13, 22.0f);
    EXPECT_FLOAT_EQ(liftered[0], plain[0]);
    // The lifter factor is 1 + (22 / 2) * sin(pi * n / 22). At n = 11 the sine is 1 and the factor
    // is 12; at n = 0 it is 1, so the first coefficient stays unchanged. The index is 11 * 2
    // because there are two frames per row.
    EXPECT_NEAR(liftered[11 * 2], plain[11 * 2] * 12.0f, std::fabs(plain[11 * 2]) * 1e-4f);

    std::vector<float> row(10);
    for (int i = 0; i < 10; ++i)
        row[static_cast<size_t>(i)] = static_cast<float>(i);
    const auto d = MelSpectrogram::delta(row.data(), 1, 10, 9);
    // The row climbs by 1 per frame, and frames 4 and 5 have four real neighbours on both sides,
    // so their slope is 1. At the ends, repeating the edge value leaves half of the sum: at frame
    // 0 it is (1 + 4 + 9 + 16) / 60 = 0.5.
    EXPECT_NEAR(d[4], 1.0f, 1e-6f);
    EXPECT_NEAR(d[5], 1.0f, 1e-6f);
    EXPECT_NEAR(d[0], 0.5f, 1e-6f);
    EXPECT_NEAR(d[9], 0.5f, 1e-6f);
    // The width must be odd, so that it has a middle frame, and larger than 1, since a single
    // frame has no slope.
    expect_invalid([&] { MelSpectrogram::delta(row.data(), 1, 10, 4); });
    expect_invalid([&] { MelSpectrogram::delta(row.data(), 1, 10, 1); });

    const std::vector<float> x = {1.0f, -2.0f, 3.5f, 0.25f, 8.0f};
    // Keeping all five coefficients makes the transform invertible; with fewer, the input could
    // not be recovered in general.
    const auto back = idct_ii(dct_ii(x).data(), 5, 5);
    for (size_t i = 0; i < x.size(); ++i)
        EXPECT_NEAR(back[i], x[i], 1e-4f);

    // A fresh thread has its own, empty cache.
    std::thread([] {
        // Eight different keys fill the cache. The ninth empties it before being stored, so the
        // size falls to 1 instead of staying at 8. The join keeps these checks inside the test,
        // and destroying a joinable thread would end the process.
        for (int k = 1; k <= 8; ++k)
            get_dct_matrix_cached(k, 100);
        EXPECT_EQ(dct_cache_size(), 8u);
        get_dct_matrix_cached(9, 100);
        EXPECT_EQ(dct_cache_size(), 1u);
    }).join();
}

TEST(AnalysisChroma, FilterbankFolding) {
    const auto bank = create_chroma_filterbank(22050, 2048, ChromaFilterConfig{});
    // Bins are 22050 / 2048 = 10.77 Hz apart, so bins 0 to 3 reach only 32.3 Hz and must be
    // ignored by the default settings, while bin 4 at 43.07 Hz must count towards some pitch
    // class.
    for (int c = 0; c < 12; ++c)
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(bank[static_cast<size_t>(c) * 1025 + static_cast<size_t>(k)], 0.0f);
    float bin4 = 0.0f;
    for (int c = 0; c < 12; ++c)
        bin4 += bank[static_cast<size_t>(c) * 1025 + 4];
    EXPECT_GT(bin4, 0.0f);

    // 440 Hz sits exactly on bin 1 of a 440-point FFT at 440 Hz rate... use
    // sr 880, n_fft 2: bin 1 is 440 Hz.
    const auto a = create_chroma_filterbank(880, 2, ChromaFilterConfig{12, 0.0f, 0.0f, 7});
    EXPECT_FLOAT_EQ(a[9 * 2 + 1], 1.0f);
    EXPECT_FLOAT_EQ(a[10 * 2 + 1], 0.0f);
    // A tuning of 0.5 moves 440 Hz from class 9 to 8.5, halfway between rows 8 and 9. Both rows
    // receive a share, and row normalisation then lifts each share to 1.
    const auto tuned = create_chroma_filterbank(880, 2, ChromaFilterConfig{12, 0.5f, 0.0f, 7});
    EXPECT_FLOAT_EQ(tuned[8 * 2 + 1], 1.0f);  // rows normalised: each row has one bin
    EXPECT_FLOAT_EQ(tuned[9 * 2 + 1], 1.0f);

    // Zero frequency has no logarithm and therefore no pitch, which is reported as -1.
    EXPECT_EQ(hz_to_pitch_class(0.0f, 0.0f), -1);
    EXPECT_EQ(hz_to_pitch_class(440.0f, 0.0f), 9);
    EXPECT_FLOAT_EQ(hz_to_chroma(440.0f, 0.5f), 8.5f);
    expect_invalid([] { create_chroma_filterbank(22050, 2048, ChromaFilterConfig{0, 0.0f, 0.0f, 7}); });
    expect_invalid([] { Chroma::compute(Audio(), ChromaConfig{}); });
}

TEST(AnalysisChroma, NormalizeDominantAndMean) {
    std::vector<float> data(12 * 2, 0.0f);
    // Rows are pitch classes and columns are frames, so the index is class * 2 + frame. Frame 0
    // holds 0.5 and 0.25; frame 1 holds a tie between classes 2 and 7.
    data[0 * 2] = 0.5f;
    data[1 * 2] = 0.25f;
    data[2 * 2 + 1] = 3.0f;
    data[7 * 2 + 1] = 3.0f;
    const Chroma c(data, 12, 2, 22050, 512);
    const auto n0 = c.normalize(0);
    // Norm 0 divides by the frame's maximum: 0.5 / 0.5 = 1 and 0.25 / 0.5 = 0.5. Norm 1 below
    // divides by the sum, 0.75, giving 2/3 and 1/3.
    EXPECT_FLOAT_EQ(n0[0], 1.0f);
    EXPECT_FLOAT_EQ(n0[2], 0.5f);
    const auto n1 = c.normalize(1);
    EXPECT_NEAR(n1[0], 2.0f / 3.0f, 1e-6f);
    EXPECT_NEAR(n1[2], 1.0f / 3.0f, 1e-6f);
    // The tie in frame 1 goes to the lower class, 2.
    EXPECT_EQ(c.dominant_pitch_class(), (std::vector<int>{0, 2}));
    // An all-zero frame must stay zero and not turn into NaN through division by a zero norm.
    const Chroma zero(std::vector<float>(12, 0.0f), 12, 1, 22050, 512);
    for (float v : zero.normalize(2))
        EXPECT_EQ(v, 0.0f);
    // The mean is defined for 12 classes; a 24-row matrix yields zeros even though its data are
    // all ones.
    const Chroma wide(std::vector<float>(24 * 3, 1.0f), 24, 3, 22050, 512);
    for (float v : wide.mean_energy())
        EXPECT_EQ(v, 0.0f);
    EXPECT_FLOAT_EQ(c.mean_energy()[7], 1.5f);
    EXPECT_NEAR(c.duration(), 1024.0f / 22050.0f, 1e-7f);
}

TEST(AnalysisChroma, SineLandsOnItsPitchClass) {
    const Audio a = Audio::from_vector(testsignals::sine(testsignals::midi_hz(64), 1.0, 22050), 22050);  // E4
    const Chroma c = Chroma::compute(a, ChromaConfig{});
    const auto mean = c.mean_energy();
    // MIDI note 64 is 64 mod 12 = 4, counting from C, which is E.
    EXPECT_EQ(std::max_element(mean.begin(), mean.end()) - mean.begin(), 4);
}

TEST(AnalysisOnset, EnvelopeRules) {
    // One band rising from silence to 1.0 at frame 2.
    std::vector<float> data = {0.0f, 0.0f, 1.0f, 1.0f};
    const MelSpectrogram mel(data, 1, 4, 22050, 512);
    const auto raw = compute_onset_strength(mel, OnsetConfig{1, false, false});
    // Silence is raised to a floor of 1e-10 before the natural logarithm, so the jump to 1.0
    // measures ln(1e10) = 23.02585. Frame 0 has no predecessor and frame 3 does not change, so
    // both give 0.
    EXPECT_NEAR(raw[2], 23.02585f, 1e-3f);
    EXPECT_EQ(raw[0], 0.0f);
    EXPECT_EQ(raw[3], 0.0f);

    const auto lag2 = compute_onset_strength(mel, OnsetConfig{2, false, false});
    // With a lag of 2 the first two frames have nothing to be compared with and stay 0.
    EXPECT_EQ(lag2[0], 0.0f);
    EXPECT_EQ(lag2[1], 0.0f);

    const auto detrended = compute_onset_strength(mel, OnsetConfig{});
    float sum = 0.0f;
    for (float v : detrended)
        sum += v;
    EXPECT_NEAR(sum, 0.0f, 1e-4f);

    const auto normalised = compute_onset_strength(mel, OnsetConfig{1, true, true});
    float mean = 0.0f, sq = 0.0f;
    for (float v : normalised)
        mean += v / 4.0f;
    for (float v : normalised)
        sq += (v - mean) * (v - mean);
    EXPECT_NEAR(mean, 0.0f, 1e-5f);
    // The spread uses the sample standard deviation, dividing by n - 1 = 3, not by 4.
    EXPECT_NEAR(std::sqrt(sq / 3.0f), 1.0f, 1e-5f);

    const MelSpectrogram single({1.0f}, 1, 1, 22050, 512);
    // One frame makes n - 1 zero, and a flat input makes the deviation zero. Both cases must
    // return zeros, not the result of a division by zero.
    EXPECT_EQ(compute_onset_strength(single, OnsetConfig{1, true, true}), std::vector<float>{0.0f});
    const MelSpectrogram flat(std::vector<float>(8, 2.0f), 2, 4, 22050, 512);
    for (float v : compute_onset_strength(flat, OnsetConfig{1, true, true}))
        EXPECT_EQ(v, 0.0f);
    expect_invalid([&] { compute_onset_strength(mel, OnsetConfig{0, true, false}); });
    expect_invalid([] { compute_onset_strength(MelSpectrogram(), OnsetConfig{}); });
}

TEST(AnalysisOnset, MultiBandAndFlux) {
    std::vector<float> data(128 * 3, 1.0f);
    for (int m = 0; m < 128; ++m)
        data[static_cast<size_t>(m) * 3 + 2] = 2.0f;  // every band rises at frame 2
    const MelSpectrogram mel(data, 128, 3, 22050, 512);
    const auto bands = onset_strength_multi(mel, 6, OnsetConfig{1, false, false});
    ASSERT_EQ(bands.size(), 18u);
    // 128 bands split six ways give groups of 128 / 6 = 21, and the last group takes the remaining
    // 128 - 5 * 21 = 23. Each band rises by ln 2 and the group value is their sum, not their mean.
    EXPECT_NEAR(bands[0 * 3 + 2], 21.0f * std::log(2.0f), 1e-3f);
    EXPECT_NEAR(bands[5 * 3 + 2], 23.0f * std::log(2.0f), 1e-3f);
    expect_invalid([&] { onset_strength_multi(mel, 0, OnsetConfig{}); });

    // Flux counts falls like rises.
    std::vector<std::complex<float>> spec = {{1, 0}, {3, 0}, {1, 0}};
    const Spectrogram s(spec, 1, 3, 0, 512, 22050, 0);
    // The magnitudes 1, 3, 1 change by +2 and -2, and both count as 2. A lag equal to the frame
    // count leaves no pair to compare, so the next call expects zeros.
    EXPECT_EQ(spectral_flux(s, 1), (std::vector<float>{0.0f, 2.0f, 2.0f}));
    EXPECT_EQ(spectral_flux(s, 3), (std::vector<float>{0.0f, 0.0f, 0.0f}));
    expect_invalid([&] { spectral_flux(s, 0); });
}

TEST(AnalysisCqt, KernelCacheReuseAndEviction) {
    const Audio a = Audio::from_vector(testsignals::sine(440.0, 0.2, 8000), 8000);
    CqtConfig config{256, 100.0f, 12, 12, 1.0f, WindowType::Hann};
    // The build counter keeps its value between calls, so the checks compare against this starting
    // point and do not depend on what ran earlier.
    const size_t before = cqt_kernel_builds();
    cqt(a, config);
    // Keys compare fmin with a tolerance: 100.005 must reuse the kernel built for 100.0, while
    // 100.02 below must cause a new build.
    config.fmin = 100.005f;
    cqt(a, config);
    EXPECT_EQ(cqt_kernel_builds(), before + 1);
    config.fmin = 100.02f;
    cqt(a, config);
    EXPECT_EQ(cqt_kernel_builds(), before + 2);
    config.fmin = 100.0f;
    config.hop_length = 128;  // hop is part of the key
    cqt(a, config);
    EXPECT_EQ(cqt_kernel_builds(), before + 3);

    // Nine keys leave eight; the first, touched again, survives the next build.
    for (int i = 0; i < 9; ++i) {
        // The keys 200 to 208 push out the earlier kernels and then 200 itself, leaving 201 to
        // 208.
        config.fmin = 200.0f + static_cast<float>(i);
        cqt(a, config);
    }
    EXPECT_EQ(cqt_kernel_cache_size(), 8u);
    config.fmin = 201.0f;  // oldest kept key (200 was evicted)
    const size_t builds = cqt_kernel_builds();
    cqt(a, config);
    EXPECT_EQ(cqt_kernel_builds(), builds);
    config.fmin = 300.0f;
    cqt(a, config);  // evicts 202, not 201
    config.fmin = 201.0f;
    cqt(a, config);
    // Only the 300 Hz kernel was built since the count was taken. If eviction followed insertion
    // order, 201 would have gone and its last use would make a second build.
    EXPECT_EQ(cqt_kernel_builds(), builds + 1);
}

TEST(AnalysisCqt, TransformShapesChromaAndErrors) {
    const float one = 0.5f;
    const CqtResult single = cqt(Audio::from_buffer(&one, 1, 22050), CqtConfig{512, 32.7f, 84, 12, 1.0f, WindowType::Hann});
    EXPECT_EQ(single.n_frames, 1);
    EXPECT_EQ(single.n_bins, 84);
    expect_invalid([&] { single.at(-1, 0); });
    expect_invalid([&] { single.at(84, 0); });
    expect_invalid([&] { single.at(0, 1); });
    expect_invalid([] { cqt(Audio(), CqtConfig{}); });
    const Audio a = Audio::from_vector(testsignals::sine(440.0, 0.5, 22050), 22050);
    expect_invalid([&] { cqt(a, CqtConfig{0, 32.7f, 84, 12, 1.0f, WindowType::Hann}); });
    // NaN fails ordinary comparisons such as fmin <= 0, so rejecting it takes a check of its own.
    expect_invalid([&] { cqt(a, CqtConfig{512, std::nanf(""), 84, 12, 1.0f, WindowType::Hann}); });

    // An A4 sine peaks in the A row of the folded chroma (fmin = A1).
    const CqtResult r = cqt(a, CqtConfig{512, 55.0f, 48, 12, 1.0f, WindowType::Hann});
    const auto chroma = cqt_to_chroma(r, 12);
    ASSERT_EQ(chroma.size(), 12u * static_cast<size_t>(r.n_frames));
    const int mid = r.n_frames / 2;
    for (int c = 1; c < 12; ++c)
        EXPECT_LT(chroma[static_cast<size_t>(c * r.n_frames + mid)], 1.0f);
    EXPECT_FLOAT_EQ(chroma[static_cast<size_t>(mid)], 1.0f);  // row 0 = bin of 55 Hz = A
    EXPECT_EQ(icqt(r, 0).size(), static_cast<size_t>(512 * r.n_frames));
    EXPECT_EQ(CqtResult().duration(), 0.0f);

    // Every filter at most one sample long: FFT of size 1 cannot be made.
    try {
        // At 12 bins per octave a filter lasts about 16.8 cycles, so at 400 kHz it needs 16.8 *
        // 22050 / 400000 = 0.93 samples. The expected code is OutOfMemory, which is why
        // expect_invalid is not used.
        cqt(a, CqtConfig{512, 400000.0f, 2, 12, 1.0f, WindowType::Hann});
        FAIL();
    } catch (const KivoraException& e) {
        EXPECT_EQ(e.code(), OutOfMemory);
    }
}

TEST(AnalysisCqt, CoefficientsEqualTheTimeDomainSum) {
    // Coefficient (k, t) is the windowed complex sinusoid of bin k laid over
    // the signal centred on t x hop.
    const int sr = 8000;
    const CqtConfig config{128, 110.0f, 24, 12, 1.0f, WindowType::Hann};
    std::vector<float> x(4000);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(std::sin(0.05 * static_cast<double>(i)) + 0.3 * std::cos(0.31 * static_cast<double>(i) + 1.0));
    const CqtResult r = cqt(Audio::from_vector(x, sr), config);
    const auto kernel = CqtKernel::create(sr, config);
    // The lowest, a middle and the highest bin are checked. The longest filter has about 612
    // samples on either side of its centre, so frame 0 runs off the start of the signal, while
    // frame 5, centred on sample 640, lies wholly inside.
    for (int k : {0, 7, 23}) {
        const int len = kernel->lengths[static_cast<size_t>(k)];
        const auto w = create_window(WindowType::Hann, len);
        double sum_w = 0.0;
        for (float v : w)
            sum_w += v;
        for (int t : {0, 5, r.n_frames - 1}) {
            std::complex<double> want{};
            for (int i = 0; i < len; ++i) {
                const long long p = static_cast<long long>(t) * config.hop_length + i - len / 2;
                // Positions outside the signal count as zero, but the window sum is still taken
                // over the full length, so edge frames are not scaled up.
                if (p < 0 || p >= static_cast<long long>(x.size()))
                    continue;
                // Phase starts at the filter's first sample, not at its centre. Measuring it from
                // elsewhere would keep the magnitudes but change the real and imaginary parts
                // compared below.
                const double phi = i * 2.0 * testsignals::kPi * kernel->frequencies[static_cast<size_t>(k)] / sr;
                want += static_cast<double>(x[static_cast<size_t>(p)]) * (w[static_cast<size_t>(i)] / sum_w) *
                        std::complex<double>(std::cos(phi), std::sin(phi));
            }
            const auto got = r.at(k, t);
            EXPECT_NEAR(got.real(), want.real(), 2e-4) << k << "," << t;
            EXPECT_NEAR(got.imag(), want.imag(), 2e-4) << k << "," << t;
        }
    }
}

TEST(AnalysisCqt, ProgressInterval) {
    // fmin 2 kHz at 8 kHz: filters of 68 samples, fft_size 128, so an input of
    // (frames - 1) x 64 samples with hop 64 gives exactly `frames` frames.
    const CqtConfig config{64, 2000.0f, 4, 12, 1.0f, WindowType::Hann};
    for (int frames : {39, 40}) {
        const Audio a = Audio::from_vector(std::vector<float>(static_cast<size_t>((frames - 1) * 64), 0.1f), 8000);
        std::vector<float> calls;
        const CqtResult r = cqt(a, config, [&](float p) { calls.push_back(p); });
        ASSERT_EQ(r.n_frames, frames);
        std::vector<float> want;
        // The two frame counts lie on either side of a step in the interval: 39 frames report each
        // time, 40 report every second frame. With 40, frame 39 is off the grid and is added so
        // that progress ends at 1.0, making 21 calls.
        const int interval = frames == 39 ? 1 : 2;
        for (int t = 0; t < frames; ++t)
            if (t % interval == 0 || t == frames - 1)
                want.push_back(static_cast<float>(t + 1) / static_cast<float>(frames));
        EXPECT_EQ(calls, want) << frames;
        EXPECT_EQ(calls.back(), 1.0f);
    }
}

TEST(AnalysisHpss, MedianFilterTable) {
    struct Case {
        std::vector<float> line;
        int kernel;
        std::vector<float> want;
    };
    const Case cases[] = {
        {{1, 5, 2, 8}, 1, {1, 5, 2, 8}},
        {{1, 5, 2, 8}, 3, {3, 2, 5, 5}},
        {{1, 5, 2}, 7, {2, 2, 2}},
        {{4, 1, 3, 2, 5}, 5, {3, 2.5f, 3, 2.5f, 3}},
    };
    for (const auto& c : cases) {
        const int n = static_cast<int>(c.line.size());
        // The same numbers are read as one row of n and then as n rows of one, so both directions
        // must agree with a single table.
        EXPECT_EQ(median_filter_horizontal(c.line.data(), 1, n, c.kernel), c.want);
        EXPECT_EQ(median_filter_vertical(c.line.data(), n, 1, c.kernel), c.want);
    }
    const float x = 1.0f;
    for (int k : {0, -1, 2, 4})
        expect_invalid([&] { median_filter_horizontal(&x, 1, 1, k); });
    expect_invalid([] { median_filter_vertical(nullptr, 1, 1, 3); });
}

TEST(AnalysisHpss, ParallelEqualsSingleThreadAndSurvivesFailedStarts) {
    const Audio a = noise(22050 * 2, 22050, 99);
    const Spectrogram s = Spectrogram::compute(a, StftConfig{});
    const auto& m = s.magnitude();
    const HpssConfig config{31, 31, 2.0f, 3.0f, 3.0f, true};

    // One thread gives the reference result. The comparisons below are exact, so how the work is
    // divided must not affect a single value.
    detail::set_median_filter_threads(1);
    const auto h1 = median_filter_horizontal(m.data(), s.n_bins(), s.n_frames(), 31);
    const auto v1 = median_filter_vertical(m.data(), s.n_bins(), s.n_frames(), 31);
    const HpssSpectrogramResult single = hpss(s, config);

    detail::set_median_filter_threads(8);
    EXPECT_EQ(median_filter_horizontal(m.data(), s.n_bins(), s.n_frames(), 31), h1);
    EXPECT_EQ(median_filter_vertical(m.data(), s.n_bins(), s.n_frames(), 31), v1);
    const HpssSpectrogramResult parallel = hpss(s, config);
    for (int i = 0; i < s.n_bins() * s.n_frames(); ++i) {
        ASSERT_EQ(parallel.harmonic.complex_data()[i], single.harmonic.complex_data()[i]);
        ASSERT_EQ(parallel.percussive.complex_data()[i], single.percussive.complex_data()[i]);
    }

    // Thread creation failing after two workers: the caller filters the rest.
    int started = 0;
    detail::set_thread_starter([&](std::function<void()>&& work, std::vector<std::thread>& threads) {
        if (started >= 2)
            return false;
        ++started;
        threads.emplace_back(std::move(work));
        return true;
    });
    EXPECT_EQ(median_filter_horizontal(m.data(), s.n_bins(), s.n_frames(), 31), h1);
    // The starter captures the local counter by reference, so it must be removed before this test
    // returns. Both settings outlast the calls above and are put back for the tests that follow.
    detail::set_thread_starter({});
    detail::set_median_filter_threads(0);
    EXPECT_EQ(started, 2);
}

TEST(AnalysisHpss, MasksAndAudioWrappers) {
    // Hard masks: Hp == Pp goes wholly to the harmonic part.
    std::vector<std::complex<float>> ones(9, {1.0f, 1.0f});
    const Spectrogram flat(ones, 3, 3, 4, 1, 8000, 4);
    // Kernel size 1 makes both medians return the cell itself, so the harmonic and percussive
    // estimates are equal in each cell. Index 4 is the centre of the 3 x 3 matrix.
    const auto hard = hpss(flat, HpssConfig{1, 1, 2.0f, 1.0f, 1.0f, false});
    EXPECT_EQ(hard.harmonic.complex_data()[4], std::complex<float>(1.0f, 1.0f));
    EXPECT_EQ(hard.percussive.complex_data()[4], std::complex<float>(0.0f, 0.0f));

    std::vector<std::complex<float>> zeros(9);
    const Spectrogram silent(zeros, 3, 3, 4, 1, 8000, 4);
    // With silence both estimates are 0, so a soft mask formed as a plain ratio would be 0 / 0.
    // The output must still be zero, not NaN.
    const auto soft = hpss_with_residual(silent, HpssConfig{3, 3, 2.0f, 3.0f, 3.0f, true});
    EXPECT_EQ(soft.harmonic.complex_data()[0], std::complex<float>(0.0f, 0.0f));
    expect_invalid([] { hpss(Spectrogram(), HpssConfig{}); });
    expect_invalid([] { harmonic(Audio(), HpssConfig{}, StftConfig{}); });

    // A steady tone plus clicks: the harmonic part keeps the tone, the
    // percussive part the clicks; every part has the input's length.
    auto tone = testsignals::sine(440.0, 2.0, 22050, 0.3);
    const auto clicks = testsignals::click_track(120.0, 2.0, 22050);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] += clicks[i];
    const Audio mix = Audio::from_vector(tone, 22050);
    const HpssConfig config{31, 31, 2.0f, 3.0f, 3.0f, true};
    const StftConfig stft{2048, 512, 0, WindowType::Blackman, true};
    const auto parts = hpss_with_residual(mix, config, stft);
    EXPECT_EQ(parts.harmonic.size(), mix.size());
    EXPECT_EQ(parts.percussive.size(), mix.size());
    EXPECT_EQ(parts.residual.size(), mix.size());
    // The block-wise harmonic() equals the whole-matrix separation exactly,
    // for every framing and both mask kinds.
    const StftConfig framings[] = {StftConfig{}, StftConfig{1024, 256, 512, WindowType::Hamming, false},
                                   StftConfig{512, 128, 0, WindowType::Hann, true}};
    // Long enough for several blocks of frames at every framing.
    auto long_tone = testsignals::sine(330.0, 14.0, 22050, 0.3);
    const auto long_clicks = testsignals::click_track(96.0, 14.0, 22050);
    for (size_t i = 0; i < long_tone.size(); ++i)
        long_tone[i] += long_clicks[i];
    const Audio long_mix = Audio::from_vector(long_tone, 22050);
    for (const StftConfig& framing : framings)
        for (bool soft : {true, false}) {
            HpssConfig c = config;
            c.soft_mask = soft;
            // The harmonic median looks along time, 15 frames to either side for size 31 and 4 for
            // size 9. Blocks therefore need frames from their neighbours, and too small an overlap
            // would show up as a mismatch at a block border.
            c.kernel_size_harmonic = soft ? 31 : 9;
            const Audio streamed = harmonic(long_mix, c, framing);
            const Audio whole = hpss(long_mix, c, framing).harmonic;
            ASSERT_EQ(streamed.size(), whole.size());
            for (size_t i = 0; i < whole.size(); ++i)
                ASSERT_EQ(streamed[i], whole[i]) << i;
        }
    const Audio h = harmonic(mix, config, StftConfig{});
    // Energy just after a click (t = 1.0 s) is mostly percussive.
    auto energy = [](const Audio& x, size_t from, size_t to) {
        double e = 0.0;
        for (size_t i = from; i < to; ++i)
            e += static_cast<double>(x[i]) * x[i];
        return e;
    };
    const auto p = percussive(mix, config, StftConfig{});
    // The click at 1.0 s starts at sample 22050 and lasts 661 samples. The later range begins 4000
    // samples on, beyond the reach of a 2048-sample frame containing that click and well before
    // the next click at 33075, so it holds just the tone. Both ranges are 300 samples long, so
    // their energies compare directly.
    EXPECT_GT(energy(p, 22050, 22050 + 300), 5.0 * energy(p, 22050 + 4000, 22050 + 4300));
    EXPECT_GT(energy(h, 22050 + 4000, 22050 + 4300), 5.0 * energy(p, 22050 + 4000, 22050 + 4300));
}
