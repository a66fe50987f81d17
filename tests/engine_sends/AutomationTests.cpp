// Automation lanes through the "automation." rows: point times and values on
// the engine curve, the prefix and suffix kept on a resend, stepped lanes, a
// rendered lane, modes, mute lanes and the lanes of sends that come later.
#include "SendsFixture.h"

#include "plugins/builtin/effects/TarnvelleChannelPan.h"

using namespace tarnvelle::test;

namespace
{
// The static helpers build the JSON of a lane from its parts, setLane sends it through the command
// row, and volumeCurve with pointsOf read back what reached the engine. The tests thus compare
// what was sent with what the curve holds, not with the stored JSON alone.
struct AutomationTest : public SendsFixture
{
    static juce::var point(const juce::var& position, double value)
    {
        return jsonObject({ { "position", position }, { "value", value } });
    }
    static juce::var millis(double ms) { return jsonObject({ { "millis", ms } }); }

    static juce::var lane(const juce::String& id, const juce::String& trackId, const juce::var& target,
                          juce::Array<juce::var> points, bool bypassed = false)
    {
        return jsonObject({ { "id", id }, { "trackId", trackId }, { "target", target }, { "points", points }, { "bypassed", bypassed } });
    }
    // sendId is left out altogether when none is given, so a track target carries no such
    // property.
    static juce::var target(const juce::String& type, const juce::String& parameterId, const juce::String& sendId = {})
    {
        auto t = jsonObject({ { "type", type }, { "parameterId", parameterId } });
        if (sendId.isNotEmpty())
            t.getDynamicObject()->setProperty("sendId", sendId);
        return t;
    }

    juce::var setLane(const juce::var& l) { return call("automation.setLane", jsonObject({ { "lane", l } })); }

    audioengine::AutomationCurve& volumeCurve(const juce::String& id) { return t(id).getVolumePlugin()->volParam->getCurve(); }

    // Copies the curve into plain pairs of seconds and value, so a whole curve can be compared
    // with == and a copy taken earlier outlives later edits.
    std::vector<std::pair<double, float>> pointsOf(audioengine::AutomationCurve& curve)
    {
        std::vector<std::pair<double, float>> points;
        for (int i = 0; i < curve.getNumPoints(); ++i)
            points.push_back({ curve.getPointTime(i).inSeconds(), curve.getPointValue(i) });
        return points;
    }

    // The mute the engine track has at this moment, which can differ from the user's own setting
    // while a mute lane plays.
    bool engineMuted(const juce::String& id) { return t(id).isMuted(false); }
};
} // namespace

TEST_F(AutomationTest, PointsBecomeCurveTimesAndFaderPositions)
{
    make("1");
    manager.setTempo(120.0);
    // The points are sent out of time order and come back sorted: the one without a position is
    // third here but first on the curve. The two extreme values check both ends of the fader
    // range.
    setLane(lane("v", "1", target("TRACK", "volume"),
                 { point(jsonObject({ { "ticks", 960 }, { "millis", 250 } }), 0.0), point(jsonObject({ { "ticks", 960 } }), -100.0),
                   point({}, 6.0), point(millis(2000), -1.0e9), point(millis(3000), 1.0e9) }));

    const auto points = pointsOf(volumeCurve("1"));
    ASSERT_EQ(points.size(), 5u);
    EXPECT_DOUBLE_EQ(points[0].first, 0.0);     // no position: 0 s
    EXPECT_FLOAT_EQ(points[0].second, 1.0f);    // +6 dB
    EXPECT_DOUBLE_EQ(points[1].first, 0.25);    // millis win over ticks
    // 0 dB as a fader position: exp((0 - 6) / 20) = exp(-0.3) = 0.7408, on a scale where +6 dB is
    // 1. The bottom, -100 dB, is exactly 0 and does not follow that formula.
    EXPECT_NEAR(points[1].second, 0.7408f, 1e-4);
    EXPECT_DOUBLE_EQ(points[2].first, 0.5);     // one beat at 120 BPM
    EXPECT_FLOAT_EQ(points[2].second, 0.0f);
    EXPECT_FLOAT_EQ(points[3].second, 0.0f);
    EXPECT_FLOAT_EQ(points[4].second, 1.0f) << "never past the fader's end";

    const auto lanes = call("automation.getLanes", jsonObject({ { "trackId", "1" } }));
    ASSERT_EQ(lanes.size(), 1);
    EXPECT_EQ(lanes[0]["id"].toString(), "v");
    EXPECT_EQ(manager.serializeTrack(t("1"))["automationLanes"].size(), 1);
}

