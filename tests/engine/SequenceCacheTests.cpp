// The MIDI playback sequence cache: graph rebuilds reuse what did not change.
#include "EngineFixture.h"

#include "audioengine/model/MidiClip.h"
#include "audioengine/playback/EditPlaybackContext.h"
#include "audioengine/playback/TransportControl.h"

#include <set>

using namespace tarnvelle::test;

namespace
{
// Puts two clips on one MIDI track, A from 0 to 2 seconds and B from 2 to 4, each with one note at
// its first beat. Tests change one clip and watch the cache's build counter to see which sequences
// were made again.
struct SequenceCacheFixture : public EngineManagerFixture
{
    SequenceCacheFixture()
    {
        auto json = create("midi");
        midiTrack = track(json);
        clipA = midiTrack->insertMIDIClip("a", { audioengine::TimePosition::fromSeconds(0.0),
                                                 audioengine::TimePosition::fromSeconds(2.0) });
        clipB = midiTrack->insertMIDIClip("b", { audioengine::TimePosition::fromSeconds(2.0),
                                                 audioengine::TimePosition::fromSeconds(4.0) });
        // The pointer is borrowed from the clip's sequence and is valid only as long as the clip
        // keeps the note.
        noteA = clipA->getSequence().addNote(60, audioengine::BeatPosition::fromBeats(0), audioengine::BeatDuration::fromBeats(1), 100, 0, nullptr);
        clipB->getSequence().addNote(64, audioengine::BeatPosition::fromBeats(0), audioengine::BeatDuration::fromBeats(1), 100, 0, nullptr);
    }

    tarnvelle::MidiPlaybackSequenceCache& cache() { return manager.getEngineBehaviour().getSequenceCache(); }

    // Uses the engine behaviour's own entry point and returns the sequence by value, so a test may
    // keep it after the cache has changed.
    juce::MidiMessageSequence ask(audioengine::MidiClip& clip,
                                  audioengine::MidiList::TimeBase base = audioengine::MidiList::TimeBase::seconds)
    {
        return manager.getEngineBehaviour().createPlaybackMidiSequence(clip.getSequence(), clip, base, false);
    }

    // Builds caused by asking for both clips once.
    int buildsForBoth()
    {
        // The difference tells what was reused: 2 when neither clip was cached, 1 when one was, 0
        // when both were. Asking also fills the cache for the next call.
        auto before = cache().getNumBuilds();
        ask(*clipA);
        ask(*clipB);
        return cache().getNumBuilds() - before;
    }

    audioengine::AudioTrack* midiTrack = nullptr;
    audioengine::MidiClip::Ptr clipA, clipB;
    audioengine::MidiNote* noteA = nullptr;
};
} // namespace

TEST_F(SequenceCacheFixture, MovingANoteRebuildsOnlyItsClip)
{
    EXPECT_EQ(buildsForBoth(), 2);
    EXPECT_EQ(buildsForBoth(), 0);

    noteA->setStartAndLength(audioengine::BeatPosition::fromBeats(1), audioengine::BeatDuration::fromBeats(1), nullptr);
    // Read after the move, so the one build counted below happens when the clip is asked for and
    // not when the note changes.
    auto before = cache().getNumBuilds();
    auto sequence = ask(*clipA);
    ask(*clipB);
    EXPECT_EQ(cache().getNumBuilds() - before, 1);
    ASSERT_GT(sequence.getNumEvents(), 0);
    EXPECT_NEAR(sequence.getEventTime(0), 0.5, 1e-9); // beat 1 at 120 BPM
}

TEST_F(SequenceCacheFixture, TransportAndParameterChangesInvalidateNothing)
{
    // Fills the cache, so that a build counted at the end can only come from the changes in
    // between.
    buildsForBoth();

    ASSERT_TRUE(manager.play());
    manager.pause();
    manager.setLoopRange(0, 960);
    manager.setTrackGain(juce::String(manager.serializeTrack(*midiTrack)["id"].toString()), -6.0);
    // The master is listed last, so entry 0 is the MIDI track. The notification is sent so that
    // listeners get to see the parameter change.
    track(manager.getAllTracks()[0])->getPluginList().findFirstPluginOfType<tarnvelle::TarnvelleChannelPan>()
        ->panL->setParameter(0.3f, juce::sendNotification);

    EXPECT_EQ(buildsForBoth(), 0);
}

// Neither change touches a clip, yet both clips are built again: the cache drops everything here
// instead of working out what is affected.
TEST_F(SequenceCacheFixture, TrackChangesOutsideClipsEmptyTheCache)
{
    buildsForBoth();
    midiTrack->setName("renamed");
    EXPECT_EQ(buildsForBoth(), 2);

    create(); // a new track is a change outside any clip
    EXPECT_EQ(buildsForBoth(), 2);
}

TEST_F(SequenceCacheFixture, GrooveTemplatesAndOtherListsBypassTheCache)
{
    clipA->state.setProperty("grooveTemplate", "swing", nullptr);
    // The result is ignored because this call brings clip B into the cache after the property
    // change.
    buildsForBoth();
    EXPECT_EQ(buildsForBoth(), 1); // clip A is built every time
    EXPECT_FALSE(cache().hasEntryFor((std::uint64_t) clipA->itemID.getRawID()));

    // This list is not clip B's own sequence. If its result were stored under the clip, clip B
    // would later be answered with an empty sequence.
    audioengine::MidiList other;
    auto before = cache().getNumBuilds();
    manager.getEngineBehaviour().createPlaybackMidiSequence(other, *clipB, audioengine::MidiList::TimeBase::seconds, false);
    manager.getEngineBehaviour().createPlaybackMidiSequence(other, *clipB, audioengine::MidiList::TimeBase::seconds, false);
    EXPECT_EQ(cache().getNumBuilds() - before, 2);
}

