/*
 * Renders MIDI through the instrument sampler and the drum sampler and checks the voices in their
 * render state as well as the sound. A test writes instruments into the shared store's temporary
 * folder, then creates a plugin whose state names one. The helpers wait for the content before
 * they initialise the plugin, so instruments must be installed before the helper is called.
 * Expected pitches and gains are worked out from the rates and levels written to the zone files.
 */
#include "instruments/DrumSamplerRenderState.h"
#include "instruments/SamplerRenderState.h"
#include "instruments/TarnvelleDrumSampler.h"
#include "instruments/TarnvelleSampler.h"
#include "tests/instruments/InstrumentFixture.h"
#include "tests/instruments/SampleContentFixture.h"
#include "tests/support/WallClockScale.h"

#include <gtest/gtest.h>

namespace tarnvelle::test
{
namespace
{
struct SamplerTest : public InstrumentFixture
{
    SampleContent content;

    TarnvelleSampler* sampler(const juce::String& slot1, double rate = 48000.0)
    {
        auto state = audioengine::Plugin::create("INSTRUMENT_SAMPLER");
        state.setProperty("instrument1", slot1, nullptr);
        auto* s = create<TarnvelleSampler>("INSTRUMENT_SAMPLER", state);
        EXPECT_NE(s, nullptr);
        // The store knows the instrument by its canonical id. Waiting on an alias such as
        // "alto-sax" would find it unknown until the time ran out.
        SampleContent::waitFor(instruments::canonicalSamplerInstrumentId(slot1));
        s->initialise({ {}, rate, 256 });
        return s;
    }

