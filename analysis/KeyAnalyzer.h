#pragma once

#include <array>
#include <string>
#include <vector>

#include "analysis/Chroma.h"

namespace kivora {

enum PitchClass : int { C = 0, Cs = 1, D = 2, Ds = 3, E = 4, F = 5, Fs = 6, G = 7, Gs = 8, A = 9, As = 10, B = 11 };

enum class Mode : int { Major = 0, Minor = 1 };

struct Key {
    PitchClass tonic = C;
    Mode mode = Mode::Major;
    float confidence = 0.0f;

    std::string to_string() const;
    std::string to_short_string() const;
};

struct KeyCandidate {
    PitchClass tonic = C;
    Mode mode = Mode::Major;
    float confidence = 0.0f;
    float correlation = 0.0f;
};

enum class KeyProfileType : int { KrumhanslSchmuckler = 0, Temperley = 1 };

struct KeyProfileBoosts {
    float tonic = 1.0f;
    float third = 1.0f;
    float fifth = 1.0f;
    float seventh = 1.0f;
};

struct KeyConfig {
    int n_fft = 4096;
    int hop_length = 512;
    KeyProfileType profile_type = KeyProfileType::KrumhanslSchmuckler;
};

using Profile = std::array<float, 12>;

extern const Profile KS_MAJOR_PROFILE;
extern const Profile KS_MINOR_PROFILE;
extern const Profile TEMPERLEY_MAJOR_PROFILE;
extern const Profile TEMPERLEY_MINOR_PROFILE;

// Name of a pitch class 0..11, sharps only ("C", "C#", ... "B").
const char* pitch_class_name(int pitch_class);

Profile get_major_profile(int tonic, KeyProfileType type = KeyProfileType::KrumhanslSchmuckler);
Profile get_minor_profile(int tonic, KeyProfileType type = KeyProfileType::KrumhanslSchmuckler);
Profile get_boosted_major_profile(int tonic, const KeyProfileBoosts& boosts,
                                  KeyProfileType type = KeyProfileType::KrumhanslSchmuckler);
Profile get_boosted_minor_profile(int tonic, const KeyProfileBoosts& boosts,
                                  KeyProfileType type = KeyProfileType::KrumhanslSchmuckler);
Profile normalize_profile(const Profile& p);
float profile_correlation(const float* x, const Profile& p);
float profile_correlation(const Profile& x, const Profile& p);

// Key of a chroma: its mean correlated with 24 sharpened key profiles.
class KeyAnalyzer {
public:
    KeyAnalyzer(const Audio& audio, const KeyConfig& config);
    KeyAnalyzer(const Chroma& chroma, const KeyConfig& config);
    KeyAnalyzer(const Profile& chroma_mean, const KeyConfig& config);

    const Key& key() const { return key_; }
    const Profile& chroma_mean() const { return chroma_mean_; }
    std::vector<KeyCandidate> candidates(int n) const;

private:
    void analyze();

    Key key_;
    Profile chroma_mean_{};
    std::vector<KeyCandidate> candidates_;
    KeyConfig config_;
};

Key detect_key(const Audio& audio, const KeyConfig& config);

}  // namespace kivora
