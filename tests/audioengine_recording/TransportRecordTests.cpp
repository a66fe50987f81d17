// Recording through the transport on the stepped test device: count-in a bar
// early with the click (before zero for a take from the song's start),
// capture from the take start to the sample, punch-in
// while playing, loop recording, refusals, and a device lost mid-take.
#include "tests/audioengine_devices/DeviceFixture.h"
#include "tests/support/MessageLoop.h"

#include "audioengine/model/MidiNote.h"
#include "audioengine/plugins/BuiltInPluginType.h"
#include "audioengine/recording/EditInputDevices.h"
#include "audioengine/render/RenderWorkerPool.h"

#include <algorithm>
#include <array>
#include <set>
#include <thread>

using namespace audioengine;
using namespace audioengine::test;

namespace
{
// Records from a stepped device whose input is a ramp counted in device samples, so a take's
// contents tell exactly when capture began. Tests arm a track with armedTrack, read the device's
// sample count, call record, advance time only through step, then stop and check the clip's place,
// length, offset and file. Stepped audio also collects in output, where onsets finds the count-in
// clicks. The first channel climbs by 1e-6 a sample and the second by twice that, wrapping after a
// million samples; comparisons within 2e-7 therefore catch a shift of one sample.
float inputRamp (int channel, juce::int64 i) { return (float) (channel + 1) * (float) (i % 1000000) / 1000000.0f; }
}

// Notes the threads it runs on.
class ThreadNotingPlugin : public Plugin
{
public:
    static constexpr const char* xmlTypeName = "testThreadNoting";
    explicit ThreadNotingPlugin (PluginCreationInfo i) : Plugin (i) {}
    juce::String getName() const override { return "Thread Noting"; }
    juce::String getPluginType() override { return xmlTypeName; }
    void initialise (const PluginInitialisationInfo&) override {}
    void deinitialise() override {}

    // Leaves the audio alone and only notes the calling thread. Atomics are used instead of a lock
    // because the plug-in may be run by the audio or render threads.
    void applyToBuffer (const PluginRenderContext&) override
    {
        auto id = std::this_thread::get_id();

        // A thread stops at the slot that already holds its ID, or at the first empty one it
        // manages to claim. If another thread takes that slot first, the exchange fails and the
        // search moves on. Slots aren't emptied during a render, so an ID is stored once. A
        // seventeenth thread would find no room and go unrecorded.
        for (auto& slot : seen)
        {
            // Set afresh for every slot, because a failed exchange overwrites it with the value it
            // found there.
            auto expected = std::thread::id();

            if (slot.load() == id || slot.compare_exchange_strong (expected, id))
                break;
        }
    }

    // Skips empty slots, so a plug-in that was never run gives an empty set.
    std::set<std::thread::id> threads() const
    {
        std::set<std::thread::id> ids;

        for (auto& slot : seen)
            if (slot.load() != std::thread::id())
                ids.insert (slot.load());

        return ids;
    }

    // A default-constructed ID marks a slot as empty. The render test writes that value back into
    // every slot before each render.
    std::array<std::atomic<std::thread::id>, 16> seen {};
};

struct TransportRecordTest : public DeviceFixture
{
    PacedAudioDevice* device = nullptr;
    std::vector<float> output;   // left channel of every stepped block
    // Counts blocks over the whole test, not per call to step, so many short calls still reach the
    // pause on every 25th block.
    int stepped = 0;

    void SetUp() override
    {
        PacedAudioDeviceType::Options options;
        options.rates = { 48000.0 };
        options.bufferSizes = { 480 };   // 100 blocks a second
        // These two latencies reappear in the expectations: 16 + 32 = 48 samples as the offset of
        // audio clips, and 32 alone as the shift of recorded MIDI events.
        options.inputLatency = 16;
        options.outputLatency = 32;
        device = openPaced (options, 48000, 480);
        ASSERT_NE (device, nullptr) << openError;
        device->setInputGenerator (inputRamp);
        // Not monitored, so the output holds only what the edit plays.
        devices().getWaveInDevice (0)->setMonitorMode (WaveInputDevice::MonitorMode::off);
        devices().getWaveInDevice (0)->setRecordingFileMask ((temp / "%edit%_%track%_Take_%take%").getFullPathName());
        registerBuiltInPluginType<ThreadNotingPlugin> (engine);
    }

