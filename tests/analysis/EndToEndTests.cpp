// The analyses the application runs, end to end on generated audio with a
// known answer, and what each input that is not music gets instead.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <functional>
#include <string>

#include "analysis/KeyRefinement.h"
#include "analysis/MusicAnalyzer.h"
#include "analysis/Quick.h"
#include "analysis/Resample.h"
#include "tests/analysis/Signals.h"

using namespace kivora;
namespace sig = kivora::testsignals;

namespace {

// What the key request does: each half through its own facade, refined by
// the recognised chords.
std::vector<Key> key_of_halves(const std::vector<float>& samples, int rate) {
    const size_t half = samples.size() / 2;
    std::vector<Key> keys;
    for (const auto& [from, count] : {std::pair<size_t, size_t>{0, half}, {half, samples.size() - half}}) {
        MusicAnalyzer analyzer(Audio::from_buffer(samples.data() + from, count, rate), MusicAnalyzerConfig{});
        const std::vector<Chord> chords = analyzer.chords();
        keys.push_back(refine_key_with_chords(analyzer.key(), chords));
    }
    return keys;
}

// Four chords of two seconds each, twice, over a quiet 120 BPM click.
std::vector<float> progression(const std::vector<std::vector<int>>& chords, int rate) {
    std::vector<float> out;
    for (int round = 0; round < 2; ++round)
        for (const auto& notes : chords) {
            switch (notes.size()) {
                case 4: sig::append_chord(out, {notes[0], notes[1], notes[2], notes[3]}, 2.0, rate); break;
                default: sig::append_chord(out, {notes[0], notes[1], notes[2]}, 2.0, rate); break;
            }
        }
    const auto clicks = sig::click_track(120.0, static_cast<double>(out.size()) / rate, rate);
    for (size_t i = 0; i < out.size() && i < clicks.size(); ++i)
        out[i] += 0.3f * clicks[i];
    return out;
}

long peak_rss_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

}  // namespace

TEST(AnalysisEndToEnd, ClickTrackBeatsAndTempo) {
    const int rate = 44100;
    const auto clicks = sig::click_track(120.0, 20.0, rate, 0.25);
    const std::vector<float> beats = quick::detect_beats(clicks.data(), clicks.size(), rate);
    ASSERT_GE(beats.size(), 35u);
    const float frame = 512.0f / 22050.0f;
    for (size_t k = 1; k < beats.size(); ++k)
        EXPECT_NEAR(beats[k] - beats[k - 1], 0.5f, frame) << k;
    // Every beat sits on a click. The centred analysis window sees a click
    // up to two frames before its first sample, so beats may lead by that much.
    for (float b : beats) {
        const float phase = std::fmod(b - 0.25f + 10.0f, 0.5f);
        EXPECT_LT(std::min(phase, 0.5f - phase), 2.0f * frame) << b;
    }

    MusicAnalyzer analyzer(Audio::from_vector(clicks, rate), MusicAnalyzerConfig{});
    EXPECT_EQ(analyzer.sample_rate(), 22050);
    EXPECT_NEAR(analyzer.beat_analyzer().bpm(), 120.0f, 1.0f);
    EXPECT_GT(analyzer.bpm(), 0.0f);
}

TEST(AnalysisEndToEnd, QuickFunctionsResampleOnlyAboveTheAnalysisRate) {
    const auto at_limit = sig::click_track(120.0, 6.0, 22050, 0.1);
    EXPECT_EQ(quick::detect_beats(at_limit.data(), at_limit.size(), 22050),
              detect_beats(Audio::from_vector(at_limit, 22050), BeatConfig{}));
    const auto above = sig::click_track(120.0, 6.0, 22051, 0.1);
    const Audio down = resample(Audio::from_vector(above, 22051), 22050);
    EXPECT_EQ(down.sample_rate(), 22050);
    EXPECT_EQ(quick::detect_beats(above.data(), above.size(), 22051), detect_beats(down, BeatConfig{}));
    EXPECT_EQ(quick::detect_bpm(above.data(), above.size(), 22051), detect_bpm(down, BpmConfig{}));
}

