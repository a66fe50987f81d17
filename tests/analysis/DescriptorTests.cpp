// Frame features, onsets, structure, rhythm, timbre, dynamics and melody of
// the analysis library, on hand-made values and generated signals.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <new>
#include <complex>
#include <string>
#include <vector>

#include "analysis/Audio.h"
#include "analysis/BoundaryDetector.h"
#include "analysis/Chroma.h"
#include "analysis/DynamicsAnalyzer.h"
#include "analysis/FrameFeatures.h"
#include "analysis/MelSpectrogram.h"
#include "analysis/MelodyAnalyzer.h"
#include "analysis/OnsetAnalyzer.h"
#include "analysis/RhythmAnalyzer.h"
#include "analysis/SectionAnalyzer.h"
#include "analysis/Spectrogram.h"
#include "analysis/TimbreAnalyzer.h"
#include "tests/analysis/Signals.h"

using namespace kivora;
namespace ts = kivora::testsignals;

namespace {

// Feeds hand-made arrays and synthesized signals to the analysis classes and compares the results
// with values worked out from the input itself, so each expected number can be rechecked by hand.
// Rules are tested by passing envelopes, beats, sections or pitch tracks straight in, past the
// signal processing, while generated audio drives the full path from samples to result. Bad
// parameters and empty audio go through a shared helper that demands the library's own exception
// with the invalid-parameter code. One case forks, because it limits the memory of its process and
// must not affect the tests after it.
template <typename Fn>
void expect_invalid(Fn fn) {
    try {
        fn();
        ADD_FAILURE() << "no exception";
    } catch (const KivoraException& e) {
        // Another exception type is not caught here and leaves the helper, which GoogleTest then
        // reports as a failure of the whole test.
        EXPECT_EQ(e.code(), InvalidParameter);
    }
}

// One-frame magnitude spectrogram from given bin values.
Spectrogram one_frame(const std::vector<float>& magnitudes, int n_fft, int sample_rate) {
    std::vector<std::complex<float>> data(magnitudes.begin(), magnitudes.end());
    return Spectrogram::from_complex(data.data(), static_cast<int>(magnitudes.size()), 1, n_fft, n_fft / 4, sample_rate);
}

}  // namespace

// ---------------------------------------------------------------- frame features

TEST(AnalysisFrameFeatures, TimeDomainFraming) {
    // The rate is divided by the number of neighbouring pairs, not by samples: four alternating
    // samples have three changes in three pairs, so 1.0 and not 0.75. Zero counts as non-negative,
    // which keeps silence at 0.
    const std::vector<float> alternating{1.0f, -1.0f, 1.0f, -1.0f};
    EXPECT_EQ(zero_crossing_rate(alternating.data(), 4, 4, 1), std::vector<float>{1.0f});
    const std::vector<float> zeros(4, 0.0f);
    EXPECT_EQ(zero_crossing_rate(zeros.data(), 4, 4, 1), std::vector<float>{0.0f});
    const std::vector<float> edges{0.0f, -1.0f, 0.0f};  // (0, -1) and (-1, 0) both change sign
    EXPECT_EQ(zero_crossing_rate(edges.data(), 3, 3, 1), std::vector<float>{1.0f});
    // A one-sample frame has no pairs. It must give 0 for each of the four frames instead of
    // dividing by zero.
    EXPECT_EQ(zero_crossing_rate(alternating.data(), 4, 1, 1), std::vector<float>(4, 0.0f));

    const std::vector<float> half(2048, 0.5f);
    const auto rms = rms_energy(half.data(), 2048, 2048, 512);
    ASSERT_EQ(rms.size(), 1u);
    EXPECT_FLOAT_EQ(rms[0], 0.5f);
    // No padding is added: one sample short of a frame yields nothing, and 2048 samples in frames
    // of 1024 at hop 512 yield (2048 - 1024) / 512 + 1 = 3.
    EXPECT_TRUE(rms_energy(half.data(), 2047, 2048, 512).empty());
    EXPECT_EQ(rms_energy(half.data(), 2048, 1024, 512).size(), 3u);
    expect_invalid([&] { rms_energy(half.data(), 2048, 0, 512); });
    expect_invalid([&] { zero_crossing_rate(half.data(), 2048, 1024, 0); });
    expect_invalid([] { rms_energy(nullptr, 0, 2048, 512); });
    expect_invalid([] { zero_crossing_rate(Audio(), 2048, 512); });
}

