/*
 * Declares the class that turns audio or a ready chroma into timed chords. The results sit in the
 * object and are read through const methods; no public method reruns the analysis, so another
 * configuration needs another object.
 */
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "analysis/ChordTemplates.h"

namespace kivora {

struct ChordConfig {
    float min_duration = 0.3f;
    float smoothing_window = 2.0f;
    bool triads_only = true;
    // These two have the same default values as in ChromaConfig.
    int n_fft = 2048;
    int hop_length = 512;
    bool beat_sync = true;
};

// Chords of a chroma, frame-wise (smoothed) or one decision per beat.
class ChordAnalyzer {
public:
    ChordAnalyzer(const Audio& audio, const ChordConfig& config);
    ChordAnalyzer(const Chroma& chroma, const ChordConfig& config);
    ChordAnalyzer(const Chroma& chroma, const std::vector<float>& beat_times, const ChordConfig& config);

    // Returned by reference, so the vector lives only as long as the analyzer.
    const std::vector<Chord>& chords() const { return chords_; }
    const std::vector<int>& frame_chords() const { return frame_chords_; }

    // The pointer carries no length; ChordTemplate::correlate reads twelve floats through such a
    // pointer.
    std::pair<int, float> find_best_chord_with_confidence(const float* chroma_frame) const;
    std::pair<int, float> find_best_chord(const float* chroma_frame) const;

    Chord chord_at(float time) const;
    std::string progression_pattern() const;
    Chord most_common_chord() const;
    std::vector<std::string> functional_analysis(PitchClass key_tonic, Mode mode) const;

    // Static, so a chord from elsewhere can be named without running an analysis.
    static std::string chord_to_roman_numeral(const Chord& chord, PitchClass key_tonic, Mode mode);
    // The short-segment merge on its own (for tests and callers with their own chords).
    static std::vector<Chord> merge_short_segments(const std::vector<Chord>& chords, float min_duration);

private:
    void build_templates();
    void analyze_chords();
    void analyze_chords_beat_sync(const std::vector<float>& beat_times);
    void average_frames(int first, int last_exclusive, float* out) const;

    std::vector<Chord> chords_;
    std::vector<int> frame_chords_;
    std::vector<ChordTemplate> templates_;
    Chroma chroma_;
    ChordConfig config_;
};

std::vector<Chord> detect_chords(const Audio& audio, const ChordConfig& config);

}  // namespace kivora
