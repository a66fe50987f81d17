// The base of the built-in plug-ins: parameters, restore, the render path in
// pieces with the key channels, preview MIDI and the tempo helpers.
#include "BuiltinFixture.h"

using namespace tarnvelle;
using namespace tarnvelle::test;

namespace
{
// Records every piece it is handed.
class ProbePlugin : public TarnvellePlugin
{
public:
    // The registry is not involved: probe() writes this type name into a state tree and constructs
    // the class itself.
    static constexpr const char* xmlTypeName = "testProbe";

    ProbePlugin(audioengine::PluginCreationInfo info, bool withKey) : TarnvellePlugin(info)
    {
        // The default of 0.25 differs from both range ends and from 0, so the restore tests can
        // tell a default from a clamped value and from text that parsed as 0.
        addFloatParam("level", "Level", -1.0f, 1.0f, 0.25f, 0.0f);
        addStringParam("label", "default text");
        if (withKey)
            addExternalKeyParam();
    }

    juce::String getName() const override { return "Probe"; }
    juce::String getPluginType() override { return xmlTypeName; }
    void prepareToPlay(double, int) override { ++prepares; }

    // The pointers are kept to compare addresses, so a test can check which part of its buffer a
    // piece viewed while that buffer is still in scope.
    struct Piece
    {
        int numSamples, channels, keys;
        double start, end;
        bool first, playing;
        const float *key0, *key1, *main0;
    };

    // Recording comes before the gain. Doubling the samples makes a call visible in the audio too,
    // so a test that expects untouched samples would notice one.
    void processBlock(juce::AudioBuffer<float>& b, int n) override
    {
        // An empty buffer has no channel 0 to point at, hence the null for main0.
        pieces.push_back({ n, b.getNumChannels(), numKeyChannels, blockStartTime, blockEndTime, firstBlock, blockIsPlaying,
                           keyChannels[0], keyChannels[1], b.getNumChannels() > 0 ? b.getReadPointer(0) : nullptr });
        for (int ch = 0; ch < b.getNumChannels(); ++ch)
            b.applyGain(ch, 0, n, 2.0f);
    }

    using TarnvellePlugin::blockStartTime;
    using TarnvellePlugin::blockIsPlaying;
    using TarnvellePlugin::freeRunSamples;

    std::vector<Piece> pieces;
    // Counts how often preparation reached the plug-in, which is how a test sees that an unusable
    // rate or block size was held back.
    int prepares = 0;
};

struct BaseTest : public BuiltinFixture
{
    // Makes a probe on the fixture's edit. The caller holds the reference, so several probes can
    // exist in turn; a state passed in reaches the base constructor, which is how saved values are
    // tested.
    juce::ReferenceCountedObjectPtr<ProbePlugin> probe(bool withKey = false, juce::ValueTree state = {})
    {
        if (! state.isValid())
            state = audioengine::Plugin::create(ProbePlugin::xmlTypeName);
        return new ProbePlugin({ edit(), state, true }, withKey);
    }

    // Sends a single context, however long, so that any splitting seen in the pieces was done by
    // applyToBuffer. The times t0 and t1 are in seconds and cover the n samples from start on.
    static void render(ProbePlugin& p, juce::AudioBuffer<float>& b, int start, int n, double t0, double t1, bool playing)
    {
        audioengine::MidiMessageArray midi(4);
        audioengine::PluginRenderContext rc(&b, juce::AudioChannelSet::stereo(), start, n, midi, range(t0, t1), playing, false);
        p.applyToBuffer(rc);
    }
};
} // namespace

