// The take writers over a real edit: composer results written into MIDI
// clips (ids, unmanaged events, which regions a new take cuts) and the
// finalisation of one recorded MIDI track.
#include "RecorderFixture.h"

#include "audioengine/core/Identifiers.h"
#include "audioengine/model/MidiClip.h"
#include "engine/EditProperties.h"
#include "recording/midirec/MidiTakeModel.h"
#include "timeline/LoopPassTakes.h"
#include "timeline/MidiLoopRecording.h"
#include "timeline/RegionManager.h"

using namespace tarnvelle::test;
namespace midirec = tarnvelle::midirec;

namespace
{
struct MidiTakeWriterTest : public RecorderFixture
{
    RegionManager regions { engine() };
    juce::String keys;

    void SetUp() override
    {
        openAt(48000.0);
        keys = make("Keys", "midi");
    }

    audioengine::MidiClip& clipOver(double startSeconds, double endSeconds)
    {
        auto clip = t(keys).insertMIDIClip("Existing", { audioengine::TimePosition::fromSeconds(startSeconds),
                                                         audioengine::TimePosition::fromSeconds(endSeconds) });
        return *clip;
    }

    // The note of a pitch in the first clip of a track.
    juce::ValueTree noteStateOf(const juce::String& track, int pitch)
    {
        auto* clip = dynamic_cast<audioengine::MidiClip*>(t(track).getClips()[0]);
        for (auto* n : clip->getSequence().getNotes())
            if (n->getNoteNumber() == pitch)
                return n->state;
        return {};
    }

    // Writes pass 0 of a loop started at start on both tracks; the full one
    // forgets what it kept first, so it is written as a fresh read gives.
    void writePassZero(const juce::String& kept, const juce::String& full, audioengine::TimePosition start,
                       const std::function<std::vector<midirec::Note>(const juce::String&)>& notesFor)
    {
        for (const auto& track : { kept, full })
        {
            const auto notes = notesFor(track);
            auto& passes = regions.loopMergeProgressFor(t(track), start);
            if (passes.openPass != 0)
                regions.openLoopPass(t(track), passes, 0);
            midirec::Result result;
            result.changedRegions.push_back(passes.passBaseRegions[0]);
            result.changedRegions[0].notes = notes;
            std::set<juce::String> written;
            if (track == full)
                regions.loopRegionCaches.erase((juce::uint64) t(full).itemID.getRawID());
            regions.writeLoopPass(t(track), result, passes, written);
        }
    }

    static midirec::Note note(const juce::String& id, int pitch, double start, double length)
    {
        midirec::Note n;
        n.id = id;
        n.pitch = pitch;
        n.startTicks = start;
        n.durationTicks = length;
        n.velocity = 100;
        return n;
    }

    // The kept track's region against the fully rewritten one's: the same
    // notes in the same order (ids are each test's own to compare).
    static void expectSameNotes(const std::vector<midirec::Note>& a, const std::vector<midirec::Note>& b)
    {
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i)
        {
            EXPECT_EQ(a[i].pitch, b[i].pitch) << i;
            EXPECT_EQ(a[i].startTicks, b[i].startTicks) << i;
            EXPECT_EQ(a[i].durationTicks, b[i].durationTicks) << i;
        }
    }

    std::vector<audioengine::MidiClip*> midiClips()
    {
        std::vector<audioengine::MidiClip*> out;
        for (auto* c : t(keys).getClips())
            if (auto* m = dynamic_cast<audioengine::MidiClip*>(c))
                out.push_back(m);
        return out;
    }
};
} // namespace

TEST_F(MidiTakeWriterTest, AComposedTakeKeepsIdsAndSysexAndCutsOnlyLoopedRegions)
{
    auto& looped = clipOver(0.0, 2.0);
    looped.state.setProperty(tarnvelle::props::tarnvelleLoopEnabled, true, nullptr);
    auto& plain = clipOver(2.0, 4.0);
    plain.getSequence().addSysExEvent(juce::MidiMessage::createSysExMessage("\x01\x02", 2),
                                      audioengine::BeatPosition::fromBeats(0.5), nullptr);
    plain.getSequence().addControllerEvent(audioengine::BeatPosition::fromBeats(0.25), 7, 64, nullptr);

    const auto before = regions.composerRegionsOn(t(keys));
    ASSERT_EQ(before.size(), 2u);
    EXPECT_TRUE(before[0].looped);
    EXPECT_FALSE(before[1].looped);
    EXPECT_EQ(before[1].controllers.size(), 1u);

    midirec::Result result;
    auto changed = before[1];
    changed.notes = { note("dup", 60, 0.0, 480.0), note("dup", 62, 480.0, 480.0) };
    changed.controllers.clear();
    result.changedRegions.push_back(changed);
    auto gone = before[1];
    gone.id = "no-such-region";
    result.changedRegions.push_back(gone);
    midirec::NewRegion fresh;
    fresh.startTicks = 1920.0;   // 1 s
    fresh.endTicks = 5760.0;     // 3 s
    fresh.notes = { note({}, 67, 0.0, 960.0) };
    result.newRegions.push_back(fresh);

    std::unordered_set<juce::uint64> created;
    const auto written = regions.writeComposedTake(t(keys), result, before, created);
    ASSERT_EQ(written["createdRegionIds"].size(), 1);
    EXPECT_EQ(created.size(), 1u);
    ASSERT_EQ(written["changedRegionIds"].size(), 1) << "a missing region is left out";
    EXPECT_EQ(written["changedRegionIds"][0].toString(), before[1].id);

    // The first holder keeps the id; the second gets a fresh one.
    const auto& notes = plain.getSequence().getNotes();
    ASSERT_EQ(notes.size(), 2);
    EXPECT_EQ(notes[0]->state[tarnvelle::props::tarnvelleNoteId].toString(), "dup");
    const auto second = notes[1]->state[tarnvelle::props::tarnvelleNoteId].toString();
    EXPECT_EQ(second.length(), 16);
    EXPECT_TRUE(second.containsOnly("0123456789abcdef"));
    // Managed events were replaced, system exclusive stays.
    EXPECT_EQ(plain.getSequence().getNumControllerEvents(), 0);
    EXPECT_EQ(plain.getSequence().getSysexEvents().size(), 1);

    // The new region cut the looped region, not the plain one the composer saw.
    auto* newClip = dynamic_cast<audioengine::MidiClip*>(regions.findClipByItemId(written["createdRegionIds"][0].toString()));
    ASSERT_NE(newClip, nullptr);
    EXPECT_EQ(newClip->getName(), "MIDI Recording");
    EXPECT_NEAR(looped.getPosition().getEnd().inSeconds(), 1.0, 1e-9);
    EXPECT_NEAR(plain.getPosition().getStart().inSeconds(), 2.0, 1e-9);
    EXPECT_NEAR(plain.getPosition().getEnd().inSeconds(), 4.0, 1e-9);

    // Empty content empties the notes and still keeps the sysex.
    changed.notes.clear();
    midirec::Result empty;
    empty.changedRegions.push_back(changed);
    regions.writeComposedTake(t(keys), empty, before, created);
    EXPECT_EQ(plain.getSequence().getNumNotes(), 0);
    EXPECT_EQ(plain.getSequence().getSysexEvents().size(), 1);
}

