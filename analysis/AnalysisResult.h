/*
 * Gathers the findings of the separate analyses into one plain value, with the summaries of
 * dynamics and rhythm nested beside the lists of beats, chords and sections.
 */
#pragma once

#include <string>
#include <vector>

#include "analysis/BeatAnalyzer.h"
#include "analysis/ChordTemplates.h"
#include "analysis/KeyAnalyzer.h"
#include "analysis/SectionAnalyzer.h"
#include "analysis/TimbreAnalyzer.h"

namespace kivora {

struct DynamicsSummary {
    float dynamic_range = 0.0f;
    float peak_db = 0.0f;
    float rms_db = 0.0f;
    float crest_factor = 0.0f;
    float loudness_range = 0.0f;
    bool is_compressed = false;
};

struct RhythmSummary {
    // The zeros are spelled out because TimeSignature defaults to 4/4, which would make an
    // unfilled summary look like a finding.
    TimeSignature time_signature{0, 0, 0.0f};
    float syncopation = 0.0f;
    std::string groove_type;
    float regularity = 0.0f;
    float tempo_stability = 0.0f;
};

// Everything one full analysis finds; a fresh result is all zeros.
struct AnalysisResult {
    float bpm = 0.0f;
    float bpm_confidence = 0.0f;
    Key key{};
    TimeSignature time_signature{0, 0, 0.0f};
    std::vector<Beat> beats;
    std::vector<Chord> chords;
    std::vector<Section> sections;
    Timbre timbre;
    DynamicsSummary dynamics;
    RhythmSummary rhythm;
    std::string form;
};

}  // namespace kivora
