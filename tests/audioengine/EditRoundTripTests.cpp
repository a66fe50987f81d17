// A full edit copied through its state keeps ids, order, takes and every
// extra property; ids stay unique across edits.
#include "EngineFixture.h"

using namespace audioengine;
using namespace audioengine::test;

namespace
{
// Provides a source edit whose values differ from the defaults, so that anything lost in a copy
// shows up as a default or a missing node.
struct RoundTripTest : public EngineFixture
{
    // Two tracks, plug-ins with system properties and a curve, an audio clip
    // with fades and a loop, a MIDI clip with three takes, a tempo change and
    // a 3/4 signature.
    void buildRichEdit (Edit& edit)
    {
        // The helper returns void because GoogleTest's ASSERT macros need that. A failed one
        // leaves this function but not the test that called it.
        auto a = addTrack (edit);
        auto b = addTrack (edit);
        a->setName ("Vox");
        a->state.setProperty ("tvTrackType", "audio", nullptr);
        a->state.setProperty ("tarnvelleChannelCount", 2, nullptr);
        b->setName ("Keys");
        // Stored as text; the copy reads it back as an id through getGatedInputTrackID().
        b->state.setProperty ("gatedInputTrack", a->itemID.toString(), nullptr);

        auto gain = Plugin::create (TestGainPlugin::xmlTypeName);
        gain.setProperty ("tvInsertId", "ins-1", nullptr);
        // Index 0 puts the gain in front of the volume plug-in that a new track already has. The
        // send goes in at -1, the end, so the track's order becomes gain, volume, send.
        auto g = a->getPluginList().insertPlugin (gain, 0);
        ASSERT_NE (g, nullptr);
        // 0.75 differs from the parameter's default of 0.5 and from both curve points, so a check
        // can tell which of them a value came from.
        g->getAutomatableParameterByID ("gain")->setParameter (0.75f, juce::sendNotification);
        auto& curve = g->getAutomatableParameterByID ("gain")->getCurve();
        curve.addPoint (TimePosition::fromSeconds (1.0), 0.25f, 0.0f, nullptr);
        curve.addPoint (TimePosition::fromSeconds (2.0), 1.0f, 0.0f, nullptr);

        auto send = a->getPluginList().insertPlugin (AuxSendPlugin::create (3), -1);
        send->state.setProperty ("tvAppSendId", "s1", nullptr);
        b->getPluginList().insertPlugin (AuxReturnPlugin::create (3), 0);

        auto wave = a->insertWaveClip ("take", juce::File ("/tmp/none.wav"), { range (1.0, 3.0), TimeDuration::fromSeconds (0.5) });
        ASSERT_NE (wave, nullptr);
        wave->setFadeIn (TimeDuration::fromSeconds (0.1));
        wave->setFadeOut (TimeDuration::fromSeconds (0.2));
        wave->setLoopRange (range (0.0, 0.5));
        wave->setGainDb (-6.0f);
        wave->state.setProperty ("tvRegionId", "r-7", nullptr);

        auto midi = b->insertMIDIClip ("riff", range (0.0, 4.0));
        ASSERT_NE (midi, nullptr);
        auto* first = midi->getSequence().addNote (60, BeatPosition::fromBeats (0), BeatDuration::fromBeats (1), 100, 0, nullptr);
        first->state.setProperty ("tarnvelleNoteId", "n1", nullptr);
        // Controller values are kept in 14-bit form: the 7-bit value 64 is multiplied by 128,
        // giving 8192. The pitch wheel value below is on that scale already.
        midi->getSequence().addControllerEvent (BeatPosition::fromBeats (1), 7, 64 * 128, nullptr);
        midi->getSequence().addControllerEvent (BeatPosition::fromBeats (2), MidiControllerEvent::pitchWheelType, 10000, nullptr);
        const juce::uint8 sysexData[] = { 0x7e, 0x01, 0x02 };
        midi->getSequence().addSysExEvent (juce::MidiMessage::createSysExMessage (sysexData, 3), BeatPosition::fromBeats (3), nullptr);
        // The clip's first list is take 0, so these become takes 1 and 2. Their pitches 60, 62 and
        // 64 show which take is being read.
        midi->addTake()->addNote (62, BeatPosition::fromBeats (1), BeatDuration::fromBeats (1), 90, 0, nullptr);
        midi->addTake()->addNote (64, BeatPosition::fromBeats (2), BeatDuration::fromBeats (1), 80, 0, nullptr);
        // Done after the first list is filled, because from here on getSequence() gives take 1.
        midi->setCurrentTake (1);

        // Adds a second tempo behind the one an edit starts with, whereas the next line changes
        // the existing time signature in place.
        edit.tempoSequence.insertTempo (BeatPosition::fromBeats (8), 90.0);
        edit.tempoSequence.getTimeSig (0)->setStringTimeSig ("3/4");
    }
};
} // namespace

