// The facade's full analysis and the quick functions around it, and the
// precision of tempo and chroma timing they rest on.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "analysis/ConstantQ.h"
#include "analysis/DynamicsAnalyzer.h"
#include "analysis/MelodyAnalyzer.h"
#include "analysis/MusicAnalyzer.h"
#include "analysis/Quick.h"
#include "analysis/RhythmAnalyzer.h"
#include "tests/analysis/Signals.h"

using namespace kivora;
namespace ts = kivora::testsignals;

namespace {

// Quiet chord intro, bars of 120 BPM drums under a C-F-G-C progression (one
// chord per 2 s bar), quiet chord outro.
std::vector<float> song(int rate, int rounds, double intro = 8.0, double outro = 8.0) {
    std::vector<float> out;
    ts::append_chord(out, {48, 60, 64, 67}, intro, rate);
    for (float& v : out)
        v *= 0.25f;
    // Marks where the intro ends, so the drums can be laid over the chords from there.
    const size_t body = out.size();
    const std::vector<std::vector<int>> chords{{48, 60, 64, 67}, {53, 60, 65, 69}, {55, 59, 62, 67}, {48, 60, 64, 67}};
    for (int r = 0; r < rounds; ++r)
        for (const auto& c : chords)
            ts::append_chord(out, {c[0], c[1], c[2], c[3]}, 2.0, rate);
    std::vector<float> drums;
    // Four bars per round, one for each chord: a bar of four beats at 120 BPM lasts 2 s, the
    // length of a chord.
    ts::append_drums(drums, 120.0, rounds * 4, rate, 0.8);
    // Both bounds are tested because the two signals need not have equal length. Chords are scaled
    // by 2 here and by 0.25 in intro and outro, a ratio of 8, which sets the body clearly apart.
    for (size_t i = 0; i < drums.size() && body + i < out.size(); ++i)
        out[body + i] = out[body + i] * 2.0f + drums[i];
    // Built on its own so that the quarter gain does not touch the body.
    std::vector<float> tail;
    ts::append_chord(tail, {48, 60, 64, 67}, outro, rate);
    for (float v : tail)
        out.push_back(0.25f * v);
    return out;
}

}  // namespace

TEST(AnalysisFullAnalysis, ProgressStagesAndRates) {
    const int rate = 44100;
    const auto x = song(rate, 1, 4.0, 4.0);
    MusicAnalyzer analyzer(Audio::from_vector(x, rate), MusicAnalyzerConfig{});
    std::vector<std::pair<float, std::string>> calls;
    // Stores the stage as a std::string, so the later comparison is by text and not by pointer.
    analyzer.set_progress_callback([&](float p, const char* stage) { calls.emplace_back(p, stage); });
    const AnalysisResult r = analyzer.analyze();
    // Order and values are compared exactly. Two stages share 0.15, so progress does not fall but
    // need not rise with each call.
    const std::vector<std::pair<float, std::string>> want{
        {0.0f, "features"}, {0.15f, "bpm"},      {0.15f, "key"},      {0.25f, "beats"},  {0.4f, "chords"},
        {0.55f, "sections"}, {0.7f, "timbre"}, {0.8f, "dynamics"}, {0.9f, "rhythm"}, {1.0f, "complete"}};
    EXPECT_EQ(calls, want);

    EXPECT_EQ(analyzer.sample_rate(), 22050);
    // The facade works at 22,050 Hz, while the section analyzer keeps the input rate; the curve
    // lengths below are likewise counted in input samples.
    EXPECT_EQ(analyzer.section_analyzer().sample_rate(), rate);
    const size_t n = x.size();
    // A window of 17,640 samples is 0.4 s at 44,100 Hz, moved by 512, with full windows only. For
    // 16 s, or 705,600 samples, that is 687,960 / 512 = 1343 whole steps, plus one: 1344.
    EXPECT_EQ(analyzer.dynamics_analyzer().loudness_curve().size(), (n - 17640) / 512 + 1);
    EXPECT_EQ(analyzer.melody_analyzer().pitch_points().size(), (n - 2048) / 512 + 1);
    EXPECT_EQ(r.form, analyzer.form());
    EXPECT_EQ(r.beats.size(), analyzer.beat_analyzer().beats().size());
    EXPECT_EQ(r.rhythm.groove_type, analyzer.rhythm_analyzer().groove_type());
    EXPECT_FLOAT_EQ(r.dynamics.peak_db, analyzer.dynamics_analyzer().peak_db());

    // Without a callback nothing is reported, and a reset callback is honoured.
    analyzer.set_progress_callback({});
    analyzer.report_progress(0.5f, "x");
    // Still the ten calls from analyze(); the report made after the reset added nothing.
    EXPECT_EQ(calls.size(), 10u);
}