TEST(AnalysisFrameFeatures, SpectralShapes) {
    const int sr = 22050, n_fft = 2048, bins = 1025;
    std::vector<float> spike(bins, 0.0f);
    // With all energy in bin 10, rolloff and centroid must both land on 10 x 22050 / 2048 = 107.67
    // Hz and the spread around it must vanish. An error in the bin-to-frequency step would show at
    // once.
    spike[10] = 1.0f;
    const auto s = one_frame(spike, n_fft, sr);
    const float f10 = 10.0f * sr / n_fft;
    EXPECT_FLOAT_EQ(spectral_rolloff(s, sr, 0.85f)[0], f10);
    EXPECT_NEAR(spectral_centroid(s, sr)[0], f10, 1e-3f);
    EXPECT_NEAR(spectral_bandwidth(s, sr, 2.0f)[0], 0.0f, 1e-2f);
    EXPECT_NEAR(spectral_flatness(s)[0], 0.0f, 1e-6f);
    expect_invalid([&] { spectral_rolloff(s, sr, 0.0f); });
    expect_invalid([&] { spectral_rolloff(s, sr, 1.5f); });
    // An all-zero frame would make the centroid 0 / 0, so the rule is a result of 0 rather than
    // NaN. Equal non-zero bins are the other extreme: their geometric and arithmetic means agree,
    // hence flatness 1.
    const auto silent = one_frame(std::vector<float>(bins, 0.0f), n_fft, sr);
    EXPECT_EQ(spectral_rolloff(silent, sr)[0], 0.0f);
    EXPECT_EQ(spectral_centroid(silent, sr)[0], 0.0f);
    EXPECT_NEAR(spectral_flatness(one_frame(std::vector<float>(bins, 0.3f), n_fft, sr))[0], 1.0f, 1e-4f);
    EXPECT_TRUE(spectral_centroid(Spectrogram(), sr).empty());

    // Contrast: edges 200 .. 11,025 Hz are bins 18, 37, 74, 148, 297, 594,
    // 1024. A lone peak in a band of 19 or 37 bins (J = 0) shows as
    // ln(peak / valley) in that band only; bin 17 lies below every band.
    for (const auto& [bin, band] : std::vector<std::pair<int, int>>{{17, -1}, {18, 0}, {36, 0}, {37, 1}, {73, 1}}) {
        std::vector<float> m(bins, 0.5f);
        m[static_cast<size_t>(bin)] = 1.0f;
        const auto c = spectral_contrast(one_frame(m, n_fft, sr), sr, 6, 200.0f, 0.02f);
        ASSERT_EQ(c.size(), 7u);
        for (int b = 0; b < 2; ++b)
            EXPECT_NEAR(c[static_cast<size_t>(b)], b == band ? std::log(2.0f) : 0.0f, 1e-5f) << bin << " band " << b;
        // The seventh value, after the six bands, is the log of the mean over the whole spectrum,
        // including bins below the first band. Here that is (1024 x 0.5 + 1) / 1025 = 0.5005,
        // whose log is about -0.692.
        float mean = 0.0f;
        for (float v : m)
            mean += v;
        EXPECT_NEAR(c[6], std::log(mean / bins), 1e-5f);
    }
    const auto s2 = one_frame(spike, n_fft, sr);
    expect_invalid([&] { spectral_contrast(s2, sr, 6, 200.0f, 0.5f); });
    expect_invalid([&] { spectral_contrast(s2, sr, 0, 200.0f, 0.02f); });
}

TEST(AnalysisFrameFeatures, NoiseIsFlatAndASineIsNot) {
    const int sr = 22050;
    auto mean_flatness = [&](const std::vector<float>& x) {
        const auto f = spectral_flatness(Spectrogram::compute(Audio::from_vector(x, sr), StftConfig{}));
        double sum = 0.0;
        for (float v : f)
            sum += v;
        return sum / static_cast<double>(f.size());
    };
    // Rayleigh-distributed magnitudes: geometric over arithmetic mean is
    // exp(-gamma / 2) x 2 / sqrt(pi) = 0.85 (less a little for the window).
    EXPECT_NEAR(mean_flatness(ts::white_noise(2.0, sr)), 0.85, 0.05);
    // A sine leaves nearly every bin close to zero, which pulls the geometric mean down far more
    // than the arithmetic mean.
    EXPECT_LT(mean_flatness(ts::sine(1000.0, 2.0, sr)), 0.05);
}

// ---------------------------------------------------------------- onsets