TEST_F(MidiTakeWriterTest, RewritingARegionLeavesItsUnchangedNotesInPlace)
{
    auto& clip = clipOver(0.0, 2.0);
    const auto before = regions.composerRegionsOn(t(keys));
    ASSERT_EQ(before.size(), 1u);
    auto region = before[0];
    auto played = note("a", 60, 0.0, 480.0);
    played.performance = midirec::Performance { 12.5, 470.25, 99, 60 };
    region.notes = { played, note("b", 62, 480.0, 480.0), note("c", 64, 960.0, 480.0) };
    midirec::Result first;
    first.changedRegions.push_back(region);
    std::unordered_set<juce::uint64> created;
    regions.writeComposedTake(t(keys), first, before, created);
    ASSERT_EQ(clip.getSequence().getNumNotes(), 3);
    const auto stateOf = [&](const juce::String& id) {
        for (auto* n : clip.getSequence().getNotes())
            if (n->state[tarnvelle::props::tarnvelleNoteId].toString() == id)
                return n->state;
        return juce::ValueTree();
    };
    const auto a = stateOf("a"), b = stateOf("b");

    // The same region again with "b" louder, "c" gone and a new note.
    region.notes = { played, note("b", 62, 480.0, 480.0), note({}, 67, 1440.0, 240.0) };
    region.notes[1].velocity = 120;
    midirec::Result second;
    second.changedRegions.push_back(region);
    regions.writeComposedTake(t(keys), second, regions.composerRegionsOn(t(keys)), created);

    const auto& notes = clip.getSequence().getNotes();
    ASSERT_EQ(notes.size(), 3);
    EXPECT_EQ(stateOf("a"), a) << "an unchanged note, performance included, is the same note";
    EXPECT_NE(stateOf("b"), b) << "a changed note is written again";
    EXPECT_EQ(regions.composerRegionsOn(t(keys))[0].notes[1].velocity, 120);
    EXPECT_FALSE(stateOf("c").isValid());
    EXPECT_EQ(notes[2]->getNoteNumber(), 67);
    EXPECT_EQ(notes[2]->state[tarnvelle::props::tarnvelleNoteId].toString().length(), 16);
    EXPECT_EQ(regions.composerRegionsOn(t(keys))[0].notes[0].performance, played.performance);
}

TEST_F(MidiTakeWriterTest, HardwareAndOnScreenNotesLandTogetherAndATakeIsComposedOnce)
{
    // What the engine recorded from the hardware input: note 60 on the first beat.
    auto& recorded = clipOver(0.0, 2.0);
    recorded.getSequence().addNote(60, audioengine::BeatPosition::fromBeats(0.0), audioengine::BeatDuration::fromBeats(1.0),
                                   100, 0, nullptr);

    const auto live = juce::JSON::parse(R"([{"pitch": 64, "startTicks": 960, "durationTicks": 480, "velocity": 90, "channel": 16},
                                            {"pitch": 65, "startTicks": 1200, "durationTicks": 0, "velocity": 90, "channel": 0}])");
    const std::unordered_set<juce::uint64> none;
    const auto first = regions.finalizeMidiTake(t(keys), audioengine::TimePosition::fromSeconds(0.0),
                                                audioengine::TimePosition::fromSeconds(2.0), none, live, {}, false);
    ASSERT_TRUE(first.isObject());
    EXPECT_FALSE((bool) first["isAudio"]);
    EXPECT_EQ(first["trackId"].toString(), keys);
    EXPECT_NEAR((double) first["durationSec"], 2.0, 1e-9);
    ASSERT_EQ(first["createdRegionIds"].size(), 1);
    EXPECT_EQ(first["regionId"], first["createdRegionIds"][0]);

    auto clips = midiClips();
    ASSERT_EQ(clips.size(), 1u) << "the engine's clip went into the take";
    const auto& notes = clips[0]->getSequence().getNotes();
    ASSERT_EQ(notes.size(), 2);
    EXPECT_EQ(notes[0]->getNoteNumber(), 60);
    EXPECT_EQ(notes[1]->getNoteNumber(), 64);
    EXPECT_DOUBLE_EQ(notes[1]->getStartBeat().inBeats(), 1.0);
    EXPECT_EQ((int) notes[1]->state[tarnvelle::props::tarnvelleChannel], 15);
    EXPECT_FALSE(notes[0]->state.hasProperty(tarnvelle::props::tarnvelleChannel));

    // The next attempt of the same stop answers the same and composes nothing.
    const auto again = regions.finalizeMidiTake(t(keys), audioengine::TimePosition::fromSeconds(0.0),
                                                audioengine::TimePosition::fromSeconds(2.0), none, live, {}, true);
    EXPECT_EQ(juce::JSON::toString(again), juce::JSON::toString(first));
    EXPECT_EQ(midiClips().size(), 1u);
    EXPECT_EQ(midiClips()[0]->getSequence().getNumNotes(), 2);
}

