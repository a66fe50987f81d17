// The level-meter taps of the tracks a session holds: tracks restored from a
// document and tracks and buses the page creates carry the peak and the RMS
// meter from the start, the page's insert list never shows them, and the
// first meter frame after that asks for no playback-graph rebuild.
#include "audioengine/model/AudioTrack.h"
#include "audioengine/model/Edit.h"
#include "audioengine/model/EditUtilities.h"
#include "audioengine/playback/TransportControl.h"
#include "audioengine/plugins/builtin/LevelMeterPlugin.h"
#include "engine/EngineManager.h"
#include "engine/MeterTaps.h"
#include "plugins/inserts/InsertManager.h"
#include "tests/window/WindowFixture.h"

namespace
{
using Mode = audioengine::LevelMeasurer::Mode;

struct MeterTapFixture : WindowFixture
{
    audioengine::Edit& edit() { return *window->getEngineManager().getEdit(); }

    // Exactly one meter of each kind, each measuring its own way.
    static void expectBothTaps(audioengine::PluginList& list, const juce::String& owner)
    {
        const auto found = MeterTaps::find(list);
        ASSERT_NE(found.peak, nullptr) << owner;
        ASSERT_NE(found.rms, nullptr) << owner;
        EXPECT_EQ(found.peak->measurer.getMode(), Mode::peak) << owner;
        EXPECT_EQ(found.rms->measurer.getMode(), Mode::rms) << owner;
        int meters = 0;
        for (auto* plugin : list)
            meters += dynamic_cast<audioengine::LevelMeterPlugin*>(plugin) != nullptr ? 1 : 0;
        EXPECT_EQ(meters, 2) << owner;
    }

    void expectEveryListTapped()
    {
        for (auto* track : audioengine::getAudioTracks(edit()))
            expectBothTaps(track->getPluginList(), track->getName());
        expectBothTaps(edit().getMasterPluginList(), "master");
    }

    // The graph rebuilds that two timer ticks (one of them a meter frame) ask
    // for, after those the session already asked for are done.
    int rebuildsOfAMeterFrame()
    {
        auto& transport = edit().getTransport();
        transport.dispatchPendingRebuild();
        const auto before = transport.getNumRebuilds();
        const auto frames = pushesOf("meterFrame");
        window->timerCallback();
        window->timerCallback();
        EXPECT_EQ(pushesOf("meterFrame"), frames + 1);
        transport.dispatchPendingRebuild();
        return transport.getNumRebuilds() - before;
    }
};
} // namespace

TEST_F(MeterTapFixture, RestoredAndCreatedTracksCarryBothMetersAndTheFirstFrameRebuildsNothing)
{
    ASSERT_TRUE(window->createInitialEdit());
    std::vector<juce::var> replies;
    ASSERT_TRUE(window->tryDispatchAsync(
        "session.hydrate",
        juce::JSON::parse(R"({"tracks": [{"id": "3", "name": "Gtr", "channelCount": 1},
                                         {"id": "4", "name": "Keys", "type": "midi"},
                                         {"id": "5", "name": "Pad", "channelCount": 2}],
                              "buses": [{"id": "20", "name": "Drums", "channelCount": 2}]})"),
        [&replies](const juce::var& reply) { replies.push_back(reply); }, {}));
    ASSERT_EQ(replies.size(), 1u); // a document without inserts is answered at once
    const auto generation = (int) replies.front().getProperty("hydrationGeneration", 0);
    window->dispatchCommand("session.hydrateFinalize", juce::JSON::parse("{\"generation\": " + juce::String(generation) + "}"), {});
    ASSERT_FALSE(window->isHydrationInProgress());
    ASSERT_EQ(audioengine::getAudioTracks(edit()).size(), 4);
    expectEveryListTapped();
    EXPECT_EQ(rebuildsOfAMeterFrame(), 0);

    // A track and a bus the page makes in the restored session. Making them
    // rebuilds the graph (so the count above is a real one); the next frame does not.
    auto& transport = edit().getTransport();
    transport.dispatchPendingRebuild();
    const auto beforeCreation = transport.getNumRebuilds();
    ASSERT_TRUE(window->dispatchCommand("tracks.create", juce::JSON::parse(R"({"name": "Vox", "channelCount": 1})"), {}).isObject());
    ASSERT_TRUE(window->dispatchCommand("buses.create", juce::JSON::parse(R"({"name": "Verb"})"), {}).isObject());
    transport.dispatchPendingRebuild();
    EXPECT_GT(transport.getNumRebuilds(), beforeCreation);
    ASSERT_EQ(audioengine::getAudioTracks(edit()).size(), 6);
    expectEveryListTapped();
    EXPECT_EQ(rebuildsOfAMeterFrame(), 0);

    // The meters are the engine's, not the user's: the page lists no inserts.
    const auto inserts = window->getInsertManager().getAllInserts();
    ASSERT_TRUE(inserts.isArray());
    EXPECT_EQ(inserts.getArray()->size(), 0);
}
