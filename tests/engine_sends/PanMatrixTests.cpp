// The send pan matrix as the return hears it: the sources play only into
// their sends, so the master's render is the return's sum.
#include "SendsFixture.h"

using namespace tarnvelle::test;
namespace IDs = audioengine::IDs;

namespace
{
struct PanMatrixTest : public SendsFixture
{
    std::pair<float, float> heard() { return render().middle(); }
};
} // namespace

TEST_F(PanMatrixTest, MonoCentreFollowsTheSessionDepth)
{
    make("1"), make("10", "bus", 2);
    addDc("1", { 1.0f });
    silence("1");
    send("1", "10");

    auto [l, r] = heard();
    EXPECT_NEAR(l, 0.7071f, 1e-4);
    EXPECT_NEAR(r, 0.7071f, 1e-4);

    const auto accepted = call("mix.setPanDepth", jsonObject({ { "depthDb", -4.5 } }));
    EXPECT_EQ(juce::JSON::toString(accepted, true), R"({"depthDb": -4.5})");
    std::tie(l, r) = heard();
    EXPECT_NEAR(l, 0.5946f, 1e-4);
    EXPECT_NEAR(r, 0.5946f, 1e-4);

    call("mix.setPanDepth", jsonObject({ { "depthDb", -6 } }));
    std::tie(l, r) = heard();
    EXPECT_NEAR(l, 0.5f, 1e-4);

    const auto refused = call("mix.setPanDepth", jsonObject({ { "depthDb", -4 } }));
    EXPECT_EQ(errorCode(refused), "VALIDATION");
    EXPECT_EQ(errorMessage(refused), "Unknown pan depth: -4 dB");
    EXPECT_DOUBLE_EQ(manager.getPanDepth(), -6.0);
    EXPECT_EQ(juce::JSON::toString(call("mix.setPanDepth"), true), R"({"depthDb": -3.0})");
}

TEST_F(PanMatrixTest, StereoDefaultsAreTheIdentityAndOnePanIsTheFirstChannels)
{
    make("1", "audio", 2), make("10", "bus", 2);
    addDc("1", { 1.0f, 0.5f });
    silence("1");
    const auto json = send("1", "10");
    EXPECT_EQ(plugin(json).state[tarnvelle::props::tvSendChannelPans].toString(), "-1,1");

    auto [l, r] = heard();
    EXPECT_NEAR(l, 1.0f, 1e-4);
    EXPECT_NEAR(r, 0.5f, 1e-4);

    // One pan on a stereo send that does not follow its track places its
    // first channel, as "sends.setPan" without a channel does; the second
    // stays right. It used to be dropped for the identity.
    const auto one = call("sends.setChannelPans", jsonObject({ { "sendId", json["id"] }, { "channelPans", juce::Array<juce::var> { 0.25 } } }));
    ASSERT_EQ(one["channelPans"].size(), 2);
    EXPECT_EQ((double) one["channelPans"][0], 0.25);
    EXPECT_EQ((double) one["channelPans"][1], 1.0);
    const auto quarter = (0.25 + 1.0) / 2.0; // the position's share of the right side
    std::tie(l, r) = heard();
    EXPECT_NEAR(l, (float) std::sin(juce::MathConstants<double>::halfPi * (1.0 - quarter)), 1e-4);
    EXPECT_NEAR(r, (float) std::sin(juce::MathConstants<double>::halfPi * quarter) + 0.5f, 1e-4);
    const auto same = call("sends.setPan", jsonObject({ { "sendId", json["id"] }, { "pan", 0.25 } }));
    EXPECT_EQ(juce::JSON::toString(same["channelPans"]), juce::JSON::toString(one["channelPans"]));

    // Both channels hard right: the right output carries both.
    call("sends.setChannelPans", jsonObject({ { "sendId", json["id"] }, { "channelPans", juce::Array<juce::var> { 1, 7 } } }));
    std::tie(l, r) = heard();
    EXPECT_NEAR(l, 0.0f, 1e-4);
    EXPECT_NEAR(r, 1.5f, 1e-4);
}

TEST_F(PanMatrixTest, AMonoPostFaderSendFollowsTheFaderAndAPreFaderSendDoesNot)
{
    make("1"), make("10", "bus", 2);
    addDc("1", { 1.0f });
    silence("1");
    manager.setTrackGain("1", -6.0);
    const auto json = send("1", "10");
    EXPECT_TRUE((bool) plugin(json).state[IDs::sendFollowsTrackFader]);

    auto [l, r] = heard();
    EXPECT_NEAR(l, 0.7071f * 0.5012f, 1e-4);

    call("sends.setPreFader", jsonObject({ { "sendId", json["id"] }, { "preFader", true } }));
    EXPECT_FALSE((bool) plugin(json).state[IDs::sendFollowsTrackFader]);
    std::tie(l, r) = heard();
    EXPECT_NEAR(l, 0.7071f, 1e-4);
}

