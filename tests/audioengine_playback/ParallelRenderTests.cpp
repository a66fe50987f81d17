// Renders on several threads write the same bytes as on one, and use several
// threads only while nothing plays live.
#include "PlaybackFixture.h"
#include "tests/audioengine_playback/TestDelayPlugin.h"
#include "tests/audioengine_playback/TestDuckerPlugin.h"

#include "audioengine/model/EditUtilities.h"
#include "audioengine/playback/graph/Programme.h"
#include "audioengine/render/ParallelProgramme.h"
#include "audioengine/render/RenderWorkerPool.h"

#include <array>
#include <map>
#include <mutex>
#include <thread>

using namespace audioengine;
using namespace audioengine::test;

namespace
{
// A one-pole low-pass with an automatable cutoff: state carried across
// blocks, so a block processed out of turn or twice shows in the output.
class TestFilterPlugin : public Plugin
{
public:
    static constexpr const char* xmlTypeName = "testFilter";

    explicit TestFilterPlugin (PluginCreationInfo info) : Plugin (info)
    {
        cutoffValue.referTo (state, "cutoff", &edit.getUndoManager(), 0.3f);
        cutoff = addParam ("cutoff", "Cutoff", { 0.01f, 0.99f });
        cutoff->attachToCurrentValue (cutoffValue);
    }

    ~TestFilterPlugin() override { cutoff->detachFromCurrentValue(); }

    juce::String getName() const override { return "Test Filter"; }
    juce::String getPluginType() override { return xmlTypeName; }
    void initialise (const PluginInitialisationInfo&) override { memory[0] = memory[1] = 0.0f; }
    void deinitialise() override {}

    void applyToBuffer (const PluginRenderContext& rc) override
    {
        auto a = cutoff->getCurrentValue();

        for (int ch = 0; ch < std::min (2, rc.destBuffer->getNumChannels()); ++ch)
        {
            auto* s = rc.destBuffer->getWritePointer (ch, rc.bufferStartSample);

            for (int i = 0; i < rc.bufferNumSamples; ++i)
                s[i] = memory[ch] += a * (s[i] - memory[ch]);
        }
    }

    juce::CachedValue<float> cutoffValue;
    AutomatableParameter::Ptr cutoff;
    float memory[2] { 0, 0 };
};

// Notes the threads it runs on. With a meeting point, its first call waits
// until the other probe sharing the point has arrived too: they can meet only
// when they run at the same time.
class ThreadProbePlugin : public Plugin
{
public:
    static constexpr const char* xmlTypeName = "testThreadProbe";
    explicit ThreadProbePlugin (PluginCreationInfo i) : Plugin (i) {}
    juce::String getName() const override { return "Thread Probe"; }
    juce::String getPluginType() override { return xmlTypeName; }
    void initialise (const PluginInitialisationInfo&) override {}
    void deinitialise() override {}

    void applyToBuffer (const PluginRenderContext&) override
    {
        auto id = std::this_thread::get_id();

        for (auto& slot : seen)
        {
            auto expected = std::thread::id();

            if (slot.load() == id || slot.compare_exchange_strong (expected, id))
                break;
        }

        if (meeting != nullptr && ! arrived)
        {
            arrived = true;
            meeting->fetch_add (1);

            // A guard against hanging when the probes run one after the other.
            auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds (20);

            while (meeting->load() < 2 && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::yield();

            met = meeting->load() >= 2;
        }
    }

    std::vector<std::thread::id> threads() const
    {
        std::vector<std::thread::id> ids;

        for (auto& slot : seen)
            if (slot.load() != std::thread::id())
                ids.push_back (slot.load());

        return ids;
    }

    std::array<std::atomic<std::thread::id>, 16> seen {};
    std::atomic<int>* meeting = nullptr;
    bool arrived = false, met = false;
};

// A plug-in that must not run beside others of its kind. It notes whether
// another one was running when it started, and the order they ran in.
class SerialProbePlugin : public Plugin
{
public:
    static constexpr const char* xmlTypeName = "testSerialProbe";
    explicit SerialProbePlugin (PluginCreationInfo i) : Plugin (i) {}
    juce::String getName() const override { return "Serial Probe"; }
    juce::String getPluginType() override { return xmlTypeName; }
    bool canProcessBesideOthers() override { return false; }
    void initialise (const PluginInitialisationInfo&) override {}
    void deinitialise() override {}

