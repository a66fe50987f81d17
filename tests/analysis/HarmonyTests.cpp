// Key profiles and detection, chord templates, chord recognition and key
// refinement from chords.

#include <gtest/gtest.h>

#include <cmath>

#include "analysis/ChordAnalyzer.h"
#include "analysis/KeyAnalyzer.h"
#include "analysis/KeyRefinement.h"

using namespace kivora;

namespace {

// Builds a Chord from a plain semitone number, with 0 for C and 11 for B. The cast does no
// wrapping, so callers reduce sums modulo 12 themselves, as `progression` does below.
Chord chord(int root, ChordQuality q, float start, float end, float confidence = 0.5f) {
    return Chord{static_cast<PitchClass>(root), q, start, end, confidence};
}

// Sets the listed classes to 1 and leaves the rest at 0. A class listed twice still ends at 1,
// since the value is assigned, not added. The classes index the array directly and so must lie in
// 0..11.
std::array<float, 12> frame(std::initializer_list<int> classes) {
    std::array<float, 12> x{};
    for (int c : classes)
        x[static_cast<size_t>(c)] = 1.0f;
    return x;
}

// A chroma whose frames hold the given pitch-class sets for `frames` each.
Chroma chroma_of(const std::vector<std::pair<std::array<float, 12>, int>>& parts, int sr = 22050, int hop = 2048) {
    // The total must be known before any value is written, because it is the row stride of the
    // buffer built below.
    int total = 0;
    for (const auto& p : parts)
        total += p.second;
    // One row per pitch class, each `total` frames long. With 40 frames in all, class 7 at frame 3
    // sits at 7 * 40 + 3 = 283.
    std::vector<float> data(12 * static_cast<size_t>(total), 0.0f);
    // Runs on across the parts instead of restarting, so each part begins where the one before it
    // ended.
    int t = 0;
    for (const auto& [f, count] : parts)
        for (int k = 0; k < count; ++k, ++t)
            for (int c = 0; c < 12; ++c)
                data[static_cast<size_t>(c) * static_cast<size_t>(total) + static_cast<size_t>(t)] = f[static_cast<size_t>(c)];
    return Chroma(std::move(data), 12, total, sr, hop);
}

}  // namespace

TEST(AnalysisKey, ProfilesAndCorrelation) {
    // The profile is rotated so that the tonic weight lands on the tonic's own pitch class: index
    // 2 for D here, index 9 for A in the minor check.
    const Profile p = get_major_profile(2);
    EXPECT_FLOAT_EQ(p[2], 6.35f);
    EXPECT_FLOAT_EQ(get_minor_profile(9)[9], 6.33f);
    EXPECT_FLOAT_EQ(get_major_profile(0, KeyProfileType::Temperley)[0], 5.0f);
    // 5 is not a named profile type. It has to give the same tonic weight as the default type
    // instead of failing.
    EXPECT_FLOAT_EQ(get_major_profile(0, static_cast<KeyProfileType>(5))[0], 6.35f);
    // The four boosts scale different scale degrees. The minor third (index 3) takes the second
    // factor, 5.38 * 1.3, and the minor seventh (index 10) takes 1.2, so 3.34 * 1.2.
    const Profile boosted = get_boosted_minor_profile(0, KeyProfileBoosts{1.1f, 1.3f, 1.2f, 1.2f});
    EXPECT_FLOAT_EQ(boosted[3], 5.38f * 1.3f);
    EXPECT_FLOAT_EQ(boosted[10], 3.34f * 1.2f);
    // An all-zero profile has no sum to divide by. The expected answer is an even spread of 1/12
    // per class, not NaN.
    for (float v : normalize_profile(Profile{}))
        EXPECT_FLOAT_EQ(v, 1.0f / 12.0f);
    // A constant profile has no variation to correlate, so the usual formula would divide by zero.
    // The result must be exactly 0.
    Profile constant;
    constant.fill(0.25f);
    EXPECT_EQ(profile_correlation(constant, p), 0.0f);
}

