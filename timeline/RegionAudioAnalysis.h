#pragma once

#include "timeline/RegionManager.h"

#include <array>
#include <vector>

// Tempo and key of the audio under a region ("regions.analyzeAudio"): the
// region's span is read in blocks, mixed to mono, fed to the onset analysis
// at 22,050 Hz for the tempo and, for its first 30 s, to a chroma of
// 16,384-point spectra for the key.
namespace tarnvelle::tempo
{
// Chroma of non-overlapping 16,384-sample frames, single precision.
class KeyChromaAccumulator
{
public:
    explicit KeyChromaAccumulator(double sampleRate);

    void push(const float* samples, int count);
    // {root, quality, confidence, clear}: the tonic of the best
    // Krumhansl-Kessler correlation, in the mode its third and sixth give it
    // (C major, confidence 0, when nothing was analysed).
    juce::var estimate() const;
    const std::array<float, 12>& getChroma() const noexcept { return chroma; }
    // The chroma of the notes' fundamentals: spectral peaks that are
    // overtones of a lower peak are left out. An instrument rich in
    // overtones puts the fifth and major third of its notes (partials 3, 5
    // and 6) into the plain chroma as if they were played.
    const std::array<float, 12>& getFundamentalChroma() const noexcept { return fundamentals; }

private:
    void analyseFrame();
    void addFundamentals();

    double binWidth;
    std::vector<float> window, frame, re, im;
    std::vector<int> bitReverse;
    std::array<float, 12> chroma {}, fundamentals {};
    std::vector<float> magnitude;
    std::vector<std::pair<double, int>> peaks; // Hz, bin
    int filled = 0;
};

// The analysis of the region's audio: {bpm?, keySignature?}, {} for an
// unknown type, or void when nothing could be read or the job was cancelled.
juce::var analyzeRegionAudio(const RegionManager::WaveformSourceSnapshot& source, const juce::String& type,
                             const RegionManager::CancelPredicate& cancel);
} // namespace tarnvelle::tempo