TEST_F(MidiTakeWriterTest, NothingRecordedWaitsUntilAnEmptyTakeIsAllowed)
{
    const std::unordered_set<juce::uint64> none;
    const auto start = audioengine::TimePosition::fromSeconds(1.0), end = audioengine::TimePosition::fromSeconds(2.0);
    EXPECT_TRUE(regions.finalizeMidiTake(t(keys), start, end, none, juce::var(juce::Array<juce::var>()), {}, false).isVoid());
    EXPECT_TRUE(midiClips().empty());

    // The trigger note of a wait-for-note take counts even then, at the record start.
    const auto trigger = juce::JSON::parse(R"([{"pitch": 60, "startTicks": 0, "durationTicks": 480, "velocity": 100,
                                               "channel": 0, "addToRecording": true}])");
    const auto result = regions.finalizeMidiTake(t(keys), start, end, none, trigger, {}, false);
    ASSERT_TRUE(result.isObject());
    auto clips = midiClips();
    ASSERT_EQ(clips.size(), 1u);
    ASSERT_EQ(clips[0]->getSequence().getNumNotes(), 1);
    const auto* n = clips[0]->getSequence().getNotes()[0];
    EXPECT_EQ(n->getNoteNumber(), 60);
    EXPECT_NEAR(clips[0]->getPosition().getStart().inSeconds() + n->getStartBeat().inBeats() * 0.5, 1.0, 1e-9);
}

//==============================================================================
// Loop takes: the passes of a loop recording at its stop, and the committer
// that merges ended passes while the loop plays.
namespace
{
juce::var liveNote(int pitch, double unloopedStart, double unloopedEnd)
{
    auto* o = new juce::DynamicObject();
    o->setProperty("pitch", pitch);
    o->setProperty("startTicks", 0.0);
    o->setProperty("durationTicks", 0.0);
    o->setProperty("velocity", 100);
    o->setProperty("channel", 0);
    o->setProperty("unloopedStartSeconds", unloopedStart);
    o->setProperty("unloopedEndSeconds", unloopedEnd);
    return juce::var(o);
}

MidiLoopRecording loopStop(double unloopedStopSeconds)
{
    MidiLoopRecording r;
    r.looped = true;
    r.loopStartTicks = 0.0;
    r.loopEndTicks = 3840.0;   // two seconds at 120 BPM
    r.unloopedStopSeconds = unloopedStopSeconds;
    return r;
}
} // namespace

TEST_F(MidiTakeWriterTest, WithoutMergeThreePassesBecomeOneRegionWithThreeTakes)
{
    const juce::Array<juce::var> live { liveNote(60, 0.5, 0.75), liveNote(62, 2.5, 2.75), liveNote(64, 4.5, 4.75) };
    const std::unordered_set<juce::uint64> none;
    const auto result = regions.finalizeMidiTake(t(keys), audioengine::TimePosition(), audioengine::TimePosition::fromSeconds(1.0),
                                                 none, juce::var(live), loopStop(6.0), false);
    ASSERT_TRUE(result.isObject());
    ASSERT_EQ(result["createdRegionIds"].size(), 1);
    EXPECT_EQ(result["changedRegionIds"].size(), 0);
    EXPECT_NEAR((double) result["durationSec"], 2.0, 1e-9);

    const auto clips = midiClips();
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0]->getName(), "MIDI Recording");
    EXPECT_NEAR(clips[0]->getPosition().getEnd().inSeconds(), 2.0, 1e-9);
    ASSERT_EQ(clips[0]->getNumTakes(), 3);
    EXPECT_EQ(clips[0]->getCurrentTake(), 2);
    const int pitches[] = { 60, 62, 64 };
    for (int k = 0; k < 3; ++k)
    {
        auto* list = clips[0]->getTakeList(k);
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(list->getNumNotes(), 1) << k;
        EXPECT_EQ(list->getNotes()[0]->getNoteNumber(), pitches[k]) << k;
        EXPECT_NEAR(list->getNotes()[0]->getStartBeat().inBeats(), 1.0, 1e-9) << k;
    }
}

TEST_F(MidiTakeWriterTest, LoopTakesKeepTheTriggerNoteAndSkipPassesMergedWhileRecording)
{
    // A wait-for-note take started by note 60 at the loop start.
    const auto trigger = juce::JSON::parse(R"([{"pitch": 60, "startTicks": 0, "durationTicks": 480, "velocity": 90,
                                               "channel": 0, "addToRecording": true}])");
    const std::unordered_set<juce::uint64> none;
    ASSERT_TRUE(regions.finalizeMidiTake(t(keys), {}, audioengine::TimePosition::fromSeconds(3.0), none, trigger,
                                         loopStop(3.0), false).isObject());
    auto clips = midiClips();
    ASSERT_EQ(clips.size(), 1u);
    auto* first = clips[0]->getSequence().getNumNotes() > 0 ? clips[0]->getSequence().getNotes()[0] : nullptr;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->getNoteNumber(), 60);
    EXPECT_NEAR(clips[0]->getPosition().getStart().inSeconds() + first->getStartBeat().inBeats() * 0.5, 0.0, 1e-9);
    clips[0]->removeFromParent();

    // Three passes were merged while recording; the stop at 7.0 s leaves the fourth.
    engine().setMidiRecordSettings(juce::JSON::parse(R"({"merge": true})"));
    const auto start = audioengine::TimePosition::fromSeconds(0.25);
    regions.composedTakes.clear();
    regions.loopMergeProgressFor(t(keys), start).committedPasses = 3;
    const juce::Array<juce::var> live { liveNote(62, 2.5, 2.75), liveNote(67, 6.5, 6.75) };
    const auto result = regions.finalizeMidiTake(t(keys), start, audioengine::TimePosition::fromSeconds(1.0), none,
                                                 juce::var(live), loopStop(7.0), false);
    ASSERT_TRUE(result.isObject());
    ASSERT_EQ(result["createdRegionIds"].size(), 1);
    clips = midiClips();
    ASSERT_EQ(clips.size(), 1u);
    ASSERT_EQ(clips[0]->getSequence().getNumNotes(), 1) << "the merged pass's note is not written again";
    EXPECT_EQ(clips[0]->getSequence().getNotes()[0]->getNoteNumber(), 67);
    EXPECT_EQ(regions.loopMergeStates.count((juce::uint64) t(keys).itemID.getRawID()), 0u);
}

