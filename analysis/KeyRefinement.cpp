/*
 * Scores the 24 major and minor keys against a chord list, then settles disagreements between the
 * winner and a key found from audio. Chord durations act as votes: a key's score is the time
 * covered by chords that belong to it, plus bonuses, and the winning score over the total time
 * becomes the confidence. The refinement runs that estimate first and then weighs tonic, mode and
 * confidence against the audio key.
 */
#include "analysis/KeyRefinement.h"

#include <algorithm>

namespace kivora {

namespace {

// Semitones from tonic up to root, in 0..11. The % operator keeps the sign of the dividend, so
// root 0 with tonic 7 gives -7; adding 12 before the second % turns that into 5.
int interval(int root, int tonic) {
    return (((root - tonic) % 12) + 12) % 12;
}

}  // namespace

Key estimate_key_from_chords(const std::vector<Chord>& chords) {
    if (chords.empty())
        return Key{C, Mode::Major, 0.0f};
    float total = 0.0f;
    for (const auto& c : chords)
        total += c.end - c.start;

    bool cadence = false, bookend = false;
    int cadence_tonic = -1;
    if (chords.size() >= 2) {
        const Chord& last = chords.back();
        const Chord& previous = chords[chords.size() - 2];
        // Roots 7 then 0 give interval 5, a dominant resolving to its tonic.
        cadence = interval(last.root, previous.root) == 5 && last.quality == ChordQuality::Major &&
                  previous.quality == ChordQuality::Major;
        cadence_tonic = last.root;
        bookend = chords.front().root == last.root && chords.front().quality == last.quality;
    }

    // Lets the first key win even with a score of 0. The strict > below keeps the earlier key on a
    // tie, so a major key beats its relative minor.
    float best = -1.0f;
    Key best_key{C, Mode::Major, 0.0f};
    for (int t = 0; t < 12; ++t) {
        float major = 0.0f;
        for (const auto& c : chords) {
            const float d = c.end - c.start;
            const int i = interval(c.root, t);
            const ChordQuality q = c.quality;
            if (((i == 0 || i == 5 || i == 7) && q == ChordQuality::Major) ||
                ((i == 2 || i == 4 || i == 9) && q == ChordQuality::Minor) ||
                (i == 11 && (q == ChordQuality::Minor || q == ChordQuality::Diminished)))
                major += d;
            if (q == ChordQuality::Major && i == 0)
                major += 0.5f * d;
            if (q == ChordQuality::Major && i == 7)
                major += 0.3f * d;
        }
        if (cadence && cadence_tonic == t)
            major += 0.4f * total;
        if (chords.front().root == t && chords.front().quality == ChordQuality::Major) {
            if (bookend)
                major += 0.3f * total;
            major += 0.15f * total;
        }
        if (major > best) {
            best = major;
            best_key = Key{static_cast<PitchClass>(t), Mode::Major, 0.0f};
        }

        // Relative minor of t: t = 3 gives m = 0.
        const int m = (t + 9) % 12;
        float minor = 0.0f;
        for (const auto& c : chords) {
            const float d = c.end - c.start;
            const int i = interval(c.root, m);
            const ChordQuality q = c.quality;
            if (((i == 0 || i == 5 || i == 7) && q == ChordQuality::Minor) ||
                (i == 2 && (q == ChordQuality::Minor || q == ChordQuality::Diminished)) ||
                ((i == 3 || i == 7 || i == 8 || i == 10) && q == ChordQuality::Major))
                minor += d;
            if (q == ChordQuality::Minor && i == 0)
                minor += 0.5f * d;
            if (q == ChordQuality::Major && i == 7)
                minor += 0.3f * d;
        }
        if (minor > best) {
            best = minor;
            best_key = Key{static_cast<PitchClass>(m), Mode::Minor, 0.0f};
        }
    }
    // Bonuses can lift the score above the total: a single major chord of 4 s scores 4 + 2 + 0.6 =
    // 6.6 for its own tonic, a ratio of 1.65, hence the cap.
    best_key.confidence = total > 0.0f ? std::min(1.0f, best / total) : 0.0f;
    return best_key;
}

Key refine_key_with_chords(const Key& audio_key, const std::vector<Chord>& chords) {
    if (chords.empty())
        return audio_key;
    const Key c = estimate_key_from_chords(chords);
    const float a = audio_key.confidence;
    const float cc = c.confidence;
    // Agreement earns 0.1 on top of the mean: 0.6 and 0.8 give 0.8.
    if (c.tonic == audio_key.tonic && c.mode == audio_key.mode)
        return Key{c.tonic, c.mode, std::min(1.0f, (cc + a) / 2.0f + 0.1f)};
    if (cc > 0.7f && cc > a)
        return c;
    const int i = interval(c.tonic, audio_key.tonic);
    // Three or nine semitones is the distance between relative keys, which share their notes, so
    // the higher confidence decides.
    if (i == 3 || i == 9)
        return cc > a ? c : audio_key;
    // A chord key a fifth above the audio key wins here even with the lower confidence.
    if (audio_key.mode == Mode::Major && c.mode == Mode::Major && i == 7)
        return Key{c.tonic, Mode::Major, cc};
    return a > 0.6f ? audio_key : c;
}

}  // namespace kivora