TEST_F (RoundTripTest, CopyKeepsIdsOrderTakesAndExtraProperties)
{
    auto& edit = newEdit();
    buildRichEdit (edit);
    // copyOf() flushes the source before copying it, which the comparison of the two whole trees
    // at the end of this test relies on.
    auto* copy = copyOf (edit);
    ASSERT_NE (copy, nullptr);

    auto originalTracks = getAudioTracks (edit);
    auto copiedTracks = getAudioTracks (*copy);
    ASSERT_EQ (copiedTracks.size(), 2);

    // Items are compared index by index, so a copy with the right items in another order fails
    // too.
    for (int i = 0; i < 2; ++i)
    {
        auto* o = originalTracks[i];
        auto* c = copiedTracks[i];
        EXPECT_EQ (c->itemID, o->itemID);
        EXPECT_EQ (c->getName(), o->getName());

        auto op = o->getPluginList().getPlugins();
        auto cp = c->getPluginList().getPlugins();
        // Sizes are asserted before the loops, as a shorter list in the copy would otherwise be
        // read past its end.
        ASSERT_EQ (cp.size(), op.size());

        for (int j = 0; j < op.size(); ++j)
        {
            EXPECT_EQ (cp[j]->itemID, op[j]->itemID);
            EXPECT_EQ (cp[j]->getPluginType(), op[j]->getPluginType());
        }

        ASSERT_EQ (c->getClips().size(), o->getClips().size());

        for (int j = 0; j < o->getClips().size(); ++j)
        {
            EXPECT_EQ (c->getClips()[j]->itemID, o->getClips()[j]->itemID);
            EXPECT_EQ (c->getClips()[j]->getPosition(), o->getClips()[j]->getPosition());
        }
    }

    // Extra properties of every kind of node survive.
    EXPECT_EQ (copiedTracks[0]->state["tvTrackType"].toString(), "audio");
    // The copy's reference is compared with the original track's id, which works because a copy
    // keeps its ids.
    EXPECT_EQ (copiedTracks[1]->getGatedInputTrackID(), originalTracks[0]->itemID);
    auto* gain = copiedTracks[0]->getPluginList()[0];
    EXPECT_EQ (gain->state["tvInsertId"].toString(), "ins-1");
    // This is the value that was set, not one of the curve's 0.25 or 1.0: the curve is restored
    // beside it without replacing it.
    EXPECT_FLOAT_EQ (gain->getAutomatableParameterByID ("gain")->getCurrentValue(), 0.75f);
    EXPECT_EQ (gain->getAutomatableParameterByID ("gain")->getCurve().getNumPoints(), 2);
    EXPECT_FLOAT_EQ (gain->getAutomatableParameterByID ("gain")->getCurve().getPointValue (1), 1.0f);
    // Index 2 is the send, behind the gain at 0 and the volume plug-in at 1.
    EXPECT_EQ (copiedTracks[0]->getPluginList()[2]->state["tvAppSendId"].toString(), "s1");

    auto* wave = dynamic_cast<WaveAudioClip*> (copiedTracks[0]->getClips()[0]);
    ASSERT_NE (wave, nullptr);
    EXPECT_EQ (wave->state["tvRegionId"].toString(), "r-7");
    EXPECT_DOUBLE_EQ (wave->getFadeIn().inSeconds(), 0.1);
    EXPECT_DOUBLE_EQ (wave->getFadeOut().inSeconds(), 0.2);
    EXPECT_TRUE (wave->isLooping());
    EXPECT_FLOAT_EQ (wave->getGainDb(), -6.0f);

    auto* midi = dynamic_cast<MidiClip*> (copiedTracks[1]->getClips()[0]);
    ASSERT_NE (midi, nullptr);
    EXPECT_EQ (midi->getNumTakes(), 3);
    // Take 1 was made current before the copy, so the selection is carried over as well as the
    // takes.
    EXPECT_EQ (midi->getCurrentTake(), 1);
    auto& take0 = *midi->getTakeList (0);
    ASSERT_EQ (take0.getNumNotes(), 1);
    EXPECT_EQ (take0.getNotes()[0]->state["tarnvelleNoteId"].toString(), "n1");
    // The controller and the pitch wheel event share one list, hence two.
    EXPECT_EQ (take0.getControllerEvents().size(), 2);
    EXPECT_EQ (take0.getSysexEvents().size(), 1);
    EXPECT_EQ (midi->getTakeList (2)->getNotes()[0]->getNoteNumber(), 64);

    EXPECT_EQ (copy->tempoSequence.getNumTempos(), 2);
    EXPECT_DOUBLE_EQ (copy->tempoSequence.getTempo (1)->getBpm(), 90.0);
    EXPECT_EQ (copy->tempoSequence.getTimeSig (0)->getStringTimeSig(), "3/4");

    // The copied tree is the original, node for node.
    EXPECT_TRUE (copy->state.isEquivalentTo (edit.state));
}