TEST(AnalysisKey, DetectionAndConfidence) {
    // The input is itself a boosted D major profile. The correlation of nearly 1 expected below
    // holds only while the profile that KeyConfig's defaults produce keeps this same shape, so a
    // change to the default boosts shows up here.
    const Profile d_major = normalize_profile(get_boosted_major_profile(2, KeyProfileBoosts{1.5f, 1.3f, 1.2f, 1.0f}));
    const KeyAnalyzer k(d_major, KeyConfig{});
    EXPECT_EQ(k.key().tonic, D);
    EXPECT_EQ(k.key().mode, Mode::Major);
    const auto top = k.candidates(3);
    ASSERT_EQ(top.size(), 3u);
    EXPECT_NEAR(top[0].correlation, 1.0f, 1e-5f);
    // Confidence of the winner is half its correlation, mapped from -1..1 to 0..1, and half its
    // lead over the runner-up, which counts in full from 0.2 upwards. A correlation of 1 with a
    // lead of 0.1 would give 0.5 + 0.25 = 0.75.
    const float margin = top[0].correlation - top[1].correlation;
    const float want = std::min(1.0f, 0.5f * (top[0].correlation + 1.0f) / 2.0f + 0.5f * std::min(1.0f, margin / 0.2f));
    EXPECT_NEAR(k.key().confidence, want, 1e-6f);
    // Candidates below the first have no lead term; their confidence is just the mapped
    // correlation.
    EXPECT_NEAR(top[1].confidence, (top[1].correlation + 1.0f) / 2.0f, 1e-6f);
    // Twelve tonics in two modes make 24 candidates, so a larger request is cut to that number.
    EXPECT_EQ(k.candidates(100).size(), 24u);
    EXPECT_TRUE(k.candidates(0).empty());

    // With no energy, every correlation is 0 and so is the lead. What is left is 0.5 * (0 + 1) / 2
    // = 0.25.
    const KeyAnalyzer silent(Profile{}, KeyConfig{});
    EXPECT_FLOAT_EQ(silent.key().confidence, 0.25f);

    // Empty input is an error for key detection, whether it arrives as chroma or as audio. The
    // chord analyzer differs: it returns an empty list for an empty Chroma.
    EXPECT_THROW(KeyAnalyzer(Chroma(), KeyConfig{}), KivoraException);
    EXPECT_THROW(KeyAnalyzer(Audio(), KeyConfig{}), KivoraException);
}

TEST(AnalysisKey, Names) {
    EXPECT_EQ((Key{A, Mode::Minor, 0.0f}).to_string(), "A minor");
    EXPECT_EQ((Key{A, Mode::Minor, 0.0f}).to_short_string(), "Am");
    // Names are spelled with sharps, and the short form marks only the minor mode, with a trailing
    // "m".
    EXPECT_EQ((Key{Fs, Mode::Major, 0.0f}).to_string(), "F# major");
    EXPECT_EQ((Key{Fs, Mode::Major, 0.0f}).to_short_string(), "F#");
    EXPECT_STREQ(pitch_class_name(10), "A#");
}

TEST(AnalysisChords, TemplateScores) {
    const auto ceg = frame({0, 4, 7});
    // The score can exceed 1 because fixed bonuses and penalties are added to the similarity.
    EXPECT_NEAR(create_major_template(0).correlate(ceg), 1.21f, 1e-5f);
    // C minor shares C and G with the frame, so the similarity is 2/3; the adjustments add 0.06
    // for about 0.727. C diminished shares only C: 1/3 less 0.01, or about 0.323.
    EXPECT_NEAR(create_minor_template(0).correlate(ceg), 2.0f / 3.0f + 0.1f - 0.05f + 0.03f - 0.02f, 1e-5f);
    EXPECT_NEAR(create_diminished_template(0).correlate(ceg), 1.0f / 3.0f + 0.1f - 0.05f + 0.03f - 0.04f - 0.05f, 1e-5f);
    EXPECT_EQ(create_major_template(0).correlate(std::array<float, 12>{}), 0.0f);

    // Nine templates per root give 108. Triads supply four per root and sevenths three, so the
    // full set holds 24 more than those two together.
    const auto all = generate_all_chord_templates();
    ASSERT_EQ(all.size(), 108u);
    EXPECT_EQ(generate_triad_templates().size(), 48u);
    EXPECT_EQ(generate_seventh_templates().size(), 36u);
    // C, E and G also occur inside the C seventh chords, so the plain triad has to outscore
    // templates that contain all its notes.
    const auto best = find_best_chord(ceg, all);
    EXPECT_EQ(best.first.root, C);
    EXPECT_EQ(best.first.quality, ChordQuality::Major);
    EXPECT_NEAR(best.second, 1.21f, 1e-5f);
    // With no templates the score is -1, which stays distinct from the 0 that a silent frame
    // scores.
    EXPECT_EQ(find_best_chord(ceg, {}).second, -1.0f);

    // Up a fifth, classes 0, 4 and 7 become 7, 11 and 14, and 14 wraps to 2.
    const ChordTemplate g = transpose_template(create_major_template(0), 7);
    EXPECT_EQ(g.root, G);
    EXPECT_EQ(g.pattern, frame({7, 11, 2}));
    // Covers negative shifts. In C++ (3 - 12) % 12 is -9, so the result must be brought back into
    // 0..11 to land on class 3 again.
    const ChordTemplate same = transpose_template(create_minor_template(3), -12);
    EXPECT_EQ(same.root, Ds);
    EXPECT_EQ(same.pattern, create_minor_template(3).pattern);
}