TEST_F(BaseTest, LongBlocksArriveInPiecesWithInterpolatedTimesAndAdvancingKeys)
{
    auto p = probe(true);
    p->initialise({ {}, 48000.0, 512 });
    // Channels 0 and 1 are the main pair and 2 and 3 the key pair. With a prepared block size of
    // 512, 1300 samples split into 512 + 512 + 276.
    juce::AudioBuffer<float> b(4, 1300);
    b.clear();
    render(*p, b, 0, 1300, 1.0, 2.3, true);

    ASSERT_EQ(p->pieces.size(), 3u);
    const int sizes[] = { 512, 512, 276 };
    for (size_t i = 0; i < 3; ++i)
    {
        auto& piece = p->pieces[i];
        const int offset = 512 * (int) i;
        EXPECT_EQ(piece.numSamples, sizes[i]);
        EXPECT_EQ(piece.channels, 2);
        EXPECT_EQ(piece.keys, 2);
        // Times follow the share of samples done: the second piece starts at 1.0 + 1.3 * 512 /
        // 1300 = 1.512 s and ends at 2.024 s, where the third begins.
        EXPECT_NEAR(piece.start, 1.0 + 1.3 * offset / 1300.0, 1e-12);
        EXPECT_NEAR(piece.end, 1.0 + 1.3 * (offset + sizes[i]) / 1300.0, 1e-12);
        // Comparing addresses shows that main and key channels are views into the caller's buffer,
        // moved on by the same offset. A key pointer left at the block's start would pass for the
        // first piece and fail from the second on.
        EXPECT_EQ(piece.key0, b.getReadPointer(2) + offset);
        EXPECT_EQ(piece.key1, b.getReadPointer(3) + offset);
        EXPECT_EQ(piece.main0, b.getReadPointer(0) + offset);
        EXPECT_EQ(piece.first, i == 0);
        EXPECT_TRUE(piece.playing);
    }
}

// Main channels stop at two, and what lies beyond them counts as key only if the plug-in has the
// key parameter. Three channels give one key, and four without the parameter give none.
TEST_F(BaseTest, KeyChannelsFollowTheBufferAndTheKeyParameter)
{
    struct Case
    {
        bool withKey;
        int channels, mains, keys;
    };

    for (auto c : { Case { true, 4, 2, 2 }, Case { true, 3, 2, 1 }, Case { true, 2, 2, 0 }, Case { false, 4, 2, 0 },
                    Case { false, 1, 1, 0 } })
    {
        auto p = probe(c.withKey);
        p->initialise({ {}, 44100.0, 64 });
        juce::AudioBuffer<float> b(c.channels, 64);
        b.clear();
        // The time range is empty although there are 64 samples; the piece must still arrive.
        render(*p, b, 0, 64, 0, 0, false);
        ASSERT_EQ(p->pieces.size(), 1u);
        EXPECT_EQ(p->pieces[0].channels, c.mains) << c.channels;
        EXPECT_EQ(p->pieces[0].keys, c.keys) << c.channels;
    }

    juce::StringArray ins, outs;
    // The names are asked of a probe that was not initialised, so they depend on the key parameter
    // and not on a buffer.
    probe(true)->getChannelNames(&ins, &outs);
    EXPECT_EQ(ins.joinIntoString(","), "Left,Right,Key Left,Key Right");
    EXPECT_EQ(outs.joinIntoString(","), "Left,Right");
}

// Goes through the states in which applyToBuffer must return before processBlock: not prepared,
// prepared with a zero rate or size, no samples, no buffer, and released again.
TEST_F(BaseTest, UnpreparedOrEmptyContextsLeaveTheAudioAlone)
{
    auto p = probe();
    juce::AudioBuffer<float> b(2, 32);
    b.clear();
    b.setSample(0, 3, 0.5f);

    render(*p, b, 0, 32, 0, 1, true);   // before initialise
    p->initialise({ {}, 0.0, 512 });    // no rate
    render(*p, b, 0, 32, 0, 1, true);
    p->initialise({ {}, 44100.0, 0 });  // no block size
    render(*p, b, 0, 32, 0, 1, true);
    // Neither the zero rate nor the zero block size may reach prepareToPlay.
    EXPECT_EQ(p->prepares, 0);

    // From here the plug-in is properly prepared, so the next two calls are turned away because of
    // their contexts alone.
    p->initialise({ {}, 44100.0, 16 });
    render(*p, b, 0, 0, 0, 1, true);    // no samples

    audioengine::MidiMessageArray midi(4);
    p->applyToBuffer({ nullptr, juce::AudioChannelSet::stereo(), 0, 32, midi, range(0, 1), true, false });

    EXPECT_TRUE(p->pieces.empty());
    // One processed block would have doubled this sample to 1.0.
    EXPECT_EQ(b.getSample(0, 3), 0.5f);

    p->deinitialise();
    render(*p, b, 0, 32, 0, 1, true);
    EXPECT_TRUE(p->pieces.empty());
}

