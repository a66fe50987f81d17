// Track routing: refusals that store nothing, outputs applied to the engine,
// routed inputs re-derived into source outputs and render flags, and what a
// render and live playback then hear.
#include "RoutingFixture.h"

#include "audioengine/plugins/builtin/AuxReturnPlugin.h"
#include "audioengine/plugins/builtin/AuxSendPlugin.h"

using namespace tarnvelle::test;
namespace props = tarnvelle::props;

namespace
{
struct RoutingTest : public RoutingFixture
{
};
} // namespace

TEST_F(RoutingTest, RefusedRoutesAnswerTheirSentenceAndStoreNothing)
{
    const auto a = make("A"), b = make("B", "bus"), k = make("K"), r = make("R");

    // A sends on bus 3 into R's return: A feeds R.
    t(a).getPluginList().insertPlugin(audioengine::AuxSendPlugin::create(3), 0);
    t(r).getPluginList().insertPlugin(audioengine::AuxReturnPlugin::create(3), 0);
    // K holds a meter keyed on A, and K's output goes to bus B.
    auto keyed = t(k).getPluginList().insertPlugin(audioengine::LevelMeterPlugin::create(), 0);
    keyed->state.setProperty(audioengine::IDs::sidechainSourceID, t(a).itemID.toString(), nullptr);
    ASSERT_FALSE(output(k, route("bus", "targetId", b)).hasProperty("error"));

    struct Case
    {
        juce::String what;
        std::function<juce::var()> call;
        juce::String code, message;
    };
    const juce::String keyedName = keyed->getName();
    const std::vector<Case> cases {
        { "own output", [&] { return output(a, route("track", "targetId", a)); }, "VALIDATION",
          "A's output can't go to itself: the audio would feed back on itself. Choose another output." },
        { "own input", [&] { return input(a, route("track", "sourceId", a)); }, "VALIDATION",
          "A can't take its own output as its input: the audio would feed back on itself. Choose another input." },
        { "bus without target", [&] { return output(a, route("bus")); }, "NOT_FOUND", "Routing target not found: " },
        { "unknown type", [&] { return output(a, route("foo")); }, "VALIDATION", "Unknown output routing type: foo" },
        { "missing source", [&] { return input(a, route("bus", "sourceId", "77")); }, "NOT_FOUND",
          "Routing source not found: 77" },
        { "deleted track", [&] { return output("55", route("master")); }, "NOT_FOUND", "Track not found: 55" },
        { "not an object", [&] { return output(a, juce::var("bus 1")); }, "VALIDATION", "routing must be an object" },
        { "array", [&] { return input(a, juce::var(juce::Array<juce::var> { 1 })); }, "VALIDATION",
          "routing must be an object" },
        { "loop through a send", [&] { return output(r, route("track", "targetId", a)); }, "VALIDATION",
          "R's output can't go to A: A already feeds R, through its output or a send, so the audio would feed back "
          "on itself. Remove that route, or choose another output." },
        { "loop through a key", [&] { return input(a, route("bus", "sourceId", b)); }, "VALIDATION",
          "A can't take B as its input: A already feeds B, through the key input of " + keyedName
              + " on K, so the audio would feed back on itself. Remove that route, or choose another input." },
    };

    for (const auto& c : cases)
    {
        const auto before = storedState();
        const auto result = c.call();
        EXPECT_EQ(result["error"]["code"].toString(), c.code) << c.what;
        EXPECT_EQ(errorMessage(result), c.message) << c.what;
        EXPECT_EQ(storedState(), before) << c.what;
    }
    EXPECT_EQ(t(r).getOutput().getDestinationTrack(), nullptr);
}

TEST_F(RoutingTest, OutputRoutesReachTheEngine)
{
    const auto a = make("A"), b = make("B", "bus");
    auto& out = t(a).getOutput();

    output(a, route("bus", "trackId", b));   // "trackId" stands in for a missing "targetId"
    EXPECT_EQ(out.getDestinationTrack(), &t(b));
    EXPECT_EQ(manager.serializeTrack(t(a))["outputRouting"]["trackId"].toString(), b);

    output(a, route("disconnected"));
    EXPECT_TRUE(out.isOutputDisconnected());

    output(a, route("master"));
    EXPECT_TRUE(out.usesDefaultDevice());

    output(a, route("device", "deviceId", "ignored"));
    EXPECT_EQ(out.getOutputName(), manager.getEngine().getDeviceManager().getDefaultAudioOutDeviceName());

    output(a, juce::var());
    EXPECT_TRUE(out.usesDefaultDevice());
    EXPECT_TRUE(manager.serializeTrack(t(a))["outputRouting"].isVoid());
}

