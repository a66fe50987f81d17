/*
 * Renders the synthesizer offline from lists of timed MIDI events and measures the audio or the
 * voices it leaves behind: pitch, envelope times, velocity, voice stealing, limiting, arpeggiator
 * timing, low sample rates and a null against a stored rendering. A test makes a synth, sets its
 * parameters, renders and deinitialises it. Tests that need exact times render in short slices and
 * read the voice state between them. Two tests call the filter and math helpers directly, without
 * a synth.
 */
#include "instruments/SynthMath.h"
#include "instruments/SynthState.h"
#include "instruments/TarnvelleSynth.h"
#include "tests/instruments/InstrumentFixture.h"

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>

namespace tarnvelle::test
{
namespace
{
struct SynthTest : public InstrumentFixture
{
    TarnvelleSynth* make(double rate = 48000.0)
    {
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
        // function returns a pointer.
        auto* s = createInitialised<TarnvelleSynth>("SYNTH", rate, 256);
        EXPECT_NE(s, nullptr);
        return s;
    }

    // The newest voice: its start sample, from how far it has run.
    static int newestVoiceStart(TarnvelleSynth& s, int renderedUpTo)
    {
        // The highest sequence number among the sounding voices marks the newest. With 1100
        // samples rendered and a sampleCount of 100, it started at sample 1000. The result is -1
        // when nothing sounds, so callers must test for that before using it as a position.
        const instruments::SynthVoice* newest = nullptr;
        for (auto& v : s.getState().voices)
            if (v.sounding() && (newest == nullptr || v.sequence > newest->sequence))
                newest = &v;
        return newest != nullptr ? renderedUpTo - (int) newest->sampleCount : -1;
    }
};
} // namespace

TEST_F(SynthTest, NotesSoundAtTheirPitch)
{
    // Note 69 is 440 Hz. One range step doubles it to 880, and a fine tuning of 100 cents raises
    // it by a semitone: 440 * 2^(1/12) = 466.1638.
    const struct
    {
        const char* param;
        float value;
        double hz;
    } cases[] = { { nullptr, 0, 440.0 }, { "osc1Range", 1, 880.0 }, { "osc1Fine", 100, 466.1638 } };

    for (auto& c : cases)
    {
        auto* s = make();
        set(*s, "osc1Shape", 1);
        if (c.param != nullptr)
            set(*s, c.param, c.value);
        auto out = renderNew(*s, 48000, { { 0, on(69) } });
        // Counting starts at sample 4800 to leave out the first 0.1 s. The tolerance of 0.1
        // percent is 0.44 Hz at 440 Hz, far less than a semitone.
        EXPECT_NEAR(zeroCrossingFrequency(out, 4800, 48000, 48000.0), c.hz, c.hz * 0.001) << (c.param ? c.param : "note 69");
        s->deinitialise();
    }
}

TEST_F(SynthTest, EnvelopeStagesEndOnTime)
{
    auto* s = make();
    set(*s, "osc1Level", 10);
    set(*s, "env2Attack", 50);
    set(*s, "env2Decay", 80);
    set(*s, "env2Sustain", 50);
    set(*s, "env2Release", 120);
    juce::AudioBuffer<float> out(2, 48000);
    out.clear();

    // 1 ms blocks: record the block in which each stage ends.
    int attackEnd = -1, decayEnd = -1, releaseEnd = -1;
    for (int ms = 0; ms < 400; ++ms)
    {
        // Event positions count from the start of the buffer, not of the slice: the note-off at 48
        // * 200 = 9600 belongs to the block where ms is 200. The same list can therefore go to
        // each call.
        render(*s, out, ms * 48, 48, { { 0, on(60) }, { 48 * 200, off(60) } }, 48);
        // With a single note played, the test relies on it taking the first voice.
        auto& v = s->getState().voices[0];
        // The stage is read after the block has run, so the end time is ms + 1: an attack of 50 ms
        // that ends within block 49 is recorded as 50.
        if (attackEnd < 0 && v.ampStage >= 2)
            attackEnd = ms + 1;
        if (decayEnd < 0 && v.ampStage >= 3)
            decayEnd = ms + 1;
        // Stage 0 means the voice is idle. The time is counted from the note-off at 200 ms, so a
        // release that ends within block 319 gives 120.
        if (releaseEnd < 0 && ms >= 200 && v.ampStage == 0)
            releaseEnd = ms + 1 - 200;
    }
    EXPECT_NEAR(attackEnd, 50, 1);
    EXPECT_NEAR(decayEnd - attackEnd, 80, 1);
    EXPECT_NEAR(releaseEnd, 120, 1);
    s->deinitialise();
}

TEST_F(SynthTest, PeaksFollowTheVelocityCurve)
{
    const float v = 64.0f / 127.0f;
    // The expected value is the peak at velocity 64 divided by the peak at 127. Curve 0 ignores
    // velocity, 50 follows it linearly (64 / 127 = 0.504) and 100 follows its square (0.254).
    const struct
    {
        float curve;
        float expected;
    } cases[] = { { 0, 1.0f }, { 50, v }, { 100, v * v } };

    auto peakFor = [this](float curve, int velocity)
    {
        auto* s = make();
        set(*s, "osc1Level", 10);
        set(*s, "env2Velocity", curve);
        auto out = renderNew(*s, 9600, { { 0, on(60, velocity) } });
        s->deinitialise();
        // The first 2400 samples, 50 ms, are left out so that the onset does not decide the peak.
        return peak(out, 2400, 9600);
    };

    for (auto& c : cases)
        EXPECT_NEAR(peakFor(c.curve, 64) / peakFor(c.curve, 127), c.expected, c.expected * 0.01) << c.curve;
}

TEST_F(SynthTest, TheTwentyFifthNoteFadesTheQuietestVoice)
{
    auto* s = make();
    std::vector<Event> events;
    for (int k = 0; k < 24; ++k)
        events.push_back({ 0, on(40 + k) });
    // Releasing note 45 early makes it the quietest voice by sample 4800, when the twenty-fifth
    // note arrives. Its release must still be running then, or there would be no voice of that
    // note left to fade.
    events.push_back({ 100, off(45) });
    events.push_back({ 4800, on(80) });

    juce::AudioBuffer<float> out(2, 9600);
    out.clear();
    // Stopping at 4801 renders just one sample past the new note, so the stolen voice is caught at
    // the beginning of its fade.
    render(*s, out, 0, 4801, events, 64);

    int fading = 0;
    for (auto& voice : s->getState().voices)
        if (voice.sounding() && voice.stolen())
        {
            ++fading;
            EXPECT_EQ(voice.note, 45);
            // 240 samples are 5 ms at 48 kHz.
            EXPECT_EQ(voice.fadeLength, 240);
        }
    EXPECT_EQ(fading, 1);

    // Another 240 samples cover the whole fade, after which the stolen note must be gone.
    render(*s, out, 4801, 240, events, 64);
    for (auto& voice : s->getState().voices)
        EXPECT_FALSE(voice.sounding() && voice.note == 45);
    s->deinitialise();
}

TEST_F(SynthTest, OutputStaysUnderTheLimiterTimesTheControllerGain)
{
    for (int volume : { 127, 64 })
    {
        auto* s = make();
        set(*s, "drive", 100);
        set(*s, "volume", 100);
        std::vector<Event> events { { 0, cc(7, volume) } };
        for (int k = 0; k < 24; ++k)
            events.push_back({ 0, on(30 + 3 * k) });
        auto out = renderNew(*s, 24000, events);
        // Controller 7 acts as a squared gain: 64 gives (64 / 127)^2 = 0.254, so the bound falls
        // from 0.85 to about 0.216. A gain applied before the limiter would not lower the ceiling
        // this way.
        const float gain = std::pow(volume / 127.0f, 2.0f);
        EXPECT_LE(peak(out), 0.85f * gain + 1e-6f);
        // The lower bound shows that the patch is loud enough to make the upper one meaningful;
        // silence would pass the first check.
        EXPECT_GT(peak(out), 0.5f * gain);
        s->deinitialise();
    }
}

TEST_F(SynthTest, TheStoppedArpeggiatorStepsEveryQuarterBeatFromTheNoteOn)
{
    auto* s = make();
    set(*s, "arpEnabled", 1);
    set(*s, "arpRate", 2);
    const int noteAt = 1000;
    std::vector<Event> events { { noteAt, on(60) }, { noteAt, on(64) } };
    juce::AudioBuffer<float> out(2, 32000);
    out.clear();

    std::vector<int> steps;
    for (int start = 0; start < 26000; start += 100)
    {
        render(*s, out, start, 100, events, 100);
        const int stepStart = newestVoiceStart(*s, start + 100);
        // A voice is seen in many slices, so its start is stored only when it differs from the
        // last one.
        if (stepStart >= 0 && (steps.empty() || steps.back() != stepStart))
            steps.push_back(stepStart);
    }

    ASSERT_GE(steps.size(), 4u);
    EXPECT_EQ(steps[0], noteAt);
    // At 120 BPM a beat is 24000 samples and a quarter of it 6000. Steps are thus due at 1000,
    // 7000, 13000, 19000 and 25000, counted from the note-on because the transport is stopped.
    for (size_t i = 1; i < steps.size(); ++i)
        EXPECT_NEAR(steps[i] - steps[i - 1], 6000, 1);
    s->deinitialise();
}

TEST_F(SynthTest, PlayingArpeggioStepsStayOnTheGridAcrossALoopJump)
{
    auto* s = make();
    set(*s, "arpEnabled", 1);
    set(*s, "arpRate", 4); // a sixteenth of a beat: 1500 samples at 120 BPM
    juce::AudioBuffer<float> out(2, 48000);
    out.clear();

    // Plays count samples from buffer position from, with the transport standing at the given
    // seconds there, and returns the transport time of each new step. Calling it again with an
    // earlier time but a later buffer position makes the loop jump.
    auto playFrom = [&](double seconds, int from, int count, std::vector<Event> events)
    {
        std::vector<double> stepTimes;
        for (int start = from; start < from + count; start += 64)
        {
            // The last argument is the transport time at buffer position 0. For the second call it
            // is 0.2003 - 9000 / 48000 = 0.0128 s, which puts sample 9000 at 0.2003 s.
            render(*s, out, start, 64, events, 64, 48000.0, true, seconds - from / 48000.0);
            const int stepStart = newestVoiceStart(*s, start + 64);
            const double t = seconds + (stepStart - from) / 48000.0;
            if (stepStart >= 0 && (stepTimes.empty() || std::abs(stepTimes.back() - t) > 1e-9))
                stepTimes.push_back(t);
        }
        return stepTimes;
    };

    auto before = playFrom(1.01, 0, 9000, { { 0, on(60) }, { 0, on(67) } });
    auto after = playFrom(0.2003, 9000, 9000, {});

    ASSERT_GE(before.size(), 4u);
    ASSERT_GE(after.size(), 4u);
    // Checking begins with the second entry of each list. The first may be off the grid: playing
    // starts between two grid lines, and after the jump the newest voice can still be one from
    // before it.
    for (auto* list : { &before, &after })
        for (size_t i = 1; i < list->size(); ++i)
        {
            // A sixteenth of a beat lasts 0.5 / 16 = 0.03125 s, so a step at 1.03125 s is number
            // 33. One sample is 1 / 1500 of a step; the factor 1.01 leaves room for rounding.
            const double steps = (*list)[i] / 0.03125;
            EXPECT_NEAR(steps, std::round(steps), 1.0 / 1500.0 * 1.01) << (*list)[i];
        }
    s->deinitialise();
}

TEST_F(SynthTest, RawNotesAboveTheMidiRangeChangeNothing)
{
    auto* s = make();
    set(*s, "arpEnabled", 1);
    // The messages are built from bytes because 200 is over 127, the highest value a MIDI data
    // byte may have.
    const juce::uint8 raw[] = { 0x90, 200, 100 };
    const juce::uint8 rawOff[] = { 0x80, 200, 0 };
    auto out = renderNew(*s, 4800, { { 0, juce::MidiMessage(raw, 3) }, { 10, juce::MidiMessage(rawOff, 3) } });
    EXPECT_EQ(peak(out), 0.0f);
    // The held notes are checked as well as the sound: a note kept there would stay with the
    // arpeggiator although nothing was heard.
    EXPECT_TRUE(s->getState().heldNotes.empty());
    s->deinitialise();

    // A second synth without the arpeggiator switched on takes the same note by the direct way to
    // the voices.
    auto* direct = make();
    out = renderNew(*direct, 4800, { { 0, juce::MidiMessage(raw, 3) } });
    EXPECT_EQ(peak(out), 0.0f);
    direct->deinitialise();
}

TEST_F(SynthTest, LowRatesKeepDefaultAndHighestCutoffsFinite)
{
    // Half the sample rate is 11025 and 16000 Hz here, so a cutoff of 20000 Hz lies above what
    // either rate can represent. Filter coefficients worked out from it unlimited could make the
    // output blow up.
    for (double rate : { 22050.0, 32000.0 })
        for (float cutoff : { 20000.0f, 20.0f })
        {
            auto* s = make(rate);
            set(*s, "lpfCutoff", cutoff == 20.0f ? 20000.0f : 20000.0f);
            set(*s, "hpfCutoff", cutoff);
            set(*s, "lpfSlope", 24);
            set(*s, "hpfSlope", 24);
            set(*s, "lpfResonance", 100);
            set(*s, "lpfEnvAmount", 100);
            set(*s, "osc1Shape", 3);
            auto out = renderNew(*s, (int) rate * 2, { { 0, on(100) }, { 0, on(30) } }, 2, 256, rate);
            // Finiteness has its own check because comparisons with NaN are false, so a peak found
            // by comparing could miss it.
            bool finite = true;
            for (int i = 0; i < out.getNumSamples(); ++i)
                finite = finite && std::isfinite(out.getSample(0, i));
            EXPECT_TRUE(finite) << rate;
            EXPECT_LE(peak(out), 0.85f);
            s->deinitialise();
        }
}

TEST_F(SynthTest, FilterSlopesChooseTheirStages)
{
    // Slopes halfway between two multiples of 6 take the stages of the steeper one: 9 gives the
    // same as 12, and 21 the same as 24. Below 9 there is no resonant stage.
    const struct
    {
        float slope;
        bool resonant;
        int extra;
    } cases[] = { { 0, false, 0 }, { 6, false, 1 }, { 9, true, 0 }, { 12, true, 0 }, { 15, true, 1 }, { 21, true, 2 }, { 24, true, 2 } };
    for (auto& c : cases)
    {
        const auto sections = instruments::synthFilterSections(c.slope);
        EXPECT_EQ(sections.resonantStage, c.resonant) << c.slope;
        EXPECT_EQ(sections.extraStage, c.extra) << c.slope;
    }
}

// The synthesizer's sound stays what it was while its arithmetic changes: a
// reference rendering of patches that reach every stage (envelopes rising,
// falling and released, both amplifier curves, modulation of pitch, shape,
// amplifier and cutoffs from each source, drift, dust, wheel, bend, drive,
// ring, noise, stolen voices) nulls against today's output within -90 dB of
// each patch's peak. TARNVELLE_WRITE_SYNTH_REFERENCE=1 writes the reference
// (24-bit FLAC, 16 kHz) from the build under test instead.
TEST_F(SynthTest, OutputNullsAgainstTheReferenceRendering)
{
    constexpr double rate = 16000.0;
    constexpr int length = 8000; // half a second a patch
    struct Patch
    {
        const char* name;
        std::vector<std::pair<const char*, float>> params;
        std::vector<Event> events;
    };
    const auto at = [](double seconds) { return (int) (seconds * rate); };
    const auto bend = [](int value) { return juce::MidiMessage::pitchWheel(1, value); };
    // Twenty-six notes start 150 samples apart, the last at 3750, with velocities rising from 60
    // to 85. The note-off at 0.3 s, sample 4800, comes after them, so the list stays in time
    // order.
    std::vector<Event> stealing;
    for (int k = 0; k < 26; ++k)
        stealing.push_back({ k * 150, on(40 + k, 60 + k) });
    stealing.push_back({ at(0.3), off(41) });
    const Patch patches[] = {
        { "default chord", {}, { { 0, on(48, 100) }, { 0, on(55, 100) }, { 0, on(60, 100) }, { 0, on(64, 100) },
                                 { at(0.25), off(48) }, { at(0.25), off(55) }, { at(0.25), off(60) }, { at(0.25), off(64) } } },
        { "sharp amplifier curve and soft velocities",
          { { "vcaShape", 0 }, { "env2Velocity", 100 }, { "env2Attack", 40 }, { "env2Decay", 60 }, { "env2Sustain", 40 },
            { "env2Release", 120 } },
          { { 0, on(60, 40) }, { 0, on(67, 110) }, { at(0.3), off(60) }, { at(0.3), off(67) } } },
        { "round amplifier curve, drive, pulse and ring",
          { { "vcaShape", 100 }, { "drive", 70 }, { "osc1Shape", 1 }, { "osc2Level", 60 }, { "osc2Shape", 2 },
            { "osc2PulseWidth", 30 }, { "ringMod", 40 }, { "osc2Range", 1 }, { "osc2Fine", -13 } },
          { { 0, on(45) }, { 0, on(57) }, { at(0.2), off(45) } } },
        { "LFO to pitch and shape",
          { { "modSource", 2 }, { "modDepth", 25 }, { "modDestOsc1Pitch", 1 }, { "modDestOsc2Pitch", 1 },
            { "modDestOsc1Shape", 1 }, { "lfoRate", 9 }, { "lfoShape", 1 }, { "osc1Shape", 2 }, { "osc2Level", 50 } },
          { { 0, on(60) }, { at(0.05), on(64) }, { at(0.35), off(60) } } },
        { "filter envelope to pitch, amplifier and cutoff",
          { { "modSource", 0 }, { "modDepth", 40 }, { "modDestOsc1Pitch", 1 }, { "modDestVca", 1 },
            { "modDestLpfCutoff", 1 }, { "lpfCutoff", 2000 }, { "lpfEnvAmount", 50 }, { "lpfSlope", 24 }, { "hpfSlope", 6 },
            { "env1Attack", 30 }, { "env1Decay", 150 }, { "env1Sustain", 30 }, { "env1Release", 100 }, { "lpfResonance", 60 } },
          { { 0, on(50) }, { at(0.1), on(62) }, { at(0.28), off(50) }, { at(0.28), off(62) } } },
        { "drift, dust, wheel and bend",
          { { "drift", 100 }, { "dust", 60 }, { "osc1Fine", 7 } },
          { { 0, cc(1, 90) }, { 0, on(52) }, { 0, on(59) }, { at(0.1), bend(12000) }, { at(0.3), bend(8192) },
            { at(0.32), off(52) } } },
        { "random LFO to the amplifier, noise, key-tracked high-pass",
          { { "lfoShape", 3 }, { "lfoRate", 20 }, { "modSource", 2 }, { "modDepth", 60 }, { "modDestVca", 1 },
            { "osc2Shape", 3 }, { "osc2Level", 30 }, { "hpfCutoff", 300 }, { "hpfKeyTracking", 50 }, { "hpfSlope", 18 } },
          { { 0, on(72) }, { at(0.2), on(36, 30) }, { at(0.4), off(72) } } },
        { "velocity source and stolen voices", { { "modSource", 3 }, { "modDepth", 50 }, { "modDestOsc2Pitch", 1 },
                                                 { "osc2Level", 40 } }, stealing },
    };

    // The patches lie end to end in one mono buffer, each 8000 samples long. Adding, removing or
    // reordering patches shifts these positions, so the reference must then be written anew.
    juce::AudioBuffer<float> rendered(1, length * (int) std::size(patches));
    int offset = 0;
    for (const auto& patch : patches)
    {
        // Each patch gets a new synth so that no voice or parameter carries over. Noise and drift
        // must also begin alike in each run, since the comparison goes sample by sample.
        auto* s = make(rate);
        for (const auto& [id, value] : patch.params)
            set(*s, id, value);
        auto out = renderNew(*s, length, patch.events, 2, 256, rate);
        rendered.copyFrom(0, offset, out, 0, 0, length);
        offset += length;
        s->deinitialise();
    }

    const juce::File reference(TARNVELLE_SYNTH_REFERENCE);
    juce::FlacAudioFormat flac;
    if (juce::SystemStats::getEnvironmentVariable("TARNVELLE_WRITE_SYNTH_REFERENCE", {}).isNotEmpty())
    {
        // JUCE opens an existing file for output at its end, so the old reference has to go first
        // or the new one would be appended to it.
        reference.deleteFile();
        std::unique_ptr<juce::AudioFormatWriter> writer(
            flac.createWriterFor(reference.createOutputStream().release(), rate, 1, 24, {}, 8));
        ASSERT_NE(writer, nullptr);
        ASSERT_TRUE(writer->writeFromAudioSampleBuffer(rendered, 0, rendered.getNumSamples()));
        // GTEST_SKIP returns from the test, so a freshly written reference is not compared with
        // the rendering it came from. The writer finishes the file when it is destroyed on the way
        // out.
        GTEST_SKIP() << "wrote " << reference.getFullPathName();
    }
    std::unique_ptr<juce::AudioFormatReader> reader(flac.createReaderFor(reference.createInputStream().release(), true));
    ASSERT_NE(reader, nullptr) << reference.getFullPathName();
    // Equal lengths are required before comparing, as the same offsets index both buffers.
    ASSERT_EQ(reader->lengthInSamples, rendered.getNumSamples());
    juce::AudioBuffer<float> expected(1, rendered.getNumSamples());
    reader->read(&expected, 0, expected.getNumSamples(), 0, true, false);

    offset = 0;
    for (const auto& patch : patches)
    {
        SCOPED_TRACE(patch.name);
        const auto peakLevel = expected.getMagnitude(0, offset, length);
        float residual = 0.0f;
        for (int i = offset; i < offset + length; ++i)
            residual = std::max(residual, std::abs(rendered.getSample(0, i) - expected.getSample(0, i)));
        // The residual is judged relative to this peak, so a nearly silent patch would prove
        // nothing.
        EXPECT_GT(peakLevel, 0.01f);
        // At -90 dB a peak of 0.5 allows a residual of about 0.000016. The floor of -400 matters
        // for a perfect null: with JUCE's default of -100, a peak of 0.1 (-20 dB) would give -80
        // and fail.
        EXPECT_LT(juce::Decibels::gainToDecibels(residual, -400.0f) - juce::Decibels::gainToDecibels(peakLevel), -90.0f)
            << "residual " << residual << " against a peak of " << peakLevel;
        offset += length;
    }
}

// The cheap tanh and power of two the per-sample paths use stay within
// three parts in ten million of the library's, over and past the range they meet,
// and keep tanh's sign, its zero and its limits.
TEST_F(SynthTest, CheapElementaryFunctionsMatchTheLibrary)
{
    double worstTanh = 0.0, worstExp2 = 0.0;
    // Counting in integers keeps the 0.0001 steps from adding up rounding errors.
    for (int k = -200000; k <= 200000; ++k)
    {
        const float x = (float) k * 1.0e-4f; // -20 .. 20
        worstTanh = std::max(worstTanh, std::abs((double) instruments::tanhApprox(x) - std::tanh((double) x)));
        const double exact = std::exp2((double) x);
        // The error is relative here because the values run from 2^-20 to 2^20; tanh stays within
        // 1, so its absolute error serves.
        worstExp2 = std::max(worstExp2, std::abs((double) instruments::exp2Approx(x) - exact) / exact);
    }
    EXPECT_LT(worstTanh, 2.0e-7);
    EXPECT_LT(worstExp2, 3.0e-7);
    EXPECT_EQ(instruments::tanhApprox(0.0f), 0.0f);
    EXPECT_EQ(instruments::tanhApprox(1.0e4f), 1.0f);
    EXPECT_EQ(instruments::tanhApprox(-1.0e4f), -1.0f);
    EXPECT_LT(instruments::tanhApprox(-1.0e-3f), 0.0f);
    EXPECT_EQ(instruments::exp2Approx(10.0f), 1024.0f);
}
} // namespace tarnvelle::test
