// The transport driven through process(): loop wrap at the exact sample,
// positions, seeks, stops and injected MIDI.
#include "PlaybackFixture.h"

#include <thread>

using namespace audioengine;
using namespace audioengine::test;

namespace
{
// Takes the place of an audio device: contextFor() prepares an edit's playback context, and pull()
// then calls process() on it block by block on whichever thread the test chooses.
struct TransportTest : public PlaybackFixture
{
    // Null until contextFor() has run. pull() uses it unchecked, so the order of the two calls
    // matters.
    EditPlaybackContext* context = nullptr;

    EditPlaybackContext& contextFor (Edit& edit)
    {
        EXPECT_TRUE (edit.getTransport().ensureContextAllocated());
        context = edit.getTransport().getCurrentPlaybackContext();
        // The format is set by hand, since no device is opened. The tests pull blocks of 512 or
        // 441 samples, within the size given here.
        context->setDeviceFormat (44100, 512);
        return *context;
    }

    // Returns the left channel only. The last block is cut to fit, so 1000 samples come as 512 and
    // then 488, and the transport advances by exactly the number asked for.
    std::vector<float> pull (int numSamples, int block = 512)
    {
        std::vector<float> all, left ((size_t) block), right ((size_t) block);

        for (int done = 0; done < numSamples; done += block)
        {
            auto n = std::min (block, numSamples - done);
            float* outs[] = { left.data(), right.data() };
            context->process ({ nullptr, 0, outs, 2, n });
            all.insert (all.end(), left.begin(), left.begin() + n);
        }

        return all;
    }
};

// Three seconds reach about 0.66, below full scale. Neighbouring samples differ by 5e-6, more than
// the 1e-6 tolerance used below, so being one sample off fails the test.
float ramp (int i) { return (float) i / 200000.0f; }
} // namespace

TEST_F (TransportTest, LoopWrapsAtTheExactSample)
{
    auto& edit = newEdit();
    auto ramps = writeWav ("ramp", 44100, 1, 44100 * 3, [] (int, int i) { return ramp (i); });
    addTrack (edit)->insertWaveClip ("r", ramps, { range (0.0, 3.0), {} });

    auto& transport = edit.getTransport();
    transport.setLoopRange (range (1.0, 2.0));
    transport.setLooping (true);
    transport.setPosition (TimePosition::fromSeconds (1.0));
    contextFor (edit);
    transport.play();

    // 44100 is no multiple of 512, so the loop end falls inside a block and one block has to hold
    // both sides of the wrap.
    auto out = pull (44100 * 3);

    for (int i = 0; i < (int) out.size(); ++i)
    {
        // Output 0 is source sample 44100 and output 44099 is 88199; output 44100 must be 44100
        // again.
        auto expectedSource = 44100 + (i % 44100);
        ASSERT_NEAR (out[(size_t) i], ramp (expectedSource), 1e-6) << i;
    }

    // Three seconds played from 1.0 s give 4.0 s unlooped. They are also three whole passes, so
    // the looped position is back at the loop's start.
    EXPECT_NEAR (transport.getUnloopedPosition().inSeconds(), 4.0, 1e-3);   // started at 1.0 s
    EXPECT_NEAR (transport.getPosition().inSeconds(), 1.0, 1e-3);
    transport.stop();
}

TEST_F (TransportTest, ANoteSoundingAtTheLoopEndEndsThereWhereverTheBlocksEnd)
{
    // A second's loop over a note that starts half-way and lasts past the
    // loop end: each pass ends the note before the next one starts it
    // again, also when the loop end falls on a block's last sample.
    for (int block : { 441, 512 })
    {
        SCOPED_TRACE (block);
        auto& edit = newEdit();
        auto track = addTrack (edit);
        auto recorder = dynamic_cast<MidiRecorderPlugin*> (track->getPluginList().insertPlugin (Plugin::create (MidiRecorderPlugin::xmlTypeName), 0).get());
        ASSERT_NE (recorder, nullptr);
        auto midi = track->insertMIDIClip ("m", range (0.0, 4.0));
        midi->getSequence().addNote (60, BeatPosition::fromBeats (1), BeatDuration::fromBeats (4), 100, 0, nullptr);   // 0.5 s to 2.5 s
        edit.getTransport().dispatchPendingRebuild();

        auto& transport = edit.getTransport();
        transport.setLoopRange (range (0.0, 1.0));
        transport.setLooping (true);
        contextFor (edit);
        transport.play();

        // The fourth pass stops at 0.25 s, before the note's start at 0.5 s, so three starts and
        // three ends are expected.
        pull (44100 * 3 + 11025, block);   // three passes and a quarter of the fourth
        EXPECT_EQ (recorder->noteOns.load(), 3);
        EXPECT_EQ (recorder->noteOffs.load(), 3) << "each pass's note ended at the wrap";
        transport.stop();
    }
}