TEST(AnalysisEndToEnd, MajorProgressionGivesCMajorInBothHalves) {
    const int rate = 44100;
    // I - IV - V - I in C, root-position voicings with the root in the bass.
    const auto audio = progression({{48, 60, 64, 67}, {53, 60, 65, 69}, {55, 59, 62, 67}, {48, 60, 64, 67}}, rate);
    for (const Key& k : key_of_halves(audio, rate)) {
        EXPECT_EQ(k.tonic, C) << k.to_string();
        EXPECT_EQ(k.mode, Mode::Major) << k.to_string();
    }
}

TEST(AnalysisEndToEnd, MinorProgressionGivesAMinorInBothHalves) {
    const int rate = 44100;
    // i - iv - V - i in A minor.
    const auto audio = progression({{45, 57, 60, 64}, {50, 57, 62, 65}, {52, 56, 59, 64}, {45, 57, 60, 64}}, rate);
    for (const Key& k : key_of_halves(audio, rate)) {
        EXPECT_EQ(k.tonic, A) << k.to_string();
        EXPECT_EQ(k.mode, Mode::Minor) << k.to_string();
    }
}

TEST(AnalysisEndToEnd, FacadeCachesAndRates) {
    std::vector<float> x;
    sig::append_chord(x, {60, 64, 67}, 3.0, 16000);
    MusicAnalyzer analyzer(Audio::from_vector(x, 16000), MusicAnalyzerConfig{});
    EXPECT_EQ(analyzer.sample_rate(), 16000);
    EXPECT_EQ(analyzer.working_audio().storage(), analyzer.audio().storage());
    const Chroma& hc = analyzer.harmonic_chroma();
    EXPECT_EQ(hc.hop_length(), 2048);
    EXPECT_NEAR(static_cast<float>(hc.hop_length()) / static_cast<float>(hc.sample_rate()), 0.128f, 1e-6f);
    const Key key = analyzer.key();  // key before chords: no beat tracking needed
    EXPECT_EQ(&analyzer.harmonic_chroma(), &hc);
    (void)analyzer.chords();
    EXPECT_EQ(analyzer.key().tonic, key.tonic);
    EXPECT_EQ(&analyzer.harmonic_chroma(), &hc);

    // Without separation and high-pass the harmonic chroma is the plain CQT chroma blend.
    MusicAnalyzerConfig plain;
    plain.use_hpss = false;
    plain.highpass_hz = 0.0f;
    MusicAnalyzer simple(Audio::from_vector(x, 16000), plain);
    EXPECT_EQ(simple.harmonic_chroma().n_frames(), hc.n_frames());

    // A working rate at or below twice the high-pass cut-off refuses the filter.
    MusicAnalyzer low(Audio::from_vector(std::vector<float>(1000, 0.1f), 150), MusicAnalyzerConfig{});
    EXPECT_THROW(low.key(), KivoraException);
    EXPECT_THROW(low.key(), KivoraException);  // the slot stays empty and is tried again
}

TEST(AnalysisEndToEnd, ParallelPrecomputeFillsTheSameFeatures) {
    std::vector<float> x;
    sig::append_chord(x, {57, 60, 64}, 4.0, 22050);
    MusicAnalyzer parallel(Audio::from_vector(x, 22050), MusicAnalyzerConfig{});
    parallel.precompute_features();
    MusicAnalyzer sequential(Audio::from_vector(x, 22050), MusicAnalyzerConfig{});
    EXPECT_EQ(parallel.onset_strength(), sequential.onset_strength());
    EXPECT_EQ(parallel.harmonic_chroma().data(), sequential.harmonic_chroma().data());
    EXPECT_EQ(parallel.mel_spectrogram().data(), sequential.mel_spectrogram().data());
    EXPECT_EQ(parallel.key().tonic, A);

    // The harmonic chroma cannot be made at 150 Hz (high-pass above Nyquist):
    // the failure is rethrown after the other task has ended.
    MusicAnalyzer low(Audio::from_vector(std::vector<float>(3000, 0.1f), 150), MusicAnalyzerConfig{});
    EXPECT_THROW(low.precompute_features(), KivoraException);
    EXPECT_FALSE(low.onset_strength().empty());
}

