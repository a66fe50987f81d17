#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <utility>

// How clearly a chroma states a key. A drum loop or noise still correlates
// best with some key; the confidence weighs that correlation by how far the
// chroma is from flat, so an unpitched loop scores low and is named "no
// clear key" rather than a key.
namespace tarnvelle::tempo
{
// Krumhansl-Kessler key profiles, tonic first.
extern const float majorKeyProfile[12];
extern const float minorKeyProfile[12];

// Below this a key is not named as the key of the audio.
constexpr double clearKeyConfidence = 0.25;

// 0 (no key) to 1: the chroma (C first) against the key's profile.
double keyConfidence(const std::array<float, 12>& chroma, int tonic, bool major);

// Major or minor for the tonic, from the degrees the two modes do not share:
// the third above all, then the sixth. The seventh is left out, since minor
// music raises it in its dominant chord as often as not. Where those degrees
// say too little either way, `profileSaysMajor` stands.
bool isMajorByThirdAndSixth(const std::array<float, 12>& chroma, int tonic, bool profileSaysMajor);

// The named key (tonic, major), unless the notes played (a chroma of the
// fundamentals) do not fit its scale as well as another key's; then that
// key. Sustained tones rich in overtones make a minor tonic's third partial
// its dominant's root: D minor with its A-major dominant read as A major,
// whose scale has no F. The named key and its relative share their notes:
// between them the name stands (Am - F - C - G stays C major).
std::pair<int, bool> tonicTheNotesFit(const std::array<float, 12>& fundamentals, int tonic, bool major);

// {root, quality, confidence (two decimals), clear}.
juce::var describeKey(const juce::String& root, bool major, double confidence);
} // namespace tarnvelle::tempo