TEST_F(RoutingTest, RoutedInputPointsTheSourceAtItsConsumerAndWritesTheRenderFlags)
{
    const auto a = make("A"), b = make("B", "bus"), d = make("D"), e = make("E");
    output(a, route("bus", "targetId", b));
    output(e, route("track", "targetId", d));

    // A bus nobody takes as input plays to the master.
    EXPECT_TRUE(t(b).getOutput().usesDefaultDevice());

    // An input route given by "deviceId" names the source when "sourceId" is missing.
    input(d, route("bus", "deviceId", b));
    EXPECT_EQ(t(b).getOutput().getDestinationTrack(), &t(d));
    EXPECT_EQ(t(d).state[props::gatedInputTrack].toString(), t(b).itemID.toString());
    EXPECT_FALSE(t(d).state.hasProperty(props::gatedInputAudibleWhenRendering));
    EXPECT_FALSE(t(d).state.hasProperty(props::clipsMutedWhenRendering));

    manager.setTrackInputMonitor(d, true);
    EXPECT_TRUE((bool) t(d).state[props::gatedInputAudibleWhenRendering]);
    EXPECT_TRUE((bool) t(d).state[props::clipsMutedWhenRendering]);

    // Deriving again changes nothing.
    const auto before = t(d).state.createCopy();
    manager.applyRoutedInputSources();
    EXPECT_FALSE(manager.updateRoutedInputRenderFlags());
    EXPECT_TRUE(t(d).state.isEquivalentTo(before));

    // E feeds D too but is never gated; removing D's route gives B back to the master.
    EXPECT_FALSE(t(e).state.hasProperty(props::gatedInputTrack));
    input(d, juce::var());
    EXPECT_EQ(t(b).getOutput().getOutputName(), manager.getEngine().getDeviceManager().getDefaultAudioOutDeviceName());
    for (auto* id : { &props::gatedInputTrack, &props::gatedInputAudibleWhenRendering, &props::clipsMutedWhenRendering })
        EXPECT_FALSE(t(d).state.hasProperty(*id));
    EXPECT_EQ(t(e).getOutput().getDestinationTrack(), &t(d));
}

TEST_F(RoutingTest, TwoConsumersTakeTheFirstThatClosesNoLoopAndDeletedSourcesUnroute)
{
    const auto s = make("S"), c1 = make("C1"), c2 = make("C2");
    output(c1, route("track", "targetId", s));   // C1 already feeds S
    // C1 taking S would loop, so it is refused outright.
    EXPECT_TRUE(input(c1, route("track", "sourceId", s)).hasProperty("error"));
    input(c2, route("track", "sourceId", s));
    EXPECT_EQ(t(s).getOutput().getDestinationTrack(), &t(c2));

    // A stored route naming a deleted track stays; the source simply is gone.
    manager.deleteTrack(s);
    EXPECT_EQ(manager.serializeTrack(t(c2))["inputRouting"]["sourceId"].toString(), s);
    EXPECT_FALSE(t(c2).state.hasProperty(props::gatedInputTrack));
}

TEST_F(RoutingTest, DeletingATrackThatOthersPlayIntoSendsThemToTheMaster)
{
    // A plays into bus B by its own route, C into A by "trackId"; E takes B as its input.
    const auto a = make("A"), b = make("B", "bus"), c = make("C"), e = make("E");
    output(a, route("bus", "targetId", b));
    output(c, route("track", "trackId", a));
    input(e, route("bus", "sourceId", b));
    ASSERT_EQ(t(b).getOutput().getDestinationTrack(), &t(e));
    addDcClip(c, 0.25f);

    manager.deleteTrack(a);
    EXPECT_TRUE(manager.serializeTrack(t(c))["outputRouting"].isVoid());
    EXPECT_EQ(t(c).getOutput().getDestinationTrack(), nullptr);
    EXPECT_FALSE(t(c).getOutput().isOutputDisconnected());
    EXPECT_NEAR(renderedLevel(), 0.25f * std::sqrt(0.5f), 1e-3) << "C plays to the master";

    // B, which played into E as E's input, plays to the master once E is gone.
    manager.deleteTrack(e);
    EXPECT_EQ(t(b).getOutput().getDestinationTrack(), nullptr);
    EXPECT_EQ(t(b).getOutput().getOutputName(), manager.getEngine().getDeviceManager().getDefaultAudioOutDeviceName());
}

TEST_F(RoutingTest, ARenderHearsTheRoutedBusOnlyWhileTheConsumerMonitors)
{
    const auto a = make("A"), b = make("B", "bus"), d = make("D"), other = make("O");
    addDcClip(a, 0.25f);
    addDcClip(d, 0.0625f);
    addDcClip(other, 0.5f);
    for (auto& id : { a, b, d, other })
        t(id).getVolumePlugin()->setPan(0.0f), t(id).getVolumePlugin()->setPanLaw(0);
    output(a, route("bus", "targetId", b));
    output(other, route("track", "targetId", d));
    input(d, route("bus", "sourceId", b));

    // Monitoring off: D's clips and the other feed, not B.
    EXPECT_NEAR(renderedLevel(), 0.0625f + 0.5f, 1e-4);

    // Monitoring on: B and the other feed, none of D's clips.
    manager.setTrackInputMonitor(d, true);
    EXPECT_NEAR(renderedLevel(), 0.25f + 0.5f, 1e-4);
}

TEST_F(RoutingTest, LiveTheMonitoredConsumerHearsTheBusOnceThroughItsInput)
{
    const auto a = make("A"), b = make("B", "bus"), d = make("D");
    addDcClip(a, 0.25f);
    for (auto& id : { a, b, d })
        t(id).getVolumePlugin()->setPanLaw(0);
    output(a, route("bus", "targetId", b));
    input(d, route("bus", "sourceId", b));

    auto level = [this] {
        edit().getTransport().dispatchPendingRebuild();
        auto samples = pull(4096);
        return samples.back();
    };

    manager.play();
    EXPECT_NEAR(level(), 0.0f, 1e-6);   // not monitored: the summed path is gated and the input is off
    manager.setTrackInputMonitor(d, true);
    EXPECT_NEAR(level(), 0.25f, 1e-4);  // through D's input only, never twice
    manager.stop();
}
