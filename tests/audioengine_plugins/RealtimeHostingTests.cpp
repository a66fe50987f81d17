// Processing hosted plug-ins allocates nothing and takes no lock in the
// engine's own code; what the plug-ins do inside their calls is theirs.
// Besides operator new, malloc and its kin are counted: the framework's
// containers allocate through them.
#include "HostingFixture.h"
#include "audioengine/core/RealtimeScope.h"

#include "tests/support/RealtimeCounters.h"

#include <mutex>

using namespace audioengine;
using tarnvelle::test::realtimeAllocations;
using tarnvelle::test::realtimeLocks;
using namespace audioengine::test;

using RealtimeSafetyTest = HostingFixture;

// Builds tracks that cover gain, latency, side-chain, parameters, play head and MIDI, then plays
// them in a loop while parameters, panics and a latency change come in. The counters are read once
// at the end, so a single allocation or lock counted in any block fails the test.
TEST_F (RealtimeSafetyTest, HostedPluginsAreProcessedWithoutAllocatingOrLockingInTheEngine)
{
    auto noise = writeWav ("noise", 44100, 2, 44100, [] (int, int i) { return 0.1f * std::sin ((float) i * 0.05f); });
    auto& edit = newEdit();
    auto key = addTrack (edit);
    key->insertWaveClip ("n", noise, { range (0.0, 2.0), {} });
    juce::Array<AudioTrack*> tracks;
    juce::ReferenceCountedArray<ExternalPlugin> synths;

    for (auto kind : { "gain", "delay", "key-2-2", "params", "playhead", "transpose" })
    {
        auto t = addTrack (edit);
        tracks.add (t.get());
        t->insertWaveClip ("n", noise, { range (0.0, 2.0), {} });
        auto p = addTestPlugin (*t, kind, 0);

        if (juce::String (kind).startsWith ("key"))
        {
            p->setSidechainSourceID (key->itemID);

            for (int ch = 0; ch < 4; ++ch)
                p->makeConnection (ch, ch, nullptr);
        }

        // The curve falls from 1.0 to 0.2 over 1.5 s, so the automated value keeps moving through
        // the whole 0.5 to 1.5 s loop.
        auto& curve = p->getAutomatableParameterByID ("gain")->getCurve();
        curve.addPoint (TimePosition::fromSeconds (0.0), 1.0f, 0.0f, nullptr);
        curve.addPoint (TimePosition::fromSeconds (1.5), 0.2f, 0.0f, nullptr);
    }

    // An instrument fed by a MIDI clip through a plug-in that rewrites MIDI.
    auto synthTrack = addTrack (edit);
    addTestPlugin (*synthTrack, "transpose", 0);
    synths.add (addTestPlugin (*synthTrack, "synth", 1));
    auto clip = synthTrack->insertMIDIClip ("m", range (0.0, 2.0));

    // Notes 60 to 67 start half a beat apart, so several begin inside the loop and are played
    // again on each pass.
    for (int n = 0; n < 8; ++n)
        clip->getSequence().addNote (60 + n, BeatPosition::fromBeats (n * 0.5), BeatDuration::fromBeats (0.25), 100, 0, nullptr);

    auto& transport = edit.getTransport();
    transport.setLoopRange (range (0.5, 1.5));
    transport.setLooping (true);
    ASSERT_TRUE (transport.ensureContextAllocated());
    auto* context = transport.getCurrentPlaybackContext();
    context->setDeviceFormat (44100, 512);
    transport.play();

    std::vector<float> l (512), r (512);
    float* outs[] = { l.data(), r.data() };
    // 441000 / 512 gives 861 whole blocks, about ten seconds, enough to cross the end of the
    // one-second loop many times.
    const int blocks = 10 * 44100 / 512;

    for (int b = 0; b < blocks; ++b)
    {
        context->process ({ nullptr, 0, outs, 2, 512 });

        // Every 50th block gets a panic and a new "drive" value on the "params" track, index 3
        // because the key track is not in the list. As 50 % 7 is 1, the value steps by a seventh
        // each time.
        if (b % 50 == 0)
        {
            synths[0]->midiPanic();
            tracks[3]->getPluginList().getPlugins()[0]->getAutomatableParameterByID ("drive")->setParameter ((float) (b % 7) / 7.0f, juce::sendNotification);
        }

        // The graph is replaced midway, on the "delay" track at index 1. No block is processed
        // during the wait, and the remaining 560 blocks then run on the rebuilt graph.
        if (b == 300)
        {
            processorOf (*dynamic_cast<ExternalPlugin*> (tracks[1]->getPluginList().getPlugins()[0])).changeLatency (400);
            tarnvelle::test::runMessageLoopUntil ([&] { return ! transport.isRebuildPending() && transport.getNumRebuilds() > 1; });
        }
    }

    EXPECT_EQ (realtimeAllocations.load(), 0);
    EXPECT_EQ (realtimeLocks.load(), 0);
    // Zero counts would mean nothing if no sound or note had passed through, so the last block and
    // the synth's note count are checked too.
    EXPECT_GT (std::abs (l[100]) + std::abs (r[100]), 0.0f);   // it did play
    EXPECT_GT (processorOf (*synths[0]).noteOns.load(), 0);
    transport.stop();
}
