/*
 * Plays notes through whole edits instead of a bare plug-in: a MIDI clip on a track feeds an
 * instrument created from a state tree, and renderEdit returns the resulting audio. The sampler
 * tests install their own sample content first and wait until the store reports it ready, so that
 * loading cannot race the render. Pitch is then measured by zero crossings, and copies are
 * compared sample by sample.
 */
#include "instruments/TarnvelleSampler.h"
#include "tests/instruments/InstrumentFixture.h"
#include "tests/instruments/SampleContentFixture.h"

#include <gtest/gtest.h>

namespace tarnvelle::test
{
namespace
{
struct EndToEndTest : public InstrumentFixture
{
    SampleContent content;

    // A track playing note `note` for two beats through the plug-in of `state`.
    juce::AudioBuffer<float> renderNote(const juce::ValueTree& state, int note, double seconds)
    {
        auto& e = newEdit();
        auto track = e.insertNewAudioTrack(audioengine::TrackInsertPoint::atEnd(), nullptr);
        auto clip = track->insertMIDIClip("m", range(0.0, seconds));
        // The note is placed in beats but the clip is cut in seconds, so the note's length in
        // samples depends on the edit's tempo.
        clip->getSequence().addNote(note, audioengine::BeatPosition::fromBeats(0.0), audioengine::BeatDuration::fromBeats(2.0),
                                    100, 0, nullptr);
        // Index 0 puts the instrument at the head of the chain, ahead of any plug-in the new track
        // already holds.
        track->getPluginList().insertPlugin(state, 0);

        auto r = renderEdit(paramsFor(e, 0.0, seconds, 48000));
        EXPECT_TRUE(r.error.isEmpty()) << r.error;
        // Only the left channel is kept, which is the one zeroCrossingFrequency() reads.
        juce::AudioBuffer<float> out(1, (int) r.left.size());
        for (size_t i = 0; i < r.left.size(); ++i)
            out.setSample(0, (int) i, r.left[i]);
        return out;
    }
};
} // namespace

TEST_F(EndToEndTest, ASynthOnATrackPlaysItsRegionAtPitch)
{
    auto state = audioengine::Plugin::create("SYNTH");
    state.setProperty("osc1Shape", 1.0f, nullptr);
    auto out = renderNote(state, 69, 0.8);
    ASSERT_GT(out.getNumSamples(), 30000);
    // The window runs from 0.1 to 0.6 s, past the onset. The tolerance of 0.44 Hz is a thousandth
    // of the pitch, under two cents.
    EXPECT_NEAR(zeroCrossingFrequency(out, 4800, 28800, 48000.0), 440.0, 0.44);
}

TEST_F(EndToEndTest, ASamplerOnATrackSoundsItsInstalledZone)
{
    const double hz = 300.0;
    // Played at the zone's own note, 69, and at its own rate, so the 300 Hz sine should come out
    // untransposed.
    content.install("e2e-sine", { { 69, 48000.0, 1, 48000,
                                    [hz](int, int i) { return 0.5f * (float) std::sin(juce::MathConstants<double>::twoPi * hz * i / 48000.0); } } });
    auto state = audioengine::Plugin::create("INSTRUMENT_SAMPLER");
    state.setProperty("instrument1", "e2e-sine", nullptr);
    instruments::SampleInstrumentStore::shared().acquire("e2e-sine");
    ASSERT_EQ(SampleContent::waitFor("e2e-sine").state, instruments::ContentStatus::ready);

    auto out = renderNote(state, 69, 0.6);
    EXPECT_NEAR(zeroCrossingFrequency(out, 2400, 24000, 48000.0), hz, 0.3);
    EXPECT_GT(peak(out, 2400, 24000), 0.1f);
}
TEST_F(EndToEndTest, AnEditCopyKeepsTheChosenInstrumentsAndSoundsTheSame)
{
    content.install("acoustic-guitar", { { 60, 48000.0, 1, 24000, [](int, int i) { return 0.4f * (float) std::sin(i * 0.03); } } });
    content.install("drum-kit:copy-kit", { { 0, 48000.0, 1, 24000, [](int, int i) { return 0.6f * (float) std::sin(i * 0.01); } } });
    for (auto* id : { "acoustic-guitar", "drum-kit:copy-kit" })
    {
        instruments::SampleInstrumentStore::shared().acquire(id);
        ASSERT_EQ(SampleContent::waitFor(id).state, instruments::ContentStatus::ready) << id;
    }

    auto& e = newEdit();
    for (auto [type, property, value, note] : { std::tuple { "INSTRUMENT_SAMPLER", "instrument1", "nylon-guitar", 62 },
                                                std::tuple { "DRUM_SAMPLER", "kit", "copy-kit", 36 } })
    {
        auto track = e.insertNewAudioTrack(audioengine::TrackInsertPoint::atEnd(), nullptr);
        auto clip = track->insertMIDIClip("m", range(0.0, 0.5));
        clip->getSequence().addNote(note, audioengine::BeatPosition::fromBeats(0.0), audioengine::BeatDuration::fromBeats(0.5),
                                    100, 0, nullptr);
        auto state = audioengine::Plugin::create(type);
        state.setProperty(property, value, nullptr);
        track->getPluginList().insertPlugin(state, 0);
    }

    // createCopy() clones the whole tree, so the second edit shares no nodes with the first and
    // must find the chosen instruments in its own state.
    auto copy = audioengine::Edit::createEdit({ engine, e.state.createCopy(), {}, audioengine::Edit::forRendering, nullptr, 30, {} });
    ASSERT_NE(copy, nullptr);
    auto original = renderEdit(paramsFor(e, 0.0, 0.5, 48000));
    auto copied = renderEdit(paramsFor(*copy, 0.0, 0.5, 48000));
    ASSERT_EQ(original.left.size(), copied.left.size());
    // Without this check two silent renders would pass as equal.
    EXPECT_GT(*std::max_element(original.left.begin(), original.left.end()), 0.1f);
    // Exact float equality: the instruments must render the same samples on each run, with no
    // free-running noise or phase.
    EXPECT_EQ(original.left, copied.left);
    EXPECT_EQ(original.right, copied.right);
}
} // namespace tarnvelle::test