TEST_F (TransportTest, NotesSoundingWhenTheGraphIsRebuiltEndWhereTheNewGraphNoLongerPlaysThem)
{
    // A note from 0.5 s to 2.5 s on a track looped over its first second; a
    // rebuild comes at 0.75 s while the note sounds. Each case says how many
    // note-offs reach the track by 0.9 s and by 1.25 s, after the wrap.
    struct Case { const char* change; int offsBeforeWrap, offsAfterWrap; };
    // An added clip leaves the note in place, so it sounds on until the wrap ends it. Without the
    // clip, or with it moved to 2 s, the new graph has no such note at 0.75 s: the note ends at
    // once, and the wrap must not end it a second time.
    for (auto c : { Case { "another clip added", 0, 1 }, Case { "the note's clip deleted", 1, 1 }, Case { "the note's clip moved later", 1, 1 } })
    {
        SCOPED_TRACE (c.change);
        auto& edit = newEdit();
        auto track = addTrack (edit);
        auto recorder = dynamic_cast<MidiRecorderPlugin*> (track->getPluginList().insertPlugin (Plugin::create (MidiRecorderPlugin::xmlTypeName), 0).get());
        ASSERT_NE (recorder, nullptr);
        auto midi = track->insertMIDIClip ("m", range (0.0, 4.0));
        midi->getSequence().addNote (60, BeatPosition::fromBeats (1), BeatDuration::fromBeats (4), 100, 0, nullptr);
        edit.getTransport().dispatchPendingRebuild();

        auto& transport = edit.getTransport();
        transport.setLoopRange (range (0.0, 1.0));
        transport.setLooping (true);
        contextFor (edit);
        transport.play();
        // 75 whole blocks of 441, which stop a quarter of a second after the note began.
        pull (33075, 441);   // 0.75 s
        ASSERT_EQ (recorder->noteOns.load(), 1);

        // The words of the case's label choose the change, so rewording a label can change what is
        // tested.
        if (juce::String (c.change).contains ("added"))
            track->insertMIDIClip ("other", range (3.0, 4.0));
        else if (juce::String (c.change).contains ("deleted"))
            midi->removeFromParent();
        else
            midi->setStart (TimePosition::fromSeconds (2.0), false, true);
        // The new graph is in place before the next pull, so the first block after this is the one
        // that has to deal with the sounding note.
        transport.dispatchPendingRebuild();

        pull (6615, 441);    // to 0.9 s
        EXPECT_EQ (recorder->noteOffs.load(), c.offsBeforeWrap);
        // 33075 + 6615 + 15435 = 55125 samples, or 1.25 s. The second pass has not yet reached the
        // note at 0.5 s, so no new start blurs the count.
        pull (15435, 441);   // past the wrap at 1 s, to 0.25 s of the next pass
        EXPECT_EQ (recorder->noteOffs.load(), c.offsAfterWrap) << "nothing still sounds through the loop's start";
        transport.stop();
    }
}

