#pragma once

#include <juce_core/juce_core.h>

#include <array>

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

// {root, quality, confidence (two decimals), clear}.
juce::var describeKey(const juce::String& root, bool major, double confidence);
} // namespace tarnvelle::tempo
