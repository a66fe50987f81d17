#include "timeline/TempoJobs.h"

#include "analysis/Audio.h"
#include "analysis/KeyAnalyzer.h"
#include "analysis/KeyRefinement.h"
#include "analysis/MusicAnalyzer.h"
#include "analysis/Quick.h"
#include "errors/BridgeErrors.h"
#include "timeline/KeyClarity.h"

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
            const auto confidence = tempo::keyConfidence(analyzer.key_analyzer().chroma_mean(), (int) key.tonic, major);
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
