// Hosted plug-ins inside tracks: gain and automation in the samples, latency
// compensated and realigned, side-chain inputs as wired, the play head, MIDI
// in and out, and all-notes-off.
#include "HostingFixture.h"

using namespace audioengine;
using namespace audioengine::test;

namespace
{
using ProcessingTest = HostingFixture;

// Pulls the live context block by block, as the device callback does.
struct LivePuller
{
    // Each buffer is sized to one block, so a pull never hands the context more than blockSize
    // frames.
    explicit LivePuller (EditPlaybackContext& c, int blockSize) : context (c), block (blockSize), l ((size_t) blockSize), r ((size_t) blockSize) {}

    // Calls process with at most one block at a time and shortens the last call: 4410 samples in
    // blocks of 256 make 17 full blocks and one of 58. Only the left channel is kept, and it piles
    // up in left over successive pulls until the test clears it.
    void pull (int numSamples)
    {
        for (int done = 0; done < numSamples; done += block)
        {
            auto n = std::min (block, numSamples - done);
            float* outs[] = { l.data(), r.data() };
            context.process ({ nullptr, 0, outs, 2, n });
            left.insert (left.end(), l.begin(), l.begin() + n);
        }
    }

    EditPlaybackContext& context;
    int block;
    std::vector<float> l, r, left;
};
} // namespace

// Renders the same edit three times, with a written value, with a curve and with the curve
// bypassed, so the differences come from the parameter alone.
TEST_F (ProcessingTest, GainAndACurveOnItsParameterShowInTheSamples)
{
    // With a constant 0.8 as source, each output sample reads directly as 0.8 times the gain in
    // force.
    auto dc = writeWav ("dc", 44100, 1, 44100, [] (int, int) { return 0.8f; });
    auto& edit = newEdit();
    auto t = addTrack (edit);
    t->insertWaveClip ("dc", dc, { range (0.0, 1.0), {} });
    auto p = addTestPlugin (*t, "gain", 0);
    auto gain = p->getAutomatableParameterByID ("gain");
    ASSERT_NE (gain, nullptr);

    gain->setParameter (0.5f, juce::sendNotification);
    auto plain = renderEdit (paramsFor (edit, 0.0, 0.5));
    ASSERT_EQ (plain.left.size(), 22050u);
    EXPECT_FLOAT_EQ (plain.left[1000], 0.4f);
    EXPECT_FLOAT_EQ (plain.left[20000], 0.4f);

    // The curve drives the hosted value block by block (512 samples).
    auto& curve = gain->getCurve();
    curve.addPoint (TimePosition::fromSeconds (0.0), 1.0f, 0.0f, nullptr);
    curve.addPoint (TimePosition::fromSeconds (1.0), 0.0f, 0.0f, nullptr);
    auto curved = renderEdit (paramsFor (edit, 0.0, 0.5));

    for (int i : { 0, 5000, 11025, 20000 })
    {
        // The expected gain is the curve's value at the start of the block that holds sample i.
        // For i = 5000 the block starts at 9 * 512 = 4608, or about 0.1045 s, so the gain is about
        // 0.8955 and the sample about 0.7164.
        auto blockStart = (i / 512) * 512 / 44100.0;
        EXPECT_NEAR (curved.left[(size_t) i], 0.8f * (1.0f - (float) blockStart), 1e-6f) << i;
    }

    // A bypassed curve leaves the written value.
    curve.setBypass (true);
    // The curve and its points are still there. Only the bypass brings back the 0.5 set earlier,
    // hence 0.8 * 0.5 = 0.4.
    auto bypassed = renderEdit (paramsFor (edit, 0.0, 0.5));
    EXPECT_FLOAT_EQ (bypassed.left[20000], 0.4f);
}

