/*
 * Wraps the analyzers in single calls on a raw sample buffer, each with fixed settings. The BPM,
 * beat, key and onset calls first pass the buffer through one preparation step that checks it and
 * lowers high rates to 22,050 Hz; the full analysis hands it over at its own rate.
 */
#include "analysis/Quick.h"

#include "analysis/BeatAnalyzer.h"
#include "analysis/BpmAnalyzer.h"
#include "analysis/KeyAnalyzer.h"
#include "analysis/MusicAnalyzer.h"
#include "analysis/OnsetAnalyzer.h"
#include "analysis/Resample.h"

namespace kivora::quick {

namespace {

Audio prepare_audio(const float* samples, size_t count, int sample_rate) {
    // The check comes before resampling, because the filter would spread one NaN or infinity over
    // many output samples. Rates of 22,050 Hz or less skip the resampler.
    if (samples != nullptr)
        require_finite_samples(samples, count);
    // Above the analysis rate the samples are resampled straight from the
    // caller's buffer: the same values as resampling a copy, without holding
    // a copy of a possibly hour-long buffer.
    if (sample_rate > 22050 && count > 0 && samples != nullptr)
        return Audio::from_vector(resample(samples, count, sample_rate, 22050), 22050);
    return Audio::from_buffer(samples, count, sample_rate);
}

}  // namespace

float detect_bpm(const float* samples, size_t count, int sample_rate) {
    return kivora::detect_bpm(prepare_audio(samples, count, sample_rate), BpmConfig{30.0f, 300.0f, 120.0f, 2048, 512});
}

std::vector<float> detect_beats(const float* samples, size_t count, int sample_rate) {
    return kivora::detect_beats(prepare_audio(samples, count, sample_rate), beat_settings());
}

BeatConfig beat_settings() {
    // In field order: start tempo 120, range 30 to 300 BPM, and at the end a 2048-sample window
    // with a 512-sample hop. detect_beats() reads its settings from here, so a change reaches both
    // it and outside users.
    return BeatConfig{120.0f, 30.0f, 300.0f, 100.0f, true, 2048, 512};
}

Key detect_key(const float* samples, size_t count, int sample_rate) {
    return kivora::detect_key(prepare_audio(samples, count, sample_rate),
                              KeyConfig{4096, 512, KeyProfileType::KrumhanslSchmuckler});
}

std::vector<float> detect_onsets(const float* samples, size_t count, int sample_rate) {
    return kivora::detect_onsets(prepare_audio(samples, count, sample_rate),
                                 OnsetDetectConfig{2048, 512, 0.0f, 1, 1, 3, 4, 0.06f, 1, false, 10});
}

AnalysisResult analyze(const float* samples, size_t count, int sample_rate) {
    return MusicAnalyzer(Audio::from_buffer(samples, count, sample_rate), MusicAnalyzerConfig{}).analyze();
}

}  // namespace kivora::quick
