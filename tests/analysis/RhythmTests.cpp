// Tempo estimation and beat tracking on envelopes with known answers.

#include <gtest/gtest.h>

#include <cmath>

#include "analysis/BeatAnalyzer.h"
#include "analysis/BpmAnalyzer.h"

using namespace kivora;

namespace {

// An onset envelope with a pulse every `period` frames (from `first`).
std::vector<float> pulse_envelope(int n, double period, int first = 0, float height = 1.0f) {
    // The position is accumulated as a double and rounded only on writing, so a fractional period
    // does not drift. A period of 21.533 from 0 gives frames 0, 22, 43 and 65.
    std::vector<float> e(static_cast<size_t>(n), 0.0f);
    for (double f = first; f < n; f += period)
        e[static_cast<size_t>(std::lround(f))] = height;
    return e;
}

}  // namespace

TEST(AnalysisTempo, HistogramTable) {
    // Bins are 0.5 wide, start at 30 and are labelled by their lower edge. 120.0 and 120.2 share
    // the bin at 120, while 120.6 falls into the one at 120.5.
    const auto bins = build_bpm_histogram({120.0f, 120.2f, 120.6f}, 30.0f, 300.0f, 0.5f);
    ASSERT_EQ(bins.size(), 2u);
    EXPECT_FLOAT_EQ(bins[0].bpm, 120.0f);
    EXPECT_EQ(bins[0].count, 2);
    EXPECT_FLOAT_EQ(bins[1].bpm, 120.5f);
    EXPECT_EQ(bins[1].count, 1);

    // The upper limit is inclusive: 300 is counted and 300.01 is dropped.
    const auto edge = build_bpm_histogram({300.0f, 300.01f}, 30.0f, 300.0f, 0.5f);
    ASSERT_EQ(edge.size(), 1u);
    EXPECT_FLOAT_EQ(edge[0].bpm, 300.0f);
    EXPECT_EQ(edge[0].count, 1);
    // No input, a reversed range and a zero bin width each give an empty histogram; the last would
    // otherwise mean dividing by zero.
    EXPECT_TRUE(build_bpm_histogram({}, 30.0f, 300.0f, 0.5f).empty());
    EXPECT_TRUE(build_bpm_histogram({100.0f}, 300.0f, 30.0f, 0.5f).empty());
    EXPECT_TRUE(build_bpm_histogram({100.0f}, 30.0f, 300.0f, 0.0f).empty());
}

TEST(AnalysisTempo, HarmonicClustersAndChoice) {
    // 60 and 90 stand in simple ratios to 120 (1:2 and 3:4) and join its cluster. 250 is slightly
    // more than double and starts its own.
    const auto clusters = harmonic_cluster({{120.0f, 5}, {60.0f, 3}, {90.0f, 2}, {250.0f, 1}});
    ASSERT_EQ(clusters.size(), 2u);
    const auto& first = clusters.at(120.0f);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_FLOAT_EQ(first[1].first, 60.0f);
    EXPECT_FLOAT_EQ(first[2].first, 90.0f);
    EXPECT_EQ(clusters.count(250.0f), 1u);

    HarmonicClusters two;
    two[100.0f] = {{100.0f, 50}};
    two[250.0f] = {{250.0f, 10}};
    // Confidence is the chosen tempo's votes as a percentage of the total passed in: 10 of 60 is
    // 16.67, and 50 of 100 is 50. The total also sways the choice, since the clusters are the same
    // in both calls.
    auto choice = smart_choice(two, 60);
    EXPECT_FLOAT_EQ(choice.first, 250.0f);
    EXPECT_NEAR(choice.second, 16.6667f, 1e-3f);
    choice = smart_choice(two, 100);
    EXPECT_FLOAT_EQ(choice.first, 100.0f);
    EXPECT_FLOAT_EQ(choice.second, 50.0f);

    // Votes alone do not decide within a cluster: 120 is chosen over 60 with 4 votes against 10.
    HarmonicClusters halves;
    halves[60.0f] = {{60.0f, 10}, {120.0f, 4}};
    EXPECT_FLOAT_EQ(smart_choice(halves, 14).first, 120.0f);
    // The counterpart: 55 is not replaced by its multiple 220, nor 70 by the 40 that has more
    // votes.
    HarmonicClusters outside;
    outside[55.0f] = {{55.0f, 10}, {220.0f, 9}};
    EXPECT_FLOAT_EQ(smart_choice(outside, 19).first, 55.0f);
    HarmonicClusters secondary;
    secondary[70.0f] = {{70.0f, 6}, {40.0f, 10}};
    EXPECT_FLOAT_EQ(smart_choice(secondary, 16).first, 70.0f);
    EXPECT_EQ(smart_choice({}, 10), std::make_pair(120.0f, 0.0f));
}