    // Steps run far faster than real time; a short pause every quarter second
    // of audio lets the take writer keep up as it would live.
    void step (int blocks)
    {
        for (int i = 0; i < blocks; ++i)
        {
            if (++stepped % 25 == 0)
                juce::Thread::sleep (5);

            device->step (1);
            auto& out = device->getLastOutput();
            // Blocks are appended without gaps, so an index in output is the number of samples
            // since the first step.
            output.insert (output.end(), out.getReadPointer (0), out.getReadPointer (0) + out.getNumSamples());
        }
    }

    // Makes the input's target before arming it, since recording is enabled per target. It serves
    // audio and MIDI inputs alike, and the track's name fills the track part of the take's file
    // name.
    AudioTrack::Ptr armedTrack (Edit& edit, InputDevice& input)
    {
        auto track = addTrack (edit);
        track->setName ("Vox");
        auto& instance = edit.getTransport().getEditInputDevices().getInstanceStateForInputDevice (input);
        instance.setTarget (track->itemID);
        instance.setRecordingEnabled (track->itemID, true);
        return track;
    }

    // Output samples where a sound starts after at least 50 ms of silence.
    std::vector<size_t> onsets() const
    {
        std::vector<size_t> result;
        size_t lastLoud = 0;
        bool any = false;
        for (size_t i = 0; i < output.size(); ++i)
        {
            if (std::abs (output[i]) > 1.0e-4f)
            {
                // The any flag lets a sound in the first 2400 samples count as an onset, which the
                // gap test alone would miss because lastLoud starts at 0.
                if (! any || i - lastLoud > 2400)
                    result.push_back (i);
                // Every loud sample moves this forward, so the zero crossings inside a click don't
                // split it. If a click were loud up to sample 1000, the next one at 24000 would be
                // 23000 samples later and count as new.
                lastLoud = i;
                any = true;
            }
        }
        return result;
    }

    // Returns an empty vector if the file can't be read, so the caller's size check fails before
    // any sample is touched. The channel has to exist in the file.
    std::vector<float> readChannel (const juce::File& f, int channel)
    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (f.createInputStream().release(), true));
        if (reader == nullptr)
            return {};
        juce::AudioBuffer<float> b ((int) reader->numChannels, (int) reader->lengthInSamples);
        reader->read (&b, 0, b.getNumSamples(), 0, true, true);
        return { b.getReadPointer (channel), b.getReadPointer (channel) + b.getNumSamples() };
    }

    // Looks for the fixed part of the file mask set in SetUp, and only directly inside the
    // temporary folder.
    int wavFilesInTemp() const { return temp.file().getNumberOfChildFiles (juce::File::findFiles, "*_Take_*.wav"); }
};

