#include "timeline/TempoJobs.h"

#include "analysis/Audio.h"
#include "analysis/KeyAnalyzer.h"
#include "analysis/KeyRefinement.h"
#include "analysis/MusicAnalyzer.h"
#include "analysis/Quick.h"
#include "analysis/StreamedAnalysis.h"
#include "errors/BridgeErrors.h"
#include "timeline/KeyClarity.h"
#include "timeline/RegionAudioAnalysis.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <memory>

namespace tarnvelle::tempojobs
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

namespace
{
// The 16,384-point spectra, not the library's 2,048-point chroma: that
// smears the low notes of music over their neighbours, so a plain C major
// progression looked nearly flat and was called no clear key. A half too
// short for one such frame falls back on the library's chroma.
const std::array<float, 12>& chromaOfHalf(const tempo::KeyChromaAccumulator& chroma,
                                          const std::array<float, 12>& libraryChroma)
{
    const auto& sharp = chroma.getChroma();
    const bool analysed = std::any_of(sharp.begin(), sharp.end(), [](float c) { return c > 0.0f; });
    return analysed ? sharp : libraryChroma;
}
} // namespace

// A key that the chroma states less clearly than another loses twice the
// difference: chords read from audio without beats can name a neighbouring
// key, which is then not called clear. The key of the same tonic in the
// other mode is no such neighbour: the mode is the third's and sixth's to say.
double halfConfidence(const tempo::KeyChromaAccumulator& chroma, const std::array<float, 12>& libraryChroma, int tonic,
                      bool major)
{
    const auto& used = chromaOfHalf(chroma, libraryChroma);
    double clearest = 0.0;
    for (int t = 0; t < 12; ++t)
        for (const bool m : { true, false })
            if (t != tonic || m == major)
                clearest = std::max(clearest, tempo::keyConfidence(used, t, m));
    const auto named = tempo::keyConfidence(used, tonic, major);
    return std::max(0.0, named - (clearest - named));
}

juce::var halfKey(const tempo::KeyChromaAccumulator& chroma, const kivora::Key& libraryKey,
                  const std::vector<kivora::Chord>& chords, const std::array<float, 12>& libraryChroma)
{
    const auto refined = kivora::refine_key_with_chords(libraryKey, chords);
    const auto [tonic, profileMajor] =
        tempo::tonicTheNotesFit(chroma.getFundamentalChroma(), (int) refined.tonic, refined.mode == kivora::Mode::Major);
    // The chords of audio with strong overtones can be read in the wrong
    // mode (the fifth partial of a minor chord's root is its major third):
    // the mode is the one the chroma gives the tonic, as in the region's
    // analysis.
    const bool major = tempo::isMajorByThirdAndSixth(chromaOfHalf(chroma, libraryChroma), tonic, profileMajor);
    return tempo::describeKey(kivora::pitch_class_name(tonic), major,
                              halfConfidence(chroma, libraryChroma, tonic, major));
}

namespace
{

// The analysis' own failure is answered only once the file was read whole,
// as when the whole file was read before any analysis: a file that is
// unsound answers that instead. After a failure nothing more is analysed.
class Guarded
{
public:
    template <typename Step>
    void operator()(Step&& step)
    {
        if (failed)
            return;
        try
        {
            step();
        }
        catch (const std::exception& e)
        {
            failed = true;
            failure = e.what();
        }
    }

    bool failed = false;
    juce::String failure;
};
} // namespace

// Both read the file a block at a time, straight into the analyses: a long
// file is never held whole (an hour of it as floats is 600 MB and more).
juce::var analyzeBeats(const juce::var& params, juce::AudioFormatManager& formats, const timewarp::CancelCheck& cancel)
{
    try
    {
        Guarded guarded;
        std::unique_ptr<kivora::BeatStream> stream;
        double rate = 0.0;
        juce::int64 length = 0;
        const auto error = timewarp::readMono(
            params, formats, cancel,
            [&](double sampleRate, juce::int64 frames) {
                rate = sampleRate;
                length = frames;
                guarded([&] {
                    stream = std::make_unique<kivora::BeatStream>((int) std::lround(rate), (size_t) length,
                                                                  kivora::quick::beat_settings());
                });
            },
            [&](const float* samples, int count) { guarded([&] { stream->push(samples, (size_t) count); }); });
        if (error.isObject())
            return error;
        std::vector<float> beats;
        guarded([&] { beats = stream->finish(); });
        if (guarded.failed)
            return tarnvelle::makeEngineError("UNKNOWN", "Beat detection failed: " + guarded.failure);
        if (cancel && cancel())
            return timewarp::cancelled();
        juce::Array<juce::var> times;
        for (const auto beat : beats)
            if (std::isfinite(beat))
                times.add(roundedBeatTime(beat));
        auto* result = new juce::DynamicObject();
        result->setProperty("beatTimesSec", times);
        result->setProperty("durationSec", (double) length / rate);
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
        // Each half is analysed on its own, the first as soon as it was read.
        struct Half
        {
            juce::int64 count = 0, fed = 0;
            std::unique_ptr<kivora::KeyStream> stream;
            std::unique_ptr<tempo::KeyChromaAccumulator> chroma;
            juce::var segment;
        };
        Guarded guarded;
        std::array<Half, 2> halves;
        size_t current = 0;
        double rate = 0.0;
        juce::int64 length = 0;

        const auto start = [&](size_t h) {
            halves[h].chroma = std::make_unique<tempo::KeyChromaAccumulator>(rate);
            guarded([&] {
                halves[h].stream = std::make_unique<kivora::KeyStream>((int) std::lround(rate), (size_t) halves[h].count,
                                                                       keySettings());
            });
        };
        const auto finish = [&](Half& half) {
            guarded([&] {
                const auto found = half.stream->finish();
                half.stream.reset();
                half.segment = halfKey(*half.chroma, found.key, found.chords, found.chroma_mean);
            });
        };

        const auto error = timewarp::readMono(
            params, formats, cancel,
            [&](double sampleRate, juce::int64 frames) {
                rate = sampleRate;
                length = frames;
                const auto [first, second] = keyHalves((size_t) frames);
                halves[0].count = (juce::int64) first;
                halves[1].count = (juce::int64) second;
                start(0);
            },
            [&](const float* samples, int count) {
                while (count > 0 && current < halves.size())
                {
                    auto& half = halves[current];
                    const auto take = (int) juce::jmin((juce::int64) count, half.count - half.fed);
                    half.chroma->push(samples, take);
                    guarded([&] { half.stream->push(samples, (size_t) take); });
                    half.fed += take;
                    samples += take;
                    count -= take;
                    if (half.fed == half.count)
                    {
                        finish(half);
                        if (++current < halves.size())
                            start(current);
                    }
                }
            });
        if (error.isObject())
            return error;
        if (guarded.failed)
            return tarnvelle::makeEngineError("UNKNOWN", "Key detection failed: " + guarded.failure);
        if (cancel && cancel())
            return timewarp::cancelled();
        juce::Array<juce::var> segments;
        for (const auto& half : halves)
            segments.add(half.segment);
        auto* result = new juce::DynamicObject();
        result->setProperty("segments", segments);
        result->setProperty("durationSec", (double) length / rate);
        return juce::var(result);
    }
    catch (const std::exception& e)
    {
        return tarnvelle::makeEngineError("UNKNOWN", juce::String("Key detection failed: ") + e.what());
    }
}
} // namespace tarnvelle::tempojobs