TEST(AnalysisOnsets, PickingRules) {
    const OnsetDetectConfig defaults;
    // A sample rate of 100 with hop 1 makes each envelope frame 10 ms, so settings given in time
    // turn into small frame counts.
    auto times = [](const std::vector<float>& env, const OnsetDetectConfig& c) {
        return OnsetAnalyzer(env, 100, 1, c).onset_frames();
    };
    // Mean 0.1 (twenty frames): 0.15 is not above 0.1 + 0.06, 0.2 is.
    for (const auto& [peak, found] : std::vector<std::pair<float, bool>>{{0.15f, false}, {0.2f, true}}) {
        std::vector<float> env(20, 0.0f);
        env[10] = peak;
        // The other 19 frames absorb the change in the peak so that the mean stays at 0.1: a peak
        // of 0.2 leaves 1.8 / 19 = 0.0947 for each. Otherwise the two cases would be judged
        // against different thresholds.
        const float rest = (0.1f * 20 - peak) / 19.0f;
        for (size_t i = 0; i < env.size(); ++i)
            if (i != 10)
                env[i] = rest;
        OnsetDetectConfig c = defaults;
        c.delta = 0.06f;
        EXPECT_EQ(times(env, c).size(), found ? 1u : 0u) << peak;
    }
    // A plateau of two equal maxima is no onset; first and last frames never are.
    EXPECT_TRUE(times({0, 0, 0, 1, 1, 0, 0, 0}, defaults).empty());
    EXPECT_TRUE(times({5, 0, 0, 0, 0, 0, 0, 5}, defaults).empty());
    // wait 1 with a window of the frame itself: adjacent candidates give the
    // first only, two apart give both.
    OnsetDetectConfig bare = defaults;
    bare.pre_max = bare.post_max = 0;
    bare.threshold = 0.5f;
    EXPECT_EQ(times({0, 0, 0, 1, 1, 0, 0, 0, 0, 0}, bare), (std::vector<int>{3}));
    EXPECT_EQ(times({0, 0, 0, 1, 0, 1, 0, 0, 0, 0}, bare), (std::vector<int>{3, 5}));
    // An empty envelope is valid input with no onsets, whereas empty audio is an error.
    EXPECT_TRUE(OnsetAnalyzer(std::vector<float>{}, 22050, 512, defaults).onsets().empty());
    expect_invalid([&] { OnsetAnalyzer(Audio(), defaults); });
}

TEST(AnalysisOnsets, BacktrackStopsAtARise) {
    // Nearest first before the peak: 0.8, 0.5, 0.3, 0.4, 0.6.
    const std::vector<float> env{0.0f, 0.0f, 0.6f, 0.4f, 0.3f, 0.5f, 0.8f, 1.0f, 0.0f, 0.0f, 0.0f};
    OnsetDetectConfig c;
    c.backtrack = true;
    // This threshold leaves the 1.0 peak as the single candidate, so the onset count does not
    // depend on the smaller values around it.
    c.threshold = 0.9f;
    const OnsetAnalyzer a(env, 22050, 512, c);
    ASSERT_EQ(a.onsets().size(), 1u);
    EXPECT_EQ(a.onset_frames(), std::vector<int>{4});
    // Backtracking moves the position but the strength is still that of the peak, not the 0.3 at
    // the frame it moved to.
    EXPECT_FLOAT_EQ(a.onsets()[0].strength, 1.0f);
}

TEST(AnalysisOnsets, ClicksAtIrregularTimes) {
    const int sr = 22050;
    const std::vector<double> truth{0.50, 1.13, 1.41, 2.20, 2.47, 3.31, 4.02, 4.30, 5.15, 5.61};
    std::vector<float> x(static_cast<size_t>(6.0 * sr), 0.0f);
    for (double t : truth)
        ts::add_click(x, t, sr);
    const auto found = detect_onsets(Audio::from_vector(x, sr), OnsetDetectConfig{});
    // Precision and recall both 1 at +-50 ms.
    ASSERT_EQ(found.size(), truth.size());
    // Comparing by index is enough because the counts match and the closest clicks are 0.27 s
    // apart, so one detection cannot lie within 0.05 s of two true times.
    for (size_t i = 0; i < truth.size(); ++i)
        EXPECT_NEAR(found[i], truth[i], 0.05) << i;
}

// ---------------------------------------------------------------- structure

TEST(AnalysisStructure, QuietLoudQuietPieceIsIntroChorusOutro) {
    const int sr = 22050;
    std::vector<float> x;
    // The intro is scaled while it is the whole of the vector. The outro is built in a vector of
    // its own so that its scaling leaves the loud middle untouched.
    ts::append_chord(x, {60, 64, 67}, 8.0, sr);
    for (float& v : x)
        v *= 0.3f;
    const auto noise = ts::white_noise(60.0, sr, 0.8);
    x.insert(x.end(), noise.begin(), noise.end());
    std::vector<float> outro;
    ts::append_chord(outro, {60, 64, 67}, 8.0, sr);
    for (float v : outro)
        x.push_back(0.3f * v);
    const Audio audio = Audio::from_vector(x, sr);

    const SectionAnalyzer sections(audio, SectionConfig{});
    const auto& b = sections.boundary_times();
    // Two boundaries mean three sections, which the form string and the index 1 below rely on.
    ASSERT_EQ(b.size(), 2u);
    EXPECT_NEAR(b[0], 8.0f, 0.5f);
    EXPECT_NEAR(b[1], 68.0f, 0.5f);
    EXPECT_EQ(sections.form(), "IBO");
    EXPECT_EQ(sections.sections()[1].type_string(), "Chorus");
    // Energy is relative to the loudest section, so the noise part reads exactly 1 whatever its
    // absolute level.
    EXPECT_FLOAT_EQ(sections.sections()[1].energy, 1.0f);
    EXPECT_NEAR(sections.duration(), 76.0f, 1e-3f);
}

