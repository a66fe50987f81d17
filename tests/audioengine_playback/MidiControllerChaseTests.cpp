// Where playing starts (a start, a seek), a MIDI track's instrument first
// hears its controllers reset, then each controller's last value in the
// clip before that place; a loop wrap sends the values without the reset.
#include "tests/audioengine_playback/PlaybackFixture.h"

#include <algorithm>
#include <string>

using namespace audioengine;
using namespace audioengine::test;

namespace
{
class ControllerRecorderPlugin : public Plugin
{
public:
    static constexpr const char* xmlTypeName = "testControllerRecorder";
    explicit ControllerRecorderPlugin (PluginCreationInfo info) : Plugin (info) {}

    juce::String getName() const override { return "Controllers"; }
    juce::String getPluginType() override { return xmlTypeName; }
    bool takesMidiInput() override { return true; }
    void initialise (const PluginInitialisationInfo&) override {}
    void deinitialise() override {}

    // "cc64=127", "bend=16383", one text per message of the block, in order; a block starts with "|".
    void applyToBuffer (const PluginRenderContext& rc) override
    {
        if (seen.size() + 32 > seen.capacity())
            return;
        seen.push_back ("|");
        for (auto& m : rc.bufferForMidiMessages)
            if (m.isController() && m.getControllerNumber() != 123)
                seen.push_back ("cc" + std::to_string (m.getControllerNumber()) + "=" + std::to_string (m.getControllerValue()));
            else if (m.isPitchWheel())
                seen.push_back ("bend=" + std::to_string (m.getPitchWheelValue()));
    }

    std::vector<std::string> seen; // reserved by the test; processing runs on its thread
};

struct MidiControllerChaseTest : public PlaybackFixture
{
    MidiControllerChaseTest() { registerBuiltInPluginType<ControllerRecorderPlugin> (engine); }
};

// The messages of block `index`: the first as it came, the rest sorted (the
// order of different controllers at one place is not fixed).
std::string block (const ControllerRecorderPlugin& p, size_t index)
{
    std::vector<std::string> messages;
    size_t n = 0;
    for (auto& s : p.seen)
        if (s == "|")
            ++n;
        else if (n == index + 1)
            messages.push_back (s);
    if (messages.size() > 1)
        std::sort (messages.begin() + 1, messages.end());
    std::string out;
    for (auto& m : messages)
        out += (out.empty() ? "" : " ") + m;
    return out;
}
} // namespace

TEST_F (MidiControllerChaseTest, PlayingFromAPlaceResetsTheControllersAndSendsTheirValuesThere)
{
    // At 120 BPM a beat is half a second: a bend and a pedal at beat 1, the
    // pedal up and the wheel moved at beat 2 (1 s), the clip from 0 to 2 s.
    struct Case
    {
        double from;
        const char* firstBlock;
    } cases[] {
        { 0.0, "cc121=0" },                            // nothing before the start
        { 0.75, "cc121=0 bend=16383 cc64=127" },       // after the first pair
        { 1.5, "cc121=0 bend=16383 cc1=40 cc64=0" },   // the pedal's last value is up
        { 3.0, "cc121=0 bend=16383 cc1=40 cc64=0" },   // after the clip: what it left
    };
    for (const auto& c : cases)
    {
        auto& edit = newEdit();
        auto track = addTrack (edit);
        auto* recorder = dynamic_cast<ControllerRecorderPlugin*> (track->getPluginList().insertPlugin (Plugin::create (ControllerRecorderPlugin::xmlTypeName), 0).get());
        ASSERT_NE (recorder, nullptr);
        recorder->seen.reserve (4096);
        auto midi = track->insertMIDIClip ("m", range (0.0, 2.0));
        auto& list = midi->getSequence();
        list.addControllerEvent (BeatPosition::fromBeats (1.0), MidiControllerEvent::pitchWheelType, 16383, nullptr);
        list.addControllerEvent (BeatPosition::fromBeats (1.0), 64, 127 << 7, nullptr);
        list.addControllerEvent (BeatPosition::fromBeats (2.0), 64, 0, nullptr);
        list.addControllerEvent (BeatPosition::fromBeats (2.0), 1, 40 << 7, nullptr);

        auto& transport = edit.getTransport();
        ASSERT_TRUE (transport.ensureContextAllocated());
        auto* context = transport.getCurrentPlaybackContext();
        context->setDeviceFormat (44100, 512);
        transport.dispatchPendingRebuild();
        transport.setPosition (TimePosition::fromSeconds (c.from));
        transport.play();

        std::vector<float> l (512), r (512);
        float* outs[] = { l.data(), r.data() };
        for (int b = 0; b < 4; ++b)
            context->process ({ nullptr, 0, outs, 2, 512 });
        transport.stop();
        EXPECT_EQ (block (*recorder, 0), c.firstBlock) << "from " << c.from << " s";
        for (size_t b = 1; b < 4; ++b)
            EXPECT_EQ (block (*recorder, b), "") << "block " << b << " from " << c.from << " s";
    }
}

TEST_F (MidiControllerChaseTest, ALoopWrapSendsTheValuesAtTheLoopStartWithoutAReset)
{
    auto& edit = newEdit();
    auto track = addTrack (edit);
    auto* recorder = dynamic_cast<ControllerRecorderPlugin*> (track->getPluginList().insertPlugin (Plugin::create (ControllerRecorderPlugin::xmlTypeName), 0).get());
    ASSERT_NE (recorder, nullptr);
    recorder->seen.reserve (4096);
    // The wheel at 40 from beat 1 and at 90 from beat 3; the loop from beat 2 to 4 (1 s to 2 s).
    auto midi = track->insertMIDIClip ("m", range (0.0, 4.0));
    midi->getSequence().addControllerEvent (BeatPosition::fromBeats (1.0), 1, 40 << 7, nullptr);
    midi->getSequence().addControllerEvent (BeatPosition::fromBeats (3.0), 1, 90 << 7, nullptr);

    auto& transport = edit.getTransport();
    ASSERT_TRUE (transport.ensureContextAllocated());
    auto* context = transport.getCurrentPlaybackContext();
    context->setDeviceFormat (44100, 512);
    transport.dispatchPendingRebuild();
    transport.setLoopRange ({ TimePosition::fromSeconds (1.0), TimePosition::fromSeconds (2.0) });
    transport.setLooping (true);
    transport.setPosition (TimePosition::fromSeconds (1.0));
    transport.play();

    std::vector<float> l (512), r (512);
    float* outs[] = { l.data(), r.data() };
    // 1.2 s of blocks: once round the loop of one second.
    for (int b = 0; b < 104; ++b)
        context->process ({ nullptr, 0, outs, 2, 512 });
    transport.stop();

    std::vector<std::string> seen;
    for (auto& s : recorder->seen)
        if (s != "|")
            seen.push_back (s);
    // Started at 1 s: the reset and the wheel's 40; its 90 at 1.5 s; at the wrap 40 again, without a reset.
    EXPECT_EQ (seen, (std::vector<std::string> { "cc121=0", "cc1=40", "cc1=90", "cc1=40" }));
}