TEST(AnalysisFullAnalysis, GeneratedSongTempoKeyAndForm) {
    const int rate = 22050;
    const auto x = song(rate, 5);  // 8 + 40 + 8 = 56 s
    const AnalysisResult r = quick::analyze(x.data(), x.size(), rate);
    EXPECT_NEAR(r.bpm, 120.0f, 1.0f);
    EXPECT_EQ(r.key.tonic, C) << r.key.to_string();
    EXPECT_EQ(r.key.mode, Mode::Major) << r.key.to_string();
    // Fatal, because front() and back() need a section to exist, and with two or more they are
    // different ones.
    ASSERT_GE(r.sections.size(), 2u) << r.form;
    EXPECT_EQ(r.sections.front().type, SectionType::Intro) << r.form;
    EXPECT_EQ(r.sections.back().type, SectionType::Outro) << r.form;
    EXPECT_EQ(r.form.front(), 'I');
    EXPECT_EQ(r.form.back(), 'O');

    // Chords follow the bars. The beat on a change averages chroma from
    // both sides of it and may still read the old chord, so the check is at
    // each bar's second beat; a lagging chroma would miss that too.
    const char* names[] = {"C", "F", "G", "C"};
    int right = 0, bars = 0;
    for (int bar = 0; bar < 20; ++bar) {
        // Beats are 0.5 s apart, so 0.6 s into the bar lies just after its second beat: 8.6 s for
        // the first bar, 10.6 s for the next.
        const float t = 8.0f + 2.0f * static_cast<float>(bar) + 0.6f;
        for (const Chord& c : r.chords)
            if (c.start <= t && t < c.end) {
                ++bars;
                // Adds one when the name matches. The pattern of four repeats over the twenty
                // bars, hence the modulo.
                right += c.to_string() == names[bar % 4];
            }
    }
    std::string seen;
    for (const Chord& c : r.chords)
        seen += c.to_string() + "@" + std::to_string(c.start) + " ";
    // Compared with 18 and not with the number of bars matched, so a bar covered by no chord
    // counts as a miss. Two misses in twenty are allowed.
    EXPECT_GE(right, 18) << "of " << bars << " bars: " << seen;
}

TEST(AnalysisFullAnalysis, QuickAnalyzeLeavesResamplingToTheFacade) {
    const int rate = 48000;
    const auto x = song(rate, 1, 4.0, 4.0);
    const AnalysisResult quick_result = quick::analyze(x.data(), x.size(), rate);
    const AnalysisResult direct = MusicAnalyzer(Audio::from_buffer(x.data(), x.size(), rate), MusicAnalyzerConfig{}).analyze();
    // Exact equality is intended: both calls should run the same computation on the same samples.
    EXPECT_EQ(quick_result.bpm, direct.bpm);
    EXPECT_EQ(quick_result.beats.size(), direct.beats.size());
    EXPECT_EQ(quick_result.form, direct.form);
    // Dynamics are measured at the input rate, so resampling before the facade could show up here
    // even if the tempo agreed.
    EXPECT_EQ(quick_result.dynamics.dynamic_range, direct.dynamics.dynamic_range);
    EXPECT_EQ(quick_result.key.tonic, direct.key.tonic);
    // The last section must reach the end of the input, measured with the original rate.
    EXPECT_FLOAT_EQ(quick_result.sections.back().end, static_cast<float>(x.size()) / rate);

    try {
        quick::analyze(x.data(), 0, rate);
        ADD_FAILURE() << "no exception";
    } catch (const KivoraException& e) {
        EXPECT_EQ(e.code(), InvalidParameter);
    }
    EXPECT_THROW(quick::analyze(x.data(), x.size(), 0), KivoraException);
    EXPECT_THROW(quick::detect_key(x.data(), 0, rate), KivoraException);
    EXPECT_THROW(quick::detect_onsets(x.data(), 0, rate), KivoraException);
}

TEST(AnalysisFullAnalysis, QuickKeyAndOnsets) {
    const int rate = 44100;
    std::vector<float> x;
    for (int r = 0; r < 3; ++r)
        for (const auto& c : std::vector<std::vector<int>>{{55, 59, 62}, {60, 64, 67}, {62, 66, 69}, {55, 59, 62}})
            ts::append_chord(x, {c[0], c[1], c[2]}, 1.5, rate);
    const Key k = quick::detect_key(x.data(), x.size(), rate);
    EXPECT_EQ(k.tonic, G) << k.to_string();
    EXPECT_EQ(k.mode, Mode::Major) << k.to_string();

    std::vector<float> clicks(static_cast<size_t>(4.0 * rate), 0.0f);
    // Uneven gaps, so a detector that merely fills in a regular pulse would not match.
    const std::vector<double> truth{0.4, 1.1, 1.5, 2.6, 3.3};
    for (double t : truth)
        ts::add_click(clicks, t, rate);
    const auto onsets = quick::detect_onsets(clicks.data(), clicks.size(), rate);
    // The exact count rules out both missed and doubled onsets, and lets the loop pair them by
    // index.
    ASSERT_EQ(onsets.size(), truth.size());
    for (size_t i = 0; i < truth.size(); ++i)
        EXPECT_NEAR(onsets[i], truth[i], 0.05);
}