TEST(AnalysisStructure, ClassificationRules) {
    // Lays the sections end to end from pairs of energy and length, classifies them in place and
    // returns one letter for each. All start as Verse, so a letter other than A proves that a rule
    // has acted.
    auto classify = [](std::vector<std::pair<float, float>> energy_length, float min = 4.0f) {
        std::vector<Section> s;
        float t = 0.0f;
        for (const auto& [e, len] : energy_length) {
            s.push_back({SectionType::Verse, t, t + len, e, 0.5f});
            t += len;
        }
        SectionAnalyzer::classify_sections(s, min);
        std::string form;
        for (const auto& x : s)
            form.push_back(section_type_to_char(x.type));
        return form;
    };
    EXPECT_EQ(classify({{0.2f, 8}, {1.0f, 60}, {0.2f, 8}}), "IBO");
    // The loudest section is not a Chorus merely for being loudest: alone in the piece it is a
    // Verse at 30 s and an Intro at 8 s.
    EXPECT_EQ(classify({{1.0f, 30}}), "A");
    EXPECT_EQ(classify({{1.0f, 8}}), "I");
    EXPECT_EQ(classify({{0.9f, 30}, {0.25f, 20}, {0.5f, 30}}), "ACA");  // Bridge after 0.9
    EXPECT_EQ(classify({{0.5f, 30}, {0.25f, 20}, {0.5f, 30}}), "AAA");  // no loud neighbour
    EXPECT_EQ(classify({{0.5f, 30}, {0.4f, 3}, {1.0f, 30}}), "APA");   // short, louder next; a long last is a Verse
    // Position alone does not make an Outro: this last section of 12 s stays a Verse, while the 8
    // s one in the first case became an Outro.
    EXPECT_EQ(classify({{0.5f, 3}, {1.0f, 30}, {0.5f, 12}}, 4.0f), "IBA");
    // Energies are rewritten relative to the maximum: 2.0 / 4.0 = 0.5. The confidence passed in as
    // 0 is replaced as well.
    std::vector<Section> scaled{{SectionType::Verse, 0, 30, 2.0f, 0}, {SectionType::Verse, 30, 60, 4.0f, 0}};
    SectionAnalyzer::classify_sections(scaled, 4.0f);
    EXPECT_FLOAT_EQ(scaled[0].energy, 0.5f);
    EXPECT_FLOAT_EQ(scaled[1].confidence, 0.8f);

    // The value 7 matches no section type, and both conversions must still return a fallback.
    EXPECT_EQ(section_type_to_string(static_cast<SectionType>(7)), "Unknown");
    EXPECT_EQ(section_type_to_char(static_cast<SectionType>(7)), '?');
    EXPECT_EQ(section_type_to_string(SectionType::PreChorus), "Pre-Chorus");
}

TEST(AnalysisStructure, TimePointsAndLookup) {
    const int sr = 8000;
    const Audio audio = Audio::from_vector(std::vector<float>(static_cast<size_t>(3.5 * sr), 0.1f), sr);
    // 0 -> 1.5 is shorter than half of 4.0 s and dropped; 1.5 -> 3.5 stays.
    const SectionAnalyzer a(audio, {1.5f}, SectionConfig{});
    ASSERT_EQ(a.sections().size(), 1u);
    EXPECT_FLOAT_EQ(a.sections()[0].start, 1.5f);
    // A section includes its start but not its end, so a time on a shared boundary would belong to
    // the later section.
    EXPECT_EQ(a.section_at(1.5f).start, 1.5f);
    EXPECT_EQ(a.section_at(3.5f).type, SectionType::Verse);  // at the end: the default
    EXPECT_EQ(a.section_at(3.5f).end, 0.0f);
    // Pairs of negative length are dropped; the rest may overlap or reach
    // past the end, and their energy reads only the frames that exist.
    const SectionAnalyzer odd(audio, {3.0f, 1.0f, 1e9f}, SectionConfig{});
    ASSERT_EQ(odd.sections().size(), 2u);
    EXPECT_FLOAT_EQ(odd.sections()[1].start, 1.0f);
    EXPECT_FLOAT_EQ(odd.sections()[1].end, 1e9f);
    EXPECT_FLOAT_EQ(odd.sections()[1].energy, 1.0f);
    expect_invalid([] { SectionAnalyzer(Audio(), {}, SectionConfig{}); });
    expect_invalid([] { BoundaryDetector(Audio(), BoundaryConfig{}); });
}