TEST_F(MidiTakeWriterTest, TheCommitterMergesEachEndedPassOnceAndPreviewsOnlyChanges)
{
    installMidiInput();
    const auto armedKeys = armed("Armed Keys", "midi");
    engine().setMidiRecordSettings(juce::JSON::parse(R"({"merge": true})"));
    engine().setLoopRange(0.0, ticksAt(2.0));
    int pushes = 0;
    double nowMs = 0.0;
    recorder->loopPassClockMs = [&] { return nowMs; };
    recorder->setLoopPassTarget(&regions, [&] { ++pushes; });
    ASSERT_TRUE(recorder->startRecording(20.0)) << engine().lastRecordingError;

    const auto clipsOf = [&] {
        std::vector<audioengine::MidiClip*> out;
        for (auto* c : t(armedKeys).getClips())
            if (auto* m = dynamic_cast<audioengine::MidiClip*>(c))
                out.push_back(m);
        return out;
    };

    step(10);
    recorder->virtualMidiNoteOn(60, 100);
    step(40);
    recorder->virtualMidiNoteOff(60);
    step(140);   // 190 blocks: unlooped 2.027 s, inside the margin after the loop end
    recorder->commitEndedLoopPasses();
    EXPECT_TRUE(clipsOf().empty()) << "nothing committed or previewed yet";
    EXPECT_EQ(pushes, 0);

    step(2);     // 2.048 s: pass 0 has ended
    recorder->commitEndedLoopPasses();
    ASSERT_EQ(clipsOf().size(), 1u);
    ASSERT_EQ(clipsOf()[0]->getSequence().getNumNotes(), 1);
    EXPECT_EQ(clipsOf()[0]->getSequence().getNotes()[0]->getNoteNumber(), 60);
    EXPECT_EQ(pushes, 1);

    // A note in the running pass is previewed; the same take again writes nothing.
    recorder->virtualMidiNoteOn(64, 100);
    step(20);
    recorder->virtualMidiNoteOff(64);
    nowMs += 300.0;
    recorder->commitEndedLoopPasses();
    EXPECT_EQ(pushes, 2);
    const auto previewed = clipsOf().size();
    EXPECT_GE(previewed, 1u);
    nowMs += 300.0;
    recorder->commitEndedLoopPasses();
    EXPECT_EQ(pushes, 2) << "an unchanged preview writes nothing";

    // The stop reports the loop, so that finalisation takes the loop path.
    recorder->stopRecording(false);
    EXPECT_TRUE(recorder->loopWrappedAtStop);
    EXPECT_NEAR(recorder->loopEndTicksAtStop, ticksAt(2.0), 1e-6);
    EXPECT_GT(recorder->unloopedSecondsAtStop, 2.0);
}

// A tick that has spent its time leaves the other tracks' passes to the next
// tick: with no time at all, each tick composes one track, every pass is
// still composed once, and the round's writes are pushed once, when it is done.
TEST_F(MidiTakeWriterTest, TheCommitterLeavesTracksPastItsTickBudgetToTheNextTick)
{
    installMidiInput();
    const auto first = armed("First Keys", "midi"), second = armed("Second Keys", "midi");
    engine().setMidiRecordSettings(juce::JSON::parse(R"({"merge": true})"));
    engine().setLoopRange(0.0, ticksAt(2.0));
    int pushes = 0;
    double nowMs = 0.0;
    recorder->loopPassClockMs = [&] { return nowMs; };
    recorder->loopPassTickBudgetMs = 0.0;
    recorder->setLoopPassTarget(&regions, [&] { ++pushes; });
    ASSERT_TRUE(recorder->startRecording(20.0)) << engine().lastRecordingError;

    const auto notesOn = [&](const juce::String& id) {
        std::vector<int> out;
        for (auto* c : t(id).getClips())
            if (auto* m = dynamic_cast<audioengine::MidiClip*>(c))
                for (auto* n : m->getSequence().getNotes())
                    out.push_back(n->getNoteNumber());
        return out;
    };

    step(10);
    recorder->virtualMidiNoteOn(60, 100);
    step(40);
    recorder->virtualMidiNoteOff(60);
    step(142);   // 2.048 s: pass 0 has ended on both tracks

    recorder->commitEndedLoopPasses();
    EXPECT_EQ(notesOn(first), std::vector<int> { 60 });
    EXPECT_TRUE(notesOn(second).empty()) << "the second track waits for the next tick";
    EXPECT_EQ(pushes, 0) << "the round is not done";

    recorder->commitEndedLoopPasses();
    EXPECT_EQ(notesOn(first), std::vector<int> { 60 }) << "a committed pass is not composed again";
    EXPECT_EQ(notesOn(second), std::vector<int> { 60 });
    EXPECT_EQ(pushes, 1);

    recorder->commitEndedLoopPasses();
    EXPECT_EQ(pushes, 1) << "nothing is left to write";

    // A round cut short that cannot go on (the loop was switched off) shows what it wrote.
    recorder->virtualMidiNoteOn(64, 100);
    step(20);
    recorder->virtualMidiNoteOff(64);
    nowMs += 300.0;
    recorder->commitEndedLoopPasses();
    EXPECT_EQ(pushes, 1) << "the first track's preview waits for the round";
    transport().setLooping(false);
    recorder->commitEndedLoopPasses();
    EXPECT_EQ(pushes, 2);
    recorder->stopRecording(false);
}

