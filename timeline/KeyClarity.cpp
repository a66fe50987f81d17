#include "timeline/KeyClarity.h"

#include <algorithm>
#include <cmath>

namespace tarnvelle::tempo
{
const float majorKeyProfile[12] = { 6.35f, 2.23f, 3.48f, 2.33f, 4.38f, 4.09f, 2.52f, 5.19f, 2.39f, 3.66f, 2.29f, 2.88f };
const float minorKeyProfile[12] = { 6.33f, 2.68f, 3.52f, 5.38f, 2.60f, 3.53f, 2.54f, 4.75f, 3.98f, 2.69f, 3.34f, 3.17f };

double keyConfidence(const std::array<float, 12>& chroma, int tonic, bool major)
{
    double total = 0.0;
    for (const auto c : chroma)
        total += std::isfinite(c) && c > 0.0f ? (double) c : 0.0;
    if (total <= 1.0e-9)
        return 0.0;

    // Pearson correlation of the chroma, turned to the tonic, with the profile.
    const auto* profile = major ? majorKeyProfile : minorKeyProfile;
    double meanX = total / 12.0, meanP = 0.0;
    for (int i = 0; i < 12; ++i)
        meanP += profile[i] / 12.0;
    double dot = 0.0, xx = 0.0, pp = 0.0, logSum = 0.0;
    for (int i = 0; i < 12; ++i)
    {
        const auto c = chroma[(size_t) (((tonic + i) % 12 + 12) % 12)];
        const auto x = (std::isfinite(c) && c > 0.0f ? (double) c : 0.0) - meanX;
        const auto p = profile[i] - meanP;
        dot += x * p, xx += x * x, pp += p * p;
        logSum += std::log((x + meanX) / total + 1.0e-6);
    }
    const auto correlation = xx > 0.0 && pp > 0.0 ? dot / std::sqrt(xx * pp) : 0.0;
    // Flatness: the geometric over the arithmetic mean of the shares, 1 for a
    // flat chroma. Music in a key, drums and all, sits well below 0.75; a
    // drum loop or noise stays within a few hundredths of 1.
    const auto flatness = juce::jlimit(0.0, 1.0, std::exp(logSum / 12.0) * 12.0);
    const auto tonal = juce::jlimit(0.0, 1.0, (1.0 - flatness) / 0.25);
    return juce::jlimit(0.0, 1.0, correlation) * tonal;
}

bool isMajorByThirdAndSixth(const std::array<float, 12>& chroma, int tonic, bool profileSaysMajor)
{
    // A profile correlation weighs every degree: where the tonic and fifth
    // dominate and the minor seventh is missing (a harmonic-minor dominant),
    // the fifth, the fourth and that absent seventh outvote a minor third
    // that is plainly there, and A minor read as A major.
    const auto at = [&](int interval) {
        const auto c = chroma[(size_t) (((tonic + interval) % 12 + 12) % 12)];
        return std::isfinite(c) && c > 0.0f ? (double) c : 0.0;
    };
    const auto minor = 2.0 * at(3) + at(8), major = 2.0 * at(4) + at(9);
    if (! (minor + major > 1.0e-9) || std::abs(minor - major) < 0.05 * (minor + major))
        return profileSaysMajor;
    return major > minor;
}

std::pair<int, bool> tonicTheNotesFit(const std::array<float, 12>& notes, int named, bool namedMajor)
{
    double total = 0.0;
    for (const auto c : notes)
        total += std::isfinite(c) && c > 0.0f ? (double) c : 0.0;
    if (! (total > 0.0))
        return { named, namedMajor };
    // Major: the major scale. Minor: the natural minor and its raised seventh.
    const auto fit = [&](int tonic, bool major) {
        static constexpr int majorScale[] = { 0, 2, 4, 5, 7, 9, 11 }, minorScale[] = { 0, 2, 3, 5, 7, 8, 10, 11 };
        const auto* degrees = major ? majorScale : minorScale;
        const int count = major ? 7 : 8;
        double in = 0.0;
        for (int i = 0; i < count; ++i)
        {
            const auto c = notes[(size_t) ((tonic + degrees[i]) % 12)];
            in += std::isfinite(c) && c > 0.0f ? (double) c : 0.0;
        }
        return in / total;
    };
    double best = 0.0;
    for (int t = 0; t < 12; ++t)
        best = std::max({ best, fit(t, true), fit(t, false) });
    if (best - fit(named, namedMajor) < 0.02)
        return { named, namedMajor };
    // Of the keys that fit about as well, the one whose profile the notes follow.
    int tonic = named;
    bool major = namedMajor;
    double closest = -1.0;
    for (int t = 0; t < 12; ++t)
        for (const bool m : { true, false })
            if (fit(t, m) >= best - 0.05 && keyConfidence(notes, t, m) > closest)
                closest = keyConfidence(notes, t, m), tonic = t, major = m;
    if (major != namedMajor && tonic == (named + (namedMajor ? 9 : 3)) % 12)
        return { named, namedMajor };
    return { tonic, major };
}

juce::var describeKey(const juce::String& root, bool major, double confidence)
{
    auto* key = new juce::DynamicObject();
    key->setProperty("root", root);
    key->setProperty("quality", major ? "major" : "minor");
    key->setProperty("confidence", std::round(juce::jlimit(0.0, 1.0, confidence) * 100.0) / 100.0);
    key->setProperty("clear", confidence >= clearKeyConfidence);
    return juce::var(key);
}
} // namespace tarnvelle::tempo