TEST(AnalysisStructure, BoundaryPicking) {
    // 22,050 / 512: 1.0 s is 43 frames, below the 2.0 s gap of 86.
    std::vector<float> n(400, 0.0f);
    // The peaks at 100 and 143 are too close to coexist and the stronger one wins, although the
    // weaker comes first. Frame 300 is 157 frames further on and is unaffected.
    n[100] = 0.6f;
    n[143] = 0.9f;
    n[300] = 0.3f;   // exactly the threshold: a boundary
    n[350] = n[351] = 0.8f;  // a plateau is no peak
    const auto b = BoundaryDetector::pick_boundaries(n, 22050, 512, 0.3f, 2.0f);
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].frame, 143);
    EXPECT_FLOAT_EQ(b[0].strength, 0.9f);
    EXPECT_EQ(b[1].frame, 300);
    // Two values have no interior point with a neighbour on both sides, so no peak can exist.
    EXPECT_TRUE(BoundaryDetector::pick_boundaries({1.0f, 2.0f}, 22050, 512, 0.3f, 2.0f).empty());
}

TEST(AnalysisStructure, TooLongForTheSimilarityMatrixThrows) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
#else
    // 30,000 frames (about 12 minutes) need a 3.6 GB matrix; under a limit
    // of 1 GB above what the process already maps, the allocation must fail
    // as an exception the caller can catch, not kill the process.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        long pages = 0;
        // The first field of statm is the total mapped size in pages, the same quantity that
        // RLIMIT_AS restricts. Measuring it keeps the headroom at 1 GB however much the test
        // program itself maps.
        std::ifstream("/proc/self/statm") >> pages;
        const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (1ull << 30);
        const rlimit rl{limit, limit};
        if (setrlimit(RLIMIT_AS, &rl) != 0)
            _exit(3);
        const int frames = 30000;
        // The inputs take 140 x 30,000 x 4 bytes, about 17 MB, so they fit easily under the limit.
        // The matrix of 30,000 x 30,000 floats does not.
        std::vector<float> mel(static_cast<size_t>(128) * frames, 1.0f), chroma(static_cast<size_t>(12) * frames, 0.5f);
        // Neither 128 nor 30,000 is a multiple of 7, so the raised values shift from one row to
        // the next in either memory layout and the frames are not all identical.
        for (size_t i = 0; i < mel.size(); i += 7)
            mel[i] = 2.0f;
        try {
            const BoundaryDetector d(MelSpectrogram(std::move(mel), 128, frames, 22050, 512),
                                     Chroma(std::move(chroma), 12, frames, 22050, 512), 22050, BoundaryConfig{});
            _exit(d.n_frames() == frames ? 2 : 4);  // the limit was not reached
        } catch (const std::bad_alloc&) {
            _exit(0);
        } catch (...) {
            _exit(5);
        }
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit code has a meaning only after a normal exit, so this must be asserted first. A
    // child that was aborted or killed is reported with its signal.
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

// ---------------------------------------------------------------- rhythm

namespace {

// Beat i lies at i x interval seconds and carries i as its frame number, so the frames are plain
// counters unrelated to the times.
std::vector<Beat> beats_with(const std::vector<float>& strengths, float interval = 0.5f) {
    std::vector<Beat> b;
    for (size_t i = 0; i < strengths.size(); ++i)
        b.push_back({static_cast<float>(i) * interval, static_cast<int>(i), strengths[i]});
    return b;
}

}  // namespace

