// Processing a busy session allocates nothing and takes no lock.
#include "tests/audioengine_playback/PlaybackFixture.h"
#include "audioengine/core/RealtimeScope.h"
#include "audioengine/render/RenderWorkerPool.h"

#include "tests/support/RealtimeCounters.h"

#include <mutex>

using namespace audioengine;
using tarnvelle::test::realtimeAllocations;
using tarnvelle::test::realtimeLocks;
using namespace audioengine::test;

using RealtimeSafetyTest = PlaybackFixture;

// Plays a looped session by calling the playback context directly, block by block, while edits
// happen in between. The counters are compared with absolute zeros, so they must not have counted
// anything before this test; it leaves both at 1, which is why the render test below compares
// differences instead.
TEST_F (RealtimeSafetyTest, ThirtySecondsOfABusySessionAllocateAndLockNothing)
{
    auto noise = writeWav ("noise", 44100, 2, 44100, [] (int, int i) { return 0.1f * std::sin ((float) i * 0.05f); });

    // A FLAC copy streams through the read-ahead instead of a mapped file.
    auto flac = temp / "noise.flac";
    {
        juce::FlacAudioFormat format;
        std::unique_ptr<juce::AudioFormatReader> reader (engine.getAudioFileFormatManager().createReaderFor (noise));
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (flac.createOutputStream().release(), 44100, 2, 24, {}, 5));
        ASSERT_TRUE (reader != nullptr && writer != nullptr);
        // Copies the whole file. The enclosing scope then destroys the writer, which finishes the
        // FLAC file before any clip opens it.
        writer->writeFromAudioReader (*reader, 0, -1);
    }

    auto& edit = newEdit();
    auto bus = addTrack (edit);
    bus->getPluginList().insertPlugin (AuxReturnPlugin::create (1), 0);
    juce::Array<AudioTrack*> tracks;

    for (int i = 0; i < 32; ++i)
    {
        auto t = addTrack (edit);
        tracks.add (t.get());
        // Tracks 0, 3, 6 and so on to 30 play the FLAC, 11 of the 32; the others play the WAV. The
        // clips span 0 to 2 s and so cover the whole loop set below.
        t->insertWaveClip ("n", i % 3 == 0 ? flac : noise, { range (0.0, 2.0), {} });
        t->getPluginList().insertPlugin (AuxSendPlugin::create (1), 0);
        t->getPluginList().insertPlugin (LevelMeterPlugin::create(), -1);

        // Eight tracks also carry MIDI: notes 60 to 67, one every half beat, each a quarter of a
        // beat long.
        if (i % 4 == 0)
        {
            t->getPluginList().insertPlugin (Plugin::create (MidiRecorderPlugin::xmlTypeName), 0);
            auto midi = t->insertMIDIClip ("m", range (0.0, 2.0));

            for (int n = 0; n < 8; ++n)
                midi->getSequence().addNote (60 + n, BeatPosition::fromBeats (n * 0.5), BeatDuration::fromBeats (0.25), 100, 0, nullptr);
        }

        // The volume falls from 0.7 to 0.2 by 1.0 s, so automation is moving during the first half
        // of each loop pass.
        auto& curve = t->getVolumePlugin()->volParam->getCurve();
        curve.addPoint (TimePosition::fromSeconds (0.0), 0.7f, 0.0f, nullptr);
        curve.addPoint (TimePosition::fromSeconds (1.0), 0.2f, 0.0f, nullptr);
    }

    auto& transport = edit.getTransport();
    // With a one-second loop, thirty seconds of playback cross the loop end again and again, so
    // the wrap is measured too.
    transport.setLoopRange (range (0.5, 1.5));
    transport.setLooping (true);
    ASSERT_TRUE (transport.ensureContextAllocated());
    auto* context = transport.getCurrentPlaybackContext();
    context->setDeviceFormat (44100, 512);
    transport.play();

    std::vector<float> l (512), r (512);
    float* outs[] = { l.data(), r.data() };
    // 1,323,000 samples make 2,583 whole blocks; the remainder is dropped.
    const int blocks = 30 * 44100 / 512;

    for (int b = 0; b < blocks; ++b)
    {
        context->process ({ nullptr, 0, outs, 2, 512 });

        // Message-thread work between blocks: curve edits, injected notes and
        // two structural changes that swap in new graphs.
        if (b % 100 == 0)
        {
            // Block 100 edits track 4 at 0.26 s and block 2500 the same track at 0.5 s. All added
            // points fall between 0.25 and 0.5 s, ahead of the loop start.
            auto& curve = tracks[b % 32]->getVolumePlugin()->volParam->getCurve();
            curve.addPoint (TimePosition::fromSeconds (0.25 + b * 1.0e-4), 0.5f, 0.0f, nullptr);
            curve.publishIfNeeded();
            tracks[3]->injectLiveMidiMessage (juce::MidiMessage::noteOn (1, 40, (juce::uint8) 100));
        }

        // These blocks pick tracks 20 and 28. The new clip lies inside the loop, and the rebuild
        // is dispatched right here so that later blocks run after the change.
        if (b == 500 || b == 1500)
        {
            tracks[b % 32]->insertWaveClip ("more", noise, { range (1.0, 1.2), {} });
            transport.dispatchPendingRebuild();
        }
    }

    EXPECT_EQ (realtimeAllocations.load(), 0);
    EXPECT_EQ (realtimeLocks.load(), 0);
    EXPECT_EQ (engine.getRetirement().reclaim(), 0);
    // Zero counts would also come from an engine that rendered nothing. Absolute values keep
    // opposite left and right samples from cancelling out.
    EXPECT_GT (std::abs (l[100]) + std::abs (r[100]), 0.0f);   // it did play

    // The counters work: an allocation and a lock inside the scope show.
    {
        RealtimeScope scope;
        // operator new is called directly because a compiler may remove a plain new expression
        // whose result goes unused, and the count would then stay at 0.
        auto* p = ::operator new (16);
        ::operator delete (p);
        std::mutex m;
        m.lock();
        m.unlock();
    }

    EXPECT_EQ (realtimeAllocations.load(), 1);
    EXPECT_EQ (realtimeLocks.load(), 1);
    transport.stop();
}

