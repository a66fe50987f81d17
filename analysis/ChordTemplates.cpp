/*
 * Scores twelve-value chroma vectors against chord patterns and turns chords into text. The create
 * functions build 0/1 patterns through make_template, the generate functions gather them root by
 * root, and find_best_chord runs ChordTemplate::correlate over such a list and keeps the highest
 * score. A score is a cosine similarity shifted by small bonuses and penalties, so it can exceed 1
 * and is not a probability.
 */
#include "analysis/ChordTemplates.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace kivora {

namespace {

// Indexed by the integer value of ChordQuality, so the order must follow the enum. A major chord
// adds nothing to its root name.
const char* const kSuffix[10] = {"", "m", "dim", "aug", "7", "maj7", "m7", "sus2", "sus4", "?"};
// Same order, but major is spelled out and Unknown has no entry; chord_quality_to_string returns
// an empty string for it.
const char* const kQualityNames[9] = {"maj", "m", "dim", "aug", "7", "maj7", "m7", "sus2", "sus4"};

ChordTemplate make_template(int root, ChordQuality quality, std::initializer_list<int> intervals) {
    ChordTemplate t;
    // The double modulo also wraps negative roots: -1 gives 11.
    t.root = static_cast<PitchClass>(((root % 12) + 12) % 12);
    t.quality = quality;
    // Intervals are semitones above the root. Root 9 with {0, 4, 7} sets entries 9, 1 and 4.
    for (int i : intervals)
        t.pattern[static_cast<size_t>((t.root + i) % 12)] = 1.0f;
    return t;
}

bool has_major_third(ChordQuality q) {
    return q == ChordQuality::Major || q == ChordQuality::Augmented || q == ChordQuality::Dominant7 ||
           q == ChordQuality::Major7;
}

bool has_minor_third(ChordQuality q) {
    return q == ChordQuality::Minor || q == ChordQuality::Diminished || q == ChordQuality::Minor7;
}

}  // namespace

std::string pitch_class_to_string(int pc) {
    if (pc < 0 || pc > 11)
        return "?";
    return pitch_class_name(pc);
}

std::string chord_quality_to_string(ChordQuality q) {
    const int v = static_cast<int>(q);
    return (v >= 0 && v <= 8) ? kQualityNames[v] : "";
}

std::string Chord::to_string() const {
    const int v = static_cast<int>(quality);
    return pitch_class_to_string(root) + ((v >= 0 && v <= 9) ? kSuffix[v] : "");
}

std::string ChordTemplate::to_string() const {
    return pitch_class_to_string(root) + chord_quality_to_string(quality);
}

// For a chroma with 1 at entries 0, 4 and 7, the C major template gets cosine 1 plus 0.1 for the
// root, 0.08 for the third and 0.03 for the fifth, 1.21 in all.
float ChordTemplate::correlate(const float* x) const {
    float dot = 0.0f, nx = 0.0f, np = 0.0f;
    for (size_t i = 0; i < 12; ++i) {
        dot += x[i] * pattern[i];
        nx += x[i] * x[i];
        np += pattern[i] * pattern[i];
    }
    const float d = std::sqrt(nx * np);
    // A silent frame would divide by zero. It scores 0 for all templates, so find_best_chord then
    // returns the first one in the list.
    if (d < 1e-10f)
        return 0.0f;
    const float base = dot / d;
    float m = 0.0f;
    for (size_t i = 0; i < 12; ++i)
        m = std::max(m, x[i]);
    // The ratios below divide by the peak, so a frame without a usable positive peak keeps the
    // plain cosine.
    if (m < 1e-10f)
        return base;
    const int r = root;
    auto at = [&](int interval) { return x[static_cast<size_t>((r + interval) % 12)]; };

    // Relative to the loudest pitch class, which makes the bonus independent of volume. Below 40%
    // of the peak the root earns nothing.
    const float root_ratio = at(0) / m;
    const float root_bonus = root_ratio >= 0.4f ? 0.1f * root_ratio : 0.0f;

    float third_bonus = 0.0f;
    // Sus chords have no third and skip this step.
    if (has_major_third(quality) || has_minor_third(quality)) {
        const float third = has_major_third(quality) ? at(4) : at(3);
        const float other = has_major_third(quality) ? at(3) : at(4);
        third_bonus = third / m >= 0.3f ? 0.08f * third / m : 0.0f;
        // The deduction can outweigh the bonus: with peak 1, third 0.5 and opposite third 0.7, the
        // result is 0.04 - 0.05 = -0.01.
        if (other > 1.2f * third)
            third_bonus -= 0.05f;
    }

    const float fifth = at(7) / m;
    const float fifth_bonus = fifth >= 0.25f ? 0.03f * fifth : 0.0f;

    // Loud notes outside the pattern cost 0.02 apiece. With equal energy on 0, 4, 7 and 10, the C
    // triad pays for entry 10 while C7 does not, and C7 also has the higher cosine.
    float penalty = 0.0f;
    for (size_t i = 0; i < 12; ++i)
        if (pattern[i] < 0.5f && x[i] > 0.5f * m)
            penalty += 0.02f;

    // A diminished or augmented chord must lead by more than 0.05 on the other terms to win.
    const float complexity =
        (quality == ChordQuality::Diminished || quality == ChordQuality::Augmented) ? 0.05f : 0.0f;
    return root_bonus + base + third_bonus + fifth_bonus - penalty - complexity;
}

