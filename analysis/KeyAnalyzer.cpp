#include "analysis/KeyAnalyzer.h"

#include <algorithm>
#include <cmath>

namespace kivora {

// Krumhansl-Kessler probe-tone ratings.
const Profile KS_MAJOR_PROFILE = {6.35f, 2.23f, 3.48f, 2.33f, 4.38f, 4.09f, 2.52f, 5.19f, 2.39f, 3.66f, 2.29f, 2.88f};
const Profile KS_MINOR_PROFILE = {6.33f, 2.68f, 3.52f, 5.38f, 2.60f, 3.53f, 2.54f, 4.75f, 3.98f, 2.69f, 3.34f, 3.17f};
// Temperley's revised key profiles.
const Profile TEMPERLEY_MAJOR_PROFILE = {5.0f, 2.0f, 3.5f, 2.0f, 4.5f, 4.0f, 2.0f, 4.5f, 2.0f, 3.5f, 1.5f, 4.0f};
const Profile TEMPERLEY_MINOR_PROFILE = {5.0f, 2.0f, 3.5f, 4.5f, 2.0f, 4.0f, 2.0f, 4.5f, 3.5f, 2.0f, 1.5f, 4.0f};

const char* pitch_class_name(int pitch_class) {
    static const char* const names[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
    return names[((pitch_class % 12) + 12) % 12];
}

std::string Key::to_string() const {
    return std::string(pitch_class_name(tonic)) + (mode == Mode::Major ? " major" : " minor");
}

std::string Key::to_short_string() const {
    return std::string(pitch_class_name(tonic)) + (mode == Mode::Minor ? "m" : "");
}

namespace {

Profile rotate(const Profile& table, int tonic) {
    Profile p{};
    for (int i = 0; i < 12; ++i)
        p[static_cast<size_t>(i)] = table[static_cast<size_t>(((i - tonic) % 12 + 12) % 12)];
    return p;
}

const Profile& major_table(KeyProfileType type) {
    return type == KeyProfileType::Temperley ? TEMPERLEY_MAJOR_PROFILE : KS_MAJOR_PROFILE;
}

const Profile& minor_table(KeyProfileType type) {
    return type == KeyProfileType::Temperley ? TEMPERLEY_MINOR_PROFILE : KS_MINOR_PROFILE;
}

size_t degree(int tonic, int interval) {
    return static_cast<size_t>(((tonic + interval) % 12 + 12) % 12);
}

}  // namespace

Profile get_major_profile(int tonic, KeyProfileType type) {
    return rotate(major_table(type), tonic);
}

Profile get_minor_profile(int tonic, KeyProfileType type) {
    return rotate(minor_table(type), tonic);
}

Profile get_boosted_major_profile(int tonic, const KeyProfileBoosts& boosts, KeyProfileType type) {
    Profile p = get_major_profile(tonic, type);
    p[degree(tonic, 0)] *= boosts.tonic;
    p[degree(tonic, 4)] *= boosts.third;
    p[degree(tonic, 7)] *= boosts.fifth;
    p[degree(tonic, 11)] *= boosts.seventh;
    return p;
}

Profile get_boosted_minor_profile(int tonic, const KeyProfileBoosts& boosts, KeyProfileType type) {
    Profile p = get_minor_profile(tonic, type);
    p[degree(tonic, 0)] *= boosts.tonic;
    p[degree(tonic, 3)] *= boosts.third;
    p[degree(tonic, 7)] *= boosts.fifth;
    p[degree(tonic, 10)] *= boosts.seventh;
    return p;
}

Profile normalize_profile(const Profile& p) {
    float s = 0.0f;
    for (float v : p)
        s += v;
    Profile out{};
    for (size_t i = 0; i < 12; ++i)
        out[i] = s > 1e-10f ? p[i] / s : 1.0f / 12.0f;
    return out;
}

float profile_correlation(const float* x, const Profile& p) {
    float sx = 0.0f, sp = 0.0f;
    for (size_t i = 0; i < 12; ++i) {
        sx += x[i];
        sp += p[i];
    }
    const float mx = sx / 12.0f, mp = sp / 12.0f;
    float sxx = 0.0f, spp = 0.0f, sxp = 0.0f;
    for (size_t i = 0; i < 12; ++i) {
        const float dx = x[i] - mx, dp = p[i] - mp;
        sxx += dx * dx;
        spp += dp * dp;
        sxp += dx * dp;
    }
    const float d = std::sqrt(sxx * spp);
    return d < 1e-10f ? 0.0f : sxp / d;
}

float profile_correlation(const Profile& x, const Profile& p) {
    return profile_correlation(x.data(), p);
}

KeyAnalyzer::KeyAnalyzer(const Audio& audio, const KeyConfig& config) : config_(config) {
    if (audio.size() == 0)
        throw_invalid_parameter();
    const Chroma chroma = Chroma::compute(
        audio, ChromaConfig{12, 0.0f, 0.0f, 7, config.n_fft, config.hop_length, 0, WindowType::Hann, true});
    chroma_mean_ = chroma.mean_energy();
    analyze();
}

KeyAnalyzer::KeyAnalyzer(const Chroma& chroma, const KeyConfig& config) : config_(config) {
    if (chroma.n_frames() == 0 || chroma.n_chroma() == 0)
        throw_invalid_parameter();
    chroma_mean_ = chroma.mean_energy();
    analyze();
}

KeyAnalyzer::KeyAnalyzer(const Profile& chroma_mean, const KeyConfig& config)
    : chroma_mean_(chroma_mean), config_(config) {
    analyze();
}

void KeyAnalyzer::analyze() {
    candidates_.clear();
    candidates_.reserve(24);
    const KeyProfileBoosts major_boosts{1.5f, 1.3f, 1.2f, 1.0f};
    const KeyProfileBoosts minor_boosts{1.1f, 1.3f, 1.2f, 1.2f};
    for (int t = 0; t < 12; ++t) {
        const float rmaj = profile_correlation(
            chroma_mean_, normalize_profile(get_boosted_major_profile(t, major_boosts, config_.profile_type)));
        candidates_.push_back({static_cast<PitchClass>(t), Mode::Major, 0.0f, rmaj});
        const float rmin = profile_correlation(
            chroma_mean_, normalize_profile(get_boosted_minor_profile(t, minor_boosts, config_.profile_type)));
        candidates_.push_back({static_cast<PitchClass>(t), Mode::Minor, 0.0f, rmin});
    }
    // Stable, so that ties resolve the same way on every run.
    std::stable_sort(candidates_.begin(), candidates_.end(),
                     [](const KeyCandidate& a, const KeyCandidate& b) { return a.correlation > b.correlation; });
    if (candidates_.empty()) {
        key_ = Key{};
        return;
    }
    const KeyCandidate& best = candidates_.front();
    const float margin = candidates_.size() > 1 ? best.correlation - candidates_[1].correlation : best.correlation;
    float confidence = 0.5f * (best.correlation + 1.0f) / 2.0f + 0.5f * std::min(1.0f, margin / 0.2f);
    confidence = std::min(1.0f, confidence);
    for (auto& c : candidates_)
        c.confidence = (c.correlation + 1.0f) / 2.0f;
    candidates_.front().confidence = confidence;
    key_ = Key{best.tonic, best.mode, confidence};
}

std::vector<KeyCandidate> KeyAnalyzer::candidates(int n) const {
    const size_t count = std::min(static_cast<size_t>(std::max(n, 0)), candidates_.size());
    return std::vector<KeyCandidate>(candidates_.begin(), candidates_.begin() + static_cast<std::ptrdiff_t>(count));
}

Key detect_key(const Audio& audio, const KeyConfig& config) {
    return KeyAnalyzer(audio, config).key();
}

}  // namespace kivora