// Loop merging keeps the composed regions between writes and rewrites only
// the notes that differ. Two tracks take the same passes, previews and
// outside edits; one forgets what it kept before every step, so it reads the
// edit and rewrites whole clips each time. Their regions must not differ.
TEST_F(MidiTakeWriterTest, LoopPassWritesFromKeptRegionsEqualFullRewrites)
{
    for (const bool merge : { true, false })
    {
        SCOPED_TRACE(merge ? "merge" : "replace");
        const auto kept = make("Kept", "midi"), full = make("Full", "midi");
        midirec::Settings settings;
        settings.merge = merge;
        const double loopEnd = ticksAt(2.0);
        const auto start = audioengine::TimePosition::fromSeconds(0.0);

        // Pass k's take: notes at uneven ticks (their beats do not round-trip
        // exactly), one repeating an earlier pass's note and one beside it at
        // the same tick, the last one running past the loop end.
        const auto takeOf = [&](int pass, size_t count) {
            midirec::Take take;
            take.recordStartTicks = 0.0;
            take.recordEndTicks = loopEnd;
            juce::Random random(pass + 1);
            for (size_t i = 0; i < count; ++i)
                take.notes.push_back(note({}, 40 + random.nextInt(40), random.nextDouble() * (loopEnd - 1.0) + 0.1,
                                          1.0 + random.nextDouble() * 500.0));
            take.notes.push_back(note({}, 60, 480.0, 240.0));
            take.notes.push_back(note({}, pass % 2 == 0 ? 70 : 50, 480.0, 120.0));
            take.notes.push_back(note({}, 72, loopEnd - 100.0, 400.0));
            midirec::sortNotes(take.notes);
            return take;
        };

        const auto outsideEdit = [&](const juce::String& track, int pass) {
            for (auto* clip : t(track).getClips())
                if (auto* midi = dynamic_cast<audioengine::MidiClip*>(clip))
                {
                    auto& list = midi->getSequence();
                    list.addNote(30 + pass, audioengine::BeatPosition::fromBeats(0.25 * pass),
                                 audioengine::BeatDuration::fromBeats(0.5), 90, 0, nullptr);
                    if (list.getNumNotes() > 2)
                        list.getNotes()[1]->state.setProperty("v", 33, nullptr);
                }
        };

        // Changes from outside between two writes of one pass, on both
        // tracks: a note's velocity, a note removed and brought back by undo
        // (a new note object for the same tree), the list's children reordered
        // (every note object made anew), the tempo.
        const auto betweenWrites = [&](int pass) {
            if (pass % 4 == 3)
                engine().setTempo(pass == 3 ? 100.0 : 120.0);
            for (const auto& track : { kept, full })
                for (auto* clip : t(track).getClips())
                    if (auto* midi = dynamic_cast<audioengine::MidiClip*>(clip))
                    {
                        auto& list = midi->getSequence();
                        if (list.getNumNotes() < 3)
                            continue;
                        if (pass % 4 == 0)
                            list.getNotes()[2]->state.setProperty(audioengine::IDs::v, 77, nullptr);
                        else if (pass % 4 == 1)
                        {
                            auto& undo = engine().getEdit()->getUndoManager();
                            undo.beginNewTransaction();
                            list.removeNote(*list.getNotes()[1], &undo);
                            undo.undo();
                        }
                        else if (pass % 4 == 2)
                            list.state.moveChild(0, list.state.getNumChildren() - 1, nullptr);
                    }
        };

        // Each write of a pass is made on both tracks before the next, so
        // that a change between writes meets both alike; the full track
        // forgets what it kept before every step.
        struct Driven
        {
            juce::String track;
            bool forget = false;
            std::set<juce::String> written;
            std::vector<juce::String> changedIds;
        };
        int gatheredAhead = 0;
        const auto drive = [&](int pass) {
            Driven both[] = { { kept, false, {}, {} }, { full, true, {}, {} } };
            const auto maybeForget = [&](const Driven& d) {
                if (d.forget)
                    regions.loopRegionCaches.erase((juce::uint64) t(d.track).itemID.getRawID());
            };
            // Two growing previews, one asking for the same again, one that
            // shrinks, then the commit, asked for twice.
            int writes = 0;
            for (const size_t count : { (size_t) 4, (size_t) 9, (size_t) 9, (size_t) 6, (size_t) 12, (size_t) 12 })
            {
                if (writes++ == 2 && pass >= 1 && pass <= 8)
                    betweenWrites(pass);
                for (auto& d : both)
                {
                    auto& passes = regions.loopMergeProgressFor(t(d.track), start);
                    maybeForget(d);
                    if (passes.openPass != pass)
                        regions.openLoopPass(t(d.track), passes, pass);
                    const auto result = midirec::compose(passes.passBaseRegions, takeOf(pass, count), settings);
                    d.written.clear();
                    d.changedIds.clear();
                    for (const auto& region : result.changedRegions)
                        d.changedIds.push_back(region.id);
                    maybeForget(d);
                    regions.writeLoopPass(t(d.track), result, passes, d.written);
                }
            }
            for (auto& d : both)
            {
                auto& passes = regions.loopMergeProgressFor(t(d.track), start);
                maybeForget(d);
                regions.endLoopPassWrites(passes, d.written,
                                          std::set<juce::String>(d.changedIds.begin(), d.changedIds.end()));
                passes.committedPasses = pass + 1;
                // Every other closed pass has its regions gathered ahead,
                // as an idle committer tick does (when the pass wrote through
                // what was kept), once.
                if (! d.forget && pass % 2 == 0 && regions.gatherLoopRegionsAhead(t(d.track)))
                {
                    ++gatheredAhead;
                    EXPECT_FALSE(regions.gatherLoopRegionsAhead(t(d.track))) << pass;
                }
            }
        };

        for (int pass = 0; pass < 12; ++pass)
        {
            if (pass == 10)
                engine().setTempo(90.0);   // between passes
            drive(pass);
            if (pass == 4 || pass == 8)
            {
                outsideEdit(kept, pass);
                outsideEdit(full, pass);
            }
        }

        EXPECT_GT(gatheredAhead, 0);

        // What the kept track's cache holds is what a fresh read gives.
        const auto cached = regions.loopComposerRegionsOn(t(kept));
        const auto a = regions.composerRegionsOn(t(kept)), b = regions.composerRegionsOn(t(full));
        ASSERT_EQ(cached.size(), a.size());
        for (size_t r = 0; r < a.size(); ++r)
        {
            EXPECT_EQ(cached[r].id, a[r].id);
            ASSERT_EQ(cached[r].notes.size(), a[r].notes.size());
            for (size_t i = 0; i < a[r].notes.size(); ++i)
            {
                EXPECT_EQ(cached[r].notes[i].id, a[r].notes[i].id);
                EXPECT_EQ(cached[r].notes[i].startTicks, a[r].notes[i].startTicks);
                EXPECT_EQ(cached[r].notes[i].velocity, a[r].notes[i].velocity);
                EXPECT_TRUE(cached[r].notes[i].performance == a[r].notes[i].performance);
            }
        }

        // Both tracks hold the same regions and notes; only fresh note ids differ.
        ASSERT_EQ(a.size(), b.size());
        size_t notes = 0;
        for (size_t r = 0; r < a.size(); ++r)
        {
            EXPECT_EQ(a[r].startTicks, b[r].startTicks);
            EXPECT_EQ(a[r].endTicks, b[r].endTicks);
            ASSERT_EQ(a[r].notes.size(), b[r].notes.size());
            for (size_t i = 0; i < a[r].notes.size(); ++i)
            {
                const auto& x = a[r].notes[i];
                const auto& y = b[r].notes[i];
                EXPECT_EQ(x.pitch, y.pitch);
                EXPECT_EQ(x.startTicks, y.startTicks);
                EXPECT_EQ(x.durationTicks, y.durationTicks);
                EXPECT_EQ(x.velocity, y.velocity);
                EXPECT_TRUE(x.performance == y.performance);
            }
            notes += a[r].notes.size();
        }
        EXPECT_GT(notes, merge ? 100u : 10u) << "the passes layered up";
        const auto& state = regions.loopMergeStates[(juce::uint64) t(kept).itemID.getRawID()];
        const auto& other = regions.loopMergeStates[(juce::uint64) t(full).itemID.getRawID()];
        EXPECT_EQ(state.createdRegionIds.size(), other.createdRegionIds.size());
        EXPECT_EQ(state.changedRegionIds.size(), other.changedRegionIds.size());
    }
}