    TarnvelleDrumSampler* drumSampler(const juce::String& kit, double rate = 48000.0)
    {
        auto state = audioengine::Plugin::create("DRUM_SAMPLER");
        state.setProperty("kit", kit, nullptr);
        auto* d = create<TarnvelleDrumSampler>("DRUM_SAMPLER", state);
        EXPECT_NE(d, nullptr);
        // The plugin is asked for the id because the store uses a prefixed form: "levelled" is
        // kept as "drum-kit:levelled".
        SampleContent::waitFor(d->getKitStoreId());
        d->initialise({ {}, rate, 256 });
        return d;
    }
};
} // namespace

TEST_F(SamplerTest, NotesPlayTheNearestZoneAtTheRightRate)
{
    content.install("two-zones", { { 60 }, { 64 } });
    auto* s = sampler("two-zones", 44100.0);
    auto& voices = s->getRenderState().voices;

    // Note 62 is two semitones from both zones, and the tie goes to the lower one. The increment
    // is the pitch ratio times the file rate over the output rate: for note 48 on root 60 it is
    // 0.5 * 48000 / 44100, about 0.544.
    const struct
    {
        int note, root;
        double increment;
    } cases[] = { { 62, 60, std::pow(2.0, 2.0 / 12.0) * 48000.0 / 44100.0 },
                  { 63, 64, std::pow(2.0, -1.0 / 12.0) * 48000.0 / 44100.0 },
                  { 72, 64, std::pow(2.0, 8.0 / 12.0) * 48000.0 / 44100.0 },
                  { 48, 60, 0.5 * 48000.0 / 44100.0 } };

    for (auto& c : cases)
    {
        auto out = renderNew(*s, 64, { { 0, on(c.note) } }, 2, 64, 44100.0);
        ASSERT_FALSE(voices.empty()) << c.note;
        EXPECT_EQ(voices.back().zone->rootNote, c.root) << c.note;
        EXPECT_NEAR(voices.back().increment, c.increment, 1e-12) << c.note;
        EXPECT_GT(peak(out), 0.0f);
        // Controller 123 is MIDI's all notes off, so that a case does not leave its note held for
        // the next.
        renderNew(*s, 64, { { 0, cc(123, 0) } }, 2, 64, 44100.0);
    }
    s->deinitialise();
}

TEST_F(SamplerTest, InstrumentIdsAndKitsResolveTheirStoreIds)
{
    auto* fresh = create<TarnvelleSampler>("INSTRUMENT_SAMPLER");
    EXPECT_EQ(fresh->slotInstrumentId(0), "grand-piano");
    // Slots count from 0 here but from 1 in the state, so slot 1 reads "instrument2".
    EXPECT_EQ(fresh->slotInstrumentId(1), "");

    auto state = audioengine::Plugin::create("INSTRUMENT_SAMPLER");
    state.setProperty("instrument2", "alto-sax", nullptr);
    auto* legacy = create<TarnvelleSampler>("INSTRUMENT_SAMPLER", state);
    EXPECT_EQ(legacy->slotInstrumentId(1), "saxophone-alto");

    auto* kit = create<TarnvelleDrumSampler>("DRUM_SAMPLER");
    EXPECT_EQ(kit->getKitStoreId(), "drum-kit:rx11-classic");
    kit->state.setProperty("kit", "lofi-kit", nullptr);
    EXPECT_EQ(kit->getKitStoreId(), "drum-kit:boom-bap-classic");
    // An empty kit means none, unlike a missing property, which gives the default kit.
    kit->state.setProperty("kit", "", nullptr);
    EXPECT_EQ(kit->getKitStoreId(), "");

    // A copy of the saved state keeps the choices.
    auto* copy = create<TarnvelleSampler>("INSTRUMENT_SAMPLER", legacy->state);
    EXPECT_EQ(copy->slotInstrumentId(1), "saxophone-alto");
    // The alias stays in the state as it was saved and is translated when the slot is read.
    EXPECT_EQ(copy->state["instrument2"].toString(), "alto-sax");
}

TEST_F(SamplerTest, AReplacedInstrumentFadesOutAndIsFreedAfterItsLastVoice)
{
    content.install("old-piano", { { 60 } });
    // The negative level makes the sign of the output tell which instrument is heard.
    content.install("new-piano", { { 60, 48000.0, 1, 4800, SampleContent::constant(-0.5f) } });
    auto* s = sampler("old-piano");

    juce::AudioBuffer<float> out(2, 4800);
    out.clear();
    render(*s, out, 0, 256, { { 0, on(60) } });

    s->state.setProperty("instrument1", "new-piano", nullptr);
    SampleContent::waitFor("new-piano");
    // A single frame is enough for the renderer to take up the new instrument and start fading the
    // old voice. The fade of 240 frames is 5 ms at 48 kHz.
    render(*s, out, 256, 1, {});
    auto& voices = s->getRenderState().voices;
    ASSERT_EQ(voices.size(), 1u);
    EXPECT_EQ(voices[0].fadeLength, 240);

    render(*s, out, 257, 256, { { 300, on(60) } });
    ASSERT_EQ(voices.size(), 1u);
    EXPECT_EQ(voices[0].data, instruments::SampleInstrumentStore::shared().get("new-piano").get());
    // The fade that began at frame 256 is over by frame 496, so frame 500 holds the new instrument
    // alone.
    EXPECT_LT(out.getSample(0, 500), 0.0f);

    // The last old voice has ended: the next reclaim tick releases the data.
    EXPECT_GE(s->retiredCount(), 1u);
    const auto since = juce::Time::getMillisecondCounter();
    // The release happens while the message loop runs, so waiting without running it would not
    // bring the count down.
    runMessageLoopUntil([&] { return s->retiredCount() == 0; }, 2000);
    EXPECT_EQ(s->retiredCount(), 0u);
    EXPECT_LE(juce::Time::getMillisecondCounter() - since, (juce::uint32) tarnvelle::test::scaledMs(1000));
    s->deinitialise();
}

TEST_F(SamplerTest, DrumKitHitsAreLevelledAndFilteredByVelocity)
{
    // In a kit the zone notes are slot numbers, not pitches: MIDI note 36 plays zone 0 and note 38
    // plays zone 1.
    content.install("drum-kit:levelled", { { 0, 48000.0, 1, 4800, SampleContent::constant(0.3f) },
                                            { 1, 48000.0, 1, 4800, SampleContent::constant(0.95f) } });
    auto* d = drumSampler("levelled", 32000.0);
    auto& voices = d->getRenderState().voices;

    renderNew(*d, 64, { { 0, on(36) }, { 0, on(38) }, { 1, on(36, 1) } }, 2, 64, 32000.0);
    ASSERT_EQ(voices.size(), 3u);
    // The zone with a peak of 0.3 is raised to 0.9, a gain of 3. The one at 0.95 is already above
    // that and keeps a gain of 1 instead of being turned down.
    EXPECT_NEAR(voices[0].gain, 0.9f / 0.3f, 1e-4);
    EXPECT_NEAR(voices[1].gain, 1.0f, 1e-6);
    EXPECT_EQ(voices[0].b0, 1.0f) << "full velocity at 32 kHz passes unfiltered";
    EXPECT_EQ(voices[0].a1, 0.0f);
    EXPECT_NE(voices[2].b0, 1.0f);

    // Notes without a slot or without a zone are ignored.
    renderNew(*d, 64, { { 0, on(39) }, { 0, on(56) }, { 0, on(60) }, { 0, on(42) } }, 2, 64, 32000.0);
    // The three earlier hits are still sounding, as their 4800 frames far outlast these short
    // blocks, so a fourth voice would show.
    EXPECT_EQ(voices.size(), 3u);
    d->deinitialise();
}

TEST_F(SamplerTest, RawNotesAboveTheMidiRangeChangeNothing)
{
    content.install("raw-notes", { { 60 } });
    auto* s = sampler("raw-notes");
    // Built from raw bytes because 200 is outside the 0 to 127 that a MIDI data byte can hold. The
    // note-off is sent too, so both paths meet the bad number.
    const juce::uint8 raw[] = { 0x90, 200, 100 };
    const juce::uint8 rawOff[] = { 0x80, 200, 0 };
    auto out = renderNew(*s, 480, { { 0, juce::MidiMessage(raw, 3) }, { 1, juce::MidiMessage(rawOff, 3) } });
    EXPECT_EQ(peak(out), 0.0f);
    EXPECT_TRUE(s->getRenderState().voices.empty());
    s->deinitialise();
}
} // namespace tarnvelle::test