TEST(AnalysisChords, Printing) {
    EXPECT_EQ(chord(9, ChordQuality::Minor7, 0, 1).to_string(), "Am7");
    EXPECT_EQ(chord(11, ChordQuality::Diminished, 0, 1).to_string(), "Bdim");
    EXPECT_EQ(chord(5, ChordQuality::Major7, 0, 1).to_string(), "Fmaj7");
    // The "?" comes from Chord::to_string, since chord_quality_to_string gives an empty string for
    // Unknown. A value outside the enum prints as the bare root.
    EXPECT_EQ(chord(2, ChordQuality::Unknown, 0, 1).to_string(), "D?");
    EXPECT_EQ(chord(2, static_cast<ChordQuality>(12), 0, 1).to_string(), "D");
    // A template spells out "maj", whereas a major Chord prints only its root.
    EXPECT_EQ(create_major_template(0).to_string(), "Cmaj");
    EXPECT_EQ(pitch_class_to_string(12), "?");
    EXPECT_EQ(chord_quality_to_string(ChordQuality::Unknown), "");
}

TEST(AnalysisChords, MergeShortSegments) {
    // With a minimum of 0.3, the opening C lasts 0.2 and has no predecessor, so it is dropped and
    // the result starts at 0.2. The short G at 2.0 is absorbed by the G before it, whose end moves
    // to 2.1.
    const auto merged = ChordAnalyzer::merge_short_segments(
        {chord(0, ChordQuality::Major, 0.0f, 0.2f), chord(7, ChordQuality::Major, 0.2f, 2.0f),
         chord(7, ChordQuality::Major, 2.0f, 2.1f), chord(5, ChordQuality::Major, 2.1f, 4.0f)},
        0.3f);
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(merged[0].root, G);
    EXPECT_FLOAT_EQ(merged[0].start, 0.2f);
    EXPECT_FLOAT_EQ(merged[0].end, 2.1f);
    EXPECT_EQ(merged[1].root, F);

    // A short segment is absorbed even when its root differs: the D disappears and the C is
    // stretched over its time.
    const auto tail = ChordAnalyzer::merge_short_segments(
        {chord(0, ChordQuality::Major, 0.0f, 1.0f), chord(2, ChordQuality::Major, 1.0f, 1.1f)}, 0.3f);
    ASSERT_EQ(tail.size(), 1u);
    EXPECT_FLOAT_EQ(tail[0].end, 1.1f);
    // A lone segment is kept however short it is, so that merging does not empty the list.
    const auto lone = ChordAnalyzer::merge_short_segments({chord(2, ChordQuality::Major, 0.0f, 0.1f)}, 0.3f);
    ASSERT_EQ(lone.size(), 1u);
}

