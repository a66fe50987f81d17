// What the engine writes into the tree, plug-in list objects, and graph holds.
#include "EngineFixture.h"

using namespace audioengine;
using namespace audioengine::test;

namespace
{
// Counts changes anywhere except inside PLUGIN and TRANSPORT.
struct OutsideChangeCounter : public juce::ValueTree::Listener
{
    explicit OutsideChangeCounter (juce::ValueTree root) : tree (root) { tree.addListener (this); }
    ~OutsideChangeCounter() override { tree.removeListener (this); }

    // Walks from the node up to the root, testing the node itself first. A property set on a
    // PLUGIN node is excluded, but adding a PLUGIN child to a track is counted, because the
    // callbacks pass the parent, here the track.
    static bool excluded (juce::ValueTree v)
    {
        for (; v.isValid(); v = v.getParent())
            if (v.hasType (IDs::PLUGIN) || v.hasType (IDs::TRANSPORT))
                return true;

        return false;
    }

    void valueTreePropertyChanged (juce::ValueTree& v, const juce::Identifier&) override { count += excluded (v) ? 0 : 1; }
    void valueTreeChildAdded (juce::ValueTree& p, juce::ValueTree&) override { count += excluded (p) ? 0 : 1; }
    // The parent is tested because a removed child no longer has a path up to the root.
    void valueTreeChildRemoved (juce::ValueTree& p, juce::ValueTree&, int) override { count += excluded (p) ? 0 : 1; }
    void valueTreeChildOrderChanged (juce::ValueTree& p, int, int) override { count += excluded (p) ? 0 : 1; }

    // JUCE ties listeners to one ValueTree object and not to the shared data behind it, so the
    // counter must hold its own handle for as long as it listens.
    juce::ValueTree tree;
    int count = 0;
};

using QuietnessTest = EngineFixture;
} // namespace

TEST_F (QuietnessTest, TransportAndParameterChangesStayInsideTheirNodes)
{
    auto& edit = newEdit();
    auto track = addTrack (edit);
    auto gain = track->getPluginList().insertPlugin (Plugin::create (TestGainPlugin::xmlTypeName), -1);
    auto param = gain->getAutomatableParameterByID ("gain");

    // Created after the track and plug-in are in place, so that their insertion is not counted.
    OutsideChangeCounter counter (edit.state);
    auto stampBefore = edit.getTimeOfLastChange();

    edit.getTransport().setLoopRange (range (2.0, 1.0));   // either order
    edit.getTransport().setLooping (true);
    edit.getTransport().setPosition (TimePosition::fromSeconds (3.0));
    param->setParameter (1.0f, juce::sendNotification);
    param->getCurve().addPoint (TimePosition::fromSeconds (0.0), 0.0f, 0.0f, nullptr);
    param->getCurve().addPoint (TimePosition::fromSeconds (1.0), 1.0f, 0.0f, nullptr);
    param->getCurve().setBypass (true);

    // Both halves matter: nothing changed outside the excluded nodes, yet the edit's change stamp
    // moved on, so the edit still knows it was altered.
    EXPECT_EQ (counter.count, 0);
    EXPECT_GT (edit.getTimeOfLastChange(), stampBefore);
    EXPECT_EQ (edit.getTransport().getLoopRange(), range (1.0, 2.0));
    EXPECT_FLOAT_EQ (param->getCurrentValue(), 1.0f);
    EXPECT_FLOAT_EQ (param->getCurrentBaseValue(), 1.0f);
    EXPECT_TRUE (param->getCurve().isBypassed());
    // Bypassing the curve does not remove it: it still counts as a source.
    EXPECT_EQ (param->getNumAutomationSources(), 1);
}

TEST_F (QuietnessTest, MovingAPluginChildReordersWithoutRecreating)
{
    auto& edit = newEdit();
    auto track = addTrack (edit);
    auto meter = track->getPluginList().insertPlugin (LevelMeterPlugin::create(), -1);
    // Index 0 puts the send ahead of the volume plug-in the track already has, while -1 put the
    // meter at the end, which gives send, volume, meter.
    auto send = track->getPluginList().insertPlugin (AuxSendPlugin::create (1), 0);
    auto volume = track->getVolumePlugin();

    auto& list = track->getPluginList();
    EXPECT_EQ (list.getPlugins(), (juce::Array<Plugin*> { send.get(), volume, meter.get() }));

    // moveChild() takes positions among all children of the track's state, which need not equal
    // positions in the plug-in list, so both are looked up with indexOf(). Only the tree is
    // touched here; the list has to follow it and keep the same objects.
    track->state.moveChild (track->state.indexOf (meter->state), track->state.indexOf (send->state), nullptr);
    EXPECT_EQ (list.getPlugins(), (juce::Array<Plugin*> { meter.get(), send.get(), volume }));

    // Moving to another track keeps the object too.
    auto other = addTrack (edit);
    auto moved = other->getPluginList().insertPlugin (send, 0);
    EXPECT_EQ (moved.get(), send.get());
    EXPECT_FALSE (list.contains (send.get()));
    EXPECT_EQ (send->getOwnerTrack(), other.get());

    meter->removeFromParent();
    // The send left for the other track and the meter was removed, so the volume plug-in is the
    // only one left.
    EXPECT_EQ (list.getPlugins(), (juce::Array<Plugin*> { volume }));
}