TEST_F (RoundTripTest, UnknownPluginTypeKeepsItsTreeAndYieldsNoObject)
{
    auto& edit = newEdit();
    auto t = addTrack (edit);
    // The foreign node goes into a copy of the tree, so the edit owned by the fixture is not
    // touched.
    auto state = edit.state.createCopy();
    // A ValueTree is a handle to a shared node, so adding a child to trackState changes state
    // itself.
    auto trackState = state.getChildWithName (IDs::TRACK);
    juce::ValueTree unknown (IDs::PLUGIN, { { IDs::type, "someoneElsesPlugin" }, { IDs::id, 999999 }, { "tvKeep", 1 } });
    // Placed at the front of the track's children, which is where the check on child 0 looks for
    // it.
    trackState.addChild (unknown, 0, nullptr);

    auto copy = Edit::createEdit ({ engine, state, {}, Edit::forEditing, nullptr, 30, {} });
    ASSERT_NE (copy, nullptr);
    auto* track = getAudioTracks (*copy)[0];
    EXPECT_EQ (track->getPluginList().size(), 1);   // only the volume plug-in
    // List index and child index differ here: entry 0 of the plug-in list is the volume plug-in,
    // while child 0 of the tree is the unknown node, for which the list has no entry.
    EXPECT_EQ (track->getPluginList()[0]->getPluginType(), "volume");
    EXPECT_TRUE (track->state.getChild (0).isEquivalentTo (unknown));
    EXPECT_EQ (copy->findPluginForID (EditItemID::fromRawID (999999)), nullptr);

    // Creating an unknown type through the API gives nothing and changes nothing.
    EXPECT_EQ (copy->getPluginCache().createNewPlugin (Plugin::create ("nope")), nullptr);
    // Taken with the foreign node in place, so the comparison also shows that a refused insert
    // leaves that node alone.
    auto before = track->state.createCopy();
    EXPECT_EQ (track->getPluginList().insertPlugin (Plugin::create ("nope"), -1), nullptr);
    EXPECT_TRUE (track->state.isEquivalentTo (before));
    copy.reset();
}

TEST_F (RoundTripTest, NewIdsAreAboveEveryLoadedIdAndNeverReused)
{
    auto& edit = newEdit();
    auto state = edit.state.createCopy();
    // 5000000000 does not fit in 32 bits, so an id cut short anywhere would show. The cast selects
    // var's 64-bit integer form, whatever type the platform gives the literal.
    juce::ValueTree track (IDs::TRACK, { { IDs::id, (juce::int64) 5000000000 } });
    state.appendChild (track, nullptr);

    auto copy = Edit::createEdit ({ engine, state, {}, Edit::forEditing, nullptr, 30, {} });
    ASSERT_NE (copy, nullptr);
    // A new edit has no audio tracks, so index 0 is the track appended above.
    EXPECT_EQ (getAudioTracks (*copy)[0]->itemID.getRawID(), 5000000000ull);

    auto fresh = addTrack (*copy);
    // Loading has to raise the source of new ids above the highest one found in the tree.
    EXPECT_GT (fresh->itemID.getRawID(), 5000000000ull);

    std::set<std::uint64_t> seen;

    // Each round makes a fresh edit and destroys it again. Its ids must neither start over nor
    // repeat those of an edit that is gone; insert() reports a repeat through second.
    for (int i = 0; i < 3; ++i)
    {
        auto empty = Edit::createEmptyEdit (engine);
        auto t = addTrack (*empty);
        EXPECT_TRUE (seen.insert (t->itemID.getRawID()).second);
        EXPECT_GT (t->itemID.getRawID(), fresh->itemID.getRawID());
        t = nullptr;
    }

    // Released first, because copy.reset() destroys the edit that the track belongs to.
    fresh = nullptr;
    copy.reset();
}