// Writes of one open pass asked for one after another: notes asked for as
// the last write asked for them stay where they are, unnamed ones with the id
// they got; a changed note is written again; an id asked for by name goes to
// the named note even when an unnamed note held it after the last write. The
// clip equals one rewritten in full at every step.
TEST_F(MidiTakeWriterTest, LoopPassWritesComparedWithTheLastWriteEqualFullRewrites)
{
    const auto kept = make("Kept", "midi"), full = make("Full", "midi");
    for (const auto& track : { kept, full })
        t(track).insertMIDIClip("Existing", { audioengine::TimePosition::fromSeconds(0.0), audioengine::TimePosition::fromSeconds(2.0) });
    const auto start = audioengine::TimePosition::fromSeconds(0.0);
    const auto clipOf = [&](const juce::String& track) { return dynamic_cast<audioengine::MidiClip*>(t(track).getClips()[0]); };
    const auto stateOf = [&](const juce::String& track, int pitch) { return noteStateOf(track, pitch); };
    const auto idOf = [&](const juce::String& track, int pitch) {
        return stateOf(track, pitch)[tarnvelle::props::tarnvelleNoteId].toString();
    };
    // Each track is asked for what notesFor gives it.
    const auto writeBothAsked = [&](const std::function<std::vector<midirec::Note>(const juce::String&)>& notesFor) {
        writePassZero(kept, full, start, notesFor);
        const auto a = regions.composerRegionsOn(t(kept))[0].notes, b = regions.composerRegionsOn(t(full))[0].notes;
        expectSameNotes(a, b);
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i)
        {
            EXPECT_EQ(a[i].velocity, b[i].velocity);
            EXPECT_TRUE(a[i].performance == b[i].performance);
            EXPECT_TRUE(a[i].id.isNotEmpty());
        }
    };
    const auto writeBoth = [&](const std::vector<midirec::Note>& notes) {
        writeBothAsked([&](const juce::String&) { return notes; });
    };

    auto played = note({}, 67, 1440.0, 240.0);
    played.performance = midirec::Performance { 1440.5, 239.25, 99, 67 };
    // Two notes alike in start and pitch, told apart by length: the list
    // answers them in the order it took them, which a read must keep.
    const std::vector<midirec::Note> first { note("a", 60, 0.0, 480.0), note("b", 62, 480.0, 480.0),
                                             note({}, 64, 960.0, 240.0), played, note({}, 69, 1800.0, 30.0),
                                             note({}, 69, 1800.0, 60.0) };
    writeBoth(first);
    const auto a = stateOf(kept, 60), u = stateOf(kept, 64), p = stateOf(kept, 67);
    const auto unnamedId = idOf(kept, 64);
    ASSERT_EQ(unnamedId.length(), 16);

    writeBoth(first);
    EXPECT_EQ(stateOf(kept, 60), a);
    EXPECT_EQ(stateOf(kept, 64), u) << "an unnamed note asked for again stays, with its id";
    EXPECT_EQ(stateOf(kept, 67), p);
    EXPECT_EQ(idOf(kept, 64), unnamedId);

    // Asked for by the ids they got, as the next pass asks for an ended
    // pass's notes: they stay as they are.
    writeBothAsked([&](const juce::String& track) {
        auto notes = first;
        for (auto& n : notes)
            if (n.id.isEmpty() && n.pitch != 69)
                n.id = idOf(track, n.pitch);
        return notes;
    });
    EXPECT_EQ(stateOf(kept, 64), u);
    EXPECT_EQ(stateOf(kept, 67), p);
    EXPECT_EQ(idOf(kept, 64), unnamedId);

    // "b" louder, the played note softer, and a note asking by name for the
    // id the unnamed note holds, before it.
    auto second = first;
    second[1].velocity = 90;
    second[3].velocity = 30;
    second.insert(second.begin() + 1, note({}, 61, 100.0, 100.0));
    writeBothAsked([&](const juce::String& track) {
        auto notes = second;
        notes[1].id = idOf(track, 64);   // each track's unnamed note got an id of its own
        return notes;
    });
    EXPECT_EQ(stateOf(kept, 60), a);
    EXPECT_EQ(idOf(kept, 61), unnamedId) << "the named note takes its id";
    EXPECT_NE(idOf(kept, 64), unnamedId);
    EXPECT_EQ(idOf(kept, 64).length(), 16);
    EXPECT_EQ(stateOf(kept, 62)[audioengine::IDs::v], juce::var(90));
    EXPECT_EQ(stateOf(kept, 67)[audioengine::IDs::v], juce::var(30));
    EXPECT_EQ(clipOf(kept)->getSequence().getNumNotes(), 7);

    // Back to the first: the named note goes, the rest are written as asked.
    writeBoth(first);
    EXPECT_EQ(stateOf(kept, 60), a);
    EXPECT_FALSE(stateOf(kept, 61).isValid());
    EXPECT_EQ(clipOf(kept)->getSequence().getNumNotes(), 6);

    // What a pass opening now reads is what a fresh read gives, in its order.
    const auto read = regions.loopComposerRegionsOn(t(kept));
    const auto fresh = regions.composerRegionsOn(t(kept));
    ASSERT_EQ(read.size(), 1u);
    ASSERT_EQ(read[0].notes.size(), 6u);
    ASSERT_EQ(fresh[0].notes.size(), 6u);
    for (size_t i = 0; i < fresh[0].notes.size(); ++i)
    {
        EXPECT_EQ(read[0].notes[i].id, fresh[0].notes[i].id) << i;
        EXPECT_EQ(read[0].notes[i].durationTicks, fresh[0].notes[i].durationTicks) << i;
    }
}