    struct Log
    {
        std::atomic<int> inside { 0 }, overlaps { 0 }, count { 0 };
        std::array<std::atomic<int>, 4096> order {};
    };

    void applyToBuffer (const PluginRenderContext&) override
    {
        if (log->inside.fetch_add (1) > 0)
            ++log->overlaps;

        // Stays a while, so another one starting meanwhile is seen. Timed
        // rather than yielding: on a loaded machine each yield can give the
        // core away for a whole time slice.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds (50);
        while (std::chrono::steady_clock::now() < until)
        {
        }

        if (auto slot = log->count.fetch_add (1); slot < (int) log->order.size())
            log->order[(size_t) slot] = id;

        log->inside.fetch_sub (1);
    }

    Log* log = nullptr;
    int id = 0;
};

struct ParallelRenderTest : public PlaybackFixture
{
    ParallelRenderTest()
    {
        registerBuiltInPluginType<TestFilterPlugin> (engine);
        registerBuiltInPluginType<TestDuckerPlugin> (engine);
        registerBuiltInPluginType<TestDelayPlugin> (engine);
        registerBuiltInPluginType<ThreadProbePlugin> (engine);
        registerBuiltInPluginType<SerialProbePlugin> (engine);
    }

    // Deterministic noise, different for every seed, quiet enough that sums
    // of many tracks stay in range.
    juce::File noise (int seed, int channels = 1, double seconds = 3.0)
    {
        auto state = (juce::uint32) (seed * 7919 + 17);
        return writeWav ("noise" + juce::String (seed) + "_" + juce::String (channels), 44100, channels,
                         (int) (seconds * 44100),
                         [state] (int ch, int i) mutable
                         {
                             state = state * 1664525u + 1013904223u + (juce::uint32) ch;
                             return 0.05f * ((float) (state >> 8) / 8388608.0f - 1.0f) + 0.02f * std::sin ((float) i * 0.01f);
                         });
    }

    AudioTrack::Ptr noiseTrack (Edit& edit, int seed, double start = 0.0)
    {
        auto t = addTrack (edit);
        t->insertWaveClip ("n", noise (seed % 8, 1 + seed % 2), { range (start, start + 3.0), {} });
        return t;
    }

    Plugin::Ptr insert (AudioTrack& t, const juce::ValueTree& plugin, int index = -1)
    {
        return t.getPluginList().insertPlugin (plugin, index);
    }

    Plugin::Ptr filter (AudioTrack& t, float cutoff)
    {
        auto p = insert (t, Plugin::create (TestFilterPlugin::xmlTypeName), 0);
        dynamic_cast<TestFilterPlugin&> (*p).cutoffValue = cutoff;
        return p;
    }

    juce::File renderToFile (Edit& edit, const juce::String& name, bool multiThreaded, int threads)
    {
        engine.getRenderWorkerPool().setThreadCount (threads);
        auto p = paramsFor (edit, 0.0, 3.0);
        p.destFile = temp / (name + ".wav");
        p.bitDepth = 32;   // float: any difference in a sample shows in the bytes
        p.allowMultipleThreads = multiThreaded;
        p.endAllowance = 0.5;
        p.tailSilenceHold = 0.1;   // where the tail stops is decided alike
        auto r = renderEdit (p);
        EXPECT_TRUE (r.error.isEmpty()) << name << ": " << r.error;
        EXPECT_EQ (r.callbacks, 1) << name;
        return r.file;
    }

    Edit& sixteenTracks()
    {
        auto& edit = newEdit();

        for (int i = 0; i < 16; ++i)
            noiseTrack (edit, i, 0.01 * i);

        return edit;
    }