TEST(AnalysisRhythm, MeterFromAccents) {
    const RhythmAnalyzer accented(beats_with({2, 1, 1, 1, 2, 1, 1, 1}), {}, 120.0f, RhythmConfig{});
    EXPECT_EQ(accented.time_signature().numerator, 4);
    EXPECT_FLOAT_EQ(accented.time_signature().confidence, 1.0f);
    // Equal strengths favour no meter, and the tie resolves to 3 with confidence 0.5. Zero
    // strengths must end the same way.
    const RhythmAnalyzer flat(beats_with(std::vector<float>(8, 1.0f)), {}, 120.0f, RhythmConfig{});
    EXPECT_EQ(flat.time_signature().numerator, 3);
    EXPECT_FLOAT_EQ(flat.time_signature().confidence, 0.5f);
    const RhythmAnalyzer silent(beats_with(std::vector<float>(8, 0.0f)), {}, 120.0f, RhythmConfig{});
    EXPECT_EQ(silent.time_signature().numerator, 3);
    // The same accents with one beat fewer are not evaluated: seven beats give the fallback of 4
    // with confidence 0.5, where eight gave 1.0.
    const RhythmAnalyzer few(beats_with({2, 1, 1, 1, 2, 1, 1}), {}, 120.0f, RhythmConfig{});
    EXPECT_EQ(few.time_signature().numerator, 4);
    EXPECT_FLOAT_EQ(few.time_signature().confidence, 0.5f);
    // Steady half-second beats.
    EXPECT_FLOAT_EQ(flat.regularity(), 1.0f);
    EXPECT_FLOAT_EQ(flat.tempo_stability(), 1.0f);
    // Syncopation in 4/4: index 2 of a bar does not count, 1 and 3 do.
    const RhythmAnalyzer on_three(beats_with({2, 0, 0.9f, 0, 2, 0, 0, 0}), {}, 120.0f, RhythmConfig{});
    // The index within a bar depends on the meter found, so the syncopation figures mean nothing
    // unless it is 4.
    ASSERT_EQ(on_three.time_signature().numerator, 4);
    EXPECT_FLOAT_EQ(on_three.syncopation(), 0.0f);
    const RhythmAnalyzer on_two(beats_with({2, 0.9f, 0, 0, 2, 0, 0, 0}), {}, 120.0f, RhythmConfig{});
    ASSERT_EQ(on_two.time_signature().numerator, 4);
    // The one counted strength is averaged over all eight beats, 0.9 / 8 = 0.1125, and is not
    // scaled by the strongest beat of 2.
    EXPECT_NEAR(on_two.syncopation(), 0.9f / 8.0f, 1e-6f);
}

TEST(AnalysisRhythm, GrooveFromPositionsInBeats) {
    const auto beats = beats_with(std::vector<float>(30, 1.0f), 1.0f);
    // Beats are 1 s apart, so a position is both a fraction of a beat and an offset in seconds.
    // One onset falls in each beat, and 30 beats cover the longest list of 20.
    auto groove = [&](const std::vector<float>& positions) {
        std::vector<float> onsets;
        for (size_t i = 0; i < positions.size(); ++i)
            onsets.push_back(static_cast<float>(i) + positions[i]);
        const RhythmAnalyzer a(beats, onsets, 60.0f, RhythmConfig{});
        return std::make_pair(a.calculate_swing_ratio(), a.groove_type());
    };
    EXPECT_EQ(groove(std::vector<float>(10, 0.5f)), std::make_pair(0.0f, std::string("straight")));
    EXPECT_EQ(groove(std::vector<float>(10, 0.67f)), std::make_pair(1.0f, std::string("swing")));
    // The ratio is the share of off-beat onsets near the swung position: 11 of 20 gives 0.55. That
    // is a majority, yet still not enough to be called swing.
    std::vector<float> mixed(11, 0.67f);
    mixed.insert(mixed.end(), 9, 0.5f);
    const auto m = groove(mixed);
    EXPECT_NEAR(m.first, 0.55f, 1e-6f);
    EXPECT_EQ(m.second, "straight");
    EXPECT_EQ(groove(std::vector<float>(10, 0.0f)).first, 0.5f);  // on the beat: neither
    EXPECT_TRUE(RhythmAnalyzer::detect_onsets({1.0f, 2.0f}, 22050, 512).empty());
}

TEST(AnalysisRhythm, GeneratedSwingAndStraightEighths) {
    const int sr = 22050;
    const double beat = 0.5;
    for (const auto& [offbeat, want] : std::vector<std::pair<double, std::string>>{{2.0 / 3.0, "swing"}, {0.5, "straight"}}) {
        std::vector<float> x(static_cast<size_t>(20.0 * sr), 0.0f);
        for (int b = 0; b < 40; ++b) {
            ts::add_click(x, 0.1 + b * beat, sr, b % 4 == 0 ? 0.9 : 0.7, 11u + static_cast<uint32_t>(b));
            // The off-beat click comes 0.333 s after its beat for swing and 0.25 s for straight.
            // The last one is at about 19.93 s at the latest, inside the 20 s buffer.
            ts::add_click(x, 0.1 + (b + offbeat) * beat, sr, 0.4, 500u + static_cast<uint32_t>(b));
        }
        const RhythmAnalyzer a(Audio::from_vector(x, sr), RhythmConfig{});
        EXPECT_EQ(a.groove_type(), want) << "off-beat at " << offbeat << ", ratio " << a.calculate_swing_ratio();
    }
    expect_invalid([] { RhythmAnalyzer(Audio(), RhythmConfig{}); });
}