TEST(AnalysisTempo, EstimatesAndFallbacks) {
    // 120 BPM at 22,050 Hz, hop 512: 21.533 frames per beat.
    const double period = 22050.0 * 0.5 / 512.0;
    const BpmAnalyzer a(pulse_envelope(1000, period), 22050, 512, BpmConfig{});
    // Whole-frame lags are coarse here. A lag of 22 frames corresponds to about 117.5 BPM, so the
    // tolerance has to admit that.
    EXPECT_NEAR(a.bpm(), 120.0f, 3.0f);
    EXPECT_GT(a.confidence(), 0.0f);
    EXPECT_FALSE(a.autocorrelation().empty());
    // The autocorrelation is scaled by its value at lag 0, which makes the first entry 1.
    EXPECT_NEAR(a.autocorrelation()[0], 1.0f, 1e-5f);
    EXPECT_LE(a.candidates(100).size(), 10u);

    const BpmAnalyzer shortest(std::vector<float>{1.0f, 0.0f}, 22050, 512, BpmConfig{});
    EXPECT_FLOAT_EQ(shortest.bpm(), 120.0f);
    EXPECT_EQ(shortest.confidence(), 0.0f);
    EXPECT_TRUE(shortest.autocorrelation().empty());

    // A constant envelope has no periodic peak, so the configured 99 comes back with confidence 0.
    const BpmAnalyzer flat(std::vector<float>(1000, 0.5f), 22050, 512, BpmConfig{30.0f, 300.0f, 99.0f, 2048, 512});
    EXPECT_FLOAT_EQ(flat.bpm(), 99.0f);
    EXPECT_EQ(flat.confidence(), 0.0f);

    // A minimum of 0 BPM would mean an infinitely long lag. The configured 77 is returned,
    // although the envelope itself has a clear pulse.
    const BpmAnalyzer bad_min(pulse_envelope(1000, period), 22050, 512, BpmConfig{0.0f, 300.0f, 77.0f, 2048, 512});
    EXPECT_FLOAT_EQ(bad_min.bpm(), 77.0f);
    EXPECT_TRUE(BpmAnalyzer(std::vector<float>{}, 22050, 512, BpmConfig{}).candidates(5).empty());
    EXPECT_THROW(BpmAnalyzer(Audio(), BpmConfig{}), KivoraException);
}

TEST(AnalysisBeats, TracksPulsesAndDerivesTempo) {
    const double period = 22050.0 * 0.5 / 512.0;
    const auto env = pulse_envelope(800, period, 5);
    const BeatAnalyzer b(env, 22050, 512, BeatConfig{});
    const auto frames = b.beat_frames();
    ASSERT_GT(frames.size(), 30u);
    for (size_t k = 0; k < frames.size(); ++k) {
        // Each beat is compared with the pulse of the same index, so one missed or extra beat
        // shifts all later ones and fails the test. One frame of rounding is allowed.
        const long want = std::lround(5 + period * static_cast<double>(k));
        EXPECT_LE(std::abs(frames[k] - want), 1) << k;
    }
    EXPECT_NEAR(b.bpm(), 120.0f, 1.0f);
    EXPECT_EQ(b.beat_times().size(), frames.size());
    EXPECT_FLOAT_EQ(b.beats()[1].strength, 1.0f);
    // A step of 30 frames against a period of 20 is off by half a period: 0.5 squared is 0.25,
    // scaled by 100.
    EXPECT_FLOAT_EQ(b.compute_transition_cost(0, 30, 20.0f), 100.0f * 0.25f);
}