TEST(AnalysisChords, BeatSyncRecognition) {
    // Both chords contain class 0, so only the other two notes tell them apart.
    const Chroma c = chroma_of({{frame({0, 4, 7}), 20}, {frame({5, 9, 0}), 20}});
    const float fd = 2048.0f / 22050.0f;
    // Beats every 5 frames.
    std::vector<float> beats;
    // Beats fall on frames 2, 7, ... 37. The span from 17 to 22 straddles the change at frame 20,
    // with three frames of C and two of F, and still may not yield a third chord.
    for (int f = 2; f < 40; f += 5)
        beats.push_back(static_cast<float>(f) * fd);
    const ChordAnalyzer a(c, beats, ChordConfig{0.3f, 2.0f, true, 2048, 512, true});
    ASSERT_EQ(a.chords().size(), 2u);
    EXPECT_EQ(a.chords()[0].to_string(), "C");
    EXPECT_EQ(a.chords()[1].to_string(), "F");
    EXPECT_FLOAT_EQ(a.chords()[0].start, beats[0]);
    // The last beat has no successor to end its chord, so the chord runs half a second past it.
    EXPECT_FLOAT_EQ(a.chords()[1].end, beats.back() + 0.5f);
    EXPECT_EQ(a.progression_pattern(), "C - F");
    EXPECT_EQ(a.chord_at(a.chords()[1].end).to_string(), "C");  // default chord: end is exclusive
    EXPECT_EQ(a.chord_at(a.chords()[0].start + 0.01f).root, C);

    // A single beat: one chord from t to t + 0.5; beats outside the frames clamp.
    const ChordAnalyzer one(c, {1.0f}, ChordConfig{0.3f, 2.0f, true, 2048, 512, true});
    ASSERT_EQ(one.chords().size(), 1u);
    EXPECT_FLOAT_EQ(one.chords()[0].end, 1.5f);
    const ChordAnalyzer far(c, {-3.0f, 1000.0f, std::nanf("")}, ChordConfig{0.3f, 2.0f, true, 2048, 512, true});
    // The chroma lasts about 3.7 seconds, so two of these beats lie outside it. Converting NaN to
    // an integer is undefined in C++, so the third must be caught before it becomes a frame index.
    EXPECT_FALSE(far.chords().empty());

    // No beats: the frame-wise path with its smoothing window.
    const ChordAnalyzer framewise(c, std::vector<float>{}, ChordConfig{0.3f, 0.5f, true, 2048, 512, true});
    // Without beats there is one chord per frame, 40 here, before equal neighbours are joined into
    // the two segments checked next.
    EXPECT_EQ(framewise.frame_chords().size(), 40u);
    ASSERT_EQ(framewise.chords().size(), 2u);
    EXPECT_EQ(framewise.chords()[1].to_string(), "F");
    EXPECT_TRUE(ChordAnalyzer(Chroma(), ChordConfig{}).chords().empty());
}

TEST(AnalysisChords, MostCommonAndRomanNumerals) {
    const Chroma c = chroma_of({{frame({0, 4, 7}), 10}, {frame({7, 11, 2}), 20}, {frame({0, 4, 7}), 10}});
    const float fd = 2048.0f / 22050.0f;
    std::vector<float> beats;
    for (int f = 0; f < 40; f += 5)
        beats.push_back(static_cast<float>(f) * fd);
    const ChordAnalyzer a(c, beats, ChordConfig{0.1f, 2.0f, true, 2048, 512, true});
    // The pieces are C over frames 0 to 10, G over 10 to 30, and C from 30 until half a second
    // past the beat at 35: about 0.93, 1.86 and 0.96 seconds.
    ASSERT_EQ(a.chords().size(), 3u);
    // C totals as long as G (in two pieces): ties go to the lower root.
    EXPECT_EQ(a.most_common_chord().root, C);
    // The chord returned is the first C segment, not a merged one.
    EXPECT_FLOAT_EQ(a.most_common_chord().start, 0.0f);
    EXPECT_EQ(a.functional_analysis(C, Mode::Major), (std::vector<std::string>{"I", "V", "I"}));

    struct Case {
        int root;
        ChordQuality quality;
        PitchClass tonic;
        Mode mode;
        const char* want;
    };
    // The degree is (root - tonic) modulo 12: E in A minor is 4 - 9 = -5, so 7, the fifth. Case
    // follows the chord's quality, which is why E major in C is "III". Roots outside the scale
    // borrow a neighbouring degree: class 10 in C major is "#VI", while 11 in C minor is "bI". A
    // suspended chord gets no suffix, and \xC2\xB0 is the degree sign in UTF-8.
    const Case cases[] = {
        {2, ChordQuality::Minor, C, Mode::Major, "ii"},
        {7, ChordQuality::Dominant7, C, Mode::Major, "V7"},
        {11, ChordQuality::Diminished, C, Mode::Major, "vii\xC2\xB0"},
        {9, ChordQuality::Minor7, C, Mode::Major, "vi7"},
        {5, ChordQuality::Major7, C, Mode::Major, "IVmaj7"},
        {10, ChordQuality::Major, C, Mode::Major, "#VI"},
        {4, ChordQuality::Major, A, Mode::Minor, "V"},
        {7, ChordQuality::Major, A, Mode::Minor, "VII"},
        {4, ChordQuality::Major, C, Mode::Major, "III"},
        {2, ChordQuality::Diminished, C, Mode::Minor, "ii\xC2\xB0"},
        {0, ChordQuality::Sus4, C, Mode::Major, "I"},
        {8, ChordQuality::Augmented, C, Mode::Major, "#V+"},
        {11, ChordQuality::Major, C, Mode::Minor, "bI"},
    };
    for (const auto& k : cases)
        EXPECT_EQ(ChordAnalyzer::chord_to_roman_numeral(chord(k.root, k.quality, 0, 1), k.tonic, k.mode), k.want)
            << k.want;
}