TEST_F (ProcessingTest, LatencyIsCompensatedInRendersEvenWhenBypassed)
{
    for (double rate : { 44100.0, 48000.0 })
    {
        auto impulse = impulseFile (rate);

        for (bool enabled : { true, false })
        {
            // A fresh edit for each combination keeps the tracks of earlier rounds out of the sum.
            auto& edit = newEdit();
            auto plain = addTrack (edit), delayed = addTrack (edit);
            plain->insertWaveClip ("i", impulse, { range (1.0, 1.5), {} });
            delayed->insertWaveClip ("i", impulse, { range (1.0, 1.5), {} });
            addTestPlugin (*delayed, "delay", 0)->setEnabled (enabled);

            auto r = renderEdit (paramsFor (edit, 0.0, 2.0, rate));
            // Both tracks carry the same impulse at 1.0 s, so aligned copies add up to a single
            // 2.0 at sample 44100 or 48000. Uncompensated delay would split them into two smaller
            // peaks, which the height and the silence elsewhere both rule out. Disabling the
            // plug-in must not shift its track either.
            auto [at, peak] = peakOf (r.left);
            EXPECT_EQ (at, (size_t) rate) << rate << " enabled " << enabled;
            EXPECT_NEAR (peak, 2.0f, 1e-6f) << rate << " enabled " << enabled;
            EXPECT_EQ (loudestExcept (r.left, at), 0.0f) << rate << " enabled " << enabled;
        }
    }
}

TEST_F (ProcessingTest, ALatencyChangeWhilePlayingRebuildsAndRealigns)
{
    auto impulse = impulseFile (44100);
    auto& edit = newEdit();
    auto plain = addTrack (edit), delayed = addTrack (edit);
    plain->insertWaveClip ("i", impulse, { range (1.0, 1.5), {} });
    delayed->insertWaveClip ("i", impulse, { range (1.0, 1.5), {} });
    auto p = addTestPlugin (*delayed, "delay", 0);

    auto& transport = edit.getTransport();
    transport.setPosition (TimePosition::fromSeconds (0.5));
    ASSERT_TRUE (transport.ensureContextAllocated());
    auto& context = *transport.getCurrentPlaybackContext();
    context.setDeviceFormat (44100, 256);
    transport.play();
    transport.dispatchPendingRebuild();   // nothing older than the change below

    LivePuller live (context, 256);
    // Moves playback from 0.5 s to about 0.6 s, so the graph is running when the latency changes
    // but the impulses at 1.0 s are still ahead.
    live.pull (4410);
    // Taken just before the change, so the wait below can only end on a rebuild that comes after
    // it.
    auto rebuilds = transport.getNumRebuilds();
    processorOf (*p).changeLatency (500);
    ASSERT_TRUE (tarnvelle::test::runMessageLoopUntil ([&] { return transport.getNumRebuilds() > rebuilds; }));
    // The latency is reported in seconds, so it is turned back into samples at the device rate
    // before comparing.
    EXPECT_NEAR (p->getLatencySeconds() * 44100.0, 500.0, 1e-9);

    // The impulses at 1.0 s now leave together, one output sample.
    live.left.clear();
    // One second from about 0.6 s covers the impulses at 1.0 s. Where the peak falls is not
    // checked, only that both impulses share one sample.
    live.pull (44100);
    auto [at, peak] = peakOf (live.left);
    EXPECT_NEAR (peak, 2.0f, 1e-6f);
    EXPECT_EQ (loudestExcept (live.left, at), 0.0f);
    transport.stop();
}