TEST(AnalysisTempoPrecision, OffGridTemposReadWithinOnePercent) {
    // At 22,050 Hz and hop 512 none of these tempos falls on a whole-frame
    // lag; each must still read within 1 %, as the beat tracker's does.
    const int rate = 22050;
    // At 139 BPM a beat lasts 60 / 139 * 22050 / 512 = 18.59 frames. Rounding to 19 would read
    // 136.0 BPM, about 2 % off, so the estimate has to resolve fractions of a frame.
    for (double bpm : {139.0, 147.0, 151.0, 158.0, 165.0}) {
        std::vector<float> x;
        // bpm / 8 bars of four beats are bpm / 2 beats, or 30 s; the cast drops part of a bar, so
        // 139 BPM gives 17 bars and about 29.3 s.
        ts::append_drums(x, bpm, static_cast<int>(bpm / 8.0), rate);  // about 30 s
        MusicAnalyzer analyzer(Audio::from_vector(x, rate), MusicAnalyzerConfig{});
        EXPECT_NEAR(analyzer.bpm(), bpm, 0.01 * bpm) << "drums at " << bpm;
        EXPECT_NEAR(analyzer.beat_analyzer().bpm(), bpm, 0.01 * bpm) << "beat tracker at " << bpm;
        // Clicks at 44,100 Hz take the quick function's path that resamples first.
        const auto clicks = ts::click_track(bpm, 30.0, 44100, 0.2);
        EXPECT_NEAR(quick::detect_bpm(clicks.data(), clicks.size(), 44100), bpm, 0.01 * bpm) << "clicks at " << bpm;
    }
}

TEST(AnalysisChromaTiming, ToneOnsetLandsInTheNearestFrame) {
    // The half-height crossing of a constant-Q bin's magnitude marks where
    // its centred filter straddles the onset; it must be at the onset for
    // long (low) and short (high) filters alike.
    const int rate = 22050;
    const int hop = 512;
    for (double hz : {55.0, 110.0, 440.0}) {
        std::vector<float> x(static_cast<size_t>(2.0 * rate), 0.0f);
        const auto tone = ts::sine(hz, 2.0, rate, 0.5);
        // Two seconds of silence come before the tone, so the true onset is sample 44,100.
        x.insert(x.end(), tone.begin(), tone.end());
        const CqtResult r = cqt(Audio::from_vector(x, rate), CqtConfig{hop, 32.7f, 84, 12, 1.0f, WindowType::Hann});
        // Twelve bins per octave above 32.7 Hz: 55, 110 and 440 Hz fall on bins 9, 21 and 45.
        const int bin = static_cast<int>(std::lround(12.0 * std::log2(hz / 32.7)));
        const auto& mag = r.magnitude();
        // Magnitudes are stored bin after bin, n_frames values each, so a bin's course over time
        // is contiguous.
        const float* row = mag.data() + static_cast<size_t>(bin) * static_cast<size_t>(r.n_frames);
        // Frame 129, one second after the onset and one before the end, so the filter there should
        // see tone on both sides.
        const int steady_frame = static_cast<int>(3.0 * rate / hop);
        const float half = 0.5f * row[steady_frame];
        // Starts at 1 because the interpolation below reads the frame before the crossing.
        int t = 1;
        while (t < r.n_frames && row[t] < half)
            ++t;
        // Fatal, because row[t] is read next and would lie outside the bin's row if no crossing
        // was found.
        ASSERT_LT(t, r.n_frames);
        // Linear interpolation between the frames around the crossing: values 0.2 and 0.6 with
        // half at 0.5 put it 0.75 of a frame after t - 1. Multiplying by hop / rate turns frames
        // into seconds.
        const double crossing =
            (t - 1 + (half - row[t - 1]) / (row[t] - row[t - 1])) * static_cast<double>(hop) / rate;
        EXPECT_NEAR(crossing, 2.0, 0.5 * hop / rate) << hz << " Hz";
        // 2.0 * 22050 / 512 = 86.13, so the nearest frame is 86.
        const int nearest = static_cast<int>(std::lround(2.0 * rate / hop));
        EXPECT_NEAR(crossing * rate / hop, nearest, 0.5) << hz << " Hz";
    }
}

TEST(AnalysisFullAnalysis, ShortAndNotANumberInputsEndCleanly) {
    // Shorter than one frame, one frame, and samples holding NaN: either a
    // neutral result or the library's exception, never a crash or a hang.
    const float nan = std::nanf("");
    std::vector<std::vector<float>> inputs{std::vector<float>(1, 0.5f), std::vector<float>(100, 0.1f),
                                           std::vector<float>(2048, 0.2f), std::vector<float>(22050, nan)};
    auto noisy = ts::white_noise(3.0, 22050);
    // A NaN every 97 samples puts some in each stretch of 2,048, so no full frame of that length
    // escapes them.
    for (size_t i = 0; i < noisy.size(); i += 97)
        noisy[i] = nan;
    inputs.push_back(noisy);
    for (const auto& x : inputs) {
        try {
            const AnalysisResult r = quick::analyze(x.data(), x.size(), 22050);
            EXPECT_GE(r.bpm, 0.0f);
            // The form string has one letter per section, also when the input is too short for
            // much structure.
            EXPECT_EQ(r.form.size(), r.sections.size());
        } catch (const KivoraException& e) {
            EXPECT_EQ(e.code(), InvalidParameter) << e.what();
        }
    }
}
