#pragma once

#include "timeline/TimeWarp.h"

#include <array>
#include <cmath>
#include <vector>

namespace kivora
{
struct MusicAnalyzerConfig;
struct Key;
struct Chord;
} // namespace kivora

namespace tarnvelle::tempo
{
class KeyChromaAccumulator;
}

// Beat and key detection of a whole audio file named by the page, with the
// music analysis library. Each answers its result or an error envelope.
namespace tarnvelle::tempojobs
{
// {"beatTimesSec": [...] (6 decimals), "durationSec"}.
juce::var analyzeBeats(const juce::var& params, juce::AudioFormatManager& formats, const timewarp::CancelCheck& cancel);

// {"segments": [first half, second half] of {"root", "quality"}, "durationSec"}.
juce::var analyzeKey(const juce::var& params, juce::AudioFormatManager& formats, const timewarp::CancelCheck& cancel);

// The settings of the key analysis of each half.
kivora::MusicAnalyzerConfig keySettings();

// How clearly a half states the refined key (tonic, major), from the chroma
// of its samples at their own rate and the library's mean chroma of it.
double halfConfidence(const tempo::KeyChromaAccumulator& chroma, const std::array<float, 12>& libraryChroma, int tonic,
                      bool major);

// The segment of a half, {root, quality, confidence, clear}: the library's
// key refined by its chords, in the mode the half's chroma gives its tonic.
juce::var halfKey(const tempo::KeyChromaAccumulator& chroma, const kivora::Key& libraryKey,
                  const std::vector<kivora::Chord>& chords, const std::array<float, 12>& libraryChroma);

// A beat time as reported: finite single-precision values rounded to 6 decimals.
inline double roundedBeatTime(float seconds)
{
    return std::round((double) seconds * 1000000.0) / 1000000.0;
}

// Splits n samples into the two halves the key analysis reads.
inline std::pair<size_t, size_t> keyHalves(size_t n)
{
    return { n / 2, n - n / 2 };
}
} // namespace tarnvelle::tempojobs