TEST_F (ProcessingTest, SideChainInputsAreWiredByTheirChannelCount)
{
    // Own track: left 0.1, right 0.2; key track: left 0.3, right 0.4.
    auto own = writeWav ("own", 44100, 2, 44100, [] (int ch, int) { return ch == 0 ? 0.1f : 0.2f; });
    auto key = writeWav ("key", 44100, 2, 44100, [] (int ch, int) { return ch == 0 ? 0.3f : 0.4f; });

    // Each wire is a source and a destination channel: sources 0 and 1 are the own track's left
    // and right, 2 and 3 those of the key track. Wires meeting at one destination add up, so in
    // "key-1-1" input 0 gets 0.1 + 0.2 = 0.3 and input 1 gets 0.3 + 0.4 = 0.7.
    struct Case { const char* kind; bool sidechains; std::vector<std::pair<int, int>> wires; std::vector<float> keyed, unkeyed; };
    const Case cases[] = {
        { "key-1-0", false, { { 0, 0 }, { 1, 0 } }, { 0.3f }, { 0.3f } },
        { "key-1-1", true, { { 0, 0 }, { 1, 0 }, { 2, 1 }, { 3, 1 } }, { 0.3f, 0.7f }, { 0.3f, 0.0f } },
        { "key-2-1", true, { { 0, 0 }, { 1, 1 }, { 2, 2 }, { 3, 2 } }, { 0.1f, 0.2f, 0.7f }, { 0.1f, 0.2f, 0.0f } },
        { "key-2-2", true, { { 0, 0 }, { 1, 1 }, { 2, 2 }, { 3, 3 } }, { 0.1f, 0.2f, 0.3f, 0.4f }, { 0.1f, 0.2f, 0.0f, 0.0f } },
    };

    for (auto& c : cases)
    {
        // Without a source the key wires stay in place but must carry silence, while the inputs
        // fed by the own track keep their values.
        for (bool withSource : { true, false })
        {
            auto& edit = newEdit();
            auto keyTrack = addTrack (edit), t = addTrack (edit);
            keyTrack->insertWaveClip ("key", key, { range (0.0, 1.0), {} });
            t->insertWaveClip ("own", own, { range (0.0, 1.0), {} });
            auto p = addTestPlugin (*t, c.kind, 0);
            EXPECT_EQ (p->canSidechain(), c.sidechains) << c.kind;

            for (auto [src, dst] : c.wires)
                p->makeConnection (src, dst, nullptr);

            if (withSource)
                p->setSidechainSourceID (keyTrack->itemID);

            // The rendered audio is ignored; the check is on the input the processor itself
            // received.
            renderEdit (paramsFor (edit, 0.0, 0.1));
            auto& seen = processorOf (*p).lastInput;
            auto& expected = withSource ? c.keyed : c.unkeyed;
            // Must hold before the loop, which uses the channel number as an index into expected.
            ASSERT_EQ (seen.getNumChannels(), (int) expected.size()) << c.kind;

            for (int ch = 0; ch < seen.getNumChannels(); ++ch)
                EXPECT_NEAR (seen.getSample (ch, 100), expected[(size_t) ch], 1e-6f) << c.kind << " channel " << ch << " source " << withSource;
        }
    }
}

TEST_F (ProcessingTest, ThePlayHeadGivesTimeBeatsAndLoopFromTheFirstBlock)
{
    auto& edit = newEdit();
    auto t = addTrack (edit);
    auto p = addTestPlugin (*t, "playhead");
    auto& transport = edit.getTransport();
    ASSERT_TRUE (transport.ensureContextAllocated());
    auto& context = *transport.getCurrentPlaybackContext();
    context.setDeviceFormat (44100, 512);
    auto& processor = processorOf (*p);

    // Recorded positions are cleared after the seek and right before play, so the front entry
    // belongs to the first playing block. Looping or not, playback starts at 2.0 s, which lies
    // inside the 1.0 to 3.0 s loop.
    auto firstPlayingBlock = [&] (bool looping)
    {
        transport.setLoopRange (range (1.0, 3.0));
        transport.setLooping (looping);
        transport.setPosition (TimePosition::fromSeconds (2.0));
        processor.positions.clear();
        transport.play();
        LivePuller (context, 512).pull (512);
        transport.stop();
        EXPECT_FALSE (processor.positions.empty());
        // A fatal assertion cannot be used in a lambda that returns a value, so an empty list
        // yields a default position instead of a read past its end.
        return processor.positions.empty() ? juce::AudioPlayHead::PositionInfo() : processor.positions.front();
    };

    auto straight = firstPlayingBlock (false);
    EXPECT_TRUE (straight.getIsPlaying());
    EXPECT_FALSE (straight.getIsRecording());
    // At 120 bpm, 2.0 s is 4 quarter notes. In 4/4 that is exactly the start of the second bar, so
    // the last bar start is also 4.0 and the bar count, which starts from zero, is 1.
    EXPECT_DOUBLE_EQ (*straight.getPpqPosition(), 4.0);
    EXPECT_DOUBLE_EQ (*straight.getBpm(), 120.0);
    EXPECT_EQ (straight.getTimeSignature()->numerator, 4);
    EXPECT_EQ (straight.getTimeSignature()->denominator, 4);
    EXPECT_EQ (*straight.getTimeInSamples(), 88200);
    EXPECT_DOUBLE_EQ (*straight.getPpqPositionOfLastBarStart(), 4.0);
    EXPECT_EQ (*straight.getBarCount(), 1);
    EXPECT_FALSE (straight.getIsLooping());
    EXPECT_FALSE (straight.getLoopPoints().hasValue());

    auto looped = firstPlayingBlock (true);
    EXPECT_TRUE (looped.getIsLooping());
    ASSERT_TRUE (looped.getLoopPoints().hasValue());
    // The loop from 1.0 to 3.0 s, given in quarter notes at 120 bpm.
    EXPECT_DOUBLE_EQ (looped.getLoopPoints()->ppqStart, 2.0);
    EXPECT_DOUBLE_EQ (looped.getLoopPoints()->ppqEnd, 6.0);

    // Stopped, the position holds and nothing plays.
    processor.positions.clear();
    LivePuller (context, 512).pull (512);
    ASSERT_FALSE (processor.positions.empty());
    EXPECT_FALSE (processor.positions.front().getIsPlaying());
}