TEST(AnalysisBeats, EdgeCases) {
    const BeatAnalyzer none(std::vector<float>{}, 22050, 512, BeatConfig{});
    EXPECT_TRUE(none.beats().empty());
    EXPECT_TRUE(none.beat_times().empty());
    EXPECT_EQ(none.time_signature().numerator, 4);

    // A starting tempo of 0 gives no beat period, so the result is no beats and a tempo of 0, not
    // a division by zero.
    BeatConfig zero_start;
    zero_start.start_bpm = 0.0f;
    const BeatAnalyzer two_zero(std::vector<float>{0.2f, 0.7f}, 22050, 512, zero_start);
    EXPECT_TRUE(two_zero.beats().empty());
    EXPECT_EQ(two_zero.bpm(), 0.0f);
    // With only two frames a single beat is placed on the stronger one; equal strengths go to the
    // earlier frame.
    const BeatAnalyzer two(std::vector<float>{0.2f, 0.7f}, 22050, 512, BeatConfig{});
    ASSERT_EQ(two.beats().size(), 1u);
    EXPECT_EQ(two.beats()[0].frame, 1);
    const BeatAnalyzer tie(std::vector<float>{0.5f, 0.5f}, 22050, 512, BeatConfig{});
    ASSERT_EQ(tie.beats().size(), 1u);
    EXPECT_EQ(tie.beats()[0].frame, 0);

    // 120 BPM at 1,000 Hz with hop 512: under one frame per beat.
    const BeatAnalyzer fast(pulse_envelope(200, 3.0), 1000, 512, BeatConfig{120.0f, 200.0f, 300.0f, 100.0f, true, 2048, 512});
    // 60 * 1000 / (120 * 512) is about 0.98 frames per beat, too short a period to track.
    EXPECT_TRUE(fast.beats().empty());
    EXPECT_EQ(fast.time_signature().confidence, 0.0f);

    // Silence tracks on zeros without dropping beats; no crash on NaN input.
    const BeatAnalyzer silent(std::vector<float>(500, 0.0f), 22050, 512, BeatConfig{});
    EXPECT_FALSE(silent.beats().empty());
    const BeatAnalyzer nan(std::vector<float>(500, std::nanf("")), 22050, 512, BeatConfig{});
    (void)nan.beats();

    // Trim: weak beats around the strong run are dropped only with trim on.
    auto env = pulse_envelope(600, 20.0, 0, 0.05f);
    // Raises the eleven pulses from frame 200 to 400 to full strength; those outside stay at 0.05.
    // The bounds of 199 and 401 below allow one frame of error.
    for (int f = 200; f <= 400; f += 20)
        env[static_cast<size_t>(f)] = 1.0f;
    BeatConfig config{120.0f, 60.0f, 200.0f, 100.0f, true, 2048, 512};
    const BeatAnalyzer trimmed(env, 22050, 512, config);
    // Only this flag differs between the two runs, so the larger beat count must come from
    // trimming.
    config.trim = false;
    const BeatAnalyzer untrimmed(env, 22050, 512, config);
    ASSERT_FALSE(trimmed.beats().empty());
    EXPECT_GE(trimmed.beats().front().frame, 199);
    EXPECT_LE(trimmed.beats().back().frame, 401);
    EXPECT_GT(untrimmed.beats().size(), trimmed.beats().size());
}

TEST(AnalysisBeats, TimeSignatureTable) {
    struct Case {
        std::vector<float> strengths;
        int numerator;
        float confidence;
    };
    // Seven equal strengths give 4 and eight give 3, both at 0.5, so the length alone changes the
    // answer for even input. All zeros must give confidence 0 and not NaN. A clear accent every
    // four or every three beats reaches 1.
    const Case cases[] = {
        {{1, 1, 1, 1, 1, 1, 1}, 4, 0.5f},
        {{1, 1, 1, 1, 1, 1, 1, 1}, 3, 0.5f},
        {{0, 0, 0, 0, 0, 0, 0, 0}, 3, 0.0f},
        {{2, 1, 1, 1, 2, 1, 1, 1}, 4, 1.0f},
        {{3, 1, 1, 3, 1, 1, 3, 1, 1}, 3, 1.0f},
    };
    for (const auto& c : cases) {
        const TimeSignature ts = BeatAnalyzer::estimate_time_signature(c.strengths);
        EXPECT_EQ(ts.numerator, c.numerator);
        EXPECT_EQ(ts.denominator, 4);
        EXPECT_NEAR(ts.confidence, c.confidence, 1e-6f);
    }
}
