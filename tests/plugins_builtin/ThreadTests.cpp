// Telemetry written on a render thread while the reader drains, preview MIDI
// posted from several threads, and an offline render with a keyed effect.
#include "BuiltinFixture.h"

#include <thread>

using namespace tarnvelle;
using namespace tarnvelle::test;

using BuiltinThreadTest = BuiltinFixture;

TEST_F(BuiltinThreadTest, TelemetryWriterAndReaderHandOverCleanly)
{
    auto* p = createInitialised("COMPRESSOR", 48000.0, 256);
    p->setTelemetryKinds(31);
    // The kinds are set before the writer starts, so the rings exist by now and one pointer serves
    // the reader throughout.
    auto* rings = p->getTelemetryRings();
    std::atomic<bool> done { false };

    std::thread audio([&]
    {
        auto in = noise(2, 256, 0.8f);
        audioengine::MidiMessageArray midi(4);
        for (int block = 0; block < 2000; ++block)
        {
            // The plug-in works in place, so each block starts from a fresh copy; otherwise it
            // would be fed its own output from the block before.
            auto b = in;
            p->applyToBuffer({ &b, juce::AudioChannelSet::stereo(), 0, 256, midi, range(0, 0.005), true, false });
        }
        done = true;
    });

    // Room for everything a ring can hold at once, since at most 32,767 samples can be waiting.
    std::vector<float> left(32768), right(32768), mono(32768);
    long drained = 0;
    float largestPeak = 0;

    // One pass always follows the writer's end: on a loaded machine it can
    // finish all its blocks before the reader first looks.
    for (bool finished = false; ! finished;)
    {
        // The flag is read before draining, not after. Once it reads true every block has been
        // written, so this pass sees all that is left; read after draining, it could end the loop
        // with samples still waiting.
        finished = done.load();
        // The exchange takes the peak and empties the reading in one step, so a peak raised by the
        // writer in between cannot be lost.
        largestPeak = std::max(largestPeak, p->inputPeakReading.exchange(-1.0f));
        p->gainReductionReading.exchange(-1.0f);

        int s1, n1, s2, n2;
        // What waits may run past the end of the ring, so it comes as two ranges: n1 samples from
        // s1, then n2 from s2. The ring's data may be read only until finishedRead, which gives
        // the slots back to the writer.
        rings->postFifo.prepareToRead(rings->postFifo.getNumReady(), s1, n1, s2, n2);
        std::copy_n(rings->postLeft.data() + s1, n1, left.data());
        std::copy_n(rings->postRight.data() + s2, n2, right.data());
        rings->postFifo.finishedRead(n1 + n2);
        drained += n1 + n2;

        rings->preFifo.prepareToRead(rings->preFifo.getNumReady(), s1, n1, s2, n2);
        std::copy_n(rings->preMono.data() + s1, n1, mono.data());
        rings->preFifo.finishedRead(n1 + n2);
        std::this_thread::yield();
    }

    audio.join();
    // The writer offers 2000 * 256 = 512,000 samples to a ring of 32,767 and does not wait for
    // space, so the exact count depends on timing and only a lower bound holds.
    EXPECT_GT(drained, 0);
    EXPECT_GT(largestPeak, 0.5f);
}

TEST_F(BuiltinThreadTest, PreviewMessagesFromSeveralThreadsArriveOnce)
{
    auto* p = createInitialised("SYNTH", 48000.0, 256);
    std::atomic<int> received { 0 };
    std::atomic<bool> done { false };

    std::thread audio([&]
    {
        juce::AudioBuffer<float> b(2, 256);
        audioengine::MidiMessageArray midi(4);
        audioengine::PluginRenderContext rc(&b, juce::AudioChannelSet::stereo(), 0, 256, midi, range(0, 0.005), true, false);
        while (! done.load())
            received += (int) p->collectBlockMidi(rc, 256).size();
        // The flag is raised only after all writers have been joined, so this last call picks up
        // whatever was posted after the loop's final look.
        received += (int) p->collectBlockMidi(rc, 256).size();
    });

    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([p, t]
        {
            for (int i = 0; i < 200; ++i)
            {
                // Each writer has its own channel, 1 to 4, and the remainder keeps note numbers
                // within 0 to 127: the last, i = 199, plays note 71.
                p->queueMidiMessage(juce::MidiMessage::noteOn(1 + t, i % 128, (juce::uint8) 100));
                std::this_thread::yield();
            }
        });

    for (auto& w : writers)
        w.join();
    // The order matters: writers first, then the flag, then the audio thread. Raised earlier, the
    // flag could end collection while messages were still being posted.
    done = true;
    audio.join();
    EXPECT_GT(received.load(), 0);
    // Four writers post 200 messages each. More than 800 would mean that one was delivered twice;
    // fewer is accepted.
    EXPECT_LE(received.load(), 800);
}

TEST_F(BuiltinThreadTest, AnOfflineRenderDucksATrackFromItsKeyTrack)
{
    auto& e = edit();
    const double fs = 48000.0;
    auto keyFile = writeWav("key", fs, 2, 96000, [](int, int) { return 0.5f; });
    // 0.01 is -40 dB, well under the threshold of -20 dB, so the track's own level never causes
    // any reduction and the ducking can come only from the key.
    auto mainFile = writeWav("main", fs, 2, 96000, [](int, int) { return 0.01f; });

    auto keyTrack = addTrack(e);
    keyTrack->insertWaveClip("k", keyFile, { range(0.0, 2.0), {} });
    auto mainTrack = addTrack(e);
    mainTrack->insertWaveClip("m", mainFile, { range(0.0, 2.0), {} });

    auto state = audioengine::Plugin::create("COMPRESSOR");
    state.setProperty("threshold", -20.0, nullptr);
    // With no knee the plain power law holds right from the threshold, which the expected gain
    // below relies on.
    state.setProperty("knee", 0.0, nullptr);
    state.setProperty("externalKey", 1.0, nullptr);
    auto plugin = mainTrack->getPluginList().insertPlugin(state, 0);
    ASSERT_NE(plugin, nullptr);
    plugin->setSidechainSourceID(keyTrack->itemID);

    auto p = paramsFor(e, 0.0, 2.0, fs);
    p.silentTracks.setBit(0);   // the key is not heard, but it keys
    auto rendered = renderEdit(p);
    ASSERT_TRUE(rendered.error.isEmpty()) << rendered.error;
    // Sample 60000 is 1.25 s into the two-second clips, long enough for the gain to have settled.
    // The size is checked first because the sample is indexed below.
    ASSERT_GT(rendered.left.size(), 60000u);

    // Only the key switch changes between the two renders, so dividing one by the other cancels
    // every other gain on the way and leaves the compressor's, 5^(-0.75) = 0.299.
    plugin->getAutomatableParameterByID("externalKey")->setParameter(0.0f, juce::sendNotification);
    auto plain = renderEdit(p);
    ASSERT_GT(plain.left.size(), 60000u);
    ASSERT_GT(plain.left[60000], 0.0f);

    // The key at 0.5 (-6 dB) over -20 dB with ratio 4 gives (0.5 / 0.1)^(-3/4)
    // on both channels; unkeyed, the quiet track is left alone.
    const float gain = std::pow(5.0f, -0.75f);
    EXPECT_NEAR(rendered.left[60000] / plain.left[60000], gain, 1e-3f);
    EXPECT_NEAR(rendered.right[60000] / plain.right[60000], gain, 1e-3f);
}