TEST(AnalysisEndToEnd, BadInputGetsItsOwnClearAnswer) {
    // Each input the application may hand over that is not music, through the
    // three roads (beats, tempo, the key of each half): the library's coded
    // error, or for inputs that are merely empty of music the neutral answer
    // its analysers define, never a crash, a hang or a made-up finding.
    const int rate = 44100;
    auto with_one_nan = std::vector<float>(rate * 2, 0.1f);
    with_one_nan[rate] = std::nanf("");
    const std::string invalid = std::to_string(InvalidParameter) + " Invalid parameter";
    const std::string nonfinite = std::to_string(InvalidParameter) + " Audio contains nonfinite samples";
    struct Case {
        const char* name;
        std::vector<float> samples;
        int sample_rate;
        // The coded error of each road ("code message"), or empty for an answer.
        std::string beats, bpm, key;
    };
    const Case cases[] = {
        {"no samples", {}, rate, invalid, invalid, invalid},
        {"no sample rate", {0.5f, 0.5f}, 0, invalid, invalid, invalid},
        {"all NaN", std::vector<float>(rate * 3, std::nanf("")), rate, nonfinite, nonfinite, nonfinite},
        {"all infinite", std::vector<float>(rate * 2, INFINITY), rate, nonfinite, nonfinite, nonfinite},
        {"one NaN in a tone", with_one_nan, rate, nonfinite, nonfinite, nonfinite},
        // The key's first half of a single sample holds none.
        {"one sample", {0.5f}, rate, "", "", invalid},
        {"silence", std::vector<float>(rate * 5, 0.0f), rate, "", "", ""},
    };
    const auto error_of = [](const std::function<void()>& road) -> std::string {
        try {
            road();
        } catch (const KivoraException& e) {
            return std::to_string(e.code()) + " " + e.what();
        }
        return "";
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const float* samples = c.samples.empty() ? nullptr : c.samples.data();
        std::vector<float> beats;
        float bpm = 0.0f;
        EXPECT_EQ(error_of([&] { beats = quick::detect_beats(samples, c.samples.size(), c.sample_rate); }), c.beats);
        EXPECT_EQ(error_of([&] { bpm = quick::detect_bpm(samples, c.samples.size(), c.sample_rate); }), c.bpm);
        EXPECT_EQ(error_of([&] { key_of_halves(c.samples, c.sample_rate); }), c.key);
        if (!c.bpm.empty())
            continue;
        // No tempo is found: the default, 120 BPM, and beats chained at its
        // period of 22 frames of 512 samples at 22,050 Hz, within the input.
        EXPECT_EQ(bpm, 120.0f);
        ASSERT_FALSE(beats.empty());
        EXPECT_GE(beats.front(), 0.0f);
        EXPECT_LE(beats.back(), static_cast<float>(c.samples.size()) / rate);
        for (size_t i = 1; i < beats.size(); ++i)
            EXPECT_NEAR(beats[i] - beats[i - 1], 22.0 * 512.0 / 22050.0, 1e-3) << i;
    }

    // Silence has no key of its own: the neutral C major in both halves.
    const std::vector<float> silence(rate * 4, 0.0f);
    for (const Key& k : key_of_halves(silence, rate)) {
        EXPECT_EQ(k.tonic, C);
        EXPECT_EQ(k.mode, Mode::Major);
    }
}

TEST(AnalysisEndToEnd, HourLongBeatInputStaysBounded) {
    // One hour at 22,050 Hz (317 MB of samples). The beat road never holds the
    // complex spectrogram (1.3 GB for this input): peak memory stays within
    // the samples, their copy and a small margin.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "peak memory is not meaningful under a sanitizer";
#endif
    const int rate = 22050;
    const size_t n = static_cast<size_t>(rate) * 3600;
    std::vector<float> samples(n, 0.0f);
    for (size_t start = 0; start < n; start += static_cast<size_t>(rate / 2))
        for (size_t i = 0; i < 200 && start + i < n; ++i)
            samples[start + i] = (i % 2 ? 0.5f : -0.5f) * std::exp(-static_cast<float>(i) / 40.0f);
    const long before = peak_rss_mb();
    const auto beats = quick::detect_beats(samples.data(), n, rate);
    const long after = peak_rss_mb();
    EXPECT_GT(beats.size(), 7000u);
    const long input_mb = static_cast<long>(n * sizeof(float) / (1024 * 1024));
    EXPECT_LT(after - before, input_mb + 400) << "peak grew from " << before << " MB to " << after << " MB";
}
