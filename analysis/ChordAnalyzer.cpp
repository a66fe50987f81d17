/*
 * Turns chroma into a list of timed chords and describes that list in musical terms. Each
 * constructor obtains the chroma, builds the templates and then runs one of two analyses, by frame
 * or by beat. Both average a few frames, match the average against the templates, join equal
 * neighbours into segments and pass them through merge_short_segments. The templates must exist
 * before the analysis, since its results are indices into templates_. The later queries work on
 * the finished chords_ list.
 */
#include "analysis/ChordAnalyzer.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>

namespace kivora {

namespace {

// Relies on the triad qualities having the enum values 0 to 3; reordering the enum would change
// which templates compete as triads.
bool is_triad(ChordQuality q) {
    return static_cast<int>(q) <= 3;
}

using DegreeTable = std::vector<std::pair<int, std::string>>;

// Semitones above the tonic, paired with the degree. The static table is built on the first call,
// so handing out a reference is valid.
const DegreeTable& major_degrees() {
    static const DegreeTable table = {{0, "I"}, {2, "II"}, {4, "III"}, {5, "IV"}, {7, "V"}, {9, "VI"}, {11, "VII"}};
    return table;
}

// The steps of the natural minor scale: third, sixth and seventh lie a semitone lower than in
// major.
const DegreeTable& minor_degrees() {
    static const DegreeTable table = {{0, "I"}, {2, "II"}, {3, "III"}, {5, "IV"}, {7, "V"}, {8, "VI"}, {10, "VII"}};
    return table;
}

}  // namespace

ChordAnalyzer::ChordAnalyzer(const Audio& audio, const ChordConfig& config) : config_(config) {
    if (audio.size() == 0)
        throw_invalid_parameter();
    chroma_ = Chroma::compute(audio, ChromaConfig{12, 0.0f, 0.0f, 7, config.n_fft, config.hop_length, 0, WindowType::Hann, true});
    build_templates();
    analyze_chords();
}

ChordAnalyzer::ChordAnalyzer(const Chroma& chroma, const ChordConfig& config) : chroma_(chroma), config_(config) {
    build_templates();
    analyze_chords();
}

ChordAnalyzer::ChordAnalyzer(const Chroma& chroma, const std::vector<float>& beat_times, const ChordConfig& config)
    : chroma_(chroma), config_(config) {
    build_templates();
    // Without beats there is nothing to align to, so the frame analysis takes over even if
    // beat_sync is set.
    if (config.beat_sync && !beat_times.empty())
        analyze_chords_beat_sync(beat_times);
    else
        analyze_chords();
}

void ChordAnalyzer::build_templates() {
    templates_ = config_.triads_only ? generate_triad_templates() : generate_all_chord_templates();
}

// Returns a template index and a score limited to 0 to 1. Triads and the other chords are ranked
// separately, and on equal scores the earlier template stays.
std::pair<int, float> ChordAnalyzer::find_best_chord_with_confidence(const float* frame) const {
    if (templates_.empty())
        return {0, 0.0f};
    int best_triad = -1, best_ext = -1;
    float triad_score = -1.0f, ext_score = -1.0f;
    for (size_t i = 0; i < templates_.size(); ++i) {
        const float s = templates_[i].correlate(frame);
        if (is_triad(templates_[i].quality)) {
            if (s > triad_score) {
                triad_score = s;
                best_triad = static_cast<int>(i);
            }
        } else if (s > ext_score) {
            ext_score = s;
            best_ext = static_cast<int>(i);
        }
    }
    auto confidence = [](float s) { return s > 0.0f ? std::min(1.0f, s) : 0.0f; };
    // A larger chord must beat the best triad by more than 0.15, so a slightly better fit does not
    // replace the simpler reading: against a triad at 0.80, a score of 0.90 loses and 0.96 wins.
    if (best_ext >= 0 && ext_score > triad_score + 0.15f)
        return {best_ext, confidence(ext_score)};
    // A triad score that never rose above -1 leaves index 0.
    return {std::max(best_triad, 0), confidence(triad_score)};
}

std::pair<int, float> ChordAnalyzer::find_best_chord(const float* frame) const {
    return find_best_chord_with_confidence(frame);
}

// Writes 12 values whatever the chroma holds; bins it lacks, and an empty range, give 0. The
// callers keep first and last_exclusive within the frames, as there is no check here.
void ChordAnalyzer::average_frames(int first, int last_exclusive, float* out) const {
    std::fill(out, out + 12, 0.0f);
    const int bins = std::min(12, chroma_.n_chroma());
    const int count = last_exclusive - first;
    if (count <= 0)
        return;
    const auto& d = chroma_.data();
    const size_t n_frames = static_cast<size_t>(chroma_.n_frames());
    for (int c = 0; c < bins; ++c) {
        float sum = 0.0f;
        for (int f = first; f < last_exclusive; ++f)
            sum += d[static_cast<size_t>(c) * n_frames + static_cast<size_t>(f)];
        out[c] = sum / static_cast<float>(count);
    }
}

void ChordAnalyzer::analyze_chords() {
    chords_.clear();
    frame_chords_.clear();
    const int n_frames = chroma_.n_frames();
    if (n_frames <= 0 || chroma_.n_chroma() <= 0 || chroma_.sample_rate() <= 0 || chroma_.hop_length() <= 0)
        return;
    const float window_frames = static_cast<float>(chroma_.sample_rate()) * config_.smoothing_window /
                                static_cast<float>(chroma_.hop_length());
    // A window of 0.3 s at 22,050 Hz and hop 512 is 12.9 frames, cut to 12, so half is 6 and the
    // average spans 13 frames centred on i. The limit of 1e8 keeps the conversion and i + half
    // within int.
    const int w = std::max(1, std::isfinite(window_frames) ? static_cast<int>(std::min(window_frames, 1e8f)) : 1);
    const int half = w / 2;
    frame_chords_.resize(static_cast<size_t>(n_frames));
    std::vector<float> confidences(static_cast<size_t>(n_frames));
    float avg[12];
    for (int i = 0; i < n_frames; ++i) {
        // Near the ends the window shrinks instead of being padded, and average_frames divides by
        // the frames really used.
        average_frames(std::max(0, i - half), std::min(n_frames, i + half + 1), avg);
        const auto best = find_best_chord_with_confidence(avg);
        frame_chords_[static_cast<size_t>(i)] = best.first;
        confidences[static_cast<size_t>(i)] = best.second;
    }
    int seg_start = 0;
    // Runs one step past the last frame so that the final segment is closed by the same code.
    for (int i = 1; i <= n_frames; ++i) {
        if (i < n_frames && frame_chords_[static_cast<size_t>(i)] == frame_chords_[static_cast<size_t>(seg_start)])
            continue;
        const ChordTemplate& t = templates_[static_cast<size_t>(frame_chords_[static_cast<size_t>(seg_start)])];
        float sum = 0.0f;
        for (int f = seg_start; f < i; ++f)
            sum += confidences[static_cast<size_t>(f)];
        Chord c;
        c.root = t.root;
        c.quality = t.quality;
        c.start = static_cast<float>(seg_start) * static_cast<float>(chroma_.hop_length()) / static_cast<float>(chroma_.sample_rate());
        // i is the first frame of the next segment, so each chord ends exactly where the next
        // begins.
        c.end = static_cast<float>(i) * static_cast<float>(chroma_.hop_length()) / static_cast<float>(chroma_.sample_rate());
        c.confidence = sum / static_cast<float>(i - seg_start);
        chords_.push_back(c);
        seg_start = i;
    }
    chords_ = merge_short_segments(chords_, config_.min_duration);
}

// Makes one decision per beat, and the segments take their times from beat_times itself. The beats
// must be in rising order, or a segment could end before it starts.
void ChordAnalyzer::analyze_chords_beat_sync(const std::vector<float>& beat_times) {
    chords_.clear();
    const int n_frames = chroma_.n_frames();
    if (n_frames <= 0 || chroma_.n_chroma() <= 0 || beat_times.empty() || chroma_.sample_rate() <= 0)
        return;
    const float fd = static_cast<float>(chroma_.hop_length()) / static_cast<float>(chroma_.sample_rate());
    std::vector<int> indices(beat_times.size());
    std::vector<float> confidences(beat_times.size());
    float avg[12];
    for (size_t b = 0; b < beat_times.size(); ++b) {
        // Times outside the frames are clamped before the integer conversion.
        const float position = beat_times[b] / fd;
        int f = n_frames - 1;
        // The negated test also sends NaN to the last frame. Anything from just above -1 up to 0
        // is left to the conversion, which truncates to frame 0.
        if (!(position < static_cast<float>(n_frames - 1)))
            f = n_frames - 1;
        else if (!(position > -1.0f))
            f = 0;
        else
            f = static_cast<int>(position);
        // Uses two frames on each side of the beat: a beat at 1.0 s with 22,050 Hz and hop 512
        // falls in frame 43 and averages frames 41 to 45. At frame 0 the first three frames are
        // used.
        const int first = f <= 0 ? 0 : std::max(0, f - 2);
        const int last = f <= 0 ? std::min(n_frames, 3) : std::min(n_frames, f + 3);
        average_frames(first, last, avg);
        const auto best = find_best_chord_with_confidence(avg);
        indices[b] = best.first;
        confidences[b] = best.second;
    }
    size_t seg_start = 0;
    for (size_t b = 1; b <= beat_times.size(); ++b) {
        if (b < beat_times.size() && indices[b] == indices[seg_start])
            continue;
        const ChordTemplate& t = templates_[static_cast<size_t>(indices[seg_start])];
        float sum = 0.0f;
        for (size_t k = seg_start; k < b; ++k)
            sum += confidences[k];
        Chord c;
        c.root = t.root;
        c.quality = t.quality;
        c.start = beat_times[seg_start];
        // The last beat has no successor to end it, so its chord is given half a second.
        c.end = b < beat_times.size() ? beat_times[b] : beat_times.back() + 0.5f;
        c.confidence = sum / static_cast<float>(b - seg_start);
        chords_.push_back(c);
        seg_start = b;
    }
    chords_ = merge_short_segments(chords_, config_.min_duration);
}

// A short segment gives its time to the chord kept before it, and equal chords that become
// neighbours are joined. With a minimum of 0.3 s, A from 0 to 2, B from 2 to 2.1 and A from 2.1 to
// 4 become a single A from 0 to 4. A list of fewer than two chords is returned as it is, however
// short the chord.
std::vector<Chord> ChordAnalyzer::merge_short_segments(const std::vector<Chord>& chords, float min_duration) {
    if (chords.size() < 2)
        return chords;
    std::vector<Chord> kept;
    kept.reserve(chords.size());
    for (size_t i = 0; i < chords.size(); ++i) {
        const Chord& c = chords[i];
        if (c.end - c.start < min_duration) {
            // Short segments at the start have no earlier chord to extend and are dropped, so the
            // list can begin later than the audio. If all are short, the last one is kept so that
            // the result is not empty.
            if (!kept.empty())
                kept.back().end = c.end;
            else if (i + 1 == chords.size())
                kept.push_back(c);
            continue;
        }
        if (!kept.empty() && kept.back().root == c.root && kept.back().quality == c.quality) {
            kept.back().end = c.end;
            // Averages the running value with the new one regardless of length, so later segments
            // weigh more than earlier ones.
            kept.back().confidence = (kept.back().confidence + c.confidence) / 2.0f;
            continue;
        }
        kept.push_back(c);
    }
    return kept;
}

// The end is exclusive, so a time on a border belongs to the later chord. Times outside the list
// give a default Chord.
Chord ChordAnalyzer::chord_at(float time) const {
    for (const auto& c : chords_)
        if (c.start <= time && time < c.end)
            return c;
    return Chord{};
}

std::string ChordAnalyzer::progression_pattern() const {
    std::string out;
    for (size_t i = 0; i < chords_.size(); ++i) {
        if (i > 0)
            out += " - ";
        out += chords_[i].to_string();
    }
    return out;
}

// Most common means the longest total duration, not the most segments. On a tie the lowest root
// value wins, then the lowest quality. The result is the first segment with that chord, so its
// times and confidence are that segment's own and not the total.
Chord ChordAnalyzer::most_common_chord() const {
    if (chords_.empty())
        return Chord{};
    std::map<std::pair<int, int>, float> totals;
    for (const auto& c : chords_)
        totals[{static_cast<int>(c.root), static_cast<int>(c.quality)}] += c.end - c.start;
    std::pair<int, int> best = totals.begin()->first;
    float best_total = totals.begin()->second;
    for (const auto& [key, total] : totals)
        if (total > best_total) {
            best_total = total;
            best = key;
        }
    for (const auto& c : chords_)
        if (static_cast<int>(c.root) == best.first && static_cast<int>(c.quality) == best.second)
            return c;
    return Chord{};
}

std::string ChordAnalyzer::chord_to_roman_numeral(const Chord& chord, PitchClass key_tonic, Mode mode) {
    // The remainder of a negative number is negative in C++, so 12 is added and the remainder
    // taken again: root 0 with tonic 7 gives -7, then 5, which is IV.
    const int f = (((static_cast<int>(chord.root) - static_cast<int>(key_tonic)) % 12) + 12) % 12;
    const DegreeTable& table = mode == Mode::Minor ? minor_degrees() : major_degrees();
    std::string numeral;
    for (const auto& [interval, text] : table)
        if (interval == f) {
            numeral = text;
            break;
        }
    // A root outside the scale is named after a degree one semitone away, and the first table
    // entry that fits wins. In major, 3 semitones reads as #II, because II comes before III in the
    // table.
    if (numeral.empty()) {
        for (const auto& [interval, text] : table) {
            if ((interval + 1) % 12 == f) {
                numeral = "#" + text;
                break;
            }
            if ((interval + 11) % 12 == f) {
                numeral = "b" + text;
                break;
            }
        }
    }
    const ChordQuality q = chord.quality;
    // Lower case marks the minor and diminished chords. This runs before the suffix is added and
    // touches capitals alone, so a leading # or b is unchanged; a Minor7 chord on the second
    // degree becomes ii7.
    if (q == ChordQuality::Minor || q == ChordQuality::Diminished || q == ChordQuality::Minor7)
        for (auto& ch : numeral)
            if (ch >= 'A' && ch <= 'Z')
                ch = static_cast<char>(ch - 'A' + 'a');
    switch (q) {
        case ChordQuality::Diminished: numeral += "\xC2\xB0"; break;
        case ChordQuality::Augmented: numeral += "+"; break;
        case ChordQuality::Dominant7: numeral += "7"; break;
        case ChordQuality::Major7: numeral += "maj7"; break;
        case ChordQuality::Minor7: numeral += "7"; break;
        default: break;
    }
    return numeral;
}

// Gives one numeral per chord in list order, so the indices match chords_.
std::vector<std::string> ChordAnalyzer::functional_analysis(PitchClass key_tonic, Mode mode) const {
    std::vector<std::string> out;
    out.reserve(chords_.size());
    for (const auto& c : chords_)
        out.push_back(chord_to_roman_numeral(c, key_tonic, mode));
    return out;
}

std::vector<Chord> detect_chords(const Audio& audio, const ChordConfig& config) {
    return ChordAnalyzer(audio, config).chords();
}

}  // namespace kivora