// ---------------------------------------------------------------- timbre and dynamics

TEST(AnalysisDynamics, LevelsCrestAndCompression) {
    const int sr = 22050;
    // Two seconds hold exactly 2000 cycles, so the RMS is 1 / sqrt(2) without a partial-cycle
    // error: -3.0103 dB. The crest factor is peak minus RMS in dB.
    const DynamicsAnalyzer sine(Audio::from_vector(ts::sine(1000.0, 2.0, sr, 1.0), sr), DynamicsConfig{});
    EXPECT_NEAR(sine.peak_db(), 0.0f, 1e-3f);
    EXPECT_NEAR(sine.rms_db(), -3.0103f, 1e-3f);
    EXPECT_NEAR(sine.crest_factor(), 3.0103f, 1e-3f);
    EXPECT_TRUE(sine.is_compressed());
    const DynamicsAnalyzer silence(Audio::from_vector(std::vector<float>(sr, 0.0f), sr), DynamicsConfig{});
    // Silence is held at a floor of -200 dB, since the logarithm of 0 is minus infinity and the
    // crest factor, a difference of two such levels, would be NaN.
    EXPECT_FLOAT_EQ(silence.peak_db(), -200.0f);
    EXPECT_FLOAT_EQ(silence.rms_db(), -200.0f);
    EXPECT_FLOAT_EQ(silence.crest_factor(), 0.0f);
    EXPECT_TRUE(silence.is_compressed());
    const DynamicsAnalyzer short_one(Audio::from_vector(std::vector<float>(100, 0.5f), sr), DynamicsConfig{});
    EXPECT_TRUE(short_one.loudness_curve().empty());
    EXPECT_EQ(short_one.dynamic_range(), 0.0f);

    std::vector<float> levels;
    for (int i = 0; i < 20; ++i)
        levels.push_back(static_cast<float>((i * 7) % 20));  // a shuffle of 0..19
    // The levels have to be sorted first. The result is then the value at index 19 minus the one
    // at index 2, so the two lowest levels are left out and the highest is kept.
    EXPECT_FLOAT_EQ(DynamicsAnalyzer::level_spread(levels), 19.0f - 2.0f);

    // One window at 0 dB and one at -61 dB, with window = hop = 3,200 samples.
    std::vector<float> x(3200, 1.0f);
    x.insert(x.end(), 3200, std::pow(10.0f, -61.0f / 20.0f));
    const DynamicsAnalyzer two(Audio::from_vector(x, 8000), DynamicsConfig{0.4f, 3200, 6.0f});
    ASSERT_EQ(two.loudness_curve().size(), 2u);
    EXPECT_NEAR(two.window_times()[0], 0.2f, 1e-6f);
    // Ten bins of 6 dB cover -60 to 0. The level at exactly 0 dB belongs to the last bin, and the
    // one at -61 dB is dropped, not counted in the first.
    const auto histogram = two.loudness_histogram(10, -60.0f, 0.0f);
    EXPECT_EQ(histogram, (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    expect_invalid([] { DynamicsAnalyzer(Audio(), DynamicsConfig{}); });
}

TEST(AnalysisTimbre, DescriptorsAndWindows) {
    const int sr = 22050;
    // The window count below is rounded up: 431 frames fill 20 windows of 21 and leave 11, which
    // form a shorter 21st window.
    const TimbreAnalyzer noise(Audio::from_vector(ts::white_noise(10.0, sr), sr), TimbreConfig{});
    EXPECT_FLOAT_EQ(noise.timbre().noisiness, 1.0f);
    EXPECT_GT(noise.timbre().brightness, 0.6f);  // centroid near 5.5 kHz
    // 10 s at hop 512: 431 frames in windows of trunc(22,050 x 0.5 / 512) = 21.
    EXPECT_EQ(noise.timbre_windows().size(), (431u + 20u) / 21u);
    const TimbreAnalyzer low(Audio::from_vector(ts::sine(200.0, 2.0, sr), sr), TimbreConfig{});
    EXPECT_LT(low.timbre().brightness, 0.05f);
    EXPECT_NEAR(low.timbre().warmth, 1.0f - 0.7f * low.timbre().brightness, 1e-6f);
    EXPECT_LT(low.timbre().noisiness, 0.1f);
    // Start equal to end is an empty range, which must give zeros instead of an average over no
    // frames.
    const Timbre empty = low.compute_window_timbre(5, 5);
    EXPECT_EQ(empty.brightness, 0.0f);
    EXPECT_EQ(empty.complexity, 0.0f);
    expect_invalid([] { TimbreAnalyzer(Audio(), TimbreConfig{}); });
}

// ---------------------------------------------------------------- melody

TEST(AnalysisMelody, SineAndFraming) {
    const int sr = 22050;
    const MelodyAnalyzer a(Audio::from_vector(ts::sine(441.0, 1.0, sr), sr), MelodyConfig{});
    // Frames of 2048 at hop 512 without padding give floor((22050 - 2048) / 512) + 1 = 40. The
    // last starts at sample 39 x 512 = 19968, so a point's time is the start of its frame, not its
    // centre.
    ASSERT_EQ(a.pitch_points().size(), 40u);
    EXPECT_FLOAT_EQ(a.pitch_points().back().time, 19968.0f / sr);
    for (const auto& p : a.pitch_points()) {
        EXPECT_NEAR(p.frequency, 441.0f, 1.0f);
        EXPECT_FLOAT_EQ(p.confidence, 0.9f);
    }
    EXPECT_NEAR(a.mean_frequency(), 441.0f, 1.0f);
    const std::vector<float> three{0.1f, -0.2f, 0.3f};
    // A frequency of 0 stands for no pitch, both for a buffer too short to search and for silence.
    EXPECT_EQ(a.yin_pitch(three.data(), 3, sr), 0.0f);
    const std::vector<float> quiet(2048, 0.0f);
    EXPECT_EQ(a.yin_pitch(quiet.data(), 2048, sr), 0.0f);
    const MelodyAnalyzer shorter(Audio::from_vector(std::vector<float>(2047, 0.1f), sr), MelodyConfig{});
    EXPECT_TRUE(shorter.pitch_points().empty());
    EXPECT_EQ(shorter.pitch_range(), 0.0f);
    expect_invalid([] { MelodyAnalyzer(Audio(), MelodyConfig{}); });
}

TEST(AnalysisMelody, ContourFigures) {
    // Ten samples are too few for a frame, so the analyzer starts with an empty track and the
    // figures below come from set_track alone.
    MelodyAnalyzer a(Audio::from_vector(std::vector<float>(10, 0.0f), 22050), MelodyConfig{});
    // The middle point has no pitch and must be ignored. The range is log2(400 / 100) = 2 octaves
    // and the mean (100 + 400) / 2 = 250, not 166.7 over three points.
    a.set_track({{0.0f, 100.0f, 0.9f}, {0.1f, 0.0f, 0.0f}, {0.2f, 400.0f, 0.9f}});
    EXPECT_FLOAT_EQ(a.pitch_range(), 2.0f);
    EXPECT_FLOAT_EQ(a.mean_frequency(), 250.0f);
    EXPECT_FLOAT_EQ(a.pitch_stability(), 0.0f);  // sd of log2 {100, 400} is 1
    std::vector<PitchPoint> seven, eight;
    for (int i = 0; i < 8; ++i) {
        // Alternating between 200 and 210 Hz turns the contour around at every interior point.
        // Eight points have 6 turns over 0.7 s, and two turns make a cycle, so the rate is about
        // 4.29 Hz. Seven points are too few and give 0.
        const PitchPoint p{0.1f * static_cast<float>(i), i % 2 ? 210.0f : 200.0f, 0.9f};
        eight.push_back(p);
        if (i < 7)
            seven.push_back(p);
    }
    a.set_track(seven);
    EXPECT_EQ(a.vibrato_rate(), 0.0f);
    a.set_track(eight);
    EXPECT_NEAR(a.vibrato_rate(), 6.0f / (2.0f * 0.7f), 1e-4f);
}

TEST(AnalysisMelody, ExponentialSweepIsTracked) {
    const int sr = 22050;
    const double seconds = 8.0;
    const MelodyAnalyzer a(Audio::from_vector(ts::exp_sweep(110.0, 880.0, seconds, sr), sr), MelodyConfig{});
    const auto& points = a.pitch_points();
    ASSERT_FALSE(points.empty());
    size_t good = 0;
    for (const auto& p : points) {
        // Point times mark the frame start, while the estimate reflects the whole frame, so the
        // comparison uses its middle, 1024 samples later. The sweep climbs 450 cents a second, so
        // leaving this out would cost about 21 of the 50 cents allowed.
        const double centre = p.time + 1024.0 / sr;
        const double want = 110.0 * std::pow(8.0, centre / seconds);
        // The ratio of 8 is three octaves from 110 to 880 Hz. Points without a pitch are kept out
        // of the logarithm but remain in the total, so they count as misses.
        if (p.frequency > 0.0f && std::fabs(1200.0 * std::log2(p.frequency / want)) < 50.0)
            ++good;
    }
    EXPECT_GE(static_cast<double>(good), 0.95 * static_cast<double>(points.size()));
    EXPECT_NEAR(a.pitch_range(), 3.0f, 0.1f);
}
