/*
 * Runs the analysis of one audio signal by building each feature on first request and keeping it
 * for later calls. An accessor first calls those it depends on: the mel spectrogram leads to the
 * onset envelope and on to tempo, beats and rhythm, harmonic chroma leads to key and, with the
 * beats, to chords, and mel and chroma lead to boundaries and sections. analyze() fills the shared
 * features on two threads and then collects the results stage by stage. The accessors take no
 * lock, so outside that step one object should be used by one thread at a time.
 */
#include "analysis/MusicAnalyzer.h"

#include <future>

#include "analysis/BoundaryDetector.h"
#include "analysis/ConstantQ.h"
#include "analysis/DynamicsAnalyzer.h"
#include "analysis/Filters.h"
#include "analysis/Hpss.h"
#include "analysis/KeyRefinement.h"
#include "analysis/MelodyAnalyzer.h"
#include "analysis/OnsetAnalyzer.h"
#include "analysis/OnsetStrength.h"
#include "analysis/Resample.h"
#include "analysis/RhythmAnalyzer.h"
#include "analysis/TimbreAnalyzer.h"

namespace kivora {

// Keeps two signals: audio_ at its own rate for dynamics, melody and sections, and working_,
// limited to kMaxAnalysisRate, for the spectral features. Anything computed from working_ must be
// paired with working_rate_, or its times and frequencies come out wrong.
MusicAnalyzer::MusicAnalyzer(const Audio& audio, const MusicAnalyzerConfig& config) : audio_(audio), config_(config) {
    if (audio.size() == 0)
        throw_invalid_parameter();
    require_finite_samples(audio.data(), audio.size());
    if (audio.sample_rate() <= kMaxAnalysisRate) {
        working_ = audio;
        working_rate_ = audio.sample_rate();
    } else {
        working_ = resample(audio, kMaxAnalysisRate);
        working_rate_ = kMaxAnalysisRate;
    }
}

// Defined here, where the includes supply the analyzer types, because unique_ptr needs a complete
// type to delete.
MusicAnalyzer::~MusicAnalyzer() = default;

void MusicAnalyzer::set_progress_callback(ProgressCallback callback) {
    progress_ = std::move(callback);
}

// The callback runs with the mutex held, so reports arrive one at a time. It must not call
// analyze() on the same object: that would lock the mutex again on the same thread.
void MusicAnalyzer::report_progress(float progress, const char* stage) {
    std::lock_guard<std::mutex> lock(progress_mutex_);
    if (progress_)
        progress_(progress, stage);
}

const Spectrogram& MusicAnalyzer::spectrogram() {
    if (!spectrogram_)
        spectrogram_ = std::make_unique<Spectrogram>(Spectrogram::compute(
            working_, StftConfig{config_.n_fft, config_.hop_length, 0, WindowType::Hann, true}));
    return *spectrogram_;
}

// Takes the cheaper of two routes. An existing spectrogram is reused, which saves a second
// transform; otherwise the bands are computed straight from the samples.
const MelSpectrogram& MusicAnalyzer::mel_spectrogram() {
    if (!mel_spectrogram_) {
        // Has to match the filter in detail::mel_config, or the result would depend on whether the
        // spectrogram happened to exist.
        const MelFilterConfig filter{128, 0.0f, 0.0f, false, 1};
        if (spectrogram_) {
            mel_spectrogram_ = std::make_unique<MelSpectrogram>(
                MelSpectrogram::from_spectrogram(*spectrogram_, working_rate_, filter));
        } else {
            // The same values built a block of frames at a time: the beat and
            // key roads never need the full complex spectrogram, which for a
            // long region is many times the size of its samples.
            mel_spectrogram_ = std::make_unique<MelSpectrogram>(MelSpectrogram::compute(working_, detail::mel_config(config_)));
        }
    }
    return *mel_spectrogram_;
}

const Chroma& MusicAnalyzer::chroma() {
    if (!chroma_)
        chroma_ = std::make_unique<Chroma>(
            Chroma::from_spectrogram(spectrogram(), working_rate_, ChromaFilterConfig{12, 0.0f, 0.0f, 7}));
    return *chroma_;
}

// Works from the samples and never touches spectrogram_, which is what lets precompute_features
// run it beside the spectrogram task. Calling spectrogram() from here would make both tasks write
// the same slot.
const Chroma& MusicAnalyzer::harmonic_chroma() {
    if (harmonic_chroma_)
        return *harmonic_chroma_;
    // Both branches produce a separate buffer, because harmonic_chroma_of overwrites its input
    // while other features still read working_.
    std::vector<float> x =
        config_.use_hpss
            ? detail::harmonic_samples(working_.data(), working_.size(), detail::harmonic_hpss_config(),
                                       detail::analysis_stft_config(config_))
            : std::vector<float>(working_.data(), working_.data() + working_.size());
    harmonic_chroma_ = std::make_unique<Chroma>(detail::harmonic_chroma_of(std::move(x), working_rate_, config_));
    return *harmonic_chroma_;
}

namespace detail {

HpssConfig harmonic_hpss_config() {
    return HpssConfig{31, 31, 2.0f, 3.0f, 3.0f, true};
}

StftConfig analysis_stft_config(const MusicAnalyzerConfig& config) {
    return StftConfig{config.n_fft, config.hop_length, 0, WindowType::Hann, true};
}

// Folds a constant-Q transform into 12 pitch classes and, with pre-emphasis on, averages it with a
// second transform of the pre-emphasised signal. The vector is taken by value because the filters
// consume it; callers should move it in.
Chroma harmonic_chroma_of(std::vector<float> x, int sr, const MusicAnalyzerConfig& config) {
    // The high-pass and the pre-emphasis run over the samples in place: a
    // long signal is held once.
    const int hop = config.hop_length * config.chroma_hop_multiplier;
    if (config.highpass_hz > 0.0f) {
        const CascadedBiquad hp = highpass_coeffs_4th(config.highpass_hz, sr);
        apply_cascade_filtfilt_in_place(x, hp);
    }
    std::vector<float> a =
        cqt_to_chroma(cqt(x.data(), x.size(), sr, CqtConfig{hop, 32.7f, 84, 12, 1.0f, WindowType::Hann}), 12);
    // Twelve rows share the vector, so 1200 values mean 100 columns.
    const int n = static_cast<int>(a.size() / 12);
    if (config.use_preemphasis && n > 0) {
        // Must follow the first transform, which needs the samples without pre-emphasis.
        preemphasis_in_place(x, 0.97f);
        const std::vector<float> b =
            cqt_to_chroma(cqt(x.data(), x.size(), sr, CqtConfig{hop, 32.7f, 48, 12, 1.0f, WindowType::Hann}), 12);
        const int m = static_cast<int>(b.size() / 12);
        for (int r = 0; r < 12; ++r)
            for (int j = 0; j < std::min(n, m); ++j) {
                float& v = a[static_cast<size_t>(r) * static_cast<size_t>(n) + static_cast<size_t>(j)];
                v = 0.5f * v + 0.5f * b[static_cast<size_t>(r) * static_cast<size_t>(m) + static_cast<size_t>(j)];
            }
    }
    return Chroma(std::move(a), 12, n, sr, hop);
}

BeatConfig beat_config(const MusicAnalyzerConfig& config) {
    return BeatConfig{config.start_bpm, config.bpm_min, config.bpm_max, 100.0f, true, config.n_fft, config.hop_length};
}

// Passes a fixed 4096 where the neighbouring configurations use config.n_fft, so changing n_fft
// does not alter it.
KeyConfig key_config(const MusicAnalyzerConfig& config) {
    return KeyConfig{4096, config.hop_length, KeyProfileType::KrumhanslSchmuckler};
}

ChordConfig chord_config(const MusicAnalyzerConfig& config) {
    return ChordConfig{0.3f, 2.0f, config.triads_only, config.n_fft, config.hop_length, true};
}

// Spells out the settings mel_spectrogram() uses, so that code calling MelSpectrogram::compute
// directly gets the same bands.
MelConfig mel_config(const MusicAnalyzerConfig& config) {
    const MelFilterConfig filter{128, 0.0f, 0.0f, false, 1};
    return MelConfig{filter.n_mels, filter.fmin, filter.fmax, filter.htk, filter.norm, config.n_fft, config.hop_length,
                     0, WindowType::Hann, true};
}

}  // namespace detail

// A separate flag marks the envelope as done, since an empty vector can be a genuine result and
// would otherwise be computed again on each call.
const std::vector<float>& MusicAnalyzer::onset_strength() {
    if (!onset_strength_computed_) {
        onset_strength_ = compute_onset_strength(mel_spectrogram(), OnsetConfig{1, true, true});
        onset_strength_computed_ = true;
    }
    return onset_strength_;
}

// Fills the slots that the later stages share, so the accessors called afterwards find them ready.
// The work is split into one spectral chain and one harmonic chain, and the call returns only when
// both have ended.
void MusicAnalyzer::precompute_features() {
    // The tasks fill disjoint slots; the second reads only the working audio
    // and the configuration, so neither needs a lock.
    std::future<void> features = std::async(std::launch::async, [this] {
        // Order matters: with the spectrogram in place, the mel step reuses it instead of
        // transforming the audio again, and the onset step then reuses the mel bands.
        spectrogram();
        mel_spectrogram();
        onset_strength();
    });
    std::future<void> harmonic;
    try {
        harmonic = std::async(std::launch::async, [this] { harmonic_chroma(); });
    } catch (...) {
        // Starting a thread can fail. The first task is still writing members through this, so it
        // has to end before the exception leaves.
        features.wait();
        throw;
    }
    try {
        // get() rethrows what the task threw. The other task is waited for first, and if both
        // fail, the caller sees the exception from the spectral chain.
        features.get();
    } catch (...) {
        harmonic.wait();
        throw;
    }
    harmonic.get();
}

const BpmAnalyzer& MusicAnalyzer::bpm_analyzer() {
    if (!bpm_analyzer_)
        bpm_analyzer_ = std::make_unique<BpmAnalyzer>(
            onset_strength(), working_rate_, config_.hop_length,
            BpmConfig{config_.bpm_min, config_.bpm_max, config_.start_bpm, config_.n_fft, config_.hop_length});
    return *bpm_analyzer_;
}

// Separate from the tempo analyzer: both read the same onset envelope, but neither uses the
// other's result.
const BeatAnalyzer& MusicAnalyzer::beat_analyzer() {
    if (!beat_analyzer_)
        beat_analyzer_ = std::make_unique<BeatAnalyzer>(onset_strength(), working_rate_, config_.hop_length,
                                                        detail::beat_config(config_));
    return *beat_analyzer_;
}

const KeyAnalyzer& MusicAnalyzer::key_analyzer() {
    if (!key_analyzer_)
        key_analyzer_ = std::make_unique<KeyAnalyzer>(harmonic_chroma(), detail::key_config(config_));
    return *key_analyzer_;
}

// Needs beats as well as chroma, so a first call may also run the onset chain and the beat
// analyzer.
const ChordAnalyzer& MusicAnalyzer::chord_analyzer() {
    if (!chord_analyzer_) {
        const std::vector<float> beats = beat_analyzer().beat_times();
        chord_analyzer_ = std::make_unique<ChordAnalyzer>(harmonic_chroma(), beats, detail::chord_config(config_));
    }
    return *chord_analyzer_;
}

// Not used by analyze(), so it is built only when asked for.
const OnsetAnalyzer& MusicAnalyzer::onset_analyzer() {
    if (!onset_analyzer_)
        onset_analyzer_ = std::make_unique<OnsetAnalyzer>(
            onset_strength(), working_rate_, config_.hop_length,
            OnsetDetectConfig{config_.n_fft, config_.hop_length, 0.0f, 1, 1, 3, 4, 0.06f, 1, false, 10});
    return *onset_analyzer_;
}

// Built on the beat analyzer, so its results follow the beats reported elsewhere.
const RhythmAnalyzer& MusicAnalyzer::rhythm_analyzer() {
    if (!rhythm_analyzer_)
        rhythm_analyzer_ = std::make_unique<RhythmAnalyzer>(
            beat_analyzer(), RhythmConfig{config_.start_bpm, config_.bpm_min, config_.bpm_max, config_.n_fft,
                                          config_.hop_length, 0.15f});
    return *rhythm_analyzer_;
}

const TimbreAnalyzer& MusicAnalyzer::timbre_analyzer() {
    if (!timbre_analyzer_) {
        // Fetched before mel_spectrogram() on purpose: argument evaluation order is unspecified,
        // and with the spectrogram already there the mel bands are derived from it.
        const Spectrogram& spec = spectrogram();
        timbre_analyzer_ = std::make_unique<TimbreAnalyzer>(
            spec, mel_spectrogram(), TimbreConfig{config_.n_fft, config_.hop_length, 128, 13, 0.5f});
    }
    return *timbre_analyzer_;
}

// Reads the original audio, since resampling can change the peaks it measures.
const DynamicsAnalyzer& MusicAnalyzer::dynamics_analyzer() {
    if (!dynamics_analyzer_)
        dynamics_analyzer_ = std::make_unique<DynamicsAnalyzer>(audio_, DynamicsConfig{0.4f, config_.hop_length, 6.0f});
    return *dynamics_analyzer_;
}

// Like the onset analyzer, outside analyze() and built on request. It works on audio_, so the hop
// covers less time at a higher sample rate.
const MelodyAnalyzer& MusicAnalyzer::melody_analyzer() {
    if (!melody_analyzer_)
        melody_analyzer_ = std::make_unique<MelodyAnalyzer>(
            audio_, MelodyConfig{80.0f, 1000.0f, 2048, config_.hop_length, 0.1f});
    return *melody_analyzer_;
}

const BoundaryDetector& MusicAnalyzer::boundary_detector() {
    if (!boundary_detector_) {
        const MelSpectrogram& mel = mel_spectrogram();
        boundary_detector_ = std::make_unique<BoundaryDetector>(
            mel, chroma(), working_rate_,
            BoundaryConfig{config_.n_fft, config_.hop_length, 64, 0.3f, 13, 12, 2.0f, true, true});
    }
    return *boundary_detector_;
}

const SectionAnalyzer& MusicAnalyzer::section_analyzer() {
    if (!section_analyzer_) {
        // Boundaries are handed over as times, not frames: they were found at the working rate,
        // while the section analyzer gets the original audio, where frame numbers would mean other
        // positions.
        const std::vector<float> boundaries = boundary_detector().boundary_times();
        section_analyzer_ = std::make_unique<SectionAnalyzer>(
            audio_, boundaries, SectionConfig{config_.n_fft, config_.hop_length, 4.0f, 0.3f, 64});
    }
    return *section_analyzer_;
}

std::string MusicAnalyzer::form() {
    return section_analyzer().form();
}

// Each report is sent before its stage starts, so the number shows the work already behind it. The
// accessors pull in their own dependencies; the one order kept by hand is that the audio key and
// the chords come before the refinement.
AnalysisResult MusicAnalyzer::analyze() {
    AnalysisResult r;
    report_progress(0.0f, "features");
    precompute_features();

    report_progress(0.15f, "bpm");
    r.bpm = bpm_analyzer().bpm();
    r.bpm_confidence = bpm_analyzer().confidence();

    report_progress(0.15f, "key");
    const Key audio_key = key_analyzer().key();

    report_progress(0.25f, "beats");
    r.beats = beat_analyzer().beats();
    r.time_signature = beat_analyzer().time_signature();

    report_progress(0.4f, "chords");
    r.chords = chord_analyzer().chords();
    // The result holds the refined key, while key_analyzer() keeps the audio key unchanged.
    r.key = refine_key_with_chords(audio_key, r.chords);

    report_progress(0.55f, "sections");
    r.sections = section_analyzer().sections();
    r.form = section_analyzer().form();

    report_progress(0.7f, "timbre");
    r.timbre = timbre_analyzer().timbre();

    report_progress(0.8f, "dynamics");
    const DynamicsAnalyzer& d = dynamics_analyzer();
    r.dynamics = DynamicsSummary{d.dynamic_range(), d.peak_db(),        d.rms_db(),
                                 d.crest_factor(),  d.loudness_range(), d.is_compressed()};

    report_progress(0.9f, "rhythm");
    const RhythmAnalyzer& rh = rhythm_analyzer();
    r.rhythm = RhythmSummary{rh.time_signature(), rh.syncopation(), rh.groove_type(), rh.regularity(),
                             rh.tempo_stability()};

    report_progress(1.0f, "complete");
    return r;
}

// Returns the key from chroma alone, without the chord refinement, so it can differ from the key
// in analyze()'s result.
Key MusicAnalyzer::key() {
    return key_analyzer().key();
}

std::vector<Chord> MusicAnalyzer::chords() {
    return chord_analyzer().chords();
}

float MusicAnalyzer::bpm() {
    return bpm_analyzer().bpm();
}

std::vector<float> MusicAnalyzer::beat_times() {
    return beat_analyzer().beat_times();
}

}  // namespace kivora