TEST_F (TransportTest, SeekStopAndInjectedMidi)
{
    auto& edit = newEdit();
    auto track = addTrack (edit);
    auto recorder = dynamic_cast<MidiRecorderPlugin*> (track->getPluginList().insertPlugin (Plugin::create (MidiRecorderPlugin::xmlTypeName), 0).get());
    ASSERT_NE (recorder, nullptr);
    auto midi = track->insertMIDIClip ("m", range (0.0, 4.0));
    midi->getSequence().addNote (60, BeatPosition::fromBeats (1), BeatDuration::fromBeats (1), 100, 0, nullptr);   // 0.5 s
    edit.getTransport().dispatchPendingRebuild();

    auto& transport = edit.getTransport();
    contextFor (edit);

    // Stopped: an injected note is played in the next block.
    EXPECT_TRUE (track->injectLiveMidiMessage (juce::MidiMessage::noteOn (1, 64, (juce::uint8) 90)));
    pull (512);
    EXPECT_EQ (recorder->noteOns.load(), 1);

    transport.play();
    // One second from the start runs past the clip's note, which brings the count to two with the
    // injected one.
    pull (44100);   // passes the clip's note at 0.5 s
    EXPECT_EQ (recorder->noteOns.load(), 2);
    EXPECT_NEAR (transport.getPosition().inSeconds(), 1.0, 1e-9);   // stopped blocks do not advance

    // Earlier calls may already have sent some, so only the increase after the seek is checked.
    auto offsBefore = recorder->allNotesOff.load();
    transport.setPosition (TimePosition::fromSeconds (0.25));
    pull (512);
    EXPECT_GT (recorder->allNotesOff.load(), offsBefore);
    // The seek lands on sample 11025 and one block follows: 11537 / 44100, about 0.2616 s. The
    // block that takes the seek already plays from the new place.
    EXPECT_NEAR (transport.getPosition().inSeconds(), (0.25 * 44100 + 512) / 44100.0, 1e-9);

    // Runs from sample 11537 to 33587, across the note at sample 22050.
    pull (22050);   // the note at 0.5 s again
    EXPECT_EQ (recorder->noteOns.load(), 3);

    transport.stop();
    auto stoppedAt = transport.getPosition();
    pull (4096);
    EXPECT_EQ (transport.getPosition(), stoppedAt);   // a stopped context holds its position
    EXPECT_FALSE (transport.isPlaying());
}

TEST_F (TransportTest, GraphRebuildsAreSwappedInWhilePlaying)
{
    auto& edit = newEdit();
    auto dc = writeWav ("dc", 44100, 1, 44100, [] (int, int) { return 0.25f; });
    auto track = addTrack (edit);
    contextFor (edit);
    edit.getTransport().play();
    // The track is still empty. Each pull of 512 here is a single block, so each check looks at
    // the first block after a change.
    EXPECT_EQ (pull (512)[100], 0.0f);

    track->insertWaveClip ("dc", dc, { range (0.0, 1.0), {} });
    edit.getTransport().dispatchPendingRebuild();
    EXPECT_NEAR (pull (512)[100], 0.25f, 1e-6);

    track->setMute (true);   // no rebuild needed
    // Sample 100 is already silent, so the mute takes hold within the first block after the call.
    EXPECT_EQ (pull (512)[100], 0.0f);
    edit.getTransport().stop();
}

TEST_F (TransportTest, ClickSoundsOnEveryBeatLiveOnly)
{
    auto& edit = newEdit();
    edit.setClickTrackEnabled (true);
    edit.setClickTrackVolume (0.5f);
    contextFor (edit);
    edit.getTransport().play();
    auto out = pull (44100 * 2);   // 4 beats at 120 BPM

    for (int beat = 0; beat < 4; ++beat)
    {
        auto at = beat * 22050;
        // The peak covers 500 samples, about 11 ms, from the beat on. The stretch before it covers
        // up to 2000 samples and shows that the previous click has died away; for beat 0 that
        // stretch is empty and stays at zero.
        float peak = 0, before = 0;

        for (int i = at; i < at + 500; ++i)
            peak = std::max (peak, std::abs (out[(size_t) i]));

        for (int i = std::max (0, at - 2000); i < at; ++i)
            before = std::max (before, std::abs (out[(size_t) i]));

        EXPECT_GT (peak, 0.2f) << beat;
        EXPECT_LT (before, 1.0e-3f) << beat;
    }

    edit.getTransport().stop();

    // Never part of a render.
    auto p = paramsFor (edit, 0.0, 1.0);
    // The edit has no clips, so with the check on the render would be refused before it could show
    // that the click is absent.
    p.checkNodesForAudio = false;
    auto r = renderEdit (p);
    EXPECT_EQ (*std::max_element (r.left.begin(), r.left.end()), 0.0f);
}

