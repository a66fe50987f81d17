#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "analysis/AnalysisResult.h"

#include "analysis/BeatAnalyzer.h"
#include "analysis/BpmAnalyzer.h"
#include "analysis/ChordAnalyzer.h"
#include "analysis/Hpss.h"
#include "analysis/KeyAnalyzer.h"
#include "analysis/MelSpectrogram.h"

namespace kivora {

class BoundaryDetector;
class DynamicsAnalyzer;
class MelodyAnalyzer;
class OnsetAnalyzer;
class RhythmAnalyzer;
class TimbreAnalyzer;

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

// One piece of audio, analysed at no more than 22,050 Hz (dynamics, melody
// and sections see the input rate). Every feature and analyser is computed on
// first request and kept; not thread-safe apart from progress reporting.
class MusicAnalyzer {
public:
    static constexpr int kMaxAnalysisRate = 22050;

    MusicAnalyzer(const Audio& audio, const MusicAnalyzerConfig& config);
    ~MusicAnalyzer();
    MusicAnalyzer(const MusicAnalyzer&) = delete;
    MusicAnalyzer& operator=(const MusicAnalyzer&) = delete;

    using ProgressCallback = std::function<void(float progress, const char* stage)>;
    // Must not be called while another thread may report progress.
    void set_progress_callback(ProgressCallback callback);
    // Calls the callback under the facade's lock, so reports never overlap.
    void report_progress(float progress, const char* stage);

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
    const OnsetAnalyzer& onset_analyzer();
    const RhythmAnalyzer& rhythm_analyzer();
    const TimbreAnalyzer& timbre_analyzer();
    const DynamicsAnalyzer& dynamics_analyzer();
    const MelodyAnalyzer& melody_analyzer();
    const BoundaryDetector& boundary_detector();
    const SectionAnalyzer& section_analyzer();

    Key key();
    std::vector<Chord> chords();
    float bpm();
    std::vector<float> beat_times();
    std::string form();

    // Everything, in a fixed order, with progress reported by stage name.
    AnalysisResult analyze();

private:
    Audio audio_;
    Audio working_;
    int working_rate_ = 0;
    MusicAnalyzerConfig config_;
    ProgressCallback progress_;
    std::mutex progress_mutex_;

    std::unique_ptr<BpmAnalyzer> bpm_analyzer_;
    std::unique_ptr<KeyAnalyzer> key_analyzer_;
    std::unique_ptr<BeatAnalyzer> beat_analyzer_;
    std::unique_ptr<ChordAnalyzer> chord_analyzer_;
    std::unique_ptr<OnsetAnalyzer> onset_analyzer_;
    std::unique_ptr<DynamicsAnalyzer> dynamics_analyzer_;
    std::unique_ptr<RhythmAnalyzer> rhythm_analyzer_;
    std::unique_ptr<TimbreAnalyzer> timbre_analyzer_;
    std::unique_ptr<MelodyAnalyzer> melody_analyzer_;
    std::unique_ptr<SectionAnalyzer> section_analyzer_;
    std::unique_ptr<BoundaryDetector> boundary_detector_;

    std::unique_ptr<Spectrogram> spectrogram_;
    std::unique_ptr<Chroma> chroma_;
    std::unique_ptr<Chroma> harmonic_chroma_;
    std::unique_ptr<MelSpectrogram> mel_spectrogram_;
    std::vector<float> onset_strength_;
    bool onset_strength_computed_ = false;
};

namespace detail {

// The pieces of MusicAnalyzer's key road, for the streamed analysis that
// must give its values: the harmonic part of the working audio, the
// harmonic chroma made from it, and the settings of the analysers.
HpssConfig harmonic_hpss_config();
StftConfig analysis_stft_config(const MusicAnalyzerConfig& config);
Chroma harmonic_chroma_of(std::vector<float> harmonic, int sample_rate, const MusicAnalyzerConfig& config);
BeatConfig beat_config(const MusicAnalyzerConfig& config);
KeyConfig key_config(const MusicAnalyzerConfig& config);
ChordConfig chord_config(const MusicAnalyzerConfig& config);
MelConfig mel_config(const MusicAnalyzerConfig& config);

}  // namespace detail

}  // namespace kivora
