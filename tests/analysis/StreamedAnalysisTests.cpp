// The streamed analyses give the whole-signal analyses' values exactly,
// however the samples are cut into blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "analysis/KeyRefinement.h"
#include "analysis/MusicAnalyzer.h"
#include "analysis/Quick.h"
#include "analysis/Resample.h"
#include "analysis/StreamedAnalysis.h"
#include "tests/analysis/Signals.h"

using namespace kivora;
namespace sig = kivora::testsignals;

namespace {

// Feeds `samples` to `push` in pieces: of `piece` samples, or of sizes drawn
// from 1 to 40,000 when `piece` is 0.
template <typename Push>
void in_pieces(const std::vector<float>& samples, size_t piece, Push push) {
    // The seed is fixed, so the drawn sizes are the same on each run and a failure can be
    // repeated.
    uint32_t seed = 2024;
    for (size_t at = 0; at < samples.size();) {
        seed = seed * 1664525u + 1013904223u;
        // The low eight bits of the generator are dropped because they vary least, and the 1 added
        // keeps a piece from being empty, which would stall the loop. The minimum cuts the last
        // piece, so the pieces add up to exactly the length the streams are told beforehand.
        const size_t n = std::min(samples.size() - at, piece > 0 ? piece : 1 + (seed >> 8) % 40000);
        push(samples.data() + at, n);
        at += n;
    }
}

// A minute of music: triads a bar each over drums at 100 BPM.
std::vector<float> music(int rate, double seconds) {
    // A bar of four beats at 100 BPM lasts 2.4 s, so each pass adds four bars, 9.6 s. For 50 s the
    // loop makes six passes, 57.6 s, and the resize cuts off the surplus.
    std::vector<float> chords;
    while (static_cast<double>(chords.size()) < seconds * rate) {
        sig::append_chord(chords, {60, 64, 67}, 2.4, rate);
        sig::append_chord(chords, {57, 60, 64}, 2.4, rate);
        sig::append_chord(chords, {53, 57, 60}, 2.4, rate);
        sig::append_chord(chords, {55, 59, 62}, 2.4, rate);
    }
    chords.resize(static_cast<size_t>(seconds * rate));
    std::vector<float> drums;
    // One bar more than the whole bars that fit: 50 s gives 20 + 1 = 21 bars, or 50.4 s. The drums
    // must reach at least as far as the chords, since the loop below reads a drum sample for each
    // chord sample.
    sig::append_drums(drums, 100.0, static_cast<int>(seconds / 2.4) + 1, rate, 0.5);
    for (size_t i = 0; i < chords.size(); ++i)
        chords[i] += drums[i];
    return chords;
}

// One flag switches separation, high-pass and pre-emphasis together. Both the whole-signal and the
// streamed analysis take their settings from here, so a difference between their results can only
// come from the streaming.
MusicAnalyzerConfig key_settings(bool separated) {
    MusicAnalyzerConfig config;
    config.use_hpss = separated;
    config.highpass_hz = separated ? 80.0f : 0.0f;
    config.use_preemphasis = separated;
    config.chroma_hop_multiplier = 4;
    return config;
}

}  // namespace

TEST(StreamedAnalysis, TheResamplerGivesTheWholeSignalsSamples) {
    // The same samples serve for each pair of rates: the source rate of a case only says how they
    // are to be read.
    const auto noise = sig::white_noise(1.3, 48000, 0.5, 7);
    struct Case {
        int from, to;
        size_t piece;
    };
    // Pieces of one sample and of 1,023 or 1,024 put the cuts at very different places in the same
    // input. The last two cases cover bringing the rate up and leaving it unchanged.
    const Case cases[] = {
        {48000, 22050, 0}, {48000, 22050, 1}, {48000, 22050, 1024}, {48000, 22050, 1023},
        {96000, 22050, 0}, {44100, 22050, 5000}, {8000, 22050, 0}, {22050, 22050, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to) + " in pieces of " + std::to_string(c.piece));
        // The resampler is told the full input length before the first sample. Each push appends
        // what it can already give to the output, and finish adds the rest, so finish must come
        // last.
        Resampler resampler(c.from, c.to, noise.size());
        std::vector<float> streamed;
        in_pieces(noise, c.piece, [&](const float* s, size_t n) { resampler.push(s, n, streamed); });
        resampler.finish(streamed);
        // The vectors are compared for exact equality, so even a different order of floating-point
        // additions in the streamed path would show.
        EXPECT_EQ(streamed, resample(noise.data(), noise.size(), c.from, c.to));
    }
    // Ten samples are announced and nine pushed, so finish refuses an input that is one short. Two
    // more would make eleven, one over the announced length, and are refused too.
    Resampler short_of_input(48000, 22050, 10);
    std::vector<float> out;
    short_of_input.push(noise.data(), 9, out);
    EXPECT_THROW(short_of_input.finish(out), KivoraException);
    EXPECT_THROW(short_of_input.push(noise.data(), 2, out), KivoraException);
}