// The same note has two right answers. Clip B starts at 2 seconds, which at 120 BPM is 2 x 120 /
// 60 = 4 beats.
TEST_F(SequenceCacheFixture, TimeBasesKeepSeparateSlots)
{
    auto seconds = ask(*clipB, audioengine::MidiList::TimeBase::seconds);
    auto beats = ask(*clipB, audioengine::MidiList::TimeBase::beats);
    EXPECT_NEAR(seconds.getEventTime(0), 2.0, 1e-9);
    EXPECT_NEAR(beats.getEventTime(0), 4.0, 1e-9);

    // Both bases are asked for a second time without a new build, so filling one slot does not
    // push out the other.
    auto before = cache().getNumBuilds();
    EXPECT_NEAR(ask(*clipB, audioengine::MidiList::TimeBase::seconds).getEventTime(0), 2.0, 1e-9);
    EXPECT_NEAR(ask(*clipB, audioengine::MidiList::TimeBase::beats).getEventTime(0), 4.0, 1e-9);
    EXPECT_EQ(cache().getNumBuilds(), before);
}

TEST_F(SequenceCacheFixture, ANewEditStartsEmptyAndNeverAnswersOldClips)
{
    buildsForBoth();
    // One entry for each clip.
    EXPECT_EQ(cache().getNumEntries(), 2u);

    // Every pointer into the old edit is dropped before the edit is replaced. The clips are
    // reference-counted and would otherwise outlive it; the note and the track are plain pointers
    // and would dangle.
    auto oldClip = clipA;
    clipA = nullptr;
    clipB = nullptr;
    noteA = nullptr;
    midiTrack = nullptr;
    oldClip = nullptr;
    manager.createNewEdit();
    EXPECT_EQ(cache().getNumEntries(), 0u);
}

TEST_F(SequenceCacheFixture, PlaybackGraphRebuildsUseTheCache)
{
    ASSERT_TRUE(manager.play()); // allocates and builds the graph
    // Counted after the first play, which has already built both sequences. The second play makes
    // a new graph and has to find them in the cache.
    auto before = cache().getNumBuilds();
    manager.pause();
    ASSERT_TRUE(manager.play()); // a stopped transport re-allocates
    EXPECT_EQ(cache().getNumBuilds(), before);
}

TEST_F(SequenceCacheFixture, AReplacedPlaybackListPlaysAtOnce)
{
    const auto listOf = [](int pitch, double beat) {
        auto list = std::make_unique<audioengine::MidiList>();
        list->addNote(pitch, audioengine::BeatPosition::fromBeats(beat), audioengine::BeatDuration::fromBeats(1), 100, 0, nullptr);
        return list;
    };
    // Looks for the first note-on because a sequence may start with other events; -1 stands for no
    // note at all.
    const auto firstNoteOf = [](const juce::MidiMessageSequence& s) {
        for (int i = 0; i < s.getNumEvents(); ++i)
            if (s.getEventPointer(i)->message.isNoteOn())
                return s.getEventPointer(i)->message.getNoteNumber();
        return -1;
    };
    // The playback list takes the place of the clip's own notes, so pitch 72 is heard instead of
    // 60.
    clipA->setPlaybackMidiList(listOf(72, 0));
    EXPECT_EQ(firstNoteOf(ask(*clipA)), 72);
    // Nothing in the clip's tree changes when the list is replaced or taken away.
    clipA->setPlaybackMidiList(listOf(76, 1));
    // A cache that watched only the clip's tree would still answer 72 here.
    EXPECT_EQ(firstNoteOf(ask(*clipA)), 76);
    clipA->clearPlaybackMidiList();
    EXPECT_EQ(firstNoteOf(ask(*clipA)), 60);
}

// Compares the addresses of sequences and not their contents, so an equal copy inside the graph
// would fail the test.
TEST_F(SequenceCacheFixture, ARebuiltGraphHoldsTheCachedSequencesOfUnchangedClipsWithoutCopyingThem)
{
    ASSERT_TRUE(manager.play());
    auto& transport = manager.getEdit()->getTransport();
    // Collects the sequences that the nodes of the current graph hold. Without a context or a
    // graph the set is empty, which the comparisons below would report.
    const auto playing = [&transport] {
        std::set<const juce::MidiMessageSequence*> held;
        if (auto* context = transport.getCurrentPlaybackContext())
            if (auto* graph = context->getProgrammeForTesting())
                for (auto& node : graph->nodes)
                    for (auto& clip : node->midiClips)
                        held.insert(clip->getSequenceForTesting().get());
        return held;
    };
    // The arguments must match those used for the graph, seconds and false, or the cache would
    // answer from another slot with another address.
    const auto cached = [this](audioengine::MidiClip& clip) {
        return cache().getSharedSequence(clip.getSequence(), clip, audioengine::MidiList::TimeBase::seconds, false).get();
    };
    EXPECT_EQ(playing(), (std::set<const juce::MidiMessageSequence*> { cached(*clipA), cached(*clipB) }));

    // Clip B goes while playing: the graph rebuilt for it builds nothing again.
    const auto builds = cache().getNumBuilds();
    // Fetched after the counter was read, so a build made by this lookup would show in the final
    // comparison.
    const auto* sequenceA = cached(*clipA);
    clipB->removeFromParent();
    clipB = nullptr;
    // Runs the rebuild now; until then the old graph would still hold clip B's sequence.
    transport.dispatchPendingRebuild();
    EXPECT_EQ(playing(), (std::set<const juce::MidiMessageSequence*> { sequenceA }));
    // Removing a clip leaves the other clip's entry in place, unlike the track changes that empty
    // the cache.
    EXPECT_EQ(cache().getNumBuilds(), builds);
    manager.pause();
}