// A recorded start a hair before a kept note's start sorts before it though
// its pitch is higher: both round to one place, so a walk by place and pitch
// passes the kept note. Written again, the kept note still stays as it is,
// and the clip equals a full rewrite.
TEST_F(MidiTakeWriterTest, LoopPassWritesKeepNotesWhoseShareOfAStartIsOutOfPitchOrder)
{
    const auto kept = make("Kept", "midi"), full = make("Full", "midi");
    for (const auto& track : { kept, full })
        t(track).insertMIDIClip("Existing", { audioengine::TimePosition::fromSeconds(0.0), audioengine::TimePosition::fromSeconds(2.0) });
    const auto start = audioengine::TimePosition::fromSeconds(0.0);
    const auto stateOf = [&](const juce::String& track, int pitch) { return noteStateOf(track, pitch); };
    const std::vector<midirec::Note> notes { note("a", 48, 0.0, 240.0), note({}, 72, 959.999999, 60.0),
                                             note("c", 60, 960.0, 60.0), note("d", 62, 960.0, 60.0),
                                             note("e", 50, 1920.0, 60.0) };
    juce::ValueTree c, d;
    for (int round = 0; round < 3; ++round)
    {
        writePassZero(kept, full, start, [&](const juce::String&) { return notes; });
        const auto a = regions.composerRegionsOn(t(kept))[0].notes, b = regions.composerRegionsOn(t(full))[0].notes;
        ASSERT_EQ(a.size(), notes.size());
        expectSameNotes(a, b);
        ASSERT_EQ(b.size(), notes.size());
        for (size_t i = 0; i < a.size(); ++i)
        {
            EXPECT_EQ(a[i].id.isEmpty(), b[i].id.isEmpty()) << i;
            if (notes[i].id.isNotEmpty())
            {
                EXPECT_EQ(a[i].id, b[i].id) << i;
            }
        }
        if (round > 0)
        {
            EXPECT_EQ(stateOf(kept, 60), c) << "the kept note stays";
            EXPECT_EQ(stateOf(kept, 62), d);
        }
        c = stateOf(kept, 60);
        d = stateOf(kept, 62);
    }
}

// Passes recorded over each other put notes a hair apart at one place, and
// the next pass asks for an ended pass's notes by the ids they got: a note
// the walk by place and pitch has passed is found beside it, stays as it is,
// and the clip equals a full rewrite.
TEST_F(MidiTakeWriterTest, LoopPassWritesKeepNotesNamedSinceTheLastWriteWhereTheWalkPassedThem)
{
    const auto kept = make("Kept", "midi"), full = make("Full", "midi");
    for (const auto& track : { kept, full })
        t(track).insertMIDIClip("Existing", { audioengine::TimePosition::fromSeconds(0.0), audioengine::TimePosition::fromSeconds(2.0) });
    const auto start = audioengine::TimePosition::fromSeconds(0.0);
    const auto stateOf = [&](const juce::String& track, int pitch) { return noteStateOf(track, pitch); };
    const auto idOf = [&](const juce::String& track, int pitch) {
        return stateOf(track, pitch)[tarnvelle::props::tarnvelleNoteId].toString();
    };
    // By the exact start each later note sorts first though its pitch is
    // higher; by place (rounded start, then pitch) it comes last.
    const std::vector<midirec::Note> first { note("a", 48, 0.0, 240.0), note({}, 72, 959.9999995, 60.0),
                                             note("c", 60, 960.0, 60.0), note("e", 50, 1920.0, 60.0) };
    const auto next = note({}, 80, 959.99999, 60.0);
    juce::ValueTree low;
    for (int round = 0; round < 4; ++round)
    {
        SCOPED_TRACE(round);
        std::map<juce::String, std::vector<midirec::Note>> asked;
        writePassZero(kept, full, start, [&](const juce::String& track) {
            auto n = first;
            if (round >= 2)
            {
                // The next pass: the ended one's note by the id it got, and a note of its own.
                n[1].id = idOf(track, 72);
                n.insert(n.begin() + 1, next);
            }
            return asked[track] = n;
        });
        const auto& notes = asked[kept];
        const auto a = regions.composerRegionsOn(t(kept))[0].notes, b = regions.composerRegionsOn(t(full))[0].notes;
        ASSERT_EQ(a.size(), notes.size());
        expectSameNotes(a, b);
        ASSERT_EQ(b.size(), notes.size());
        for (size_t i = 0; i < a.size(); ++i)
        {
            EXPECT_TRUE(a[i].id.isNotEmpty() && b[i].id.isNotEmpty()) << i;
            if (asked[kept][i].id.isNotEmpty())
            {
                EXPECT_EQ(a[i].id, asked[kept][i].id) << i;
                EXPECT_EQ(b[i].id, asked[full][i].id) << i;
            }
        }
        if (round >= 2)
        {
            EXPECT_EQ(stateOf(kept, 72), low) << "asked for by the id it got, it stays";
        }
        low = stateOf(kept, 72);
    }
}