TEST_F (ProcessingTest, MidiReachesThePluginAndItsOutputReplacesWhatFollows)
{
    auto& edit = newEdit();
    auto t = addTrack (edit);
    // List order matters: the transposer at index 0 feeds the synth at index 1, so note 60 goes in
    // and the synth must see 72, not both notes.
    auto transposer = addTestPlugin (*t, "transpose", 0);
    auto synth = addTestPlugin (*t, "synth", 1);
    auto clip = t->insertMIDIClip ("m", range (0.0, 1.0));
    clip->getSequence().addNote (60, BeatPosition::fromBeats (0.0), BeatDuration::fromBeats (0.5), 100, 0, nullptr);   // 0 - 0.25 s

    auto r = renderEdit (paramsFor (edit, 0.0, 0.5));
    EXPECT_EQ (processorOf (*transposer).lastNote.load(), 60);
    EXPECT_EQ (processorOf (*synth).lastNote.load(), 72);
    EXPECT_TRUE (synth->producesAudioWhenNoAudioInput());

    // A mono instrument sounds on both sides while the note lasts.
    ASSERT_EQ (r.left.size(), 22050u);
    // Sample 5000 is at about 0.11 s, inside the note; sample 15000 is at about 0.34 s, after its
    // end at 0.25 s.
    EXPECT_FLOAT_EQ (r.left[5000], 0.25f);
    EXPECT_FLOAT_EQ (r.right[5000], 0.25f);
    EXPECT_EQ (r.left[15000], 0.0f);
}

TEST_F (ProcessingTest, PanicAndSeeksSendAllNotesOffOnEverySixteenChannels)
{
    auto& edit = newEdit();
    auto t = addTrack (edit);
    auto synth = addTestPlugin (*t, "synth");
    auto& transport = edit.getTransport();
    ASSERT_TRUE (transport.ensureContextAllocated());
    auto& context = *transport.getCurrentPlaybackContext();
    context.setDeviceFormat (44100, 512);
    transport.play();
    LivePuller live (context, 512);
    // One block is processed first, so anything sent when playback starts is already in the
    // baseline.
    live.pull (512);
    auto& processor = processorOf (*synth);

    auto countOnEveryChannel = [&] (int expected)
    {
        for (int ch = 1; ch <= 16; ++ch)
            EXPECT_EQ (processor.allNotesOff[ch].load(), expected) << "channel " << ch;
    };

    // Channel 1 serves as the baseline for all sixteen, so the channels must also have equal
    // counts beforehand.
    auto before = processor.allNotesOff[1].load();
    synth->midiPanic();
    // The messages reach the plug-in when a block is processed, so a pull has to come between the
    // request and the count.
    live.pull (512);
    countOnEveryChannel (before + 1);

    // A seek during playback must add exactly one more on each channel, as the panic did.
    transport.setPosition (TimePosition::fromSeconds (3.0));
    live.pull (512);
    countOnEveryChannel (before + 2);
    transport.stop();
}