TEST_F(BaseTest, FirstBlockHoldsForTheFirstPieceAfterEachInitialise)
{
    auto p = probe();
    juce::AudioBuffer<float> b(2, 100);
    b.clear();

    // The second round repeats initialise without a deinitialise between, and the flag has to come
    // back.
    for (int round = 0; round < 2; ++round)
    {
        p->pieces.clear();
        p->initialise({ {}, 44100.0, 40 });
        render(*p, b, 0, 100, 0, 1, false);
        render(*p, b, 10, 20, 0, 1, false);
        // With blocks of 40, the 100 samples make pieces of 40, 40 and 20; the 20-sample render
        // adds the fourth.
        ASSERT_EQ(p->pieces.size(), 4u);
        EXPECT_TRUE(p->pieces[0].first);
        EXPECT_FALSE(p->pieces[1].first);
        EXPECT_FALSE(p->pieces[2].first);
        EXPECT_FALSE(p->pieces[3].first);
        // A context that starts at sample 10 must reach the plug-in as a buffer starting there.
        EXPECT_EQ(p->pieces[3].main0, b.getReadPointer(0) + 10);
    }
}

TEST_F(BaseTest, ParametersAreReadByCStringAndRestoredWithinTheirRange)
{
    auto p = probe();
    EXPECT_FLOAT_EQ(p->lookUpParamValue("level"), 0.25f);
    // Unknown ids give 0 or an empty string rather than an error, so a mistyped id shows up as a
    // silent zero.
    EXPECT_EQ(p->lookUpParamValue("nothing"), 0.0f);
    EXPECT_EQ(p->getStringParamValue("label"), "default text");
    EXPECT_EQ(p->getStringParamValue("unknown"), "");

    struct Case
    {
        juce::var saved;
        float expected;
    };

    // Finite numbers are clamped to -1..1, numeric text is parsed and other text counts as 0. NaN
    // and infinity fall back to the default: the NaN case follows one that left 0, so its 0.25
    // cannot be the old value kept.
    for (auto c : { Case { 0.5, 0.5f }, Case { 7.0, 1.0f }, Case { -3, -1.0f }, Case { "0.75", 0.75f }, Case { "loud", 0.0f },
                    Case { std::numeric_limits<double>::quiet_NaN(), 0.25f },
                    Case { std::numeric_limits<double>::infinity(), 0.25f } })
    {
        juce::ValueTree saved("PLUGIN");
        saved.setProperty("level", c.saved, nullptr);
        saved.setProperty("unknownThing", 3, nullptr);
        p->restorePluginStateFromValueTree(saved);
        EXPECT_FLOAT_EQ(p->lookUpParamValue("level"), c.expected) << c.saved.toString();
        // Restoring takes over known properties; a foreign one must not end up in the plug-in's
        // own state.
        EXPECT_FALSE(p->state.hasProperty("unknownThing"));
    }

    // A tree without the property leaves the value.
    p->restorePluginStateFromValueTree(juce::ValueTree("PLUGIN"));
    EXPECT_FLOAT_EQ(p->lookUpParamValue("level"), 0.25f);
}

// Here the values come in through the constructor's state instead of a restore, and must be
// cleaned in the same way: text that is no number gives 0, NaN gives the default.
TEST_F(BaseTest, AStateTreeKeepsItsStringAndItsCleanedValues)
{
    auto state = audioengine::Plugin::create(ProbePlugin::xmlTypeName);
    state.setProperty("label", "saved text", nullptr);
    state.setProperty("level", "nonsense", nullptr);
    auto p = probe(false, state);
    EXPECT_EQ(p->getStringParamValue("label"), "saved text");
    EXPECT_EQ(p->state["label"].toString(), "saved text");
    EXPECT_FLOAT_EQ(p->lookUpParamValue("level"), 0.0f);

    auto nan = audioengine::Plugin::create(ProbePlugin::xmlTypeName);
    nan.setProperty("level", std::numeric_limits<double>::quiet_NaN(), nullptr);
    EXPECT_FLOAT_EQ(probe(false, nan)->lookUpParamValue("level"), 0.25f);
}