// Covers offline rendering with worker threads: first a session whose tracks feed a shared aux bus
// and a folder track, then one with independent tracks.
TEST_F (RealtimeSafetyTest, AThirtySecondRenderOnSeveralThreadsAllocatesAndLocksNothingWhileProcessing)
{
    auto noise = writeWav ("noise", 44100, 2, 44100, [] (int, int i) { return 0.1f * std::sin ((float) i * 0.05f); });
    auto& edit = newEdit();
    auto bus = addTrack (edit);
    bus->getPluginList().insertPlugin (AuxReturnPlugin::create (1), 0);
    auto folder = addTrack (edit);

    for (int i = 0; i < 24; ++i)
    {
        auto t = addTrack (edit);
        t->insertWaveClip ("n", noise, { range (0.0, 30.0), {} });
        t->getPluginList().insertPlugin (AuxSendPlugin::create (1), 0);

        if (i % 2 == 0)
            t->getPluginList().insertPlugin (LevelMeterPlugin::create(), -1);

        // Six of the 24 tracks go through the folder, so the folder has to wait for them while the
        // rest can proceed on their own.
        if (i % 4 == 0)
            t->getOutput().setOutputToTrack (folder.get());

        auto& curve = t->getVolumePlugin()->volParam->getCurve();
        curve.addPoint (TimePosition::fromSeconds (0.0), 0.7f, 0.0f, nullptr);
        curve.addPoint (TimePosition::fromSeconds (20.0), 0.2f, 0.0f, nullptr);
    }

    engine.getRenderWorkerPool().setThreadCount (4);
    // Baselines are taken after the session is built, so only what the render adds is compared.
    auto allocations = realtimeAllocations.load(), locks = realtimeLocks.load();

    auto p = paramsFor (edit, 0.0, 30.0);
    // Asked for per render, besides the thread count set on the pool above.
    p.allowMultipleThreads = true;
    auto r = renderEdit (p);
    ASSERT_TRUE (r.error.isEmpty()) << r.error;
    // The full 1,323,000 samples show that the zero counts belong to a complete render, not one
    // that stopped early.
    EXPECT_EQ (r.left.size(), (size_t) 30 * 44100);

    EXPECT_EQ (realtimeAllocations.load() - allocations, 0);
    EXPECT_EQ (realtimeLocks.load() - locks, 0);

    // Tracks that read nothing of each other run ahead of the master in runs
    // of blocks: the same promise.
    auto& plain = newEdit();

    for (int i = 0; i < 8; ++i)
        addTrack (plain)->insertWaveClip ("n", noise, { range (0.0, 30.0), {} });

    // New baselines, so that the second render is judged on its own.
    allocations = realtimeAllocations.load();
    locks = realtimeLocks.load();
    auto q = paramsFor (plain, 0.0, 30.0);
    q.allowMultipleThreads = true;
    auto plainRender = renderEdit (q);
    ASSERT_TRUE (plainRender.error.isEmpty()) << plainRender.error;
    EXPECT_EQ (plainRender.left.size(), (size_t) 30 * 44100);
    EXPECT_EQ (realtimeAllocations.load() - allocations, 0);
    EXPECT_EQ (realtimeLocks.load() - locks, 0);
}
