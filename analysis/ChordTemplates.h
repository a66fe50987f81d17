/*
 * Defines the data of chord recognition: the qualities, a timed chord, and a template that joins a
 * root and quality to a twelve-entry pattern. Templates come from the create and generate
 * functions, and find_best_chord matches a chroma against a list of them.
 */
#pragma once

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "analysis/KeyAnalyzer.h"

namespace kivora {

// The values index the name tables in ChordTemplates.cpp, so renumbering or inserting one means
// changing those tables too.
enum class ChordQuality : int {
    Major = 0,
    Minor = 1,
    Diminished = 2,
    Augmented = 3,
    Dominant7 = 4,
    Major7 = 5,
    Minor7 = 6,
    Sus2 = 7,
    Sus4 = 8,
    Unknown = 9,
};

// A default Chord reads as C major with zero length; "no chord" needs Unknown set explicitly.
struct Chord {
    PitchClass root = C;
    ChordQuality quality = ChordQuality::Major;
    float start = 0.0f;
    float end = 0.0f;  // exclusive
    float confidence = 0.0f;

    std::string to_string() const;
};

struct ChordTemplate {
    PitchClass root = C;
    ChordQuality quality = ChordQuality::Major;
    // Indexed by absolute pitch class, not by distance from the root: D major sets 2, 6 and 9.
    std::array<float, 12> pattern{};

    std::string to_string() const;
    float correlate(const float* chroma) const;
    float correlate(const std::array<float, 12>& chroma) const;
};

std::string pitch_class_to_string(int pc);
std::string chord_quality_to_string(ChordQuality q);

ChordTemplate create_major_template(int root);
ChordTemplate create_minor_template(int root);
ChordTemplate create_diminished_template(int root);
ChordTemplate create_augmented_template(int root);
ChordTemplate create_dominant7_template(int root);
ChordTemplate create_major7_template(int root);
ChordTemplate create_minor7_template(int root);
ChordTemplate create_sus2_template(int root);
ChordTemplate create_sus4_template(int root);

std::vector<ChordTemplate> generate_triad_templates();
std::vector<ChordTemplate> generate_seventh_templates();
std::vector<ChordTemplate> generate_all_chord_templates();

ChordTemplate transpose_template(const ChordTemplate& t, int semitones);
// An empty template list yields a default template with score -1.
std::pair<ChordTemplate, float> find_best_chord(const float* chroma, const std::vector<ChordTemplate>& templates);
std::pair<ChordTemplate, float> find_best_chord(const std::array<float, 12>& chroma,
                                                const std::vector<ChordTemplate>& templates);

}  // namespace kivora
