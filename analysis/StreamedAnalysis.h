#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

#include "analysis/MusicAnalyzer.h"

namespace kivora {

namespace detail {
class MelBlocks;
class OnsetAccumulator;
class OnsetPlacer;
class HarmonicSeparator;
class WorkingSignal;
}  // namespace detail

// Analyses of a signal of known length whose samples arrive in order, a
// block at a time, each giving exactly the values of its whole-signal form.
// They hold a few blocks of frames of the signal at the analysis rate (at
// most 22,050 Hz), never the signal itself, so a long file is analysed in
// flat memory.

// The beat times of BeatAnalyzer(audio, config) (of quick::detect_beats with
// its settings), audio being the signal brought to the analysis rate.
class BeatStream {
public:
    BeatStream(int sample_rate, size_t count, const BeatConfig& config);
    ~BeatStream();
    BeatStream(const BeatStream&) = delete;
    BeatStream& operator=(const BeatStream&) = delete;

    void push(const float* samples, size_t count);
    // After all `count` samples.
    std::vector<float> finish();

private:
    void drain();

    BeatConfig config_;
    std::unique_ptr<detail::WorkingSignal> signal_;
    std::unique_ptr<detail::MelBlocks> mel_;
    std::unique_ptr<detail::OnsetAccumulator> onset_;
    std::unique_ptr<detail::OnsetPlacer> placer_;
};

struct KeyAndChords {
    Key key;
    std::vector<Chord> chords;
    std::array<float, 12> chroma_mean{};
};

// MusicAnalyzer(audio, config)'s key(), chords() and key_analyzer()'s
// chroma_mean(). Besides the frames in work it holds the harmonic part of
// the signal at the analysis rate, which the chroma's high-pass runs over
// forwards and then backwards.
class KeyStream {
public:
    KeyStream(int sample_rate, size_t count, const MusicAnalyzerConfig& config);
    ~KeyStream();
    KeyStream(const KeyStream&) = delete;
    KeyStream& operator=(const KeyStream&) = delete;

    void push(const float* samples, size_t count);
    // After all `count` samples.
    KeyAndChords finish();

private:
    void drain();

    MusicAnalyzerConfig config_;
    std::unique_ptr<detail::WorkingSignal> signal_;
    std::unique_ptr<detail::MelBlocks> mel_;
    std::unique_ptr<detail::OnsetAccumulator> onset_;
    std::unique_ptr<detail::HarmonicSeparator> harmonic_;
    std::vector<float> harmonic_samples_;
};

}  // namespace kivora