TEST_F (TransportRecordTest, ACountInStartsABarEarlyClicksFourBeatsAndCapturesFromTheTakeStart)
{
    // With this setting the count-in is one bar: four beats of 0.5 s at 120 BPM, which moves the
    // start from 4.0 back to 2.0 s.
    engine.getPropertyStorage().setProperty ("countInMode", 1);
    auto& edit = newEdit();   // 120 BPM, 4/4, click off
    auto track = armedTrack (edit, *devices().getWaveInDevice (0));
    auto& transport = edit.getTransport();
    transport.setPosition (TimePosition::fromSeconds (4.0));

    // Read before record, because the input ramp is counted in device samples, not in edit time.
    auto deviceStart = device->getSamplesCalledBack();
    transport.record();
    ASSERT_TRUE (transport.isRecording()) << warnings().joinIntoString ("; ");
    EXPECT_NEAR (transport.getPosition().inSeconds(), 2.0, 1e-9);
    EXPECT_NEAR (transport.getRecordStartTime().inSeconds(), 4.0, 1e-9);

    // 300 blocks are 144000 samples: 96000 of count-in and 48000 of take, which gives the clip its
    // length of one second.
    step (300);   // edit time 2.0 to 5.0 s
    EXPECT_TRUE (transport.isRecording());
    // The four count-in beats only (the tone starts at a zero crossing).
    auto clicks = onsets();
    ASSERT_EQ (clicks.size(), 4u);
    // Clicks are due at 0, 24000, 48000 and 72000, up to two samples late. The subtraction is
    // unsigned, so a click that came early would wrap to a huge number and fail too.
    for (size_t beat = 0; beat < 4; ++beat)
        EXPECT_LE (clicks[beat] - beat * 24000, 2u) << beat;

    transport.stop (false);
    EXPECT_FALSE (transport.isRecording());
    ASSERT_EQ (transport.getLastRecordedClips().size(), 1);
    auto* clip = dynamic_cast<WaveAudioClip*> (transport.getLastRecordedClips()[0].get());
    ASSERT_NE (clip, nullptr);
    EXPECT_EQ (clip->getClipTrack(), (ClipTrack*) track.get());
    EXPECT_NEAR (clip->getPosition().getStart().inSeconds(), 4.0, 1e-12);
    EXPECT_NEAR (clip->getPosition().time.getLength().inSeconds(), 1.0, 1e-12);
    // The file starts at the take start, but what was played along to the output comes back 16 +
    // 32 = 48 samples later. The clip skips those samples by its offset, so its start stays at 4.0
    // s.
    EXPECT_NEAR (clip->getPosition().offset.inSeconds(), 48.0 / 48000.0, 1e-12);

    auto left = readChannel (clip->getAudioFile(), 0);
    ASSERT_EQ (left.size(), 48000u);
    // Capture begins two seconds of device samples after the count-in began.
    for (size_t j = 0; j < left.size(); j += 997)
        ASSERT_NEAR (left[j], inputRamp (0, deviceStart + 96000 + (juce::int64) j), 2e-7) << j;
}

TEST_F (TransportRecordTest, ACountInThatBeginsInsideTheLoopForATakeAfterItPlaysOnStraight)
{
    // The take starts after the loop, so the transport must reach it: the
    // count-in beginning inside the loop does not make playback wrap.
    engine.getPropertyStorage().setProperty ("countInMode", 1);
    auto& edit = newEdit();
    auto track = armedTrack (edit, *devices().getWaveInDevice (0));
    auto& transport = edit.getTransport();
    // The loop ends at 3.0 s, between the count-in's start at 2.0 and the take's start at 4.0.
    transport.setLoopRange (range (0.0, 3.0));
    transport.setLooping (true);
    transport.setPosition (TimePosition::fromSeconds (4.0));

    auto deviceStart = device->getSamplesCalledBack();
    transport.record();
    ASSERT_TRUE (transport.isRecording()) << warnings().joinIntoString ("; ");
    EXPECT_NEAR (transport.getPosition().inSeconds(), 2.0, 1e-9);

    step (300);
    // Three seconds on from 2.0 without a jump. Had playback wrapped at 3.0 back to 0.0, the
    // position would read 2.0 here and the take would never have started.
    EXPECT_NEAR (transport.getPosition().inSeconds(), 5.0, 1e-9);
    transport.stop (false);

    ASSERT_EQ (track->getClips().size(), 1);
    auto* clip = dynamic_cast<WaveAudioClip*> (track->getClips()[0]);
    ASSERT_NE (clip, nullptr);
    EXPECT_NEAR (clip->getPosition().getStart().inSeconds(), 4.0, 1e-12);
    EXPECT_NEAR (clip->getPosition().time.getLength().inSeconds(), 1.0, 1e-12);
    auto left = readChannel (clip->getAudioFile(), 0);
    ASSERT_EQ (left.size(), 48000u);
    // Together with the length, the first sample is enough to show that capture began 96000
    // samples after the count-in.
    EXPECT_NEAR (left[0], inputRamp (0, deviceStart + 96000), 2e-7);
}

