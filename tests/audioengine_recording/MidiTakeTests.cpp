// MIDI takes with loop passes: events stamped at the edit time of the block
// they arrive before, passes handed over as clips while recording goes on,
// and the remaining passes as takes of one clip when the recording stops.
#include "tests/audioengine_devices/DeviceFixture.h"

#include "audioengine/model/MidiList.h"
#include "audioengine/model/MidiNote.h"
#include "audioengine/recording/MidiTakeRecorder.h"

using namespace audioengine;
using namespace audioengine::test;

struct MidiTakeTest : public DeviceFixture
{
    PacedAudioDevice* device = nullptr;
    MidiInputDevice* keys = nullptr;

    void SetUp() override
    {
        PacedAudioDeviceType::Options options;
        options.bufferSizes = { 480 };   // 100 blocks a second at 48 kHz
        options.rates = { 48000.0 };
        device = openPaced (options, 48000, 480);
        ASSERT_NE (device, nullptr) << openError;
        devices().setMidiInputProvider ([]
        {
            juce::Array<juce::MidiDeviceInfo> inputs;
            inputs.add (juce::MidiDeviceInfo ("Keys", "keys"));
            return inputs;
        });
        keys = devices().getMidiInDevice (0);
    }

    // Steps to an unlooped time in whole blocks.
    void stepTo (double seconds)
    {
        auto target = (juce::int64) std::llround (seconds * 100.0);
        device->step ((int) (target - stepped));
        stepped = target;
    }

    void note (int number, bool on)
    {
        keys->handleIncomingMidiMessage (on ? juce::MidiMessage::noteOn (1, number, (juce::uint8) 100)
                                            : juce::MidiMessage::noteOff (1, number));
    }

    juce::int64 stepped = 0;
};

TEST_F (MidiTakeTest, LoopPassesAreHandedOverOnceAndTheRestBecomeTakes)
{
    auto& edit = newEdit();
    auto track = addTrack (edit);
    auto loop = range (0.0, 2.0);
    auto& transport = edit.getTransport();
    transport.setLoopRange (loop);
    transport.setLooping (true);

    MidiTakeRecorder recorder (edit, *keys, *track, {});
    recorder.start();
    EXPECT_LE (recorder.getRecordedEventTimeAdjustment(), 0.0);
    transport.play();

    // Pass 0: a note from 0.5 to 1.0 s. Pass 1: nothing. Pass 2: 4.5 to 4.6 s.
    stepTo (0.5); note (60, true);
    stepTo (1.0); note (60, false);
    stepTo (4.5); note (64, true);
    stepTo (4.6); note (64, false);

    auto pass2 = recorder.getRecordedLoopPass (loop, 2);
    ASSERT_EQ (pass2.getNumEvents(), 2);
    EXPECT_NEAR (pass2.getEventTime (0), 0.5, 1e-9);
    EXPECT_NEAR (pass2.getEventTime (1), 0.6, 1e-9);

    stepTo (4.8);
    std::vector<int> passes;
    auto clips = recorder.commitLoopPasses (loop, 2, passes);
    ASSERT_EQ (clips.size(), 1);
    EXPECT_EQ (passes, (std::vector<int> { 0 }));
    EXPECT_EQ (clips[0]->getPosition().time, loop);
    auto* first = dynamic_cast<MidiClip*> (clips[0].get());
    ASSERT_NE (first, nullptr);
    ASSERT_EQ (first->getSequence().getNumNotes(), 1);
    EXPECT_NEAR (first->getSequence().getNotes()[0]->getStartBeat().inBeats(), 1.0, 1e-9);   // 0.5 s at 120 BPM

    // A second call hands nothing over twice.
    passes.clear();
    EXPECT_EQ (recorder.commitLoopPasses (loop, 2, passes).size(), 0);
    EXPECT_TRUE (passes.empty());

    // Pass 3 holds a note still down at the stop; it is cut at the pass end.
    stepTo (6.5); note (67, true);
    stepTo (7.0);
    auto clip = recorder.stop (false, transport.getPosition(), loop);

    ASSERT_NE (clip, nullptr);
    EXPECT_EQ (clip->getPosition().time, loop);
    EXPECT_EQ (clip->getNumTakes (false), 2);
    EXPECT_EQ (clip->getCurrentTake(), 1);
    ASSERT_EQ (clip->getSequence().getNumNotes(), 1);
    EXPECT_EQ (clip->getSequence().getNotes()[0]->getNoteNumber(), 67);
    EXPECT_EQ (track->getClips().size(), 2);
}

