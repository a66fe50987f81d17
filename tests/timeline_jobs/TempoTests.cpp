/*
 * Synthesises audio whose tempo, onsets or key are known by construction, writes it to files and
 * checks what the beat, key, region and time-warp calls answer about it. The fixture supplies the
 * signal generators, the builders of request objects and the format manager that the file jobs
 * share. Requests and replies are juce::var objects, so checks read them by property name, and
 * failures arrive as a code and a message inside the reply. The last callback argument of these
 * calls cancels the work when it answers true; an empty one lets it run. One test drives the onset
 * and resampling pieces directly, without a file.
 */
#include "tests/timeline_jobs/JobFixture.h"

#include "analysis/KeyRefinement.h"
#include "analysis/MusicAnalyzer.h"
#include "analysis/Quick.h"

#include "timeline/KeyClarity.h"
#include "timeline/RegionAudioAnalysis.h"
#include "timeline/TempoDetection.h"
#include "timeline/TempoJobs.h"

#include <cmath>
#include <unistd.h>

namespace tarnvelle::test
{
namespace
{
constexpr double twoPi = 6.283185307179586;

// Signal generators are functions of the sample index alone, with no state carried from one sample
// to the next, so a test can mix, shift or regenerate them and get the same samples.
struct Tempo : public JobFixture
{
    // Short decaying clicks every `period` seconds.
    juce::File clickTrack(const juce::String& name, double seconds, double rate, double period = 0.5)
    {
        // A click is 20 ms of a 1 kHz sine whose envelope has dropped to exp(-4), about 0.02, when
        // it is cut off. The sine is at a whole number of cycles there and at zero on the strike,
        // so neither edge adds a jump.
        return wavOf(name, (juce::int64) (seconds * rate), 1, rate, [=](int, juce::int64 i) {
            const auto t = (double) i / rate;
            const auto since = std::fmod(t, period);
            return since < 0.02 ? (float) (0.8 * std::exp(-since * 200.0) * std::sin(twoPi * 1000.0 * since)) : 0.0f;
        });
    }

    // I - IV - I - V - I - IV - V - I in E-flat major, a chord a second, each a
    // triad over its root an octave down.
    juce::File eFlatMajor(double rate)
    {
        // Notes are MIDI numbers, 69 being the A at 440 Hz: 51 is the E-flat below middle C, and
        // 63, 67, 70 the triad on the E-flat above it.
        const double I[4] = { 51, 63, 67, 70 }, IV[4] = { 56, 68, 72, 75 }, V[4] = { 58, 70, 74, 77 };
        const double* sequence[8] = { I, IV, I, V, I, IV, V, I };
        // One second of samples. The file holds 16 of these, so the eight chords play exactly
        // twice and each half of the file contains the whole progression, which the tests that
        // split it in halves rely on.
        const auto perChord = (juce::int64) rate;
        return wavOf("eflat", perChord * 16, 1, rate, [=](int, juce::int64 i) {
            const auto* chord = sequence[(i / perChord) % 8];
            const auto t = (double) i / rate;
            double v = 0.0;
            for (int n = 0; n < 4; ++n)
                v += std::sin(twoPi * 440.0 * std::pow(2.0, (chord[n] - 69.0) / 12.0) * t);
            // Four unit sines add up to 4 at most, so 0.2 keeps the peak within 0.8 and out of
            // clipping.
            return (float) (0.2 * v);
        }, 16);
    }

    // Noise in -1..1 from the sample index alone, the same on every run.
    static float noiseAt(juce::int64 i)
    {
        // The product wraps modulo 2^64, which unsigned arithmetic defines, and the shifts and
        // second product mix high bits into low ones. Index 0 stays 0 all the way through and
        // comes out as -1.
        auto x = (juce::uint64) i * 0x9E3779B97F4A7C15ull;
        x ^= x >> 31, x *= 0xBF58476D1CE4E5B9ull, x ^= x >> 27;
        // Dropping 11 bits leaves 53, which a double holds exactly. Dividing by 2^53 gives 0 up to
        // but not including 1, and the scaling turns that into -1 up to 1.
        return (float) ((double) (x >> 11) / (double) (1ull << 53) * 2.0 - 1.0);
    }

    // An unpitched loop, 120 BPM unless told: a falling kick on 1 and 3, a
    // noise snare with a short body on 2 and 4, closed hats on the eighths.
    static float drumsAt(juce::int64 i, double rate, double beatSec = 0.5)
    {
        // Everything is derived from the position within a bar of four beats. At the default 0.5 s
        // a bar is 2 s, so t = 2.6 s is 0.6 s into the second bar: beat index 1, a snare struck
        // 0.1 s ago.
        const auto t = (double) i / rate;
        const auto beat = std::fmod(t, 4.0 * beatSec);
        const auto sinceBeat = std::fmod(t, beatSec), sinceEighth = std::fmod(t, beatSec / 2.0);
        const int beatIndex = (int) (beat / beatSec);
        double v = 0.0;
        if (beatIndex % 2 == 0)
        {
            // 150 Hz falling to 45 Hz: the phase of an exponential sweep.
            const auto phase = twoPi * (45.0 * sinceBeat + 105.0 / 20.0 * (1.0 - std::exp(-20.0 * sinceBeat)));
            // The derivative of the phase is 45 + 105 * exp(-20 t) Hz, so the kick starts at 150
            // Hz and is near 59 Hz after 0.1 s. The phase starts at 0 on each strike, so the kick
            // enters without a jump.
            v += 0.8 * std::exp(-9.0 * sinceBeat) * std::sin(phase);
        }
        else
            v += std::exp(-18.0 * sinceBeat) * (0.5 * noiseAt(i) + 0.2 * std::sin(twoPi * 185.0 * sinceBeat));
        // The difference of two neighbouring noise samples favours high frequencies, which makes
        // the hat bright. The offsets 6 and 7 keep it from using the same noise sample as the
        // snare at this index.
        v += 0.25 * std::exp(-60.0 * sinceEighth) * (noiseAt(i + 7) - noiseAt(i + 6));
        // The loudest case is a kick with a hat, bounded by 0.8 + 0.25 * 2 = 1.3. Times 0.7 that
        // is 0.91, so the loop alone cannot clip.
        return (float) (0.7 * v);
    }

