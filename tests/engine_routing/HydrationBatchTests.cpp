// Routes restored inside a batch: the follow-up work runs once when the
// batch closes, and a session's refused arm is logged.
#include "RoutingFixture.h"

#include "tests/engine_devices/SessionDeviceFixture.h"

using namespace tarnvelle::test;
namespace props = tarnvelle::props;

// The first test keeps a routing batch open and compares the manager's pending flags and the
// derived track state before and after the close. The second feeds plain session entries to the
// arm restore and checks both the resulting arms and the log.
TEST_F(RoutingFixture, RoutesInABatchAreDerivedOnceWhenItCloses)
{
    const auto a = make("A"), b = make("B", "bus"), d = make("D");
    manager.setTrackArm(d, true);

    manager.openRoutingBatch();
    output(a, route("bus", "targetId", b));
    input(d, route("bus", "sourceId", b));
    output(d, route("none"));
    // Answered at once, derived later.
    EXPECT_TRUE(manager.routedInputsFollowUpPending);
    EXPECT_TRUE(manager.inputAssignmentFollowUpPending);
    EXPECT_FALSE(t(d).state.hasProperty(props::gatedInputTrack));
    // The arm set before the batch is already gone while the batch is open; the gated input
    // property is what waits for the close.
    EXPECT_FALSE(manager.isTrackArmed(EngineManager::nativeKeyOf(t(d))));

    manager.closeRoutingBatch();
    EXPECT_FALSE(manager.routedInputsFollowUpPending);
    EXPECT_FALSE(manager.inputAssignmentFollowUpPending);
    // D took bus B as its input, so the close points B's output at D.
    EXPECT_EQ(t(b).getOutput().getDestinationTrack(), &t(d));
    EXPECT_EQ(t(d).state[props::gatedInputTrack].toString(), t(b).itemID.toString());
}

TEST_F(RoutingFixture, RestoredArmsSkipTheMasterAndLogRefusals)
{
    LogCapture log;
    const auto a = make("A"), b = make("B");
    output(b, route("none"));

    auto entry = [](const juce::String& id, const juce::String& type, const juce::var& armed) {
        auto* o = new juce::DynamicObject();
        o->setProperty("id", id);
        o->setProperty("type", type);
        o->setProperty("armed", armed);
        return juce::var(o);
    };
    // A is armed, B is refused for having no output, and the MASTER entry and the one with an
    // empty id are passed over silently. That is why the log holds one refusal in total.
    manager.restoreSessionTrackArms(juce::Array<juce::var> { entry(a, "audio", true), entry(b, "audio", true),
                                                              entry(a, "MASTER", true), entry({}, "audio", true) });
    EXPECT_TRUE(manager.isTrackArmed(EngineManager::nativeKeyOf(t(a))));
    EXPECT_FALSE(manager.isTrackArmed(EngineManager::nativeKeyOf(t(b))));
    EXPECT_EQ(log.count("[session.hydrate] '" + b + "' opens unarmed: B can't be record-enabled because it has No Output."), 1);
    EXPECT_EQ(log.count("opens unarmed"), 1);
}
