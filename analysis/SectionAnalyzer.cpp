/*
 * Cuts a piece at boundary times and labels each stretch by its loudness, length and place.
 * Boundaries are either given or found by a BoundaryDetector; both constructors then measure the
 * RMS curve, build the sections and classify them. Labels depend on energy relative to the loudest
 * section, so classification must wait until all sections exist. Lookups and the form string read
 * the finished list.
 */
#include "analysis/SectionAnalyzer.h"

#include <algorithm>

#include "analysis/BoundaryDetector.h"
#include "analysis/FrameFeatures.h"

namespace kivora {

namespace {

// Both tables are indexed by the value of SectionType and must keep its order. classify_section()
// never answers "Instrumental".
const char* const kNames[] = {"Intro", "Verse", "Pre-Chorus", "Chorus", "Bridge", "Instrumental", "Outro"};
const char kLetters[] = "IAPBCSO";

// An enum can hold a value outside its list, so this guards both table lookups.
bool known(SectionType type) {
    const int v = static_cast<int>(type);
    return v >= 0 && v <= 6;
}

// For a quiet inner section: it is a bridge only beside a loud neighbour.
SectionType bridge_test(float previous, float next) {
    if (previous > 0.6f || next > 0.6f)
        return SectionType::Bridge;
    return SectionType::Verse;
}

// Expects energies already divided by the loudest one. The order of tests matters: quiet ends
// first, then the first and last section by length, then the inner ones. A single quiet section is
// both first and last and becomes an Intro.
SectionType classify_section(const std::vector<Section>& s, int i, float min) {
    const int n = static_cast<int>(s.size());
    if (i < 0 || i >= n)
        return SectionType::Verse;
    const float e = s[static_cast<size_t>(i)].energy;
    const float length = s[static_cast<size_t>(i)].end - s[static_cast<size_t>(i)].start;
    const bool first = i == 0;
    const bool last = i == n - 1;
    const bool has_next = i + 1 < n;
    const float next = has_next ? s[static_cast<size_t>(i) + 1].energy : 0.0f;
    const float previous = i > 0 ? s[static_cast<size_t>(i) - 1].energy : 0.0f;
    if (first && e < 0.3f)
        return SectionType::Intro;
    if (last && e < 0.3f)
        return SectionType::Outro;
    if (first) {
        if (length < 10.0f)
            return SectionType::Intro;
        if (length >= min)
            return SectionType::Verse;
        // Reached only when `min` is above 10 seconds, for a length between 10 and `min`.
        return has_next && next > e + 0.2f ? SectionType::PreChorus : SectionType::Verse;
    }
    if (last)
        return length < 10.0f ? SectionType::Outro : SectionType::Verse;
    if (e > 0.7f)
        return SectionType::Chorus;
    if (length < min) {
        if (next > e + 0.2f)
            return SectionType::PreChorus;
        return e < 0.3f ? bridge_test(previous, next) : SectionType::Verse;
    }
    return e < 0.3f ? bridge_test(previous, next) : SectionType::Verse;
}

}  // namespace

std::string section_type_to_string(SectionType type) {
    return known(type) ? kNames[static_cast<int>(type)] : "Unknown";
}

char section_type_to_char(SectionType type) {
    return known(type) ? kLetters[static_cast<int>(type)] : '?';
}

SectionAnalyzer::SectionAnalyzer(const Audio& audio, const std::vector<float>& boundary_times,
                                 const SectionConfig& config)
    : boundary_times_(boundary_times), audio_(audio), config_(config), sample_rate_(audio.sample_rate()),
      hop_length_(config.hop_length) {
    if (audio.size() == 0)
        throw_invalid_parameter();
    build_sections();
}

SectionAnalyzer::SectionAnalyzer(const Audio& audio, const SectionConfig& config)
    : audio_(audio), config_(config), sample_rate_(audio.sample_rate()), hop_length_(config.hop_length) {
    if (audio.size() == 0)
        throw_invalid_parameter();
    BoundaryConfig bc;
    bc.n_fft = config.n_fft;
    bc.hop_length = config.hop_length;
    bc.kernel_size = config.kernel_size;
    bc.threshold = config.boundary_threshold;
    bc.n_mfcc = 13;
    bc.n_chroma = 12;
    bc.min_segment_duration = config.min_section_duration;
    // Found boundaries go through the same steps as given ones.
    boundary_times_ = BoundaryDetector(audio, bc).boundary_times();
    build_sections();
}

void SectionAnalyzer::build_sections() {
    // Must come first, since compute_section_energy() averages this curve.
    rms_ = rms_energy(audio_, config_.n_fft, config_.hop_length);
    std::vector<float> points;
    points.reserve(boundary_times_.size() + 2);
    points.push_back(0.0f);
    points.insert(points.end(), boundary_times_.begin(), boundary_times_.end());
    points.push_back(audio_.duration());
    for (size_t i = 0; i + 1 < points.size(); ++i) {
        const float t0 = points[i], t1 = points[i + 1];
        // Short pieces are dropped, not merged, and leave a gap. With a minimum of 4 s, points 0,
        // 10, 11.5 and 30 keep 0-10 and 11.5-30. The type and confidence set here are placeholders
        // that classify_sections() overwrites.
        if (t1 - t0 >= 0.5f * config_.min_section_duration)
            sections_.push_back({SectionType::Verse, t0, t1, compute_section_energy(t0, t1), 0.5f});
    }
    classify_sections(sections_, config_.min_section_duration);
}

float SectionAnalyzer::compute_section_energy(float t0, float t1) const {
    if (rms_.empty() || !(t0 < t1))
        return 0.0f;
    const float d = static_cast<float>(hop_length_) / static_cast<float>(sample_rate_);
    // Clamped in float first: a boundary far beyond the audio must not
    // overflow the frame index.
    const float count = static_cast<float>(rms_.size());
    // At hop 512 and 22,050 Hz, 1 s to 2 s covers frames 43 up to but not including 86.
    const size_t from = static_cast<size_t>(std::max(0.0f, std::min(count, t0 / d)));
    const size_t to = static_cast<size_t>(std::max(0.0f, std::min(count, t1 / d)));
    if (from >= to)
        return 0.0f;
    float sum = 0.0f;
    for (size_t k = from; k < to; ++k)
        sum += rms_[k];
    return sum / static_cast<float>(to - from);
}

void SectionAnalyzer::classify_sections(std::vector<Section>& sections, float min_section_duration) {
    float m = 0.0f;
    for (const auto& s : sections)
        m = std::max(m, s.energy);
    // All energies are scaled before any section is classified, because each test also reads the
    // neighbours. Near silence is left unscaled.
    if (m > 1e-6f)
        for (auto& s : sections)
            s.energy /= m;
    for (int i = 0; i < static_cast<int>(sections.size()); ++i) {
        Section& s = sections[static_cast<size_t>(i)];
        s.type = classify_section(sections, i, min_section_duration);
        // Runs from 0.6 to 0.8 for the loudest section; a relative energy of 0.5 gives 0.7.
        s.confidence = 0.6f + 0.2f * s.energy;
    }
}

Section SectionAnalyzer::section_at(float time) const {
    for (const auto& s : sections_)
        if (s.start <= time && time < s.end)
            return s;
    // For a time in a gap or at or after the last end. Its confidence of 0 sets it apart, since
    // classified sections have at least 0.6.
    return Section{SectionType::Verse, 0.0f, 0.0f, 0.0f, 0.0f};
}

float SectionAnalyzer::duration() const {
    // The end of the last kept section, which comes before the end of the audio if the tail was
    // too short to keep.
    return sections_.empty() ? 0.0f : sections_.back().end;
}

// Long sections with relative energies 0.2, 0.5, 1.0 and 0.25, then a last one of 8 s at 0.6, give
// "IABCO".
std::string SectionAnalyzer::form() const {
    std::string out;
    for (const auto& s : sections_)
        out.push_back(section_type_to_char(s.type));
    return out;
}

}  // namespace kivora