TEST_F (TransportRecordTest, ACountInFromTheSongsStartPlaysBeforeZeroAndCapturesFromZero)
{
    // 110 BPM: the bar of count-in is 104,727.3 samples, so a block of the
    // device straddles the take start.
    engine.getPropertyStorage().setProperty ("countInMode", 1);
    auto& edit = newEdit();
    edit.tempoSequence.getTempo (0)->setBpm (110.0);
    auto track = armedTrack (edit, *devices().getWaveInDevice (0));
    auto& transport = edit.getTransport();
    transport.setPosition (TimePosition());

    // This device sample lines up with the start of the count-in, before the song's zero, and
    // every expected ramp value below is counted from it.
    auto deviceStart = device->getSamplesCalledBack();
    transport.record();
    ASSERT_TRUE (transport.isRecording()) << warnings().joinIntoString ("; ");
    const double bar = 4 * 60.0 / 110.0;
    // A bar at 110 BPM isn't a whole number of samples, so the start position may differ from it
    // by up to one.
    EXPECT_NEAR (transport.getPosition().inSeconds(), -bar, 1.0 / 48000.0) << "the count-in plays before the song's start";
    EXPECT_NEAR (transport.getRecordStartTime().inSeconds(), 0.0, 1e-12);

    step (300);
    auto clicks = onsets();
    ASSERT_EQ (clicks.size(), 4u) << "four count-in beats, none once the take runs";
    // Beats are about 26181.8 samples apart, so the expected positions stay fractional and a few
    // samples of tolerance take up the rounding.
    for (size_t beat = 0; beat < 4; ++beat)
        EXPECT_NEAR ((double) clicks[beat], beat * 48000.0 * 60.0 / 110.0, 4.0) << beat;

    transport.stop (false);
    EXPECT_GE (transport.getPosition().inSeconds(), 0.0) << "a stopped transport rests inside the song";
    ASSERT_EQ (track->getClips().size(), 1);
    auto* clip = dynamic_cast<WaveAudioClip*> (track->getClips()[0]);
    ASSERT_NE (clip, nullptr);
    EXPECT_NEAR (clip->getPosition().getStart().inSeconds(), 0.0, 1e-12);
    auto left = readChannel (clip->getAudioFile(), 0);
    // 104727.3 rounds up to 104728, which leaves 144000 - 104728 = 39272 samples of take. Block
    // 218 starts at 104640, so capture begins 88 samples into it. Starting at the next block
    // boundary instead would lose the other 392.
    const auto countIn = (juce::int64) std::ceil (bar * 48000.0);   // from the sample at or before its start
    ASSERT_EQ ((juce::int64) left.size(), 300 * 480 - countIn) << "every sample from the take start, the straddling block's too";
    for (size_t j = 0; j < left.size(); j += 997)
        ASSERT_NEAR (left[j], inputRamp (0, deviceStart + countIn + (juce::int64) j), 2e-7) << j;
}

TEST_F (TransportRecordTest, StoppingDuringTheCountInLeavesNothing)
{
    engine.getPropertyStorage().setProperty ("countInMode", 1);

    // Both ways of stopping have to give the same result, since no part of the take has been
    // captured yet: asking to keep it must not produce an empty clip.
    for (bool discard : { true, false })
    {
        auto& edit = newEdit();
        auto track = armedTrack (edit, *devices().getWaveInDevice (0));
        auto& transport = edit.getTransport();
        transport.setPosition (TimePosition::fromSeconds (4.0));
        transport.record();
        ASSERT_TRUE (transport.isRecording());
        // One second of a two-second count-in.
        step (100);
        transport.stop (discard);

        EXPECT_FALSE (transport.isRecording()) << discard;
        EXPECT_TRUE (transport.getLastRecordedClips().isEmpty()) << discard;
        EXPECT_TRUE (track->getClips().isEmpty()) << discard;
        // The temporary folder is shared by both rounds, so a file left behind by the first would
        // be counted in the second as well.
        EXPECT_EQ (wavFilesInTemp(), 0) << discard;
        transport.freePlaybackContext();
    }
}