TEST_F(AutomationTest, ATempoChangeMovesThePointsOnTheBeatAtOnceAndLeavesTheOthersInTime)
{
    make("1");
    manager.setTempo(120.0);
    // Gives a point both forms of its time, so that they can agree or disagree. At 120 BPM 960
    // ticks last 0.5 s: 1920 ticks with 1000 ms agree, 960 ticks with 1700 ms do not.
    const auto at = [](double ticks, double ms) { return jsonObject({ { "ticks", ticks }, { "millis", ms } }); };
    // On the beat: 0 and beat 3 (1 s at 120 BPM); off it: a time that is not
    // its ticks' time, and a time alone.
    setLane(lane("v", "1", target("TRACK", "volume"), { point(at(0, 0), 0.0), point(at(1920, 1000), -6.0), point(at(960, 1700), -12.0), point(millis(2500), -18.0) }));

    // No lane is sent between this call and the checks below, so the tempo change itself has to
    // move the curve.
    manager.setTempo(60.0);
    auto points = pointsOf(volumeCurve("1"));
    ASSERT_EQ(points.size(), 4u);
    EXPECT_DOUBLE_EQ(points[0].first, 0.0);
    EXPECT_DOUBLE_EQ(points[1].first, 1.7) << "a time of its own stays";
    // The two middle points have changed places: the beat point went from 1.0 s to 2.0 s and
    // passed the one fixed at 1.7 s. Its value, -6 dB or exp(-12 / 20), has to travel with it.
    EXPECT_DOUBLE_EQ(points[2].first, 2.0) << "beat 3 at 60 BPM, at once";
    EXPECT_NEAR(points[2].second, std::exp(-0.6f), 1e-6);
    EXPECT_DOUBLE_EQ(points[3].first, 2.5);
    const auto stored = call("automation.getLanes", jsonObject({ { "trackId", "1" } }))[0]["points"];
    // The stored lane keeps the order in which it was sent, unlike the curve, so the beat point is
    // still at index 1 and the fixed one at index 2.
    EXPECT_DOUBLE_EQ((double) stored[1]["position"]["millis"], 2000.0) << "the lane says what the curve plays";
    EXPECT_DOUBLE_EQ((double) stored[2]["position"]["millis"], 1700.0);

    // The page's own update of the lane that follows finds it in place.
    setLane(lane("v", "1", target("TRACK", "volume"), { point(at(0, 0), 0.0), point(at(1920, 2000), -6.0), point(at(960, 1700), -12.0), point(millis(2500), -18.0) }));
    EXPECT_EQ(pointsOf(volumeCurve("1")), points);
}

TEST_F(AutomationTest, AResendKeepsMatchingPointsAndReplacesOnlyTheMiddle)
{
    make("1");
    juce::Array<juce::var> points;
    for (int i = 0; i < 10; ++i)
        points.add(point(millis(i * 100), -(double) i));
    setLane(lane("v", "1", target("TRACK", "volume"), points));

    auto& curve = volumeCurve("1");
    // Collects the curve's point nodes themselves. ValueTree's == asks whether two handles share
    // one node, not whether their contents match, so a point removed and added again with the same
    // values would count as changed.
    auto children = [&] {
        std::vector<juce::ValueTree> trees;
        for (auto child : curve.state)
            trees.push_back(child);
        return trees;
    };
    const auto before = children();
    ASSERT_EQ(before.size(), 10u);

    setLane(lane("v", "1", target("TRACK", "volume"), points));
    EXPECT_EQ(children(), before) << "an unchanged lane touches no point";

    // 550 ms still lies between the neighbours at 400 and 600 ms, so the moved point keeps index 5
    // and the lists can be compared index by index.
    points.set(5, point(millis(550), -5.0));
    setLane(lane("v", "1", target("TRACK", "volume"), points));
    const auto after = children();
    ASSERT_EQ(after.size(), 10u);
    // Points 0 to 4 are the kept prefix and 6 to 9 the kept suffix, so the node at index 5 is the
    // one that must differ.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(after[(size_t) i] == before[(size_t) i], i != 5) << i;
    EXPECT_DOUBLE_EQ(curve.getPointTime(5).inSeconds(), 0.55);
}

TEST_F(AutomationTest, SteppedLanesGetAStepBeforeEachChange)
{
    make("1");
    // This local hides the fixture's t(), which is why the track is fetched through this-> further
    // down.
    auto t = target("TRACK", "pan");
    t.getDynamicObject()->setProperty("valueKind", "boolean");
    setLane(lane("b", "1", t, { point(millis(2000), 1), point(millis(1000), 0), point(millis(3000), 1) }));

    const auto points = pointsOf(this->t("1").getVolumePlugin()->panParam->getCurve());
    // Sorted, the lane reads 0 at 1 s, 1 at 2 s and 1 at 3 s. The change at 2 s gets an extra
    // point there with the old value 0, which makes a vertical edge instead of a ramp. Nothing
    // changes at 3 s, so no point is added.
    const std::vector<std::pair<double, float>> expected { { 1.0, 0.0f }, { 2.0, 0.0f }, { 2.0, 1.0f }, { 3.0, 1.0f } };
    EXPECT_EQ(points, expected);
}

