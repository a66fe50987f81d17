#pragma once

#include <memory>
#include <vector>

#include "analysis/BeatAnalyzer.h"
#include "analysis/BpmAnalyzer.h"
#include "analysis/ChordAnalyzer.h"
#include "analysis/KeyAnalyzer.h"
#include "analysis/MelSpectrogram.h"

namespace kivora {

struct MusicAnalyzerConfig {
    int n_fft = 2048;
    int hop_length = 512;
    float bpm_min = 60.0f;
    float bpm_max = 200.0f;
    float start_bpm = 120.0f;
    bool triads_only = true;
    bool use_hpss = true;
    float highpass_hz = 80.0f;  // 0 or less: no high-pass
    bool use_preemphasis = true;
    int chroma_hop_multiplier = 4;
};

// One piece of audio, analysed at no more than 22,050 Hz. Every feature and
// analyser is computed on first request and kept; not thread-safe.
class MusicAnalyzer {
public:
    static constexpr int kMaxAnalysisRate = 22050;

    MusicAnalyzer(const Audio& audio, const MusicAnalyzerConfig& config);
    MusicAnalyzer(const MusicAnalyzer&) = delete;
    MusicAnalyzer& operator=(const MusicAnalyzer&) = delete;

    const Audio& audio() const { return audio_; }
    const Audio& working_audio() const { return working_; }
    int sample_rate() const { return working_rate_; }
    const MusicAnalyzerConfig& config() const { return config_; }

    const Spectrogram& spectrogram();
    const MelSpectrogram& mel_spectrogram();
    const Chroma& chroma();
    const Chroma& harmonic_chroma();
    const std::vector<float>& onset_strength();

    // Fills the spectrogram, mel spectrogram and onset envelope on one task
    // and the harmonic chroma on another, in parallel; both have ended when
    // it returns. The first failing task's exception is rethrown.
    void precompute_features();

    const BpmAnalyzer& bpm_analyzer();
    const BeatAnalyzer& beat_analyzer();
    const KeyAnalyzer& key_analyzer();
    const ChordAnalyzer& chord_analyzer();

    Key key();
    std::vector<Chord> chords();
    float bpm();
    std::vector<float> beat_times();

private:
    Audio audio_;
    Audio working_;
    int working_rate_ = 0;
    MusicAnalyzerConfig config_;

    std::unique_ptr<BpmAnalyzer> bpm_analyzer_;
    std::unique_ptr<KeyAnalyzer> key_analyzer_;
    std::unique_ptr<BeatAnalyzer> beat_analyzer_;
    std::unique_ptr<ChordAnalyzer> chord_analyzer_;

    std::unique_ptr<Spectrogram> spectrogram_;
    std::unique_ptr<Chroma> chroma_;
    std::unique_ptr<Chroma> harmonic_chroma_;
    std::unique_ptr<MelSpectrogram> mel_spectrogram_;
    std::vector<float> onset_strength_;
    bool onset_strength_computed_ = false;
};

}  // namespace kivora