TEST_F (TransportRecordTest, RecordingIsRefusedWithAWarning)
{
    // The prepare step gets the fixture as well as the edit, so that it can use helpers such as
    // armedTrack. Only the beginning of the warning is compared.
    struct Case
    {
        const char* name;
        std::function<void (Edit&, TransportRecordTest&)> prepare;
        const char* warningStart;
    };

    const Case cases[] = {
        { "no armed input", [] (Edit& e, TransportRecordTest& t) { t.addTrack (e); }, "Recording is only possible" },
        { "armed on a disabled input",
          [] (Edit& e, TransportRecordTest& t)
          {
              t.armedTrack (e, *t.devices().getWaveInDevice (0));
              t.devices().getWaveInDevice (0)->setEnabled (false);
          },
          "Recording is only possible" },
        { "a loop shorter than the minimum",
          [] (Edit& e, TransportRecordTest& t)
          {
              t.armedTrack (e, *t.devices().getWaveInDevice (0));
              e.getTransport().setLoopRange (t.range (0.0, 1.0));
              e.getTransport().setLooping (true);
          },
          "The loop is too short" },
        { "a rendering edit",
          [] (Edit& e, TransportRecordTest& t)
          {
              t.armedTrack (e, *t.devices().getWaveInDevice (0));
              // Raises the count by hand to put the edit in the state of being rendered, with no
              // render actually running. The end of the loop lowers it again.
              e.incrementRenderCount();
          },
          "Recording is not possible" },
    };

    for (auto& c : cases)
    {
        // Warnings pile up over the cases, and the check for exactly one below depends on starting
        // from none.
        warnings().clear();
        auto& edit = newEdit();
        c.prepare (edit, *this);
        edit.getTransport().record();

        EXPECT_FALSE (edit.getTransport().isRecording()) << c.name;
        EXPECT_FALSE (edit.getTransport().isPlaying()) << c.name;
        ASSERT_EQ (warnings().size(), 1) << c.name;
        EXPECT_TRUE (warnings()[0].startsWith (c.warningStart)) << c.name << ": " << warnings()[0];
        // The input device outlives the edit, so it is enabled again here or the cases after the
        // disabled one would be refused for the wrong reason.
        devices().getWaveInDevice (0)->setEnabled (true);
        if (edit.isRendering())
            edit.decrementRenderCount();
        edit.getTransport().freePlaybackContext();
    }

    // Asked to record with nothing armed, the transport records nothing but runs.
    warnings().clear();
    auto& edit = newEdit();
    edit.getTransport().record (false, true);
    EXPECT_TRUE (edit.getTransport().isRecording());
    // The same situation as the first case, but the second argument of record turns the refusal
    // into a run without a warning.
    EXPECT_TRUE (warnings().isEmpty());
    edit.getTransport().stop();
}

TEST_F (TransportRecordTest, RecordWhilePlayingPunchesInAtTheNextBlock)
{
    auto& edit = newEdit();
    armedTrack (edit, *devices().getWaveInDevice (0));
    auto& transport = edit.getTransport();
    transport.play();
    // Seven blocks put the playhead at 7 * 480 = 3360 samples, which is where the take has to
    // start.
    step (7);

    auto deviceAtPunchIn = device->getSamplesCalledBack();
    transport.record();
    ASSERT_TRUE (transport.isRecording());
    EXPECT_NEAR (transport.getRecordStartTime().inSeconds(), 3360.0 / 48000.0, 1e-12);
    // Ten blocks make a take of 4800 samples.
    step (10);
    transport.stop (false);

    ASSERT_EQ (transport.getLastRecordedClips().size(), 1);
    auto* clip = dynamic_cast<WaveAudioClip*> (transport.getLastRecordedClips()[0].get());
    ASSERT_NE (clip, nullptr);
    EXPECT_NEAR (clip->getPosition().getStart().inSeconds(), 3360.0 / 48000.0, 1e-12);
    EXPECT_NEAR (clip->getPosition().time.getLength().inSeconds(), 4800.0 / 48000.0, 1e-12);
    auto left = readChannel (clip->getAudioFile(), 0);
    ASSERT_EQ (left.size(), 4800u);
    // The file's first sample is the first one the device delivered after record was called, so
    // nothing is lost at the punch-in.
    EXPECT_NEAR (left[0], inputRamp (0, deviceAtPunchIn), 2e-7);
}