TEST_F (QuietnessTest, CurveValuesAndParameterBaseValues)
{
    auto& edit = newEdit();
    auto track = addTrack (edit);
    auto param = track->getVolumePlugin()->volParam;
    auto& curve = param->getCurve();

    // A curve without points returns the fallback passed in, here 0.3.
    EXPECT_FLOAT_EQ (curve.getValueAt (TimePosition::fromSeconds (1.0), 0.3f), 0.3f);
    curve.addPoint (TimePosition::fromSeconds (1.0), 0.2f, 0.0f, nullptr);
    curve.addPoint (TimePosition::fromSeconds (2.0), 0.6f, 0.0f, nullptr);
    curve.addPoint (TimePosition::fromSeconds (2.0), 0.9f, 0.0f, nullptr);   // a step at 2 s
    curve.addPoint (TimePosition::fromSeconds (3.0), 0.1f, 0.0f, nullptr);

    struct Case { double t; float v; };

    // Before the first point its value holds (0.2), and after the last point that one holds (0.1
    // at 9 s). Between points the value is linear: 1.5 s is halfway from 0.2 to 0.6, so 0.4, and
    // 2.5 s is halfway from 0.9 to 0.1, so 0.5. At exactly 2 s the later of the two points wins,
    // while just before it the curve is still at 0.6 within the tolerance.
    for (auto c : { Case { 0.0, 0.2f }, Case { 1.5, 0.4f }, Case { 1.999999, 0.6f }, Case { 2.0, 0.9f },
                    Case { 2.5, 0.5f }, Case { 9.0, 0.1f } })
        EXPECT_NEAR (curve.getValueAt (TimePosition::fromSeconds (c.t), 0.0f), c.v, 1e-5) << c.t;

    // Points at the same time are both kept, in the order they were added; that order is what
    // gives the step its direction.
    EXPECT_FLOAT_EQ (curve.getPointValue (1), 0.6f);
    EXPECT_FLOAT_EQ (curve.getPointValue (2), 0.9f);

    // The audio thread's copy follows after publishing.
    curve.publishIfNeeded();
    ASSERT_NE (curve.getPublishedPoints(), nullptr);
    EXPECT_EQ (curve.getPublishedPoints()->size(), 4u);

    curve.removePoint (0, nullptr);
    EXPECT_EQ (curve.getNumPoints(), 3);
    curve.removeAllPoints (nullptr);
    // Emptying the curve also removes its child node from the plug-in's state, so no empty curve
    // is left in the tree.
    EXPECT_FALSE (track->getVolumePlugin()->state.getChildWithName (IDs::AUTOMATIONCURVE).isValid());

    // Not playing: a set value is the current value; snapping follows the interval.
    param->setParameter (0.25f, juce::sendNotification);
    EXPECT_FLOAT_EQ (param->getCurrentValue(), 0.25f);
    EXPECT_FLOAT_EQ ((float) track->getVolumePlugin()->state["volume"], 0.25f);
    // Out of range input is limited and not refused: 7.0 becomes 1.0.
    param->setParameter (7.0f, juce::sendNotification);
    EXPECT_FLOAT_EQ (param->getCurrentValue(), 1.0f);

    auto gain = track->getPluginList().insertPlugin (Plugin::create (TestGainPlugin::xmlTypeName), -1);
    EXPECT_FLOAT_EQ (gain->getAutomatableParameterByID ("gain")->snapToState (0.3f), 0.25f);

    // A restore writes through the state and the parameter follows.
    juce::ValueTree saved (IDs::PLUGIN, { { "gain", 0.75 } });
    gain->restorePluginStateFromValueTree (saved);
    EXPECT_FLOAT_EQ (gain->getAutomatableParameterByID ("gain")->getCurrentValue(), 0.75f);
}