    // Stereo clips read straight from their files through their volumes
    // alone: the runs whose blocks each clip covers whole are sliced among
    // the threads, the others go track by track. Clips start and end inside
    // blocks, one fades in, one is muted, and one track goes from one file to
    // another at a block's start inside a sliced run. A run is sliced as far
    // as its blocks allow and the rest is planned again: the fade, longer
    // than a run's track stores hold, goes track by track in two runs, and
    // the sliced run after it is longer than those stores.
    Edit& sixteenStereoClipsThroughTheirVolumes()
    {
        auto& edit = newEdit();

        for (int i = 0; i < 16; ++i)
        {
            auto t = addTrack (edit);
            auto start = 300.0 * i / 44100.0;   // on a sample, inside a block
            auto end = i == 3 ? 512.0 * 160 / 44100.0 : std::min (3.0, start + 2.7);
            auto c = t->insertWaveClip ("n", noise (i % 8, 2), { range (start, end), {} });
            t->getVolumePlugin()->setPan (-0.9f + 0.11f * (float) i);
            t->getVolumePlugin()->setVolumeDb (-6.0f + (float) (i % 5));

            if (i == 4)
                c->setFadeIn (TimeDuration::fromSeconds (1.0));

            if (i == 7)
                c->setGainDb (-3.0f);

            if (i == 9)
                t->setMute (true);

            if (i == 3)
                t->insertWaveClip ("m", noise (5, 2), { range (end, 2.7), {} });
        }

        return edit;
    }

    // Muted tracks are still processed but left out of the master sum.
    Edit& sixteenTracksSomeMuted()
    {
        auto& edit = sixteenTracks();
        auto tracks = getAudioTracks (edit);
        EXPECT_EQ (tracks.size(), 16);

        for (int i : { 0, 5, 6, 11 })
            if (i < tracks.size())
                tracks[i]->setMute (true);

        return edit;
    }

    Edit& sixtyFourTracksWithGainAndFilters()
    {
        auto& edit = newEdit();

        for (int i = 0; i < 64; ++i)
        {
            auto t = noiseTrack (edit, i);
            t->getVolumePlugin()->setVolumeDb (-12.0f + (float) (i % 7));
            t->getVolumePlugin()->setPan (-0.8f + 0.025f * (float) i);
            filter (*t, 0.05f + 0.014f * (float) i);

            if (i % 3 == 0)
                filter (*t, 0.5f);
        }

        return edit;
    }

    Edit& sendsIntoTwoReturns()
    {
        auto& edit = newEdit();
        auto returnA = addTrack (edit), returnB = addTrack (edit);
        insert (*returnA, AuxReturnPlugin::create (1), 0);
        insert (*returnB, AuxReturnPlugin::create (2), 0);
        filter (*returnB, 0.2f);

        for (int i = 0; i < 10; ++i)
        {
            auto t = noiseTrack (edit, i);
            auto a = insert (*t, AuxSendPlugin::create (1));
            dynamic_cast<AuxSendPlugin&> (*a).setGainDb (-3.0f - (float) i);
            dynamic_cast<AuxSendPlugin&> (*a).refreshAudioThreadCopies();

            if (i % 2 == 0)
            {
                auto b = insert (*t, AuxSendPlugin::create (2), 0);   // before the fader
                dynamic_cast<AuxSendPlugin&> (*b).setGainDb (-6.0f);
                dynamic_cast<AuxSendPlugin&> (*b).refreshAudioThreadCopies();
            }
        }

        return edit;
    }

    Edit& sideChainKeyChain()
    {
        auto& edit = newEdit();
        auto key = noiseTrack (edit, 1);
        AudioTrack::Ptr previous = key;

        // Each track ducks the next one's key: key -> a -> b -> c.
        for (int i = 0; i < 3; ++i)
        {
            auto t = noiseTrack (edit, 2 + i);
            auto ducker = insert (*t, Plugin::create (TestDuckerPlugin::xmlTypeName), 0);
            ducker->setSidechainSourceID (previous->itemID);
            previous = t;
        }

        for (int i = 0; i < 6; ++i)
            filter (*noiseTrack (edit, 10 + i), 0.1f);

        return edit;
    }