TEST_F (RoundTripTest, EmptyEditDefaults)
{
    auto& edit = newEdit();
    EXPECT_EQ (edit.getName(), "Untitled");
    EXPECT_TRUE (getAudioTracks (edit).isEmpty());
    ASSERT_NE (edit.getMasterVolumePlugin(), nullptr);
    // The slider position exp(-0.3), about 0.7408, stands for 0 dB. A new track's volume plug-in
    // below starts at the same position.
    EXPECT_NEAR (edit.getMasterVolumePlugin()->getSliderPos(), std::exp (-0.3f), 1.0e-6);
    EXPECT_NEAR (edit.getMasterVolumePlugin()->getVolumeDb(), 0.0f, 1.0e-5);
    // The master volume plug-in is reached through its own getter and is not counted in the master
    // list. A track's volume plug-in does count in the track's list, which is why that one has
    // size 1 below.
    EXPECT_EQ (edit.getMasterPluginList().size(), 0);
    EXPECT_EQ (edit.tempoSequence.getNumTempos(), 1);
    EXPECT_DOUBLE_EQ (edit.tempoSequence.getTempo (0)->getBpm(), 120.0);
    EXPECT_EQ (edit.tempoSequence.getTimeSig (0)->getStringTimeSig(), "4/4");
    EXPECT_FALSE (edit.getTransport().isLooping());
    EXPECT_DOUBLE_EQ (edit.getTransport().getPosition().inSeconds(), 0.0);
    EXPECT_TRUE (edit.getAutomationReadEnabled());
    EXPECT_FALSE (edit.getAutomationWriteEnabled());
    EXPECT_FLOAT_EQ (edit.getClickTrackVolume(), 0.7f);
    EXPECT_DOUBLE_EQ (edit.getLength().inSeconds(), 0.0);

    auto t = addTrack (edit);
    ASSERT_EQ (t->getPluginList().size(), 1);
    auto* volume = t->getVolumePlugin();
    ASSERT_NE (volume, nullptr);
    EXPECT_NEAR (volume->getSliderPos(), 0.7408182f, 1.0e-6);
    EXPECT_FLOAT_EQ (volume->getPan(), 0.0f);
    EXPECT_EQ (volume->getPanLaw(), 0);
}

TEST_F (RoundTripTest, TrackMovesAndNamesFollowTheTree)
{
    auto& edit = newEdit();
    auto a = addTrack (edit), b = addTrack (edit), c = addTrack (edit);

    // The second argument is the track to go behind. Two nulls mean the very front, so a, b, c
    // becomes c, a, b.
    edit.moveTrack (c, TrackInsertPoint (nullptr, nullptr));
    EXPECT_EQ (getAudioTracks (edit), (juce::Array<AudioTrack*> { c.get(), a.get(), b.get() }));
    edit.moveTrack (c, TrackInsertPoint::atEnd());
    EXPECT_EQ (getAudioTracks (edit), (juce::Array<AudioTrack*> { a.get(), b.get(), c.get() }));
    // Behind b: a, b, c becomes b, a, c.
    edit.moveTrack (a, TrackInsertPoint (nullptr, b.get()));
    EXPECT_EQ (getAudioTracks (edit), (juce::Array<AudioTrack*> { b.get(), a.get(), c.get() }));

    // Names are cut to 64 characters; a longer one is not refused.
    a->setName (juce::String::repeatedString ("x", 80));
    EXPECT_EQ (a->getName().length(), 64);

    auto all = getAllTracks (edit);
    // The three audio tracks and the master track, which comes last.
    EXPECT_EQ (all.size(), 4);
    EXPECT_TRUE (all.getLast()->isMasterTrack());

    edit.deleteTrack (b.get());
    EXPECT_EQ (getAudioTracks (edit).size(), 2);
    // b still holds a reference to the deleted track, so its id can be read although the edit no
    // longer finds it.
    EXPECT_EQ (edit.findTrackForID (b->itemID), nullptr);
}