TEST_F (TransportRecordTest, LoopRecordingKeepsTheLastCompletePassAndHandsMidiPassesOver)
{
    devices().setMidiInputProvider ([]
    {
        juce::Array<juce::MidiDeviceInfo> inputs;
        inputs.add (juce::MidiDeviceInfo ("Keys", "keys"));
        return inputs;
    });
    auto* keys = devices().getMidiInDevice (0);
    ASSERT_NE (keys, nullptr);

    auto& edit = newEdit();
    auto audioTrack = armedTrack (edit, *devices().getWaveInDevice (0));
    auto midiTrack = armedTrack (edit, *keys);
    auto& transport = edit.getTransport();
    auto loop = range (0.0, 2.0);
    transport.setLoopRange (loop);
    transport.setLooping (true);

    transport.record();
    ASSERT_TRUE (transport.isRecording()) << warnings().joinIntoString ("; ");
    auto& instance = *transport.getEditInputDevices().findInstance (*keys);
    EXPECT_TRUE (instance.isRecording (midiTrack->itemID));
    // A recorded event may be moved earlier to make up for latency, never later.
    EXPECT_LE (instance.getRecordedEventTimeAdjustment(), 0.0);

    // At 100 blocks a second the first note runs from 0.5 to 1.0 s, inside pass 0. Nothing is
    // played in pass 1, and the second note goes down at 4.5 s, half a second into pass 2.
    step (50);
    keys->handleIncomingMidiMessage (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100));
    step (50);
    keys->handleIncomingMidiMessage (juce::MidiMessage::noteOff (1, 60));
    step (350);   // unlooped 4.5 s: passes 0 and 1 complete
    keys->handleIncomingMidiMessage (juce::MidiMessage::noteOn (1, 64, (juce::uint8) 100));
    step (10);
    keys->handleIncomingMidiMessage (juce::MidiMessage::noteOff (1, 64));
    step (20);

    std::vector<int> passes;
    // Asks for the passes before pass 2. Passes 0 and 1 are both complete, but only pass 0 holds
    // notes, so one sequence comes back and its number alone is listed.
    auto handedOver = instance.commitLoopPasses (midiTrack->itemID, loop, 2, passes);
    EXPECT_EQ (handedOver.size(), 1);
    EXPECT_EQ (passes, (std::vector<int> { 0 }));
    // The unfinished pass can be read as well. It holds the second note's on and off, with times
    // counted from the start of the loop.
    auto pass2 = instance.getRecordedLoopPass (midiTrack->itemID, loop, 2);
    ASSERT_EQ (pass2.getNumEvents(), 2);
    EXPECT_NEAR (pass2.getEventTime (0), 0.5 - 32.0 / 48000.0, 1e-9);   // moved by the output latency

    transport.stop (false);   // unlooped 4.8 s

    juce::ReferenceCountedObjectPtr<WaveAudioClip> audio;
    // The recorded clips include those of both tracks, so the audio clip is picked out by type.
    for (auto* c : transport.getLastRecordedClips())
        if (auto* w = dynamic_cast<WaveAudioClip*> (c))
            audio = w;
    ASSERT_NE (audio, nullptr);
    EXPECT_EQ (audio->getClipTrack(), (ClipTrack*) audioTrack.get());
    EXPECT_EQ (audio->getPosition().time, loop);
    // Pass 1 (2 to 4 s of the take) is the last complete one.
    EXPECT_NEAR (audio->getPosition().offset.inSeconds(), 2.0 + 48.0 / 48000.0, 1e-12);
    // The file keeps the whole recording, 480 blocks or 4.8 s. The clip reaches its pass through
    // the offset, not by trimming the file.
    EXPECT_EQ (readChannel (audio->getAudioFile(), 0).size(), 4800u * 48);
    EXPECT_FALSE (midiTrack->getClips().isEmpty());
}