float ChordTemplate::correlate(const std::array<float, 12>& chroma) const {
    return correlate(chroma.data());
}

// Roots outside 0..11 are accepted because make_template wraps them: -3 builds the same template
// as 9.
ChordTemplate create_major_template(int root) { return make_template(root, ChordQuality::Major, {0, 4, 7}); }
ChordTemplate create_minor_template(int root) { return make_template(root, ChordQuality::Minor, {0, 3, 7}); }
ChordTemplate create_diminished_template(int root) { return make_template(root, ChordQuality::Diminished, {0, 3, 6}); }
ChordTemplate create_augmented_template(int root) { return make_template(root, ChordQuality::Augmented, {0, 4, 8}); }
ChordTemplate create_dominant7_template(int root) { return make_template(root, ChordQuality::Dominant7, {0, 4, 7, 10}); }
ChordTemplate create_major7_template(int root) { return make_template(root, ChordQuality::Major7, {0, 4, 7, 11}); }
ChordTemplate create_minor7_template(int root) { return make_template(root, ChordQuality::Minor7, {0, 3, 7, 10}); }
ChordTemplate create_sus2_template(int root) { return make_template(root, ChordQuality::Sus2, {0, 2, 7}); }
ChordTemplate create_sus4_template(int root) { return make_template(root, ChordQuality::Sus4, {0, 5, 7}); }

// Within a root the order follows the enum, so a template sits at index 4 * root + quality.
std::vector<ChordTemplate> generate_triad_templates() {
    std::vector<ChordTemplate> out;
    out.reserve(48);
    for (int r = 0; r < 12; ++r) {
        out.push_back(create_major_template(r));
        out.push_back(create_minor_template(r));
        out.push_back(create_diminished_template(r));
        out.push_back(create_augmented_template(r));
    }
    return out;
}

std::vector<ChordTemplate> generate_seventh_templates() {
    std::vector<ChordTemplate> out;
    out.reserve(36);
    for (int r = 0; r < 12; ++r) {
        out.push_back(create_dominant7_template(r));
        out.push_back(create_major7_template(r));
        out.push_back(create_minor7_template(r));
    }
    return out;
}

// Here the index is 9 * root + quality: G minor is 9 * 7 + 1 = 64. Changing the order also changes
// which template wins a tie.
std::vector<ChordTemplate> generate_all_chord_templates() {
    std::vector<ChordTemplate> out;
    out.reserve(108);
    for (int r = 0; r < 12; ++r) {
        out.push_back(create_major_template(r));
        out.push_back(create_minor_template(r));
        out.push_back(create_diminished_template(r));
        out.push_back(create_augmented_template(r));
        out.push_back(create_dominant7_template(r));
        out.push_back(create_major7_template(r));
        out.push_back(create_minor7_template(r));
        // Csus2 and Gsus4 hold the same pitch classes (0, 2, 7), so their cosines match and the
        // bonuses for root and fifth have to separate them.
        out.push_back(create_sus2_template(r));
        out.push_back(create_sus4_template(r));
    }
    return out;
}

// Each output entry is read from n semitones below it. With n = 2, C major's entries 0, 4 and 7
// land on 2, 6 and 9. Negative n works as well.
ChordTemplate transpose_template(const ChordTemplate& t, int n) {
    ChordTemplate out;
    out.root = static_cast<PitchClass>((((t.root + n) % 12) + 12) % 12);
    out.quality = t.quality;
    for (int i = 0; i < 12; ++i)
        out.pattern[static_cast<size_t>(i)] = t.pattern[static_cast<size_t>((((i - n) % 12) + 12) % 12)];
    return out;
}

std::pair<ChordTemplate, float> find_best_chord(const float* chroma, const std::vector<ChordTemplate>& templates) {
    if (templates.empty())
        return {ChordTemplate{}, -1.0f};
    size_t best = 0;
    // Lower than any real score, since the cosine is at least -1 and the deductions add up to less
    // than 0.3. A NaN score never wins, so a chroma of NaNs returns the first template with -2.
    float best_score = -2.0f;
    for (size_t i = 0; i < templates.size(); ++i) {
        const float s = templates[i].correlate(chroma);
        // Strictly greater, so the earlier template wins a tie.
        if (s > best_score) {
            best_score = s;
            best = i;
        }
    }
    return {templates[best], best_score};
}

std::pair<ChordTemplate, float> find_best_chord(const std::array<float, 12>& chroma,
                                                const std::vector<ChordTemplate>& templates) {
    return find_best_chord(chroma.data(), templates);
}

}  // namespace kivora