// A change elsewhere in the edit (a track's colour) makes the next pass read
// the track afresh; what was kept before must go, or every later pass reads
// afresh again and the kept notes pile up.
TEST_F(MidiTakeWriterTest, AFreshReadOfLoopRegionsReplacesWhatWasKept)
{
    midirec::Settings settings;
    settings.merge = true;
    const double loopEnd = ticksAt(2.0);
    auto& passes = regions.loopMergeProgressFor(t(keys), audioengine::TimePosition::fromSeconds(0.0));
    for (int pass = 0; pass < 5; ++pass)
    {
        if (pass == 2)
            t(keys).state.setProperty(audioengine::IDs::colour, "#3366cc", nullptr);
        regions.openLoopPass(t(keys), passes, pass);
        midirec::Take take;
        take.recordStartTicks = 0.0;
        take.recordEndTicks = loopEnd;
        take.notes.push_back(note({}, 60 + pass, 100.0 * (pass + 1), 50.0));
        const auto result = midirec::compose(passes.passBaseRegions, take, settings);
        std::set<juce::String> written, changed;
        for (const auto& region : result.changedRegions)
            changed.insert(region.id);
        regions.writeLoopPass(t(keys), result, passes, written);
        regions.endLoopPassWrites(passes, written, changed);
        passes.committedPasses = pass + 1;
    }

    const auto& read = regions.loopComposerRegionsOn(t(keys));
    ASSERT_EQ(midiClips().size(), 1u);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].notes.size(), 5u);
    const auto& cache = regions.loopRegionCaches.at((juce::uint64) t(keys).itemID.getRawID());
    EXPECT_EQ(cache.clipIds.size(), 1u);
    EXPECT_EQ(cache.notesById.size(), 1u);
    EXPECT_EQ(cache.byNote.size(), 1u);
}

// Recorded events read directly give the take that importing them into a
// fresh list and reading that list gives: the same pairs (a note struck again
// before its release, one never released, a note-on of velocity 0), the same
// beats through a tempo change, the list's order for equal starts, and notes
// before the list start; events holding more than notes take the list.
TEST_F(MidiTakeWriterTest, RecordedEventsReadDirectlyEqualTheListTheyWouldMake)
{
    using juce::MidiMessage;
    auto* edit = engine().getEdit();
    ASSERT_NE(edit, nullptr);
    edit->tempoSequence.insertTempo(audioengine::BeatPosition::fromBeats(6.0), 97.0);

    const auto at = [](MidiMessage m, double seconds) {
        m.setTimeStamp(seconds);
        return m;
    };
    struct Case
    {
        const char* name;
        std::vector<MidiMessage> events;
    };
    const std::vector<Case> cases {
        { "ties and repeats",
          { at(MidiMessage::noteOn(1, 64, (juce::uint8) 90), 2.5), at(MidiMessage::noteOn(1, 60, (juce::uint8) 100), 2.5),
            at(MidiMessage::noteOn(1, 60, (juce::uint8) 70), 2.75), at(MidiMessage::noteOff(1, 64), 3.0),
            at(MidiMessage::noteOff(1, 60), 3.1), at(MidiMessage::noteOn(2, 48, (juce::uint8) 1), 2.5),
            at(MidiMessage::noteOff(2, 48), 2.6), at(MidiMessage::noteOn(1, 72, (juce::uint8) 0), 2.9),
            at(MidiMessage::noteOn(1, 67, (juce::uint8) 127), 3.4) } },
        { "across a tempo change and before the start",
          { at(MidiMessage::noteOn(1, 50, (juce::uint8) 80), 1.2), at(MidiMessage::noteOff(1, 50), 3.9),
            at(MidiMessage::noteOn(1, 52, (juce::uint8) 81), 3.05), at(MidiMessage::noteOff(1, 52), 3.3),
            at(MidiMessage::noteOn(1, 55, (juce::uint8) 82), 4.6), at(MidiMessage::noteOff(1, 55), 5.2) } },
        { "struck three times, and on two channels",
          { at(MidiMessage::noteOn(1, 60, (juce::uint8) 100), 2.5), at(MidiMessage::noteOn(2, 60, (juce::uint8) 50), 2.55),
            at(MidiMessage::noteOn(1, 60, (juce::uint8) 90), 2.6), at(MidiMessage::noteOn(1, 60, (juce::uint8) 80), 2.7),
            at(MidiMessage::noteOff(1, 60), 2.9), at(MidiMessage::noteOff(2, 60), 3.2), at(MidiMessage::noteOff(1, 60), 3.3) } },
        { "with a controller",
          { at(MidiMessage::noteOn(1, 60, (juce::uint8) 100), 2.6), at(MidiMessage::controllerEvent(1, 1, 64), 2.7),
            at(MidiMessage::noteOff(1, 60), 2.8) } },
        { "empty", {} },
    };

    const auto listStart = audioengine::TimePosition::fromSeconds(2.5);
    for (auto* tempoEdit : { edit, (audioengine::Edit*) nullptr })
        for (const auto& c : cases)
        {
            juce::MidiMessageSequence events;
            for (const auto& m : c.events)
                events.addEvent(m);
            const double clipStart = 4800.0, offset = 120.0;
            audioengine::MidiList list;
            list.importMidiSequence(events, tempoEdit, listStart, nullptr);
            const auto expected = tarnvelle::looppasses::timelineTakeOf(list, clipStart, offset, 0.0, 7680.0);
            const auto read = tarnvelle::looppasses::timelineTakeOfEvents(events, tempoEdit, listStart, clipStart, offset, 0.0, 7680.0);

            SCOPED_TRACE(juce::String(c.name) + (tempoEdit != nullptr ? "" : ", no edit"));
            EXPECT_EQ(read.recordStartTicks, expected.recordStartTicks);
            EXPECT_EQ(read.recordEndTicks, expected.recordEndTicks);
            ASSERT_EQ(read.notes.size(), expected.notes.size());
            for (size_t i = 0; i < read.notes.size(); ++i)
            {
                const auto& a = read.notes[i];
                const auto& b = expected.notes[i];
                EXPECT_TRUE(a.id == b.id && a.pitch == b.pitch && a.startTicks == b.startTicks
                            && a.durationTicks == b.durationTicks && a.velocity == b.velocity && a.channel == b.channel
                            && a.muted == b.muted && a.performance == b.performance)
                    << i << ": " << a.pitch << " at " << a.startTicks << " for " << a.durationTicks << " against " << b.pitch
                    << " at " << b.startTicks << " for " << b.durationTicks;
            }
            ASSERT_EQ(read.controllers.size(), expected.controllers.size());
            for (size_t i = 0; i < read.controllers.size(); ++i)
                EXPECT_TRUE(read.controllers[i].type == expected.controllers[i].type
                            && read.controllers[i].value == expected.controllers[i].value
                            && read.controllers[i].ticks == expected.controllers[i].ticks);
        }
    EXPECT_EQ(tarnvelle::looppasses::timelineTakeOfEvents({}, edit, listStart, 0.0, 0.0, 0.0, 1.0).notes.size(), 0u);
}
