#include "timeline/TempoJobs.h"

#include "analysis/Audio.h"
#include "analysis/KeyAnalyzer.h"
#include "analysis/KeyRefinement.h"
#include "analysis/MusicAnalyzer.h"
#include "analysis/Quick.h"
#include "errors/BridgeErrors.h"
#include "timeline/KeyClarity.h"
#include "timeline/RegionAudioAnalysis.h"

#include <algorithm>
#include <cmath>
#include <exception>

namespace tarnvelle::tempojobs
{
namespace
{
kivora::MusicAnalyzerConfig keySettings()
{
    kivora::MusicAnalyzerConfig config;
    config.n_fft = 2048;
    config.hop_length = 512;
    config.bpm_min = 60.0f;
    config.bpm_max = 200.0f;
    config.start_bpm = 120.0f;
    config.triads_only = true;
    config.use_hpss = true;
    config.highpass_hz = 80.0f;
    config.use_preemphasis = true;
    config.chroma_hop_multiplier = 4;
    return config;
}

// How clearly a half states the refined key, from 16,384-point spectra as the
// region analysis measures it: the library's 2,048-point chroma smears the
// low notes of music over their neighbours, so a plain C major progression
// looked nearly flat and was called no clear key. A half too short for one
// such frame falls back on the library's chroma. A key that the chroma states
// less clearly than another loses twice the difference: chords read from
// audio without beats can name a neighbouring key, which is then not called clear.
double halfConfidence(const float* samples, size_t count, double rate, const std::array<float, 12>& libraryChroma,
                      int tonic, bool major, const timewarp::CancelCheck& cancel)
{
    tempo::KeyChromaAccumulator chroma(rate);
    constexpr size_t block = 65536;
    for (size_t at = 0; at < count; at += block)
    {
        if (cancel && cancel())
            return 0.0;
        chroma.push(samples + at, (int) std::min(block, count - at));
    }
    const auto& sharp = chroma.getChroma();
    const bool analysed = std::any_of(sharp.begin(), sharp.end(), [](float c) { return c > 0.0f; });
    const auto& used = analysed ? sharp : libraryChroma;
    double clearest = 0.0;
    for (int t = 0; t < 12; ++t)
        for (const bool m : { true, false })
            clearest = std::max(clearest, tempo::keyConfidence(used, t, m));
    const auto named = tempo::keyConfidence(used, tonic, major);
    return std::max(0.0, named - (clearest - named));
}
} // namespace

juce::var analyzeBeats(const juce::var& params, juce::AudioFormatManager& formats, const timewarp::CancelCheck& cancel)
{
    try
    {
        double rate = 0.0;
        juce::var error;
        const auto samples = timewarp::readMono(params, formats, cancel, rate, error);
        if (error.isObject())
            return error;
        const auto beats = kivora::quick::detect_beats(samples.data(), samples.size(), (int) std::lround(rate));
        if (cancel && cancel())
            return timewarp::cancelled();
        juce::Array<juce::var> times;
        for (const auto beat : beats)
            if (std::isfinite(beat))
                times.add(roundedBeatTime(beat));
        auto* result = new juce::DynamicObject();
        result->setProperty("beatTimesSec", times);
        result->setProperty("durationSec", (double) samples.size() / rate);
        return juce::var(result);
    }
    catch (const std::exception& e)
    {
        return tarnvelle::makeEngineError("UNKNOWN", juce::String("Beat detection failed: ") + e.what());
    }
}

juce::var analyzeKey(const juce::var& params, juce::AudioFormatManager& formats, const timewarp::CancelCheck& cancel)
{
    try
    {
        double rate = 0.0;
        juce::var error;
        const auto samples = timewarp::readMono(params, formats, cancel, rate, error);
        if (error.isObject())
            return error;
        const auto [first, second] = keyHalves(samples.size());
        juce::Array<juce::var> segments;
        for (const auto& [start, count] : { std::pair<size_t, size_t> { 0, first }, std::pair<size_t, size_t> { first, second } })
        {
            if (cancel && cancel())
                return timewarp::cancelled();
            const auto audio = kivora::Audio::from_buffer(samples.data() + start, count, (int) std::lround(rate));
            kivora::MusicAnalyzer analyzer(audio, keySettings());
            const auto chords = analyzer.chords();
            const auto key = kivora::refine_key_with_chords(analyzer.key(), chords);
            const bool major = key.mode == kivora::Mode::Major;
            const auto confidence = halfConfidence(samples.data() + start, count, rate, analyzer.key_analyzer().chroma_mean(),
                                                   (int) key.tonic, major, cancel);
            if (cancel && cancel())
                return timewarp::cancelled();
            segments.add(tempo::describeKey(kivora::pitch_class_name((int) key.tonic), major, confidence));
        }
        auto* result = new juce::DynamicObject();
        result->setProperty("segments", segments);
        result->setProperty("durationSec", (double) samples.size() / rate);
        return juce::var(result);
    }
    catch (const std::exception& e)
    {
        return tarnvelle::makeEngineError("UNKNOWN", juce::String("Key detection failed: ") + e.what());
    }
}
} // namespace tarnvelle::tempojobs