    // Latency without buses or sends: the pre-roll the render discards is
    // taken from tracks that run ahead.
    Edit& latencyOnIndependentTracks()
    {
        auto& edit = newEdit();

        for (int i = 0; i < 8; ++i)
        {
            auto t = noiseTrack (edit, i);

            if (i % 2 == 0)
                insert (*t, Plugin::create (TestDelayPlugin::xmlTypeName), 0);
        }

        return edit;
    }

    Edit& latencyReportingPlugin()
    {
        auto& edit = newEdit();
        auto folder = addTrack (edit), returnTrack = addTrack (edit);
        insert (*folder, Plugin::create (TestDelayPlugin::xmlTypeName), 0);
        insert (*returnTrack, AuxReturnPlugin::create (3), 0);

        for (int i = 0; i < 8; ++i)
        {
            auto t = noiseTrack (edit, i);

            if (i % 2 == 0)
                insert (*t, Plugin::create (TestDelayPlugin::xmlTypeName), 0);

            if (i % 3 == 0)
                t->getOutput().setOutputToTrack (folder.get());

            insert (*t, AuxSendPlugin::create (3));
        }

        return edit;
    }

    Edit& automationOnSeveralParameters()
    {
        auto& edit = newEdit();
        auto returnTrack = addTrack (edit);
        insert (*returnTrack, AuxReturnPlugin::create (4), 0);

        for (int i = 0; i < 8; ++i)
        {
            auto t = noiseTrack (edit, i);
            auto f = filter (*t, 0.3f);
            auto send = insert (*t, AuxSendPlugin::create (4));
            auto& volume = t->getVolumePlugin()->volParam->getCurve();
            volume.addPoint (TimePosition::fromSeconds (0.0), 0.8f, 0.0f, nullptr);
            volume.addPoint (TimePosition::fromSeconds (2.0 + 0.1 * i), 0.3f, 0.0f, nullptr);
            auto& pan = t->getVolumePlugin()->panParam->getCurve();
            pan.addPoint (TimePosition::fromSeconds (0.5), -1.0f, 0.0f, nullptr);
            pan.addPoint (TimePosition::fromSeconds (2.5), 1.0f, 0.0f, nullptr);
            auto& cutoff = dynamic_cast<TestFilterPlugin&> (*f).cutoff->getCurve();
            cutoff.addPoint (TimePosition::fromSeconds (0.0), 0.05f, 0.0f, nullptr);
            cutoff.addPoint (TimePosition::fromSeconds (3.0), 0.9f, 0.0f, nullptr);
            auto& level = dynamic_cast<AuxSendPlugin&> (*send).gainParam->getCurve();
            level.addPoint (TimePosition::fromSeconds (1.0), 0.9f, 0.0f, nullptr);
            level.addPoint (TimePosition::fromSeconds (1.5), 0.1f, 0.0f, nullptr);
        }

        return edit;
    }