    // The smallest request the beat and key jobs take: the absolute path of the file.
    static juce::var params(const juce::File& file) { return makeParams({ { "filePath", file.getFullPathName() } }); }

    static juce::var makeParams(std::initializer_list<std::pair<const char*, juce::var>> items)
    {
        // The returned var holds a counted reference to the object and frees it with the last
        // copy, so the raw pointer needs no delete.
        auto* object = new juce::DynamicObject();
        for (const auto& [k, v] : items)
            object->setProperty(k, v);
        return juce::var(object);
    }

    static juce::var keyframes(std::initializer_list<std::pair<double, double>> pairs)
    {
        // Pairs go in as given, with no sorting or checking, so a test can build lists that the
        // renderer must refuse.
        juce::Array<juce::var> list;
        for (const auto& [s, t] : pairs)
            list.add(makeParams({ { "sourceSec", s }, { "targetSec", t } }));
        return list;
    }

    // Created anew for each test, as the fixture is, and passed by reference to the jobs, which
    // use it to open files.
    std::unique_ptr<juce::AudioFormatManager> formats = regionaudio::makeFormatManager();
};

TEST_F(Tempo, BeatsOfAClickTrackAreHalfASecondApart)
{
    // 12 s at one click per half second gives 24 clicks. More than 10 beats are required below, so
    // the spacing check cannot pass on a nearly empty list.
    const auto file = clickTrack("click", 12.0, 22050.0);
    const auto reply = tempojobs::analyzeBeats(params(file), *formats, {});
    ASSERT_TRUE(reply["beatTimesSec"].isArray()) << juce::JSON::toString(reply);
    const auto& beats = *reply["beatTimesSec"].getArray();
    ASSERT_GT(beats.size(), 10);
    // Starts at the third beat, so the gap between the first two is left unchecked. The tolerance
    // of 512 samples is about 23 ms at this rate, with a little extra for the rounding of the
    // times.
    for (int i = 2; i < beats.size(); ++i)
        EXPECT_NEAR((double) beats[i] - (double) beats[i - 1], 0.5, 512.0 / 22050.0 + 1.0e-6) << i;
    EXPECT_DOUBLE_EQ((double) reply["durationSec"], 12.0);
    // Beat times are rounded to six decimals: 1.23456789 becomes 1.234568.
    EXPECT_EQ(tempojobs::roundedBeatTime(1.23456789f), 1.234568);

    // Four ways to fail, each with its own answer: a path with no file, a relative path, a file
    // that is not audio, and a callback that cancels at its first call.
    EXPECT_EQ(errorCode(tempojobs::analyzeBeats(params(temp / "none.wav"), *formats, {})), "NOT_FOUND");
    EXPECT_EQ(errorMessage(tempojobs::analyzeBeats(makeParams({ { "filePath", "rel.wav" } }), *formats, {})),
              "filePath must be an absolute path to a local audio file");
    EXPECT_EQ(errorMessage(tempojobs::analyzeBeats(params(temp.write("bad.wav", "not audio")), *formats, {})),
              "Cannot decode audio file: bad.wav");
    EXPECT_EQ(errorMessage(tempojobs::analyzeBeats(params(file), *formats, [] { return true; })), "Cancelled");
}

TEST_F(Tempo, FilesLongerThanAnHourAreRefusedBeforeTheyAreRead)
{
    // A 61-minute 8 kHz header over sparse silence.
    const auto frames = (juce::int64) 61 * 60 * 8000;
    // The header is written by hand so that the file can claim 61 minutes without that much audio
    // being generated. writeInt and writeShort write little-endian, as RIFF requires.
    juce::MemoryOutputStream header;
    // 29,280,000 frames of two bytes are 58,560,000 bytes, which still fits an int.
    const auto dataBytes = (int) (frames * 2);
    header.write("RIFF", 4);
    // The RIFF size counts all that follows its own field: the 44-byte header less 8, plus the
    // data.
    header.writeInt(36 + dataBytes);
    header.write("WAVEfmt ", 8);
    // A 16-byte format chunk: PCM, one channel, 8,000 frames a second, 16,000 bytes a second, 2
    // bytes a frame, 16 bits a sample.
    header.writeInt(16);
    header.writeShort(1);
    header.writeShort(1);
    header.writeInt(8000);
    header.writeInt(16000);
    header.writeShort(2);
    header.writeShort(16);
    header.write("data", 4);
    header.writeInt(dataBytes);
    const auto file = temp / "long.wav";
    file.replaceWithData(header.getData(), header.getDataSize());
    // Growing the file with truncate fills it with zeros up to the length the header declares. The
    // length must match, or a reader could take the file as shorter than an hour.
    ASSERT_EQ(truncate(file.getFullPathName().toRawUTF8(), 44 + dataBytes), 0);

    // The callback counts its calls and answers false each time, since the count is above zero
    // after the increment. It therefore does not cancel the job, and a count still at 0 shows the
    // refusal came before the first poll.
    int reads = 0;
    const auto reply = tempojobs::analyzeBeats(params(file), *formats, [&] { return ++reads < 0; });
    EXPECT_EQ(errorMessage(reply), "Audio file is longer than an hour");
    EXPECT_EQ(errorCode(reply), "VALIDATION");
    EXPECT_EQ(reads, 0);
}

TEST_F(Tempo, KeysAreSpelledByEachMethodsOwnTable)
{
    // An odd sample goes to the second half: 5 splits into 2 and 3.
    EXPECT_EQ(tempojobs::keyHalves(5), std::make_pair((size_t) 2, (size_t) 3));
    const auto file = eFlatMajor(22050.0);
    const auto reply = tempojobs::analyzeKey(params(file), *formats, {});
    ASSERT_EQ(reply["segments"].size(), 2) << juce::JSON::toString(reply);
    for (int i = 0; i < 2; ++i)
    {
        // The file job spells with sharps and the region analysis below with flats, so the same
        // key is D# here and Eb there. Anyone comparing the two must translate.
        EXPECT_EQ(reply["segments"][i]["root"].toString(), "D#");
        EXPECT_EQ(reply["segments"][i]["quality"].toString(), "major");
    }

    const RegionManager::WaveformSourceSnapshot source { file, 0.0, 16.0, 0.0, true };
    // The second argument selects the analyses: with "key" the reply has a key signature and no
    // bpm property at all, rather than a zero.
    const auto region = tempo::analyzeRegionAudio(source, "key", {});
    EXPECT_EQ(region["keySignature"]["root"].toString(), "Eb");
    EXPECT_EQ(region["keySignature"]["quality"].toString(), "major");
    EXPECT_FALSE(region.hasProperty("bpm"));
}

TEST_F(Tempo, AKeyIsNamedWithItsConfidenceAndDrumsOrNoiseAreNoClearKey)
{
    // The rows cover both sides of the threshold: pitched material, alone and under drums, must be
    // clear, and unpitched or silent material must not be.
    const double rate = 22050.0;
    const auto chords = eFlatMajor(rate);
    juce::AudioFormatManager& f = *formats;
    std::unique_ptr<juce::AudioFormatReader> chordReader(f.createReaderFor(chords));
    ASSERT_NE(chordReader, nullptr);
    // The chords are read back into memory because one row mixes them, sample by sample, with the
    // drum loop. All rows take their length from this buffer, 16 s.
    juce::AudioBuffer<float> chordSamples(1, (int) chordReader->lengthInSamples);
    chordReader->read(&chordSamples, 0, chordSamples.getNumSamples(), 0, true, false);
    const auto length = (juce::int64) chordSamples.getNumSamples();

    struct Row
    {
        // Shown by the trace when a check fails.
        const char* what;
        juce::File file;
        // Whether the region's key and both halves must be called clear; the root and mode are
        // checked only in rows where this is true.
        bool clear;
    };
    const Row rows[] = {
        { "chords in E-flat", chords, true },
        { "the chords over the drum loop", wavOf("chordsAndDrums", length, 1, rate, [&](int, juce::int64 i) {
              return 0.6f * chordSamples.getSample(0, (int) i) + 0.6f * drumsAt(i, rate); }), true },
        { "a drum loop", wavOf("drums", length, 1, rate, [&](int, juce::int64 i) { return drumsAt(i, rate); }), false },
        { "white noise", wavOf("noise", length, 1, rate, [](int, juce::int64 i) { return 0.3f * noiseAt(i); }), false },
        { "silence", wavOf("silent", length, 1, rate, [](int, juce::int64) { return 0.0f; }), false },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.what);
        // auto copies the property out of the reply, so the value outlives the temporary it was
        // read from.
        const auto region = tempo::analyzeRegionAudio({ row.file, 0.0, 16.0, 0.0, true }, "key", {})["keySignature"];
        const auto halves = tempojobs::analyzeKey(params(row.file), *formats, {})["segments"];
        ASSERT_EQ(halves.size(), 2) << juce::JSON::toString(halves);
        // The region's key and those of the two halves carry the same confidence and clear
        // properties, so one set of checks serves all three.
        for (const auto& key : { region, halves[0], halves[1] })
        {
            // Checked before the cast, because a missing property would convert to 0 and pass as a
            // low confidence. A whole number may be held as an int, so both types are accepted.
            ASSERT_TRUE(key["confidence"].isDouble() || key["confidence"].isInt()) << juce::JSON::toString(key);
            const auto confidence = (double) key["confidence"];
            EXPECT_GE(confidence, 0.0);
            EXPECT_LE(confidence, 1.0);
            EXPECT_EQ((bool) key["clear"], row.clear) << juce::JSON::toString(key);
            // Ties the flag to the number: clear must mean exactly that the confidence reaches the
            // shared threshold, the threshold itself included.
            EXPECT_EQ((bool) key["clear"], confidence >= tempo::clearKeyConfidence);
            if (row.clear)
            {
                EXPECT_EQ(key["quality"].toString(), "major");
            }
        }
        if (row.clear)
        {
            EXPECT_EQ(region["root"].toString(), "Eb");
        }
    }
}

// The file is read a block at a time straight into the analyses: beats and
// keys are those of the whole file read at once and analysed, to the digit.
TEST_F(Tempo, BeatsAndKeysOfAFileReadInBlocksAreThoseOfTheWholeFile)
{
    // Longer than the analyses' blocks of frames, stereo, above the analysis rate.
    const double rate = 44100.0;
    // 41.3 s is not a whole number of seconds, chords or drum bars, so the file ends in the middle
    // of all of them.
    const auto frames = (juce::int64) (41.3 * rate);
    const double I[3] = { 51, 55, 58 }, IV[3] = { 56, 60, 63 }, V[3] = { 58, 62, 65 };
    const double* sequence[4] = { I, IV, V, I };
    // The chords are on the first channel and the drums on the second, so reading one channel
    // alone would give other beats or another key than the average does.
    const auto file = wavOf("song", frames, 2, rate, [&](int channel, juce::int64 i) {
        if (channel == 1)
            return 0.8f * drumsAt(i, rate);
        const auto* chord = sequence[(i / (juce::int64) (2 * rate)) % 4];
        const auto t = (double) i / rate;
        double v = 0.0;
        for (int n = 0; n < 3; ++n)
            v += std::sin(twoPi * 440.0 * std::pow(2.0, (chord[n] - 69.0) / 12.0) * t);
        return (float) (0.2 * v);
    });

    // The whole file, averaged over its channels as the analyses read it.
    const auto whole = readAll(file);
    // The sum starts at zero and adds each channel times a half, in order and in float. The
    // comparisons below are exact, so a change to this arithmetic could alter the last digits and
    // fail the test.
    std::vector<float> mono((size_t) frames);
    for (size_t i = 0; i < mono.size(); ++i)
        mono[i] = 0.0f + whole.samples.getSample(0, (int) i) * 0.5f + whole.samples.getSample(1, (int) i) * 0.5f;

    juce::Array<juce::var> beats;
    // The reference beats come from one call over all samples and get the same rounding as the
    // job's, without which the texts could not match.
    for (const auto beat : kivora::quick::detect_beats(mono.data(), mono.size(), 44100))
        beats.add(tempojobs::roundedBeatTime(beat));
    const auto beatReply = tempojobs::analyzeBeats(params(file), *formats, {});
    EXPECT_GT(beats.size(), 50);
    // Comparing the JSON text demands equal counts and equal digits, with no tolerance.
    EXPECT_EQ(juce::JSON::toString(beatReply["beatTimesSec"]), juce::JSON::toString(juce::var(beats)));
    EXPECT_EQ((double) beatReply["durationSec"], (double) frames / rate);

    juce::Array<juce::var> segments;
    const auto [first, second] = tempojobs::keyHalves(mono.size());
    // Pairs of start and count, not start and end: the second half starts where the first one's
    // count ends.
    for (const auto& [start, count] : { std::pair { (size_t) 0, first }, std::pair { first, second } })
    {
        // Each half gets its own analyzer and its own chroma, so nothing heard in the first half
        // affects the key of the second. halfKey then combines the chroma with the analyzer's key,
        // chords and mean chroma, as the job's segments must.
        kivora::MusicAnalyzer analyzer(kivora::Audio::from_buffer(mono.data() + start, count, 44100), tempojobs::keySettings());
        tempo::KeyChromaAccumulator chroma(rate);
        chroma.push(mono.data() + start, (int) count);
        segments.add(tempojobs::halfKey(chroma, analyzer.key(), analyzer.chords(), analyzer.key_analyzer().chroma_mean()));
    }
    const auto keyReply = tempojobs::analyzeKey(params(file), *formats, {});
    EXPECT_EQ(juce::JSON::toString(keyReply["segments"]), juce::JSON::toString(juce::var(segments)));
    // Equality alone would also hold if both sides were wrong in the same way, so the first half
    // is checked against the key that was played.
    EXPECT_EQ(segments[0]["root"].toString(), "D#") << juce::JSON::toString(keyReply);
}

TEST_F(Tempo, RegionAnalysisFindsTheClickTracksTempo)
{
    // The same clicks at 22,050 Hz and at twice that rate, so that the tempo is checked with and
    // without a change of rate before the analysis.
    for (double rate : { 22050.0, 44100.0 })
    {
        const auto file = clickTrack("click" + juce::String((int) rate), 20.0, rate);
        const auto reply = tempo::analyzeRegionAudio({ file, 0.0, 20.0, 0.0, true }, "tempo", {});
        ASSERT_TRUE(reply.hasProperty("bpm")) << rate << " " << juce::JSON::toString(reply);
        EXPECT_NEAR((double) reply["bpm"], 120.0, 1.0) << rate;
        EXPECT_FALSE(reply.hasProperty("keySignature"));
    }

    // Too short for a tempo: under 46,848 samples at 22,050 Hz.
    const auto shortFile = clickTrack("short", 46000.0 / 22050.0, 22050.0);
    // 46,848 is 2,048 + 175 * 256, the samples that fill 176 onset windows of 2,048 at steps of
    // 256. This file's 46,000 fill only 172. The key has no such minimum here and is still
    // reported.
    const auto shortReply = tempo::analyzeRegionAudio({ shortFile, 0.0, 10.0, 0.0, true }, "both", {});
    EXPECT_FALSE(shortReply.hasProperty("bpm"));
    EXPECT_TRUE(shortReply.hasProperty("keySignature"));

    const auto silence = wavOf("silence", 22050 * 5, 1, 22050.0, [](int, juce::int64) { return 0.0f; });
    // Silence gives no tempo, yet still a key: C major is what comes out when there is nothing to
    // tell keys apart, so callers must look at the clear flag before trusting the name.
    const auto quiet = tempo::analyzeRegionAudio({ silence, 0.0, 5.0, 0.0, true }, "both", {});
    EXPECT_FALSE(quiet.hasProperty("bpm"));
    EXPECT_EQ(quiet["keySignature"]["root"].toString(), "C");
    EXPECT_EQ(quiet["keySignature"]["quality"].toString(), "major");

    EXPECT_EQ(juce::JSON::toString(tempo::analyzeRegionAudio({ silence, 0.0, 5.0, 0.0, true }, "", {}), true), "{}");
    // Void, as opposed to an object lacking properties, is the answer when the source starts at 10
    // s in a 5 s file and when the callback cancels.
    EXPECT_TRUE(tempo::analyzeRegionAudio({ silence, 10.0, 5.0, 0.0, true }, "both", {}).isVoid());
    EXPECT_TRUE(tempo::analyzeRegionAudio({ silence, 0.0, 5.0, 0.0, true }, "both", [] { return true; }).isVoid());
}

TEST_F(Tempo, OnsetBandsAndEnvelopeConditioning)
{
    tempo::OnsetStrength onsets;
    const auto& edges = onsets.getBandEdges();
    // 41 edges bound 40 bands. The low edges repeat or step by one, as in 3, 3, 4, 4, 5, 6, so
    // code that walks the bands must cope with two equal edges.
    ASSERT_EQ(edges.size(), 41u);
    EXPECT_EQ(std::vector<int>(edges.begin(), edges.begin() + 6), (std::vector<int> { 3, 3, 4, 4, 5, 6 }));
    EXPECT_EQ(edges[39], 881);
    EXPECT_EQ(edges[40], 1022);

    // The first value appears once 2,048 samples are in, and one more after each further 256. So
    // 2,047 samples give none, and the next 257 complete two windows at once, which shows that a
    // partial window is kept between pushes.
    std::vector<float> silence(2048 + 256, 0.0f);
    onsets.push(silence.data(), 2047);
    EXPECT_TRUE(onsets.totalFlux.empty());
    onsets.push(silence.data(), 1 + 256);
    EXPECT_EQ(onsets.totalFlux, (std::vector<double> { 0.0, 0.0 }));

    // Edge cases of the conditioning. A constant has no deviation from its local mean, also at the
    // ends. The 1-2-1 weights over 4 take missing neighbours as zero, so a lone 4 becomes 4 * 2 /
    // 4 = 2. An all-zero envelope has no mean to divide by and stays zero.
    EXPECT_EQ(tempo::minusLocalMean({ 2.0, 2.0, 2.0 }), (std::vector<double> { 0.0, 0.0, 0.0 }));
    EXPECT_EQ(tempo::smooth121({ 4.0 }), (std::vector<double> { 2.0 }));
    EXPECT_EQ(tempo::smoothedUnitMean({ 0.0, 0.0 }), (std::vector<double> { 0.0, 0.0 }));
    tempo::OctaveInput input;
    // With every slot filled with ones, the envelope favours no lag.
    for (auto& slot : input.slots)
        slot.assign(1000, 1.0);
    // 5167.96875 is 60 * 22050 / 256, the onset values per minute, so a lag of 43 values is about
    // 120.19 BPM. The octave is the distance from 120 BPM in powers of two, here about 0.002.
    EXPECT_NEAR(tempo::evidenceFor(input, 43.0).octave, std::log2(5167.96875 / 43.0 / 120.0), 1.0e-12);

    // 44.1 kHz input gives half as many samples, the last ones only when flushed.
    tempo::AnalysisResampler resampler(44100.0);
    // One second in, so exactly 22,050 samples are due at the analysis rate.
    std::vector<float> in(44100, 0.25f), out;
    resampler.append(in.data(), (int) in.size());
    // With no limit on the count and no flush, it stops where the output would need input that has
    // not arrived. The second call appends the held-back rest up to 22,050 in total.
    resampler.emitWhile(out, std::numeric_limits<int64_t>::max(), false);
    EXPECT_LT(out.size(), 22050u);
    resampler.emitWhile(out, 22050, true);
    EXPECT_EQ(out.size(), 22050u);
    EXPECT_NEAR(out[10000], 0.25f, 1.0e-3f); // unity gain at DC
}

TEST_F(Tempo, TimeWarpRendersExactlyTheOutputDurationAndNeverReplacesAFile)
{
    // 80,000 samples at 8,000 Hz make 10 s, the source time at which a valid last keyframe must
    // stand.
    const auto source = wavOf("ten", 80000, 1, 8000.0, [](int, juce::int64 i) { return 0.3f * (float) std::sin(i * 0.05); });
    // Builds a full render request, leaving out the pitch property when none is given, so that the
    // default path is exercised too.
    auto request = [&](const juce::File& output, const juce::var& frames, double duration, juce::var pitch = {}) {
        auto p = makeParams({ { "filePath", source.getFullPathName() }, { "outputFilePath", output.getFullPathName() },
                              { "outputDurationSec", duration }, { "keyframes", frames } });
        if (! pitch.isVoid())
            p.getDynamicObject()->setProperty("pitchSemitones", pitch);
        return p;
    };

    const auto output = temp / "warped.wav";
    // Two segments with different stretches: 5 s become 12 (2.4x), then 5 s become 8 (1.6x), 20 s
    // together.
    const auto reply = timewarp::renderTimeWarp(request(output, keyframes({ { 0, 0 }, { 5, 12 }, { 10, 20 } }), 20.0),
                                                *formats, {});
    ASSERT_FALSE(timewarp::isError(reply)) << juce::JSON::toString(reply);
    EXPECT_DOUBLE_EQ((double) reply["durationSec"], 20.0);
    EXPECT_EQ(reply["contentType"].toString(), "audio/wav");
    const auto audio = readAll(output);
    // 20 s at the source's 8,000 Hz, to the sample: the render must not come out a few samples
    // long or short.
    EXPECT_EQ(audio.samples.getNumSamples(), 160000);
    EXPECT_EQ(audio.bits, 24);

    struct Case
    {
        juce::var frames;
        double duration;
        juce::var pitch;
        const char* message;
    };
    // Each row breaks one rule: 40.1 / 10 is 4.01x, just over the limit; 12.5 semitones exceed an
    // octave; a pitch given as text is refused even though it reads as a number; then a single
    // keyframe, an end at 9 s of 10, and a target end that differs from the duration.
    const Case cases[] = {
        { keyframes({ { 0, 0 }, { 10, 40.1 } }), 40.1, {}, "A keyframe segment stretches by more than 4x" },
        { keyframes({ { 0, 0 }, { 10, 20 } }), 20.0, 12.5, "pitchSemitones must be a number within an octave" },
        { keyframes({ { 0, 0 }, { 10, 20 } }), 20.0, "3", "pitchSemitones must be a number within an octave" },
        { keyframes({ { 0, 0 } }), 20.0, {}, "keyframes must list at least the start and the end" },
        { keyframes({ { 0, 0 }, { 9, 20 } }), 20.0, {}, "The last keyframe must be the end of the audio (10.000 s)" },
        { keyframes({ { 0, 0 }, { 10, 20 } }), 19.0, {}, "The last keyframe must land at outputDurationSec" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(errorMessage(timewarp::renderTimeWarp(request(temp / "x.wav", c.frames, c.duration, c.pitch), *formats, {})),
                  c.message);
    // Relies on the first render having left its file at this path, so it must stay after it.
    EXPECT_EQ(errorMessage(timewarp::renderTimeWarp(request(output, keyframes({ { 0, 0 }, { 10, 20 } }), 20.0), *formats, {})),
              "outputFilePath already exists; a render never overwrites a file");
    EXPECT_EQ(errorMessage(timewarp::renderTimeWarp(request(temp / "x.mp3", keyframes({ { 0, 0 }, { 10, 20 } }), 20.0),
                                                    *formats, {})),
              "outputFilePath must name a .wav file");

    // A file that appears at the output while the render runs survives.
    const auto late = temp / "late.wav";
    // The third poll of the callback creates the file, after the render has accepted the path as
    // free. The callback answers false throughout, so the failure comes from the file and not from
    // a cancel.
    int calls = 0;
    const auto raced = timewarp::renderTimeWarp(request(late, keyframes({ { 0, 0 }, { 10, 10 } }), 10.0), *formats, [&] {
        if (++calls == 3)
            late.replaceWithText("someone else's");
        return false;
    });
    EXPECT_EQ(errorMessage(raced), "outputFilePath appeared during the render; it was not overwritten");
    EXPECT_EQ(late.loadFileAsString(), "someone else's");
    // Looks for names that start with a dot: neither the finished render nor the refused ones may
    // leave a hidden working file in the folder.
    EXPECT_EQ(temp.file().findChildFiles(juce::File::findFiles, false, ".*").size(), 0);
}

// Clicks at 100 and 128 BPM: the region's tempo within a BPM, and beats whose
// average spacing is the click's.
TEST_F(Tempo, TempoAndBeatsOfClickTracksAt100And128Bpm)
{
    // The click periods are 0.6 s and 0.46875 s, neither of them the half second the other click
    // tests use.
    for (double bpm : { 100.0, 128.0 })
    {
        SCOPED_TRACE(bpm);
        const auto file = clickTrack("click" + juce::String((int) bpm), 20.0, 44100.0, 60.0 / bpm);
        EXPECT_NEAR((double) tempo::analyzeRegionAudio({ file, 0.0, 20.0, 0.0, true }, "tempo", {})["bpm"], bpm, 1.0);
        const auto beats = tempojobs::analyzeBeats(params(file), *formats, {})["beatTimesSec"];
        ASSERT_GT(beats.size(), 20) << juce::JSON::toString(beats);
        // The span from first to last beat divided by the number of gaps, so the placement errors
        // of the beats between cancel out. The size check above also rules out a division by zero.
        const auto spacing = ((double) beats[beats.size() - 1] - (double) beats[0]) / (beats.size() - 1);
        EXPECT_NEAR(60.0 / spacing, bpm, 1.0);
    }
}

// I - IV - V - I in C major and i - iv - V - i in A minor, two seconds a
// chord, re-struck on every beat at 120 BPM. Each half names the key clearly,
// as the region's analysis does; the halves used to be scored on the
// library's 2,048-point chroma and called no clear key.
TEST_F(Tempo, EachHalfOfAPlainProgressionNamesItsKeyClearly)
{
    struct Row
    {
        const char* what;
        std::vector<std::vector<double>> chords;
        const char* root;
        const char* quality;
    };
    // Four MIDI notes a chord, the bass first. The dominant of A minor is E major, with G sharp
    // (56), so the minor row contains a note outside the natural minor scale.
    const Row rows[] = {
        { "C major", { { 48, 60, 64, 67 }, { 53, 60, 65, 69 }, { 55, 59, 62, 67 }, { 48, 60, 64, 67 } }, "C", "major" },
        { "A minor", { { 45, 57, 60, 64 }, { 50, 57, 62, 65 }, { 52, 56, 59, 64 }, { 45, 57, 60, 64 } }, "A", "minor" },
    };
    for (const auto& row : rows)
        for (double rate : { 44100.0, 48000.0 })
        {
            SCOPED_TRACE(juce::String(row.what) + " at " + juce::String(rate));
            // Eight chords of 2 s make 16 s: the four-chord progression falls whole into each
            // half, so both halves must give the same key.
            const auto perChord = (juce::int64) (2 * rate);
            const auto& chords = row.chords;
            const auto file = wavOf(juce::String(row.what).removeCharacters(" ") + juce::String((int) rate), perChord * 8, 1, rate,
                                    [&](int, juce::int64 i) {
                                        const auto& chord = chords[(size_t) ((i / perChord) % 4)];
                                        const auto t = (double) i / rate;
                                        double v = 0.0;
                                        for (const auto note : chord)
                                            v += std::sin(twoPi * 440.0 * std::pow(2.0, (note - 69.0) / 12.0) * t);
                                        // The envelope restarts at every multiple of 0.5 s and
                                        // falls to exp(-1), about 0.37, before the next strike.
                                        return (float) (0.15 * v * std::exp(-2.0 * std::fmod(t, 0.5)));
                                    }, 16);
            const auto halves = tempojobs::analyzeKey(params(file), *formats, {})["segments"];
            ASSERT_EQ(halves.size(), 2) << juce::JSON::toString(halves);
            const auto region = tempo::analyzeRegionAudio({ file, 0.0, 16.0, 0.0, true }, "key", {})["keySignature"];
            for (const auto& key : { halves[0], halves[1], region })
            {
                EXPECT_EQ(key["root"].toString(), row.root) << juce::JSON::toString(key);
                EXPECT_EQ(key["quality"].toString(), row.quality) << juce::JSON::toString(key);
                EXPECT_TRUE((bool) key["clear"]) << juce::JSON::toString(key);
                // A floor of its own beside the clear flag: lowering the threshold elsewhere would
                // not let a weak reading of these plain chords pass.
                EXPECT_GE((double) key["confidence"], 0.5) << juce::JSON::toString(key);
            }
        }
}
} // namespace
} // namespace tarnvelle::test

namespace tarnvelle::test
{
namespace
{
// Every beat lies on an onset of the material, within 5 ms of the onset's
// sample, and a beat on the file's first sample is found: clicks and a drum
// loop at several tempos and rates, some starting on their first sample.
// Beats used to come a frame (23 ms) early and never on the first sample.
TEST_F(Tempo, BeatsLandOnTheOnsetsSampleAtEveryTempoAndRate)
{
    // In seconds: 5 ms is 80 samples at 16,000 Hz and 480 at 96,000 Hz, so the demand is on time
    // and not on a number of samples.
    constexpr double tolerance = 0.005;
    struct Row
    {
        bool drums;
        // The onset grid is startSec plus whole multiples of 60 / bpm; the file is silent before
        // startSec.
        double bpm, rate, startSec;
    };
    const Row rows[] = {
        { false, 120.0, 44100.0, 0.0 },  { false, 100.0, 48000.0, 0.3 }, { false, 128.0, 22050.0, 0.0 },
        { false, 90.0, 16000.0, 0.137 }, { true, 120.0, 44100.0, 0.0 },  { true, 96.0, 48000.0, 0.25 },
        { true, 140.0, 16000.0, 0.0 },   { true, 110.0, 22050.0, 0.061 }, { true, 128.0, 32000.0, 0.0 },
        { false, 128.0, 96000.0, 0.0 },
    };
    for (const auto& row : rows)
    {
        const auto what = juce::String(row.drums ? "drums" : "clicks") + " at " + juce::String(row.bpm) + " BPM, "
                          + juce::String(row.rate) + " Hz, from " + juce::String(row.startSec) + " s";
        SCOPED_TRACE(what);
        const auto period = 60.0 / row.bpm;
        const auto rate = row.rate, start = row.startSec;
        const double seconds = 16.0;
        // The row's description, less blanks and punctuation, is also the file name, so each row
        // gets a file of its own.
        const auto file = wavOf(what.removeCharacters(" ,."), (juce::int64) (seconds * rate), 1, rate, [&](int, juce::int64 i) {
            const auto t = (double) i / rate - start;
            if (t < 0.0)
                return 0.0f;
            // The drum loop takes a sample index, so the time since the start is turned back into
            // one. Rounding matters where the start is not a whole sample: 0.061 s at 22,050 Hz is
            // 1,345.05 samples, and truncating could slip by a sample.
            if (row.drums)
                return drumsAt((juce::int64) std::llround(t * rate), rate, period);
            const auto since = std::fmod(t, period);
            return since < 0.02 ? (float) (0.8 * std::exp(-since * 200.0) * std::sin(twoPi * 1000.0 * since)) : 0.0f;
        });
        const auto reply = tempojobs::analyzeBeats(params(file), *formats, {});
        ASSERT_TRUE(reply["beatTimesSec"].isArray()) << juce::JSON::toString(reply);
        const auto& beats = *reply["beatTimesSec"].getArray();
        // Counts the grid points up to the end of the file, both ends included. At 120 BPM from 0
        // that is 33, the last one at 16.0 s, just past the audio. The allowance of two covers
        // that one and one more missed beat.
        const auto onsets = (int) std::floor((seconds - start) / period) + 1;
        EXPECT_GE(beats.size(), onsets - 2) << juce::JSON::toString(reply["beatTimesSec"]);
        // The loop's hats make every eighth an onset: a beat may be on any.
        const auto spacing = row.drums ? period / 2.0 : period;
        double worst = 0.0;
        for (const auto& beat : beats)
        {
            // Snaps the beat to the nearest grid point: with start 0 and spacing 0.5, a beat at
            // 1.003 s gives round(2.006) = 2, so the onset is at 1.0 s and the error 3 ms.
            const auto onset = start + std::round(((double) beat - start) / spacing) * spacing;
            worst = std::max(worst, std::abs((double) beat - onset));
        }
        EXPECT_LE(worst, tolerance) << juce::JSON::toString(reply["beatTimesSec"]);
        // The count check above does not stop the test when it fails, so the list may still be
        // empty here.
        if (start == 0.0 && ! beats.isEmpty())
        {
            EXPECT_NEAR((double) beats[0], 0.0, tolerance) << juce::JSON::toString(reply["beatTimesSec"]);
        }
    }
}
} // namespace
} // namespace tarnvelle::test

namespace tarnvelle::test
{
namespace
{
// Progressions in several keys and modes, two seconds a chord over its root
// an octave down, played two ways: struck on every beat with partials
// falling as 1/k, and sustained with eight equal partials, as an organ
// does. Each half names the key's tonic and mode; the relative minor's
// chords in a major order (Am - F - C - G) read as the major key. Sustained,
// D minor with its A-major dominant was read as A major (and i - VI - V - i
// as B-flat major): the dominant's root is also the tonic's third partial,
// and the chords of such audio were read as a single one.
TEST_F(Tempo, KeysOfProgressionsWithOvertonesNameTheirTonic)
{
    // Degrees in semitones above the tonic, minor or major triads.
    using Progression = std::vector<std::pair<int, bool>>;
    // Each pair is a degree and whether its triad is minor. The last progression is counted from
    // its major tonic, so it opens on degree 9, the A minor chord of C major.
    const Progression iViV { { 0, true }, { 7, false }, { 0, true }, { 7, false } },
        iVIVi { { 0, true }, { 8, false }, { 7, false }, { 0, true } },
        iivVi { { 0, true }, { 5, true }, { 7, false }, { 0, true } },
        IIVVI { { 0, false }, { 5, false }, { 7, false }, { 0, false } },
        viIVIV { { 9, true }, { 5, false }, { 0, false }, { 7, false } };
    struct Row
    {
        const char* what;
        int tonic;
        // A reference to one of the progressions above, which outlive the rows.
        const Progression& chords;
        const char* root;
        const char* quality;
    };
    // The tonic is a MIDI note and the root is the name the file job must give, in its sharp
    // spelling, hence A# for B-flat.
    const Row rows[] = {
        { "D minor i-V-i-V", 62, iViV, "D", "minor" },     { "D minor i-VI-V-i", 62, iVIVi, "D", "minor" },
        { "D minor i-iv-V-i", 62, iivVi, "D", "minor" },   { "E minor i-V-i-V", 64, iViV, "E", "minor" },
        { "C minor i-VI-V-i", 60, iVIVi, "C", "minor" },   { "A minor i-iv-V-i", 57, iivVi, "A", "minor" },
        { "C major I-IV-V-I", 60, IIVVI, "C", "major" },   { "G major I-IV-V-I", 55, IIVVI, "G", "major" },
        { "B-flat major I-IV-V-I", 58, IIVVI, "A#", "major" }, { "Am-F-C-G", 60, viIVIV, "C", "major" },
    };
    const double rate = 44100.0;
    const auto perChord = (juce::int64) (2 * rate);
    for (const auto& row : rows)
        for (const bool sustained : { false, true })
        {
            SCOPED_TRACE(juce::String(row.what) + (sustained ? ", sustained" : ", struck"));
            std::vector<std::vector<double>> chords;
            for (const auto& [degree, minor] : row.chords)
            {
                // Roots from 67 up drop an octave, which keeps the chords in one register: the
                // dominant of D is 62 + 7 = 69 and becomes 57. The pitch class, which is what
                // names the key, is unchanged.
                auto root = row.tonic + degree;
                while (root >= 67)
                    root -= 12;
                // The bass an octave below the root, the root, a third of 3 or 4 semitones, and
                // the fifth.
                chords.push_back({ root - 12.0, (double) root, root + (minor ? 3.0 : 4.0), root + 7.0 });
            }
            // Every pass uses the same file name, so both analyses of a pass must be done before
            // the next pass writes its own audio.
            const auto file = wavOf("progression", perChord * 8, 1, rate, [&](int, juce::int64 i) {
                const auto& chord = chords[(size_t) ((i / perChord) % 4)];
                const auto t = (double) i / rate;
                double v = 0.0;
                for (const auto note : chord)
                {
                    const auto f = 440.0 * std::pow(2.0, (note - 69.0) / 12.0);
                    // Partials at or above half the sample rate would fold back as false pitches,
                    // so the loop stops below it. With these notes the highest is about 4.4 kHz,
                    // and all eight sound.
                    for (int k = 1; k <= 8 && k * f < rate / 2.0; ++k)
                        v += std::sin(twoPi * k * f * t) / (sustained ? 2.0 : k);
                }
                // Sustained, 4 notes of 8 partials at one half sum to 16 at most, and 0.05 brings
                // that to 0.8. Struck, the envelope restarts on each beat.
                return (float) (sustained ? 0.05 * v : 0.1 * v * std::exp(-2.0 * std::fmod(t, 0.5)));
            }, 16);
            const auto halves = tempojobs::analyzeKey(params(file), *formats, {})["segments"];
            ASSERT_EQ(halves.size(), 2) << juce::JSON::toString(halves);
            for (int h = 0; h < 2; ++h)
            {
                EXPECT_EQ(halves[h]["root"].toString(), row.root) << h << " " << juce::JSON::toString(halves);
                EXPECT_EQ(halves[h]["quality"].toString(), row.quality) << h << " " << juce::JSON::toString(halves);
            }
            // The region's own key analysis, spelled with its flats.
            const auto region = tempo::analyzeRegionAudio({ file, 0.0, 16.0, 0.0, true }, "key", {})["keySignature"];
            // Among these roots only A# has a flat spelling to translate; the others are naturals
            // and read the same in both tables.
            EXPECT_EQ(region["root"].toString(), juce::String(row.root) == "A#" ? "Bb" : row.root) << juce::JSON::toString(region);
            EXPECT_EQ(region["quality"].toString(), row.quality) << juce::JSON::toString(region);
        }
}
} // namespace
} // namespace tarnvelle::test