TEST_F(BaseTest, PreviewQueueHolds256AndDeliversThemAtOffsetZero)
{
    auto p = probe();
    p->initialise({ {}, 48000.0, 512 });

    // One message more than the queue holds. The modulo keeps the note numbers within 0 to 127.
    for (int i = 0; i < 257; ++i)
        p->queueMidiMessage(juce::MidiMessage::noteOn(1, i % 128, (juce::uint8) 100));

    audioengine::MidiMessageArray midi(8);
    midi.add(juce::MidiMessage::noteOn(2, 60, (juce::uint8) 90), 100.0 / 48000.0);
    midi.add(juce::MidiMessage::noteOn(2, 61, (juce::uint8) 90), 5.0);     // after the block
    juce::AudioBuffer<float> b(2, 512);
    // The range is 480 samples long at 48 kHz while the block has 512. The offset of 100 expected
    // below therefore comes from the sample rate; stretching the range over the block would give
    // about 107.
    audioengine::PluginRenderContext rc(&b, juce::AudioChannelSet::stereo(), 0, 512, midi, range(0, 0.01), true, false);

    auto& events = p->collectBlockMidi(rc, 512);
    // 256 queued messages plus the two of the block. The queued ones come first, on channel 1,
    // which tells them from the block's on channel 2.
    ASSERT_EQ(events.size(), 258u);
    for (int i = 0; i < 256; ++i)
    {
        EXPECT_EQ(events[(size_t) i].sampleOffset, 0);
        EXPECT_EQ(events[(size_t) i].message.getChannel(), 1);
    }
    EXPECT_EQ(events[256].sampleOffset, 100);
    // The event at 5 s is kept and pulled back to the last sample of the block.
    EXPECT_EQ(events[257].sampleOffset, 511);

    // The queue is empty now.
    audioengine::MidiMessageArray none(4);
    audioengine::PluginRenderContext next(&b, juce::AudioChannelSet::stereo(), 0, 512, none, range(0, 0.01), true, false);
    EXPECT_TRUE(p->collectBlockMidi(next, 512).empty());
}

TEST_F(BaseTest, TempoHelpersFollowThePublishedTempo)
{
    auto p = probe();
    p->initialise({ {}, 48000.0, 512 });
    EXPECT_EQ(p->blockTempoBpm(), 120.0);

    // Stopped: the phase runs on from the sample count.
    auto a = p->syncedLfoPhase(512, 1.0);
    auto b = p->syncedLfoPhase(512, 1.0);
    EXPECT_EQ(a.startSample, 0);
    EXPECT_EQ(b.startSample, 512);
    // At one cycle per beat, 120 beats per minute is 2 cycles per second, or 1/24000 of a cycle
    // per sample.
    EXPECT_DOUBLE_EQ(a.cyclesPerSample, 120.0 / (60.0 * 48000.0));
    EXPECT_EQ(a.phaseOffset, 0.0);

    // Playing: it jumps to the edit position.
    p->blockStartTime = 2.5;
    // Both members are set by hand because no block is rendered here; applyToBuffer would
    // otherwise supply them.
    p->blockIsPlaying = true;
    auto c = p->syncedLfoPhase(512, 4.0);
    // 2.5 s * 48000 = 120000. The free-running count is moved along to the end of this block,
    // 120512, so a stop carries on from there.
    EXPECT_EQ(c.startSample, 120000);
    EXPECT_EQ(p->freeRunSamples, 120512);
    EXPECT_EQ(c.phaseOffset, 0.0);

    // A later tempo change: the phase comes from the beat position.
    edit().getTempoSequence().insertTempo(audioengine::BeatPosition::fromBeats(4.0), 60.0);
    EXPECT_EQ(p->blockTempoBpm(), 60.0);   // 2.5 s is past beat 4 (2 s at 120)
    auto d = p->syncedLfoPhase(512, 1.0);
    const double beats = 4.0 + 0.5 * 1.0;   // 0.5 s at one beat per second
    // Start sample and offset are checked as a sum. From sample 120000 at 1/48000 cycle per sample
    // the rate alone gives 2.5 cycles, so the offset has to supply the other 2 to reach beat 4.5.
    EXPECT_NEAR(d.phaseOffset + (double) d.startSample * d.cyclesPerSample, beats, 1e-9);
}

TEST(NoteValues, TableAndIndexing)
{
    EXPECT_EQ(notevalues::beats[0], 0.25);
    EXPECT_EQ(notevalues::beats[4], 4.0);
    EXPECT_DOUBLE_EQ(notevalues::beats[9], 1.0 / 6.0);
    EXPECT_EQ(notevalues::beats[15], 16.0);
    // Halves go to the even neighbour, 2.5 to 2 and 3.5 to 4, and values outside the table are
    // clamped to its first or last index.
    EXPECT_EQ(notevalues::indexFor(2.5f), 2);
    EXPECT_EQ(notevalues::indexFor(3.5f), 4);
    EXPECT_EQ(notevalues::indexFor(-4.0f), 0);
    EXPECT_EQ(notevalues::indexFor(99.0f), 15);
}