    // Two probes on tracks that wait for nothing, meeting on first call.
    std::pair<ThreadProbePlugin*, ThreadProbePlugin*> probes (Edit& edit, std::atomic<int>* meeting)
    {
        auto a = insert (*noiseTrack (edit, 1), Plugin::create (ThreadProbePlugin::xmlTypeName), 0);
        auto b = insert (*noiseTrack (edit, 2), Plugin::create (ThreadProbePlugin::xmlTypeName), 0);

        for (int i = 0; i < 6; ++i)
            filter (*noiseTrack (edit, 3 + i), 0.2f);

        auto* pa = dynamic_cast<ThreadProbePlugin*> (a.get());
        auto* pb = dynamic_cast<ThreadProbePlugin*> (b.get());
        pa->meeting = pb->meeting = meeting;
        return { pa, pb };
    }
};
} // namespace

TEST_F (ParallelRenderTest, EveryThreadCountWritesTheSingleThreadFile)
{
    // Tracks that read nothing of each other run ahead of the master in runs
    // of blocks; the others go block by block. Both ways are compared here.
    // Runs of blocks of tracks that are clips through their volumes alone are
    // also sliced among the threads.
    struct Case { const char* name; Edit& (ParallelRenderTest::*build)(); bool runsAhead, slices = false; };

    for (auto c : { Case { "16 tracks", &ParallelRenderTest::sixteenTracks, true },
                    Case { "16 tracks, four muted", &ParallelRenderTest::sixteenTracksSomeMuted, true },
                    Case { "16 stereo clips through their volumes", &ParallelRenderTest::sixteenStereoClipsThroughTheirVolumes, true, true },
                    Case { "64 tracks, gain and filters", &ParallelRenderTest::sixtyFourTracksWithGainAndFilters, true },
                    Case { "sends into two returns", &ParallelRenderTest::sendsIntoTwoReturns, false },
                    Case { "side-chain key chain", &ParallelRenderTest::sideChainKeyChain, false },
                    Case { "latency-reporting plug-in", &ParallelRenderTest::latencyReportingPlugin, false },
                    Case { "latency on independent tracks", &ParallelRenderTest::latencyOnIndependentTracks, true },
                    Case { "automation", &ParallelRenderTest::automationOnSeveralParameters, false } })
    {
        auto& edit = (this->*c.build)();

        // Where a render on one thread sums the tracks in slices as well,
        // the graph block by block on this thread is the reference (plain
        // clips through their volumes: nothing of it outlives the graph).
        std::vector<float> blockByBlock[2];

        {
            CreateNodeParams params;
            params.forRendering = true;
            params.sampleRate = 44100;
            Programme graph (edit, params);
            ParallelProgramme parallel (graph, engine.getRenderWorkerPool());
            EXPECT_EQ (parallel.canRunAhead(), c.runsAhead) << c.name;
            EXPECT_EQ (parallel.canSlice(), c.slices) << c.name;
            EXPECT_EQ (ParallelProgramme::slicesAlone (graph), c.slices) << c.name;
        }
        if (c.slices)
        {
            CreateNodeParams params;
            params.forRendering = true;
            params.sampleRate = 44100;
            Programme graph (edit, params);
            ASSERT_EQ (graph.graphLatency, 0) << c.name;
            juce::AudioBuffer<float> out (2, params.blockSize);

            for (juce::int64 pos = 0; pos < 3 * 44100; pos += params.blockSize)
            {
                ProcessState state;
                state.isRendering = state.isPlaying = true;
                state.sendAllNotesOff = pos == 0;
                state.editTime = { TimePosition::fromSeconds ((double) pos / 44100.0), TimePosition::fromSeconds ((double) (pos + params.blockSize) / 44100.0) };
                out.clear();
                graph.process (state, out, 0, params.blockSize);

                for (int ch = 0; ch < 2; ++ch)
                    blockByBlock[ch].insert (blockByBlock[ch].end(), out.getReadPointer (ch), out.getReadPointer (ch) + params.blockSize);
            }
        }

        auto reference = renderToFile (edit, juce::String (c.name) + " one thread", false, 8);
        ASSERT_TRUE (reference.existsAsFile()) << c.name;

        if (c.slices)
        {
            std::unique_ptr<juce::AudioFormatReader> file (engine.getAudioFileFormatManager().createReaderFor (reference));
            ASSERT_NE (file, nullptr);
            juce::AudioBuffer<float> read (2, 3 * 44100);
            ASSERT_TRUE (file->read (&read, 0, read.getNumSamples(), 0, true, true));

            for (int ch = 0; ch < 2; ++ch)
                EXPECT_EQ (std::memcmp (read.getReadPointer (ch), blockByBlock[ch].data(), sizeof (float) * (size_t) read.getNumSamples()), 0)
                    << c.name << ", channel " << ch << ": the one-thread render differs from the graph block by block";
        }

        // Not silence: the comparison would prove little.
        std::unique_ptr<juce::AudioFormatReader> reader (engine.getAudioFileFormatManager().createReaderFor (reference));
        ASSERT_NE (reader, nullptr);
        float low[2] {}, high[2] {};
        reader->readMaxLevels (0, reader->lengthInSamples, low[0], high[0], low[1], high[1]);
        EXPECT_GT (high[0] - low[0], 0.01f) << c.name;
        reader.reset();

        for (int threads : { 1, 2, 3, 8 })
        {
            auto file = renderToFile (edit, juce::String (c.name) + " " + juce::String (threads), true, threads);
            EXPECT_TRUE (file.hasIdenticalContentTo (reference)) << c.name << " with " << threads << " threads";
        }
    }
}

TEST_F (ParallelRenderTest, SeveralThreadsOnlyWhileNothingPlaysLive)
{
    engine.getRenderWorkerPool().setThreadCount (4);
    auto& pool = engine.getRenderWorkerPool();

    // Stopped: independent tracks run at the same time.
    {
        std::atomic<int> meeting { 0 };
        auto& edit = newEdit();
        auto [a, b] = probes (edit, &meeting);
        auto p = paramsFor (edit, 0.0, 1.0);
        p.allowMultipleThreads = true;
        EXPECT_TRUE (renderEdit (p).error.isEmpty());
        EXPECT_TRUE (a->met && b->met);

        bool onHelper = false;

        for (auto* probe : { a, b })
            for (auto id : probe->threads())
                onHelper = onHelper || pool.isHelperThread (id);

        EXPECT_TRUE (onHelper);
    }

    // Not asked for, or started while the live edit plays: the render thread
    // alone, the same one for every track and block.
    for (auto live : { "asked for one", "playing" })
    {
        auto& liveEdit = newEdit();
        auto& transport = liveEdit.getTransport();
        noiseTrack (liveEdit, 0);
        ASSERT_TRUE (transport.ensureContextAllocated());
        transport.getCurrentPlaybackContext()->setDeviceFormat (44100, 512);

        if (juce::String (live) == "playing")
            transport.play();

        ASSERT_EQ (transport.isPlaying(), juce::String (live) != "asked for one") << live;

        auto& edit = newEdit();
        auto [a, b] = probes (edit, nullptr);
        auto p = paramsFor (edit, 0.0, 1.0);
        p.allowMultipleThreads = juce::String (live) != "asked for one";
        EXPECT_TRUE (renderEdit (p).error.isEmpty()) << live;

        auto ids = a->threads();
        ASSERT_EQ (ids.size(), 1u) << live;
        EXPECT_EQ (b->threads(), ids) << live;
        EXPECT_FALSE (pool.isHelperThread (ids[0])) << live;
        EXPECT_NE (ids[0], std::this_thread::get_id()) << live;
        transport.stop();
    }
}

TEST_F (ParallelRenderTest, PlugInsThatMustNotRunBesideOthersRunOneAtATimeInOrder)
{
    engine.getRenderWorkerPool().setThreadCount (8);
    SerialProbePlugin::Log log;
    auto& edit = newEdit();
    constexpr int probes = 4;

    for (int i = 0; i < 12; ++i)
    {
        auto t = noiseTrack (edit, i);
        filter (*t, 0.2f);

        if (i % 3 == 1)
        {
            auto p = insert (*t, Plugin::create (SerialProbePlugin::xmlTypeName));
            auto& probe = dynamic_cast<SerialProbePlugin&> (*p);
            probe.log = &log;
            probe.id = i / 3;
        }
    }

    auto p = paramsFor (edit, 0.0, 1.0);
    p.allowMultipleThreads = true;
    p.blockSizeForAudio = 1024;
    EXPECT_TRUE (renderEdit (p).error.isEmpty());

    EXPECT_EQ (log.overlaps.load(), 0);
    ASSERT_GT (log.count.load(), probes);
    ASSERT_LE (log.count.load(), (int) log.order.size());

    for (int i = 0; i < log.count.load(); ++i)
        ASSERT_EQ (log.order[(size_t) i].load(), i % probes) << i;
}

// A helper still inside a job when the lease holder runs out of its own work
// (preempted, or holding a long track) makes the holder sleep; the last
// helper out must wake it every time, and the job's work is all done when
// run() returns.
TEST (RenderWorkerPoolTest, TheHolderWaitsForAHelperThatLeavesLateAndIsWokenByIt)
{
    struct SlowHelperJob : RenderWorkerPool::Job
    {
        RenderWorkerPool* pool = nullptr;
        std::atomic<int> releaseAfter { 0 }, entered { 0 }, finished { 0 };

        void work() noexcept override
        {
            if (! pool->isHelperThread (std::this_thread::get_id()))
            {
                // The holder's share: none, once a helper is inside.
                auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds (5);

                while (entered.load() == 0 && std::chrono::steady_clock::now() < giveUp)
                    std::this_thread::yield();

                return;
            }

            if (entered.fetch_add (1) != 0)
                return;

            // The first helper in holds the job a varying while: from none
            // (out before the holder looks) to long after the holder sleeps.
            for (int i = 0, n = releaseAfter.load(); i < n; ++i)
                std::this_thread::sleep_for (std::chrono::microseconds (50));

            finished.fetch_add (1);
        }
    };

    RenderWorkerPool pool;
    pool.setThreadCount (3);
    ASSERT_EQ (pool.tryLease(), 2);
    SlowHelperJob job;
    job.pool = &pool;

    for (int round = 0; round < 120; ++round)
    {
        job.releaseAfter = round % 12;
        job.entered = 0;
        job.finished = 0;
        pool.run (job);

        EXPECT_GE (job.entered.load(), 1) << "round " << round;
        EXPECT_EQ (job.finished.load(), 1) << "round " << round;
    }

    pool.endLease();
}

// Runs that wake one helper wake the same one every time: a core kept busy
// keeps its speed, while the core of a helper left asleep for several runs
// is slow to get it back, and its share then costs more.
TEST (RenderWorkerPoolTest, RunsThatWakeOneHelperWakeTheSameOneEveryTime)
{
    struct WhoHelpsJob : RenderWorkerPool::Job
    {
        RenderWorkerPool* pool = nullptr;
        std::atomic<int> entered { 0 };
        std::mutex lock;
        std::map<std::thread::id, int> runsHelped;

        void work() noexcept override
        {
            const auto id = std::this_thread::get_id();

            if (pool->isHelperThread (id))
            {
                const std::scoped_lock held (lock);
                ++runsHelped[id];
                entered.fetch_add (1);
                return;
            }

            // The holder waits for the woken helper, so that no run is over before it comes in.
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds (5);

            while (entered.load() == 0 && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::yield();
        }
    };

    RenderWorkerPool pool;
    pool.setThreadCount (5);
    ASSERT_EQ (pool.tryLease(), 4);
    WhoHelpsJob job;
    job.pool = &pool;

    // Helpers just started may join the first runs before they first sleep.
    for (int run = 0; run < 10; ++run)
    {
        job.entered = 0;
        pool.run (job, [] {}, 1);
    }

    job.runsHelped.clear();
    constexpr int runs = 30;

    for (int run = 0; run < runs; ++run)
    {
        job.entered = 0;
        pool.run (job, [] {}, 1);
    }

    int most = 0;

    for (auto& [id, helped] : job.runsHelped)
        most = std::max (most, helped);

    // Woken in turn, each of the four would have about a quarter of the runs.
    // One helper that is slow to fall asleep on a loaded machine can still
    // take a run from the one woken, or see a run start before it sleeps.
    EXPECT_GT (most, runs / 2) << job.runsHelped.size() << " helpers shared the runs";
    pool.endLease();
}