TEST_F (TransportRecordTest, MidiPlayedDuringACountInStaysOutOfALoopTake)
{
    engine.getPropertyStorage().setProperty ("countInMode", 1);
    devices().setMidiInputProvider ([]
    {
        juce::Array<juce::MidiDeviceInfo> inputs;
        inputs.add (juce::MidiDeviceInfo ("Keys", "keys"));
        return inputs;
    });
    auto* keys = devices().getMidiInDevice (0);
    ASSERT_NE (keys, nullptr);

    auto& edit = newEdit();   // 120 BPM, 4/4: the count-in is 2 s
    auto track = armedTrack (edit, *keys);
    auto& transport = edit.getTransport();
    // Starting at 2.0 s, the count-in fills the first two seconds of the loop. Its notes therefore
    // fall in the range of pass 0 and can't be told apart by loop position alone.
    auto loop = range (2.0, 8.0);   // the count-in plays inside the first pass
    transport.setLoopRange (loop);
    transport.setLooping (true);
    transport.setPosition (TimePosition::fromSeconds (4.0));

    transport.record();
    ASSERT_TRUE (transport.isRecording()) << warnings().joinIntoString ("; ");
    EXPECT_NEAR (transport.getPosition().inSeconds(), 2.0, 1e-9);

    // Messages are handed over between blocks, so a note is held for exactly the blocks stepped
    // here and its off falls on the edge of the next one.
    auto play = [&] (int number, int blocksHeld)
    {
        keys->handleIncomingMidiMessage (juce::MidiMessage::noteOn (1, number, (juce::uint8) 100));
        step (blocksHeld);
        keys->handleIncomingMidiMessage (juce::MidiMessage::noteOff (1, number));
    };

    step (50);
    play (48, 20);    // 2.5 s: inside the count-in
    step (100);
    play (50, 30);    // 3.7 s to 4.0 s: ends as the take starts
    step (50);
    play (60, 10);    // 4.5 s: pass 0
    // By the end of this step 640 blocks have run, or 6.4 s from 2.0. The last note thus goes down
    // 0.4 s after the loop's end at 8.0, in pass 1.
    step (380);       // 8.3 s: pass 1
    play (62, 10);
    step (20);

    auto& instance = *transport.getEditInputDevices().findInstance (*keys);
    auto pass0 = instance.getRecordedLoopPass (track->itemID, loop, 0);
    // The two events are the on and off of note 60. The note-off of 50 arrives just as the take
    // starts and must not slip in as a stray event.
    ASSERT_EQ (pass0.getNumEvents(), 2);
    EXPECT_EQ (pass0.getEventPointer (0)->message.getNoteNumber(), 60);

    transport.stop (false);
    ASSERT_EQ (track->getClips().size(), 1);
    auto* clip = dynamic_cast<MidiClip*> (track->getClips()[0]);
    ASSERT_NE (clip, nullptr);
    EXPECT_EQ (clip->getPosition().time, loop);

    // The passes may be kept as separate takes of the clip, so notes are gathered from every take
    // list. A take without a list is skipped.
    std::set<int> heard;
    for (int take = 0; take < clip->getNumTakes (false); ++take)
        if (auto* list = clip->getTakeList (take))
            for (auto* n : list->getNotes())
                heard.insert (n->getNoteNumber());

    // One note from each pass, and neither of the two from the count-in.
    EXPECT_EQ (heard, (std::set<int> { 60, 62 }));
}