TEST_F(PanMatrixTest, AFollowingSendTracksTheTrackPanAndAnotherKeepsItsOwn)
{
    make("1"), make("10", "bus", 2);
    const auto following = send("1", "10", { { "followMainPan", true } });
    const auto own = send("1", "10", { { "pan", 0.3 } });

    manager.setTrackPan("1", -0.5, -1);
    sends.onSourceTrackPanChanged("1");

    const auto all = sends.getAllSends();
    EXPECT_NEAR((double) all[0]["pan"], -0.5, 1e-6);
    EXPECT_NEAR(plugin(following).panLParam->getCurrentValue(), -0.5f, 1e-6);
    EXPECT_NEAR((double) all[1]["pan"], 0.3, 1e-6);
    EXPECT_NEAR(plugin(own).panLParam->getCurrentValue(), 0.3f, 1e-6);
    EXPECT_EQ((int) plugin(own).state[IDs::sendPanLaw], 1);

    // A mono pan on channel 1 of a mono source changes nothing.
    const auto same = call("sends.setPan", jsonObject({ { "sendId", own["id"] }, { "channelIndex", 1 }, { "pan", -1 } }));
    EXPECT_NEAR((double) same["pan"], 0.3, 1e-6);
    ASSERT_EQ(same["channelPans"].size(), 1);
    EXPECT_NEAR((double) same["channelPans"][0], 0.3, 1e-9);
}

TEST_F(PanMatrixTest, AOneChannelBusSendUsesConstantPowerBeyondTheEnds)
{
    make("5", "bus", 1), make("10", "bus", 2);
    addDc("5", { 1.0f });
    silence("5");
    const auto json = send("5", "10", { { "sendId", "s" }, { "preFader", true } });
    EXPECT_EQ((int) plugin(json).state[IDs::sendPanLaw], 2);

    // Only a lane reaches past the parameter's ends.
    const auto lane = juce::JSON::parse(R"({"id": "p", "trackId": "5", "target": {"type": "SEND", "sendId": "s", "parameterId": "pan"},
                                            "points": [{"position": {"millis": 0}, "value": 1.5}]})");
    call("automation.setLane", jsonObject({ { "lane", lane } }));
    auto [l, r] = heard();
    EXPECT_NEAR(l, 6.123234e-17f, 1e-6);
    EXPECT_NEAR(r, 1.0f, 1e-4);
}

TEST_F(PanMatrixTest, ALevelChangeRampsLinearlyAcrossTheNextBlock)
{
    make("1"), make("10", "bus", 2);
    addDc("1", { 1.0f });
    silence("1");
    send("1", "10", { { "sendId", "s" } });

    // A stepped level lane: 0 dB, then -12 dB from 50 ms on.
    const auto lane = juce::JSON::parse(R"({"id": "l", "trackId": "1",
                                            "target": {"type": "SEND", "sendId": "s", "parameterId": "level", "valueKind": "choice"},
                                            "points": [{"position": {"millis": 0}, "value": 0}, {"position": {"millis": 50}, "value": -12}]})");
    call("automation.setLane", jsonObject({ { "lane", lane } }));
    const auto left = render(0.1).left;
    ASSERT_GT(left.size(), 4000u);

    const auto before = left[10], after = left.back();
    EXPECT_NEAR(before, 0.7071f, 1e-4);
    EXPECT_NEAR(after, 0.7071f * 0.2512f, 1e-3);

    // The ramp's block begins at the old gain and moves by equal steps,
    // reaching the new one at the next block's first sample.
    constexpr size_t block = 512;
    size_t start = 0;
    while (start + 1 < left.size() && std::abs(left[start + 1] - before) < 1e-6f)
        ++start;
    ASSERT_LT(start + block, left.size());
    EXPECT_NEAR((double) start, 0.05 * 44100.0, (double) block);
    for (size_t k = 0; k < block; ++k)
        ASSERT_NEAR(left[start + k], before + (after - before) * (float) k / (float) block, 1e-5f) << k;
    EXPECT_NEAR(left[start + block], after, 1e-6f);
}