// Three threads work at once: one processes blocks, one injects MIDI, and this one edits the
// model, rebuilds the graph and reclaims. Audio content is not checked, only that processing goes
// on and that nothing is left to reclaim at the end.
TEST_F (TransportTest, ProcessingOnADeviceThreadWhileTheModelChanges)
{
    auto& edit = newEdit();
    auto dc = writeWav ("dc", 44100, 1, 44100, [] (int, int) { return 0.25f; });
    juce::Array<AudioTrack*> tracks;

    for (int i = 0; i < 4; ++i)
    {
        auto t = addTrack (edit);
        t->insertWaveClip ("dc", dc, { range (0.0, 1.0), {} });
        t->getPluginList().insertPlugin (LevelMeterPlugin::create(), -1);
        tracks.add (t.get());
    }

    auto bus = addTrack (edit);
    bus->getPluginList().insertPlugin (AuxReturnPlugin::create (2), 0);
    // The send goes to the front of the first track's list and feeds the return on the bus track,
    // both on bus 2. This moves the plugins already there up by one, which the index used for the
    // meter below relies on.
    tracks[0]->getPluginList().insertPlugin (AuxSendPlugin::create (2), 0);

    auto& transport = edit.getTransport();
    transport.setLoopRange (range (0.0, 0.5));
    transport.setLooping (true);
    contextFor (edit);
    transport.play();

    // These two are shared between this thread and the device thread, so both are atomic.
    std::atomic<bool> running { true };
    std::atomic<int> processed { 0 };

    // While this thread runs, it alone calls process(); the buffers it writes to are its own.
    std::thread device ([&]
    {
        std::vector<float> l (512), r (512);
        float* outs[] = { l.data(), r.data() };

        while (running.load())
        {
            context->process ({ nullptr, 0, outs, 2, 512 });
            ++processed;
        }
    });

    std::thread injector ([&]
    {
        for (int i = 0; i < 200; ++i)
        {
            tracks[1]->injectLiveMidiMessage (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100));
            std::this_thread::yield();
        }
    });

    // Message-thread work while the device thread processes.
    for (int i = 0; i < 50; ++i)
    {
        auto& curve = tracks[i % 4]->getVolumePlugin()->volParam->getCurve();
        curve.addPoint (TimePosition::fromSeconds (i * 0.01), 0.5f, 0.0f, nullptr);
        curve.publishIfNeeded();
        // The pan steps through -1, 0 and 1, the mute flips each time round, and the pan law runs
        // from 0 to 4.
        tracks[2]->getVolumePlugin()->setPan ((float) (i % 3) - 1.0f);
        tracks[3]->setMute (i % 2 == 0);
        tracks[1]->getVolumePlugin()->setPanLaw (i % 5);

        // Runs at 0, 10, 20, 30 and 40, so five rebuilds are swapped in during playback, on the
        // first and third tracks in turn.
        if (i % 10 == 0)
        {
            tracks[i % 4]->insertMIDIClip ("m", range (0.1, 0.2));
            transport.dispatchPendingRebuild();
        }

        juce::ignoreUnused (dynamic_cast<LevelMeterPlugin*> (tracks[0]->getPluginList()[2])->measurer.getAndClearAudioLevel (0));
        // Reclaiming here, between rebuilds and with blocks still running, puts it in competition
        // with the device thread.
        engine.getRetirement().reclaim();
        juce::Thread::sleep (1);
    }

    // The injector ends by itself after 200 notes, so it can be joined without a signal.
    injector.join();

    // A slow machine may have processed few blocks by now; waiting for 100 makes sure the device
    // thread has really run.
    while (processed.load() < 100)
        juce::Thread::sleep (1);

    // Has to come before the join, as the device thread leaves its loop only when it sees this.
    running = false;
    device.join();

    // Taken after the join, when no block can be running any more.
    EXPECT_EQ (engine.getRetirement().reclaim(), 0);
    EXPECT_GE (processed.load(), 100);
    transport.stop();
}

namespace
{
// An echo that does not report latency: its repeats are a tail.
class TestEchoPlugin : public Plugin
{
public:
    static constexpr const char* xmlTypeName = "testEcho";
    explicit TestEchoPlugin (PluginCreationInfo i) : Plugin (i) {}
    juce::String getName() const override { return "Echo"; }
    juce::String getPluginType() override { return xmlTypeName; }
    // One second is far longer than the delay of 1000 samples, about 23 ms at 44.1 kHz.
    double getTailLength() const override { return 1.0; }
    void initialise (const PluginInitialisationInfo& info) override { delay.prepare (1000, info.blockSizeSamples); }
    void deinitialise() override {}
    void applyToBuffer (const PluginRenderContext& rc) override { delay.process (*rc.destBuffer, rc.bufferStartSample, rc.bufferNumSamples); }
    LatencyDelay delay;
};
} // namespace