// Passes taken as events read, once imported at the loop start, as the clips
// the same passes become; taking them makes no clip and hands them over too.
TEST_F (MidiTakeTest, LoopPassesTakenAsEventsReadAsTheClipsTheyWouldMake)
{
    auto& edit = newEdit();
    auto clipTrack = addTrack (edit);
    auto eventTrack = addTrack (edit);
    auto loop = range (0.0, 2.0);
    auto& transport = edit.getTransport();
    transport.setLoopRange (loop);
    transport.setLooping (true);

    MidiTakeRecorder asClips (edit, *keys, *clipTrack, {});
    MidiTakeRecorder asEvents (edit, *keys, *eventTrack, {});
    ASSERT_TRUE (asClips.start().wasOk());
    ASSERT_TRUE (asEvents.start().wasOk());
    transport.play();

    // Pass 0: two notes and a controller; pass 1: nothing; pass 2: a note
    // held across its end.
    stepTo (0.25); note (60, true);
    stepTo (0.5); keys->handleIncomingMidiMessage (juce::MidiMessage::controllerEvent (1, 1, 64));
    stepTo (0.75); note (62, true);
    stepTo (1.0); note (60, false);
    stepTo (1.3); note (62, false);
    stepTo (5.5); note (64, true);
    stepTo (6.1);

    std::vector<int> clipPasses, eventPasses;
    auto clips = asClips.commitLoopPasses (loop, 3, clipPasses);
    auto passes = asEvents.takeLoopPasses (loop, 3, eventPasses);
    EXPECT_EQ (clipPasses, (std::vector<int> { 0, 2 }));
    EXPECT_EQ (eventPasses, clipPasses);
    ASSERT_EQ (clips.size(), 2);
    ASSERT_EQ (passes.size(), 2u);
    EXPECT_EQ (eventTrack->getClips().size(), 0);

    for (size_t i = 0; i < passes.size(); ++i)
    {
        MidiList list;
        list.importMidiSequence (passes[i], &edit, loop.getStart(), nullptr);
        auto& clipList = dynamic_cast<MidiClip*> (clips[(int) i].get())->getSequence();
        EXPECT_EQ (clips[(int) i]->getPosition().time, loop);
        ASSERT_EQ (list.getNumNotes(), clipList.getNumNotes()) << i;
        for (int n = 0; n < list.getNumNotes(); ++n)
        {
            const auto* a = list.getNotes()[n];
            const auto* b = clipList.getNotes()[n];
            EXPECT_EQ (a->getNoteNumber(), b->getNoteNumber());
            EXPECT_EQ (a->getStartBeat().inBeats(), b->getStartBeat().inBeats());
            EXPECT_EQ (a->getLengthBeats().inBeats(), b->getLengthBeats().inBeats());
            EXPECT_EQ (a->getVelocity(), b->getVelocity());
        }
        EXPECT_EQ (list.getNumControllerEvents(), clipList.getNumControllerEvents()) << i;
    }

    // Both hand nothing over twice.
    clipPasses.clear();
    eventPasses.clear();
    EXPECT_EQ (asClips.commitLoopPasses (loop, 3, clipPasses).size(), 0);
    EXPECT_TRUE (asEvents.takeLoopPasses (loop, 3, eventPasses).empty());
    EXPECT_TRUE (eventPasses.empty());
    asClips.stop (true, transport.getPosition(), loop);
    asEvents.stop (true, transport.getPosition(), loop);
}

TEST_F (MidiTakeTest, WithoutALoopOneClipRunsFromThePunchInToTheStopAndDiscardingLeavesNothing)
{
    auto& edit = newEdit();
    auto track = addTrack (edit);
    edit.getTransport().play();

    MidiTakeRecorder discarded (edit, *keys, *track, {});
    discarded.start();
    stepTo (0.2); note (60, true);
    stepTo (0.3); note (60, false);
    EXPECT_EQ (discarded.stop (true, TimePosition::fromSeconds (0.4)), nullptr);
    EXPECT_TRUE (track->getClips().isEmpty());

    // Events before the punch-in are left out.
    MidiTakeRecorder kept (edit, *keys, *track, TimePosition::fromSeconds (1.0));
    kept.start();
    stepTo (0.5); note (61, true);
    stepTo (0.6); note (61, false);
    stepTo (1.5); note (62, true);
    stepTo (1.75); note (62, false);
    stepTo (2.0);
    auto clip = kept.stop (false, TimePosition::fromSeconds (2.0));

    ASSERT_NE (clip, nullptr);
    EXPECT_EQ (clip->getPosition().time, range (1.0, 2.0));
    ASSERT_EQ (clip->getSequence().getNumNotes(), 1);
    EXPECT_EQ (clip->getSequence().getNotes()[0]->getNoteNumber(), 62);
    EXPECT_NEAR (clip->getSequence().getNotes()[0]->getStartBeat().inBeats(), 1.0, 1e-9);
}

TEST_F (MidiTakeTest, SixteenAndMoreTracksRecordFromOneInputAndARecorderWithoutRoomSaysSo)
{
    auto& edit = newEdit();
    edit.getTransport().play();

    // Twenty tracks on one keyboard, as a stack of layered instruments would be.
    std::vector<std::unique_ptr<MidiTakeRecorder>> takes;
    std::vector<juce::ReferenceCountedObjectPtr<AudioTrack>> tracks;
    for (int i = 0; i < 20; ++i)
    {
        tracks.push_back (addTrack (edit));
        takes.push_back (std::make_unique<MidiTakeRecorder> (edit, *keys, *tracks.back(), TimePosition()));
        ASSERT_TRUE (takes.back()->start().wasOk()) << i;
    }
    stepTo (0.2); note (60, true);
    stepTo (0.3); note (60, false);
    stepTo (0.5);
    for (size_t i = 0; i < takes.size(); ++i)
    {
        auto clip = takes[i]->stop (false, TimePosition::fromSeconds (0.5));
        ASSERT_NE (clip, nullptr) << "track " << i << " recorded nothing";
        EXPECT_EQ (clip->getSequence().getNumNotes(), 1);
    }

    // An input full of recorders refuses the next one in words, instead of
    // leaving its track silently empty.
    std::vector<std::unique_ptr<MidiTakeRecorder>> full;
    auto track = addTrack (edit);
    juce::Result last = juce::Result::ok();
    for (int i = 0; i <= MidiInputDevice::maxConsumers && last.wasOk(); ++i)
    {
        full.push_back (std::make_unique<MidiTakeRecorder> (edit, *keys, *track, TimePosition()));
        last = full.back()->start();
    }
    EXPECT_EQ (last.getErrorMessage(), "More than 128 tracks record from Keys at once. Disarm some of them, then press Record again.");
}