TEST_F (QuietnessTest, NestedHoldsGiveOneRebuildAfterTheLastRelease)
{
    auto& edit = newEdit();
    auto& transport = edit.getTransport();
    // Flushes whatever creating the edit left pending, so that base counts no rebuild caused by
    // the setup.
    transport.dispatchPendingRebuild();
    auto base = transport.getNumRebuilds();

    {
        TransportControl::ReallocationInhibitor outer (transport);

        {
            TransportControl::ReallocationInhibitor inner (transport);
            addTrack (edit);
            // Dispatching while held must do nothing, but the request has to survive until the
            // last hold is gone.
            transport.dispatchPendingRebuild();
            EXPECT_EQ (transport.getNumRebuilds(), base);
        }

        // The inner hold has ended here and the outer one still blocks, so this change is deferred
        // as well.
        addTrack (edit)->insertMIDIClip ("m", range (0, 1));
        transport.dispatchPendingRebuild();
        EXPECT_EQ (transport.getNumRebuilds(), base);
    }

    transport.dispatchPendingRebuild();
    // Two new tracks and a clip, changed at two hold depths, collapse into a single rebuild.
    EXPECT_EQ (transport.getNumRebuilds(), base + 1);

    // Releasing without a change in between asks for nothing.
    { TransportControl::ReallocationInhibitor hold (transport); }
    transport.dispatchPendingRebuild();
    EXPECT_EQ (transport.getNumRebuilds(), base + 1);

    // An explicit request while held gives one afterwards.
    {
        TransportControl::ReallocationInhibitor hold (transport);
        transport.editHasChanged();
        // Two requests under one hold also merge, taking the count from base + 1 to base + 2.
        transport.editHasChanged();
    }

    transport.dispatchPendingRebuild();
    EXPECT_EQ (transport.getNumRebuilds(), base + 2);

    // Value changes (mute, parameters) need no rebuild.
    auto t = getAudioTracks (edit)[0];
    // Settles anything outstanding before the count is read, so a rebuild seen later could come
    // only from the value changes below.
    transport.dispatchPendingRebuild();
    auto before = transport.getNumRebuilds();
    t->setMute (true);
    t->getVolumePlugin()->setVolumeDb (-6.0f);
    t->getVolumePlugin()->setEnabled (false);
    transport.dispatchPendingRebuild();
    EXPECT_EQ (transport.getNumRebuilds(), before);
    // The mute reaches the atomic copy at once, without a rebuild to carry it over.
    EXPECT_TRUE (t->muteCopy.load());
    EXPECT_FALSE (t->getVolumePlugin()->isEnabled());
}

TEST_F (QuietnessTest, SoloMuteAndRouting)
{
    auto& edit = newEdit();
    auto a = addTrack (edit), b = addTrack (edit), c = addTrack (edit), d = addTrack (edit), e = addTrack (edit);
    b->setSoloIsolate (true);
    // With a and e soloed, each other track needs its own reason to be heard: b is solo isolated,
    // d feeds the soloed e, and c has neither, so it is silent.
    d->getOutput().setOutputToTrack (e.get());
    a->setSolo (true);
    e->setSolo (true);

    EXPECT_TRUE (a->isAudible());
    EXPECT_TRUE (b->isAudible());
    EXPECT_FALSE (c->isAudible());
    EXPECT_TRUE (d->isAudible());

    // A bus fed by a soloed track is heard.
    a->getOutput().setOutputToTrack (c.get());
    EXPECT_TRUE (c->isAudible());

    e->setMute (true);
    // Passing true also looks at where the track is routed, so d counts as muted through e.
    // Passing false asks about d's own mute, which is off.
    EXPECT_TRUE (d->isMuted (true));
    EXPECT_FALSE (d->isMuted (false));

    // A routing cycle neither hangs nor crashes.
    e->getOutput().setOutputToTrack (d.get());
    EXPECT_TRUE (d->isMuted (true));
    EXPECT_EQ (d->getOutput().getDestinationTrack(), e.get());
    EXPECT_EQ (d->getOutput().getOutputName(), e->getName());

    a->getOutput().setOutputByName ("(no output)");
    EXPECT_TRUE (a->getOutput().isOutputDisconnected());
    EXPECT_EQ (a->getOutput().getDestinationTrack(), nullptr);
    a->getOutput().setOutputToDefaultDevice();
    EXPECT_TRUE (a->getOutput().usesDefaultDevice());

    // A destination that goes away disconnects.
    d->getOutput().setOutputToTrack (c.get());
    edit.deleteTrack (c.get());
    EXPECT_EQ (d->getOutput().getDestinationTrack(), nullptr);
    EXPECT_TRUE (d->getOutput().isOutputDisconnected());
}