TEST(AnalysisKeyRefinement, KeyFromChords) {
    // The tonic chord fills 4 of 6 seconds. At the weight of 1.5 described in RuleTable this alone
    // reaches 1.5 * 4 / 6 = 1, where confidence is capped.
    const Key c = estimate_key_from_chords({chord(0, ChordQuality::Major, 0, 2), chord(5, ChordQuality::Major, 2, 3),
                                            chord(7, ChordQuality::Major, 3, 4), chord(0, ChordQuality::Major, 4, 6)});
    EXPECT_EQ(c.tonic, C);
    EXPECT_EQ(c.mode, Mode::Major);
    EXPECT_FLOAT_EQ(c.confidence, 1.0f);

    // E major contains G sharp, which belongs to A harmonic minor but not to C major, the relative
    // key.
    const Key a = estimate_key_from_chords({chord(9, ChordQuality::Minor, 0, 2), chord(2, ChordQuality::Minor, 2, 3),
                                            chord(4, ChordQuality::Major, 3, 4), chord(9, ChordQuality::Minor, 4, 6)});
    EXPECT_EQ(a.tonic, A);
    EXPECT_EQ(a.mode, Mode::Minor);
    EXPECT_FLOAT_EQ(a.confidence, 1.0f);

    // A chord of zero length carries no weight, so the total duration is 0 and must not be divided
    // by.
    EXPECT_EQ(estimate_key_from_chords({chord(4, ChordQuality::Major, 1, 1)}).confidence, 0.0f);
    // Augmented and suspended chords count for no key, which leaves the default of C major at
    // confidence 0.
    const Key odd = estimate_key_from_chords({chord(4, ChordQuality::Augmented, 0, 1), chord(2, ChordQuality::Sus2, 1, 2)});
    EXPECT_EQ(odd.tonic, C);
    EXPECT_EQ(odd.mode, Mode::Major);
    EXPECT_EQ(odd.confidence, 0.0f);
    EXPECT_EQ(estimate_key_from_chords({}).confidence, 0.0f);
}

TEST(AnalysisKeyRefinement, DecisionRules) {
    // Chord lists whose estimated key is known: a I-IV-V-I gives confidence 1.
    auto progression = [](int tonic, bool minor) {
        if (!minor)
            return std::vector<Chord>{chord(tonic, ChordQuality::Major, 0, 2), chord((tonic + 5) % 12, ChordQuality::Major, 2, 3),
                                      chord((tonic + 7) % 12, ChordQuality::Major, 3, 4), chord(tonic, ChordQuality::Major, 4, 6)};
        // The fifth-degree chord stays major in the minor mode, as in harmonic minor. For tonic 9
        // the roots wrap: 14 becomes 2 and 16 becomes 4.
        return std::vector<Chord>{chord(tonic, ChordQuality::Minor, 0, 2), chord((tonic + 5) % 12, ChordQuality::Minor, 2, 3),
                                  chord((tonic + 7) % 12, ChordQuality::Major, 3, 4), chord(tonic, ChordQuality::Minor, 4, 6)};
    };
    const Key audio{C, Mode::Major, 0.5f};
    // Without chords there is nothing to refine with, so the audio key keeps its confidence.
    EXPECT_EQ(refine_key_with_chords(audio, {}).confidence, 0.5f);

    // Same key: mean plus 0.1, capped at 1.
    Key r = refine_key_with_chords(Key{C, Mode::Major, 0.8f}, progression(0, false));
    // The mean of 0.8 and 1 is 0.9, and adding 0.1 lands exactly on the cap.
    EXPECT_EQ(r.tonic, C);
    EXPECT_FLOAT_EQ(r.confidence, 1.0f);
    // Confident chord key wins.
    r = refine_key_with_chords(Key{E, Mode::Major, 0.65f}, progression(4, true));
    EXPECT_EQ(r.tonic, E);
    EXPECT_EQ(r.mode, Mode::Minor);
    // The chord key's confidence is taken over as it is, not averaged with the audio key's 0.65.
    EXPECT_FLOAT_EQ(r.confidence, 1.0f);
    // Relative keys: the more confident side.
    r = refine_key_with_chords(Key{C, Mode::Major, 1.0f}, progression(9, true));
    // Both sides are at 1 here, so this also fixes the tie: the audio key stays.
    EXPECT_EQ(r.tonic, C);
    EXPECT_EQ(r.mode, Mode::Major);
    // Unrelated keys: a confident audio key stands, a doubtful one gives way.
    r = refine_key_with_chords(Key{Fs, Mode::Major, 1.0f}, progression(0, false));
    EXPECT_EQ(r.tonic, Fs);
    // Chord key a fifth above a major audio key, with cc not above a.
    r = refine_key_with_chords(Key{F, Mode::Major, 1.0f}, progression(0, false));
    // Confidences match the F sharp case above; only the interval differs. C is 7 semitones above
    // F, and that is enough for the chord key to win.
    EXPECT_EQ(r.tonic, C);
    EXPECT_EQ(r.mode, Mode::Major);
}