TEST_F(AutomationTest, ARenderedVolumeLaneIsFollowedWithinABlock)
{
    make("1");
    addDc("1", { 1.0f });
    // The ramp runs from fader position 0.7408 to 0 over one second. It is linear in position, not
    // in gain, so the expected level below is worked out as a position first and converted
    // afterwards.
    setLane(lane("v", "1", target("TRACK", "volume"), { point(millis(0), 0.0), point(millis(1000), -100.0) }));

    const auto rendered = render(1.0);
    const auto block = 512.0 / 44100.0;
    // The mono track's centre pan: -3 dB on each side.
    auto expected = [](double seconds) {
        const auto position = 0.7408f * (float) (1.0 - juce::jlimit(0.0, 1.0, seconds));
        return audioengine::volumeFaderPositionToGain(position) * 0.70710678f;
    };
    // The level falls all the time, so an earlier moment gives the upper bound and a later one the
    // lower. A sample may trail the lane by two blocks or lead it by one, a block being about 11.6
    // ms.
    for (double at : { 0.1, 0.25, 0.5, 0.75, 0.9 })
    {
        const auto sample = rendered.left[(size_t) (at * 44100.0)];
        EXPECT_LE(sample, expected(at - 2 * block) + 1e-4f) << at;
        EXPECT_GE(sample, expected(at + block) - 1e-4f) << at;
    }
}

TEST_F(AutomationTest, ModesAreStoredInLowerCaseAndUnknownOnesRefused)
{
    make("1");
    EXPECT_EQ(manager.setTrackAutomationMode("1", "READ")["automationMode"].toString(), "read");
    // The id 999 is the master, which takes a mode like a track does, while an id that names no
    // track, such as 77 below, is refused.
    EXPECT_EQ(manager.setTrackAutomationMode("999", "Touch_Latch")["automationMode"].toString(), "touch_latch");

    const auto refused = manager.setTrackAutomationMode("1", "Foo");
    EXPECT_EQ(errorCode(refused), "VALIDATION");
    EXPECT_EQ(errorMessage(refused), "Unknown automation mode: Foo");
    EXPECT_EQ(errorMessage(manager.setTrackAutomationMode("77", "read")), "Track not found: 77");
    // The refused mode has left the earlier one in place.
    EXPECT_EQ(t("1").state[tarnvelle::props::tvAutomationMode].toString(), "read");
}

TEST_F(AutomationTest, APlayingTrackMuteLaneOverridesTheUserMuteUntilItStops)
{
    make("1");
    manager.setTrackMute("1", true);
    ASSERT_TRUE(engineMuted("1"));
    const auto muteLane = [](bool bypassed, juce::Array<juce::var> points) {
        return lane("m", "1", target("TRACK", "mute"), points, bypassed);
    };
    // The lane ends muting, so its hand-back leaves the user's mute set.
    const juce::Array<juce::var> points { point(millis(0), 1), point(millis(1000), 1) };

    setLane(muteLane(false, points));
    EXPECT_FALSE(engineMuted("1")) << "the lane alone decides";
    EXPECT_NE(t("1").getPluginList().findFirstPluginOfType<tarnvelle::TarnvelleChannelPan>(), nullptr) << "the mute needs the panner";

    // A way to stop the lane from driving the mute, paired with the call that undoes it.
    struct Step
    {
        const char* name;
        std::function<void()> stop, resume;
    };
    // The lambdas hold the points and the fixture by reference and run in the loop below, inside
    // this scope. Emptying the lane keeps it stored but leaves it nothing to play, so it counts as
    // stopped just as a deleted one does.
    const Step steps[] = {
        { "mode off", [&] { manager.setTrackAutomationMode("1", "off"); }, [&] { manager.setTrackAutomationMode("1", "read"); } },
        { "bypass", [&] { call("automation.setBypass", jsonObject({ { "laneId", "m" }, { "bypassed", true } })); },
          [&] { call("automation.setBypass", jsonObject({ { "laneId", "m" }, { "bypassed", false } })); } },
        { "no points", [&] { setLane(muteLane(false, {})); }, [&] { setLane(muteLane(false, points)); } },
        { "suspension", [&] { call("automation.setSuspended", jsonObject({ { "suspended", true } })); },
          [&] { call("automation.setSuspended", jsonObject({ { "suspended", false } })); } },
        { "delete", [&] { EXPECT_TRUE((bool) call("automation.deleteLane", jsonObject({ { "laneId", "m" } }))); },
          [&] { setLane(muteLane(false, points)); } },
    };
    // Each step has to end with the lane playing again, because the next one starts from there.
    // Checking after both halves shows that the user's mute returns on stopping and gives way on
    // resuming.
    for (const auto& step : steps)
    {
        step.stop();
        EXPECT_TRUE(engineMuted("1")) << step.name;
        step.resume();
        EXPECT_FALSE(engineMuted("1")) << step.name;
    }
    // Deleting an unknown lane answers false instead of an error.
    EXPECT_FALSE((bool) call("automation.deleteLane", jsonObject({ { "laneId", "nope" } })));
    EXPECT_TRUE(manager.getTransportState()["automationSuspended"].isBool());

    // A track the user did not mute is never muted by its lanes.
    make("2");
    // The lane's value is 1, yet the engine's track mute stays off: a playing mute lane acts
    // elsewhere than on that flag.
    setLane(lane("m2", "2", target("TRACK", "mute"), { point(millis(0), 1) }));
    EXPECT_FALSE(engineMuted("2"));
}