TEST_F (TransportRecordTest, ADeviceLostMidTakeStopsTheTransportAndKeepsTheTake)
{
    auto& edit = newEdit();
    auto track = armedTrack (edit, *devices().getWaveInDevice (0));
    auto& transport = edit.getTransport();
    transport.record();
    ASSERT_TRUE (transport.isRecording());
    step (50);

    device->simulateDeviceLoss ("The device was unplugged");
    // Nothing here calls stop. The message loop has to run for the loss to reach the transport, so
    // the checks wait until recording has ended.
    tarnvelle::test::runMessageLoopUntil ([&] { return ! transport.isRecording(); });

    EXPECT_FALSE (transport.isRecording());
    EXPECT_FALSE (transport.isPlaying());
    ASSERT_EQ (track->getClips().size(), 1);
    auto* clip = dynamic_cast<WaveAudioClip*> (track->getClips()[0]);
    ASSERT_NE (clip, nullptr);
    // 50 blocks, or 24000 samples, had been captured before the device went away.
    EXPECT_NEAR (clip->getPosition().time.getLength().inSeconds(), 0.5, 1e-12);
    EXPECT_TRUE (clip->getAudioFile().existsAsFile());
}

TEST_F (TransportRecordTest, ARenderStartedWhileRecordingRunsOnTheRenderThreadAlone)
{
    auto& pool = engine.getRenderWorkerPool();
    pool.setThreadCount (4);
    // Two edits are open at once: this one only records, and the other is the one being rendered.
    auto& live = newEdit();
    auto& transport = live.getTransport();

    auto& edit = newEdit();
    // A repeatable noise between -0.5 and 0.5, made by integer arithmetic in 64 bits so that the
    // products can't overflow.
    auto noise = writeWav ("noise", 48000, 2, 48000, [] (int i, int ch) { return (float) (((juce::int64) i * 7919 + (juce::int64) ch * 104729) % 2001 - 1000) / 2000.0f; });
    std::vector<ThreadNotingPlugin*> probes;

    // Eight separate tracks give the helpers work that can be shared out, and a probe on each one
    // notes which thread ran it.
    for (int i = 0; i < 8; ++i)
    {
        auto track = addTrack (edit);
        track->insertWaveClip ("n", noise, { TimeRange (TimePosition(), TimePosition::fromSeconds (1.0)), {} });
        auto plugin = track->getPluginList().insertPlugin (Plugin::create (ThreadNotingPlugin::xmlTypeName), 0);
        probes.push_back (dynamic_cast<ThreadNotingPlugin*> (plugin.get()));
        ASSERT_NE (probes.back(), nullptr);
    }

    // Empties every probe first, so the result holds only the threads of this one render, merged
    // over all tracks. It must not be called while another render of the edit is running.
    auto threadsOfARender = [&]
    {
        for (auto* p : probes)
            for (auto& slot : p->seen)
                slot = std::thread::id();

        auto params = paramsFor (edit, 0.0, 1.0, 48000);
        // Allowed in both situations, so a render that stays on one thread does so because of the
        // recording and not because of its own settings.
        params.allowMultipleThreads = true;
        EXPECT_TRUE (renderEdit (params).error.isEmpty());
        std::set<std::thread::id> all;

        for (auto* p : probes)
            for (auto id : p->threads())
                all.insert (id);

        return all;
    };

    // Asked to record with nothing armed, the transport records nothing but runs.
    transport.record (false, true);
    ASSERT_TRUE (transport.isRecording());
    step (5);
    auto whileRecording = threadsOfARender();
    // One thread ran all eight tracks. The next two checks show that it is neither a pool helper
    // nor the thread running the test.
    ASSERT_EQ (whileRecording.size(), 1u);
    EXPECT_FALSE (pool.isHelperThread (*whileRecording.begin()));
    EXPECT_NE (*whileRecording.begin(), std::this_thread::get_id());
    transport.stop();

    // Stopped, the same render may use the pool's helpers too. On a busy
    // machine the render thread can finish a short render before any helper
    // wakes, so a few renders are allowed for one of them to take part.
    auto helperTookPart = false;

    // Stops at the first render in which a helper took part; the test fails only if none of the
    // twenty had one.
    for (int attempt = 0; attempt < 20 && ! helperTookPart; ++attempt)
    {
        auto stopped = threadsOfARender();
        helperTookPart = std::any_of (stopped.begin(), stopped.end(), [&] (auto id) { return pool.isHelperThread (id); });
    }

    EXPECT_TRUE (helperTookPart);
}