TEST(AnalysisKeyRefinement, RuleTable) {
    // A chord of duration x followed by an augmented chord of duration y (which
    // counts for no key) gives a chord key of known confidence: for a minor
    // chord 1.5x / (x + y); for a major chord 1.5x / (x + y) + 0.15 (opening).
    auto minor_key = [](int root, float conf) {
        // Solves 1.5 / (1 + y) = conf for y. A target of 0.6 gives y = 1.5, and indeed 1.5 / 2.5 =
        // 0.6.
        const float y = 1.5f / conf - 1.0f;
        return std::vector<Chord>{chord(root, ChordQuality::Minor, 0.0f, 1.0f), chord(0, ChordQuality::Augmented, 1.0f, 1.0f + y)};
    };
    auto major_key = [](int root, float conf) {
        // The opening bonus is taken off first, so conf must exceed 0.15. For 0.55, y = 1.5 / 0.4
        // - 1 = 2.75.
        const float y = 1.5f / (conf - 0.15f) - 1.0f;
        return std::vector<Chord>{chord(root, ChordQuality::Major, 0.0f, 1.0f), chord(0, ChordQuality::Augmented, 1.0f, 1.0f + y)};
    };
    // Checks the two builders before the table relies on them. If the chord weights change, these
    // assertions stop the test here instead of letting the rows fail for an unrelated reason.
    ASSERT_NEAR(estimate_key_from_chords(minor_key(2, 0.6f)).confidence, 0.6f, 1e-5f);
    ASSERT_EQ(estimate_key_from_chords(major_key(7, 0.55f)).tonic, G);
    ASSERT_NEAR(estimate_key_from_chords(major_key(7, 0.55f)).confidence, 0.55f, 1e-5f);

    struct Case {
        Key audio;
        std::vector<Chord> chords;
        PitchClass tonic;
        Mode mode;
        float confidence;
    };
    // In the first row the mean of 0.5 and 0.6 plus 0.1 is 0.65. The last two rows bracket the
    // level at which a chord key counts as confident: 0.95 overrides the audio key, but 0.68 does
    // not, although it is above 0.65.
    const Case cases[] = {
        {{D, Mode::Minor, 0.5f}, minor_key(2, 0.6f), D, Mode::Minor, 0.65f},     // same key
        {{D, Mode::Minor, 0.5f}, minor_key(2, 0.9f), D, Mode::Minor, 0.8f},
        {{C, Mode::Major, 0.8f}, minor_key(9, 0.75f), C, Mode::Major, 0.8f},     // relative, audio surer
        {{C, Mode::Major, 0.5f}, major_key(7, 0.55f), G, Mode::Major, 0.55f},    // dominant reading
        {{C, Mode::Minor, 0.5f}, major_key(7, 0.55f), G, Mode::Major, 0.55f},    // doubtful audio key
        {{E, Mode::Major, 0.65f}, minor_key(4, 0.95f), E, Mode::Minor, 0.95f},   // confident chord key
        {{E, Mode::Major, 0.65f}, minor_key(4, 0.68f), E, Mode::Major, 0.65f},   // audio key stands
    };
    for (const auto& c : cases) {
        const Key k = refine_key_with_chords(c.audio, c.chords);
        EXPECT_EQ(k.tonic, c.tonic) << c.audio.to_string();
        EXPECT_EQ(k.mode, c.mode) << c.audio.to_string();
        // The tolerance absorbs float rounding from solving for y and then recomputing the
        // confidence.
        EXPECT_NEAR(k.confidence, c.confidence, 1e-5f) << c.audio.to_string();
    }
}