TEST_F (TransportTest, AfterStopAnEchoKeepsSounding)
{
    // Has to come before the plugin is created below by its type name.
    registerBuiltInPluginType<TestEchoPlugin> (engine);
    auto& edit = newEdit();
    auto impulse = writeWav ("impulse", 44100, 1, 10, [] (int, int i) { return i == 0 ? 1.0f : 0.0f; });
    auto track = addTrack (edit);
    track->insertWaveClip ("i", impulse, { range (0.0, 0.5), {} });
    track->getPluginList().insertPlugin (Plugin::create (TestEchoPlugin::xmlTypeName), 0);
    contextFor (edit);

    edit.getTransport().play();
    auto playing = pull (512);
    // The delay replaces the signal and does not mix with it, so the impulse at sample 0 is not
    // heard directly and the first 512 samples stay silent.
    EXPECT_EQ (*std::max_element (playing.begin(), playing.end()), 0.0f);
    edit.getTransport().stop();

    auto after = pull (1024);
    // 512 samples were played before the stop, so index 488 here is sample 1000 of the whole run.
    // The repeat arrives only if stopped blocks still run the track's plugins.
    EXPECT_NEAR (after[1000 - 512], 1.0f, 1e-6);   // the repeat of sample 0, at sample 1000
}

namespace
{
// Holds the processing thread inside its block until the test lets it go, so
// transport calls can land while a block is running.
class BlockHoldingPlugin : public Plugin
{
public:
    static constexpr const char* xmlTypeName = "testBlockHold";
    explicit BlockHoldingPlugin (PluginCreationInfo i) : Plugin (i) {}
    juce::String getName() const override { return "Hold"; }
    juce::String getPluginType() override { return xmlTypeName; }
    void initialise (const PluginInitialisationInfo&) override {}
    void deinitialise() override {}
    void applyToBuffer (const PluginRenderContext&) override
    {
        // Blocks pass straight through unless a test has asked for one to be held.
        if (! holding.load())
            return;
        // Set before the wait begins, so a test that sees it knows the block is under way and
        // cannot end yet.
        entered.store (true);
        while (holding.load())
            std::this_thread::yield();
    }

    // Static, so the test can reach them without a pointer to the instance the edit holds. Being
    // shared, they also carry over from one case to the next.
    static inline std::atomic<bool> holding { false }, entered { false };
};
} // namespace

TEST_F (TransportTest, AStopOrSeekDuringABlockIsNotUndoneByThatBlock)
{
    registerBuiltInPluginType<BlockHoldingPlugin> (engine);
    auto& edit = newEdit();
    auto track = addTrack (edit);
    track->getPluginList().insertPlugin (Plugin::create (BlockHoldingPlugin::xmlTypeName), 0);
    edit.getTransport().dispatchPendingRebuild();
    auto& transport = edit.getTransport();
    contextFor (edit);

    // Each case: something the message thread does while a playing block runs,
    // and the position the transport must show once that block has ended.
    struct Case
    {
        const char* name;
        std::function<void()> during;
        double expectedSeconds;
    };
    // In the last case the running block began before the seek, and no later block plays before
    // the stop. The position asked for must survive all the same.
    const Case cases[] = {
        { "stop, then back to the start", [&] { transport.stop(); transport.setPosition (TimePosition::fromSeconds (0.0)); }, 0.0 },
        { "stop, then a seek", [&] { transport.stop(); transport.setPosition (TimePosition::fromSeconds (2.5)); }, 2.5 },
        { "a seek taken by nobody, then stop", [&] { transport.setPosition (TimePosition::fromSeconds (1.5)); transport.stop(); }, 1.5 },
    };

    for (const auto& c : cases)
    {
        // Each case starts afresh from 1 s, and the block pulled next takes this seek before the
        // held block begins.
        transport.setPosition (TimePosition::fromSeconds (1.0));
        transport.play();
        pull (512);

        // The previous case leaves this true. Without clearing it, the wait below would end before
        // the new block had started.
        BlockHoldingPlugin::entered = false;
        BlockHoldingPlugin::holding = true;
        std::thread device ([this] { pull (512); });
        while (! BlockHoldingPlugin::entered.load())
            std::this_thread::yield();

        // The block is let go only after this returns, so a transport call that waited for the
        // block to end would hang here.
        c.during();
        BlockHoldingPlugin::holding = false;
        device.join();

        EXPECT_FALSE (transport.isPlaying()) << c.name;
        // One sample lasts about 23 microseconds, so a tolerance of 1e-9 s catches even a single
        // sample added by the held block.
        EXPECT_NEAR (transport.getPosition().inSeconds(), c.expectedSeconds, 1e-9) << c.name;
        // Two more blocks while stopped: a position the held block had left to be applied later
        // would show up here.
        pull (1024);
        EXPECT_NEAR (transport.getPosition().inSeconds(), c.expectedSeconds, 1e-9) << c.name;
    }
}