TEST_F(AutomationTest, APlayingSendMuteLaneKeepsAUserMutedSendOn)
{
    make("1"), make("10", "bus", 2);
    send("1", "10", { { "sendId", "s" } });
    call("sends.setBypass", jsonObject({ { "sendId", "s" }, { "bypassed", true } }));
    auto& sendPlugin = *sends.findSendById("s");
    ASSERT_FALSE(sendPlugin.isEnabled());

    // The lane mutes, but it can do so only through a running plugin, so the plugin is switched on
    // although the user bypassed the send.
    setLane(lane("sm", "1", target("SEND", "mute", "s"), { point(millis(0), 1) }));
    EXPECT_TRUE(sendPlugin.isEnabled());

    // With the mode off nothing drives the mute any more, and the send goes back to being switched
    // off.
    manager.setTrackAutomationMode("1", "off");
    EXPECT_FALSE(sendPlugin.isEnabled());
}

TEST_F(AutomationTest, MalformedLanesAndMasterTargets)
{
    make("1");
    struct Case
    {
        juce::var lane;
        const char* message;   // null: a void result
    };
    // A lane that is no object, has no id or names an unknown track is passed over with a void
    // reply. On the master, a missing target or a pan target is answered with an error that says
    // why.
    const Case cases[] = {
        { juce::var("lane"), nullptr },
        { juce::JSON::parse(R"({"trackId": "1", "target": {"type": "TRACK", "parameterId": "volume"}})"), nullptr },
        { juce::JSON::parse(R"({"id": "x", "trackId": "77"})"), nullptr },
        { juce::JSON::parse(R"({"id": "x", "trackId": "999"})"), "Master automation target is missing" },
        { juce::JSON::parse(R"({"id": "x", "trackId": "999", "target": {"type": "TRACK", "parameterId": "pan"}})"),
          "Master tracks do not have pan controls" },
    };
    for (const auto& c : cases)
    {
        const auto reply = setLane(c.lane);
        if (c.message == nullptr)
            EXPECT_TRUE(reply.isVoid()) << juce::JSON::toString(reply);
        else
            EXPECT_EQ(errorMessage(reply), c.message);
    }
    // Called without a trackId, the row lists the lanes of all tracks, so this shows that none of
    // the cases above was stored.
    EXPECT_EQ(call("automation.getLanes").size(), 0);

    // A master lane on a send or insert is stored; the master's volume plays.
    EXPECT_TRUE(setLane(lane("ms", "999", target("SEND", "level", "none"), { point({}, 0) })).isObject());
    EXPECT_TRUE(setLane(lane("mv", "999", target("TRACK", "volume"), { point({}, -6) })).isObject());
    EXPECT_EQ(manager.getEdit()->getMasterVolumePlugin()->volParam->getCurve().getNumPoints(), 1);
    EXPECT_EQ(call("automation.getLanes", jsonObject({ { "trackId", "999" } })).size(), 2);
    // An unknown method in this family comes back as a plain string, not as an object with an
    // error property.
    EXPECT_EQ(call("automation.bogus").toString(), "error: unknown automation method: automation.bogus");
}

TEST_F(AutomationTest, LanesOfASendThatDoesNotExistYetWaitForIt)
{
    make("1"), make("10", "bus", 2);
    // No send has the id "later" at this point. The lane is accepted and listed all the same, and
    // its curve is filled when the send is created below, with no second setLane.
    setLane(lane("sl", "1", target("SEND", "level", "later"), { point(millis(0), -12), point(millis(500), 0) }));
    EXPECT_EQ(call("automation.getLanes", jsonObject({ { "trackId", "1" } })).size(), 1);

    const auto created = send("1", "10", { { "sendId", "later" } });
    EXPECT_EQ(plugin(created).gainParam->getCurve().getNumPoints(), 2);
}
