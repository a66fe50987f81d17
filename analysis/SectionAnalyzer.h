#pragma once

#include <string>
#include <vector>

#include "analysis/Audio.h"

namespace kivora {

enum class SectionType : int { Intro = 0, Verse = 1, PreChorus = 2, Chorus = 3, Bridge = 4, Instrumental = 5, Outro = 6 };

std::string section_type_to_string(SectionType type);
char section_type_to_char(SectionType type);

struct Section {
    SectionType type = SectionType::Verse;
    float start = 0.0f;
    float end = 0.0f;
    float energy = 0.0f;  // mean RMS, divided by the loudest section's after classification
    float confidence = 0.0f;

    std::string type_string() const { return section_type_to_string(type); }
};

struct SectionConfig {
    int n_fft = 2048;
    int hop_length = 512;
    float min_section_duration = 4.0f;
    float boundary_threshold = 0.3f;
    int kernel_size = 64;
};

// Cuts a piece at boundary times into sections and labels each by fixed
// rules on position, length and relative loudness.
class SectionAnalyzer {
public:
    SectionAnalyzer(const Audio& audio, const std::vector<float>& boundary_times, const SectionConfig& config);
    // Finds its own boundaries first.
    SectionAnalyzer(const Audio& audio, const SectionConfig& config);

    const std::vector<Section>& sections() const { return sections_; }
    Section section_at(float time) const;
    float duration() const;
    const std::vector<float>& boundary_times() const { return boundary_times_; }
    std::string form() const;
    int sample_rate() const { return sample_rate_; }

    // The labelling rules on their own: normalises the energies of the given
    // sections and sets their types and confidences.
    static void classify_sections(std::vector<Section>& sections, float min_section_duration);

private:
    void build_sections();
    float compute_section_energy(float t0, float t1) const;

    std::vector<Section> sections_;
    std::vector<float> rms_;
    std::vector<float> boundary_times_;
    Audio audio_;
    SectionConfig config_;
    int sample_rate_ = 0;
    int hop_length_ = 0;
};

}  // namespace kivora
