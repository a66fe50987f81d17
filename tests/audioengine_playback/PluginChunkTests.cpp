// A plug-in initialised for smaller blocks than the graph's is called in
// chunks: each call's MIDI is timed from its own chunk, and what goes on to
// the next plug-in is timed from the block again.
#include "tests/audioengine_playback/PlaybackFixture.h"

using namespace audioengine;
using namespace audioengine::test;

namespace
{
class NoteTimeRecorderPlugin : public Plugin
{
public:
    static constexpr const char* xmlTypeName = "testNoteTimeRecorder";
    explicit NoteTimeRecorderPlugin (PluginCreationInfo info) : Plugin (info) {}

    juce::String getName() const override { return "Note Times"; }
    juce::String getPluginType() override { return xmlTypeName; }
    bool takesMidiInput() override { return true; }
    void initialise (const PluginInitialisationInfo&) override {}
    void deinitialise() override {}

    void applyToBuffer (const PluginRenderContext& rc) override
    {
        for (auto& m : rc.bufferForMidiMessages)
            if (m.isNoteOn())
                notes.push_back ({ rc.bufferStartSample, rc.bufferNumSamples, (int) std::lround (m.getTimeStamp() * getSampleRate()) });
    }

    struct Seen { int chunkStart, chunkLength, sampleInChunk; };
    std::vector<Seen> notes;   // reserved by the test; processing runs on its thread
};

struct PluginChunkTest : public PlaybackFixture
{
    PluginChunkTest() { registerBuiltInPluginType<NoteTimeRecorderPlugin> (engine); }
};
} // namespace

TEST_F (PluginChunkTest, MidiIsTimedFromTheChunkAPluginIsCalledWith)
{
    auto& edit = newEdit();
    auto track = addTrack (edit);
    auto* chunked = dynamic_cast<NoteTimeRecorderPlugin*> (track->getPluginList().insertPlugin (Plugin::create (NoteTimeRecorderPlugin::xmlTypeName), 0).get());
    auto* whole = dynamic_cast<NoteTimeRecorderPlugin*> (track->getPluginList().insertPlugin (Plugin::create (NoteTimeRecorderPlugin::xmlTypeName), 1).get());
    ASSERT_NE (chunked, nullptr);
    ASSERT_NE (whole, nullptr);
    chunked->notes.reserve (16);
    whole->notes.reserve (16);

    // Notes at 0.25 s (sample 11025 = block 21 + 273) and 0.5 s (block 43 + 34).
    auto midi = track->insertMIDIClip ("m", range (0.0, 2.0));
    midi->getSequence().addNote (60, BeatPosition::fromBeats (0.5), BeatDuration::fromBeats (0.25), 100, 0, nullptr);
    midi->getSequence().addNote (62, BeatPosition::fromBeats (1.0), BeatDuration::fromBeats (0.25), 100, 0, nullptr);

    auto& transport = edit.getTransport();
    ASSERT_TRUE (transport.ensureContextAllocated());
    auto* context = transport.getCurrentPlaybackContext();
    context->setDeviceFormat (44100, 512);
    transport.dispatchPendingRebuild();

    // Another user of the plug-in initialised it for 128-sample blocks.
    chunked->baseClassInitialise ({ {}, 44100, 128 });
    transport.play();

    std::vector<float> l (512), r (512);
    float* outs[] = { l.data(), r.data() };

    for (int b = 0; b < 50; ++b)
        context->process ({ nullptr, 0, outs, 2, 512 });

    transport.stop();

    ASSERT_EQ (chunked->notes.size(), 2u);
    EXPECT_EQ (chunked->notes[0].chunkStart, 256);
    EXPECT_EQ (chunked->notes[0].chunkLength, 128);
    EXPECT_EQ (chunked->notes[0].sampleInChunk, 273 - 256);
    EXPECT_EQ (chunked->notes[1].chunkStart, 0);
    EXPECT_EQ (chunked->notes[1].sampleInChunk, 34);

    // The next plug-in takes whole blocks: its times are from the block start.
    ASSERT_EQ (whole->notes.size(), 2u);
    EXPECT_EQ (whole->notes[0].chunkStart, 0);
    EXPECT_EQ (whole->notes[0].chunkLength, 512);
    EXPECT_EQ (whole->notes[0].sampleInChunk, 273);
    EXPECT_EQ (whole->notes[1].sampleInChunk, 34);
}