TEST(StreamedAnalysis, BeatsEqualThoseOfTheWholeSignal) {
    // Longer than a block of mel frames, at rates brought down and kept.
    for (const int rate : {44100, 22050, 16000}) {
        SCOPED_TRACE(rate);
        const auto x = music(rate, 50.0);
        const auto whole = quick::detect_beats(x.data(), x.size(), rate);
        // At 100 BPM, 50 s hold about 83 beats. Without this bound, two empty results would count
        // as equal.
        ASSERT_GT(whole.size(), 60u);
        for (const size_t piece : {size_t{0}, size_t{4096}}) {
            // A stream serves one signal, from its announced length to finish, so each way of
            // cutting gets a new one.
            BeatStream stream(rate, x.size(), quick::beat_settings());
            in_pieces(x, piece, [&](const float* s, size_t n) { stream.push(s, n); });
            EXPECT_EQ(stream.finish(), whole) << "in pieces of " << piece;
        }
    }
}

TEST(StreamedAnalysis, KeyChordsAndChromaEqualThoseOfTheWholeSignal) {
    struct Case {
        int rate;
        bool separated;
    };
    for (const auto& c : {Case{44100, true}, Case{16000, true}, Case{22050, false}}) {
        SCOPED_TRACE(std::to_string(c.rate) + (c.separated ? " separated" : " plain"));
        // Longer than a block of separated frames.
        const auto x = music(c.rate, 28.0);
        // The reference sees the whole signal at once, with the same settings as the stream below.
        MusicAnalyzer whole(Audio::from_buffer(x.data(), x.size(), c.rate), key_settings(c.separated));
        const auto chords = whole.chords();
        const Key key = whole.key();
        // About twelve bars of changing triads must give several chords, or the comparison of the
        // lists would say little.
        ASSERT_GT(chords.size(), 4u);

        KeyStream stream(c.rate, x.size(), key_settings(c.separated));
        in_pieces(x, 0, [&](const float* s, size_t n) { stream.push(s, n); });
        const KeyAndChords streamed = stream.finish();
        EXPECT_EQ(streamed.key.tonic, key.tonic);
        EXPECT_EQ(streamed.key.mode, key.mode);
        EXPECT_EQ(streamed.key.confidence, key.confidence);
        EXPECT_EQ(streamed.chroma_mean, whole.key_analyzer().chroma_mean());
        // The sizes must agree before the loop indexes both lists.
        ASSERT_EQ(streamed.chords.size(), chords.size());
        for (size_t i = 0; i < chords.size(); ++i) {
            EXPECT_EQ(streamed.chords[i].to_string(), chords[i].to_string()) << i;
            // Times and confidences are floating-point values compared exactly, as the streamed
            // path promises the same values and not just close ones.
            EXPECT_EQ(streamed.chords[i].start, chords[i].start) << i;
            EXPECT_EQ(streamed.chords[i].end, chords[i].end) << i;
            EXPECT_EQ(streamed.chords[i].confidence, chords[i].confidence) << i;
        }
    }
}

TEST(StreamedAnalysis, InputTheWholeSignalAnalysesRefuseIsRefused) {
    // Turns an outcome into text: the error code and message, or "answered" when nothing was
    // thrown. One comparison then checks code and message together, and an input wrongly accepted
    // shows up as a mismatch.
    const auto refused = [](const std::function<void()>& road) {
        try {
            road();
        } catch (const KivoraException& e) {
            return std::to_string(e.code()) + " " + e.what();
        }
        return std::string("answered");
    };
    const std::string invalid = std::to_string(InvalidParameter) + " Invalid parameter";
    const std::string nonfinite = std::to_string(InvalidParameter) + " Audio contains nonfinite samples";
    std::vector<float> tone = sig::sine(440.0, 1.0, 44100);
    // One NaN among 44,100 samples is enough. It has to be refused by the push that brings it,
    // since finish is not called in these cases.
    tone[1000] = std::nanf("");
    const MusicAnalyzerConfig config = key_settings(true);

    // A length of zero and a rate of zero are refused by the constructor, before a sample is
    // pushed.
    EXPECT_EQ(refused([&] { KeyStream(44100, 0, config); }), invalid);
    EXPECT_EQ(refused([&] { BeatStream(44100, 0, quick::beat_settings()); }), invalid);
    EXPECT_EQ(refused([&] { KeyStream(0, 100, config); }), invalid);
    // A single sample at 48 kHz is no sample at 22,050 Hz.
    EXPECT_EQ(refused([&] { BeatStream(48000, 1, quick::beat_settings()); }), invalid);
    EXPECT_EQ(refused([&] { KeyStream(44100, tone.size(), config).push(tone.data(), tone.size()); }), nonfinite);
    EXPECT_EQ(refused([&] { BeatStream(44100, tone.size(), quick::beat_settings()).push(tone.data(), tone.size()); }),
              nonfinite);
    // The chroma's high-pass cannot be made at 150 Hz, as for the whole signal.
    const std::vector<float> low(3000, 0.1f);
    // At 150 Hz the highest frequency that can be represented is 75 Hz, below the 80 Hz high-pass
    // set for separated audio. The expected text is taken from the whole-signal analyzer, so both
    // must fail with the same code and message.
    EXPECT_EQ(refused([&] {
                  KeyStream stream(150, low.size(), config);
                  stream.push(low.data(), low.size());
                  stream.finish();
              }),
              refused([&] { MusicAnalyzer(Audio::from_vector(low, 150), config).key(); }));
}
