// Sends through the "sends." and "buses." rows: bus numbers and returns,
// chain positions, the row's defaults and limits, transfers, feedback
// refusals and bus deletion.
#include "SendsFixture.h"

#include "audioengine/plugins/builtin/LevelMeterPlugin.h"

using namespace tarnvelle::test;
namespace IDs = audioengine::IDs;

namespace
{
struct SendTest : public SendsFixture
{
    // Reads the number from the track's first aux return. A track without one gives -1, so a
    // missing return can't pass for bus 0.
    int returnBus(const juce::String& id)
    {
        auto* ret = t(id).getPluginList().findFirstPluginOfType<audioengine::AuxReturnPlugin>();
        return ret != nullptr ? ret->getBusNumber() : -1;
    }
};
} // namespace

TEST_F(SendTest, BusesAreNumberedPerDestinationAndReturnsAreReused)
{
    make("1"), make("2"), make("10", "bus", 2), make("11", "bus", 2);

    // The number belongs to the destination, not to the source or the order of creation: track 10
    // takes 0, track 11 takes 1, and the later send from track 2 to track 10 gets 0 again.
    const auto first = send("1", "10");
    const auto other = send("1", "11");
    const auto again = send("2", "10");

    EXPECT_EQ(plugin(first).getBusNumber(), 0);
    EXPECT_EQ(plugin(other).getBusNumber(), 1);
    EXPECT_EQ(plugin(again).getBusNumber(), 0);
    EXPECT_EQ(returnBus("10"), 0);
    EXPECT_EQ(returnBus("11"), 1);
    EXPECT_EQ(countOf(t("10"), "auxreturn"), 1);
    EXPECT_EQ((int) t("10").state.getProperty(tarnvelle::props::tvAuxBusNumber), 0);
    EXPECT_EQ(sends.getAllSends().size(), 3);
}

TEST_F(SendTest, AReturnBehindAnInsertMovesJustBeforeIt)
{
    make("1"), make("2"), make("10", "bus", 2);
    send("1", "10");
    auto& list = t("10").getPluginList();
    // Index 0 puts the insert ahead of the return that the first send created, which is the order
    // the next send has to correct.
    list.insertPlugin(audioengine::Plugin::create("BITCRUSHER"), 0);
    ASSERT_EQ(pluginTypes(t("10"))[0], "BITCRUSHER");

    send("2", "10");

    const auto types = pluginTypes(t("10"));
    // indexOf gives -1 for a missing type, so with no return at all -1 + 1 would still equal the
    // insert's index 0. The count on the next line rules that case out.
    EXPECT_EQ(types.indexOf("auxreturn") + 1, types.indexOf("BITCRUSHER")) << types.joinIntoString(",");
    EXPECT_EQ(countOf(t("10"), "auxreturn"), 1);
}

TEST_F(SendTest, ChainPositionSitsBeforeTheFaderOnMonoAndPreFaderSends)
{
    make("1"), make("2", "audio", 2), make("10", "bus", 2);
    // The offset is the send's index minus the fader's: -1 is directly before the fader, 1
    // directly after it.
    struct Case
    {
        juce::String source;
        bool preFader;
        int offsetFromFader;
    };
    // A mono send sits before the fader even when it is post-fader, so it has to take the fader's
    // gain through its follow flag and not from its place in the chain.
    for (const auto& c : { Case { "1", false, -1 }, Case { "2", false, 1 }, Case { "2", true, -1 } })
    {
        const auto json = send(c.source, "10", { { "preFader", c.preFader } });
        const auto types = pluginTypes(t(c.source));
        auto& list = t(c.source).getPluginList();
        const auto sendIndex = list.indexOf(&plugin(json));
        const auto faderIndex = list.indexOf(t(c.source).getVolumePlugin());
        EXPECT_EQ(sendIndex - faderIndex, c.offsetFromFader) << c.source << " " << types.joinIntoString(",");
        // Track 2 serves two cases and the check after the loop, so each send is removed before
        // the next is made.
        call("sends.delete", jsonObject({ { "sendId", json["id"] } }));
    }

    // Switching a stereo send to pre-fader moves it before the fader.
    const auto json = send("2", "10");
    call("sends.setPreFader", jsonObject({ { "sendId", json["id"] }, { "preFader", true } }));
    auto& list = t("2").getPluginList();
    // The lookup uses the id from the creation reply, so this also shows that the id outlives the
    // move.
    EXPECT_EQ(list.indexOf(&plugin(json)) + 1, list.indexOf(t("2").getVolumePlugin()));
}

TEST_F(SendTest, CreateReadsItsDefaultsAndLimits)
{
    make("1"), make("10", "bus", 2);

    // With no slotIndex given, busNumber supplies the slot.
    const auto slotFromBus = send("1", "10", { { "busNumber", 2 } });
    EXPECT_EQ((int) slotFromBus["slotIndex"], 2);
    EXPECT_EQ(slotFromBus["id"].toString(), plugin(slotFromBus).itemID.toString()) << "the plug-in's item id";
    EXPECT_DOUBLE_EQ((double) slotFromBus["levelDb"], 0.0);

    // A level of -100 dB sets the gain parameter to exactly 0 yet reads back as -100, and slot -3
    // is raised to 0.
    const auto silent = send("1", "10", { { "levelDb", -100 }, { "slotIndex", -3 }, { "sendId", "quiet" } });
    EXPECT_EQ(silent["id"].toString(), "quiet");
    EXPECT_EQ(plugin(silent).gainParam->getCurrentValue(), 0.0f);
    EXPECT_DOUBLE_EQ((double) silent["levelDb"], -100.0);
    EXPECT_EQ((int) silent["slotIndex"], 0);

    // Louder than the fader's end holds at its top, never beyond.
    const auto loud = call("sends.setLevel", jsonObject({ { "sendId", "quiet" }, { "levelDb", 1.0e308 } }));
    // 1.0e308 fits a double but not a float, so the result must be limited and not end as
    // infinity. The parameter stops at 1.0, which reads back as about 6 dB.
    EXPECT_EQ(plugin(loud).gainParam->getCurrentValue(), 1.0f);
    EXPECT_NEAR((double) loud["levelDb"], 6.0, 1e-5);
    const auto back = call("sends.setLevel", jsonObject({ { "sendId", "quiet" }, { "levelDb", -12.5 } }));
    EXPECT_NEAR((double) back["levelDb"], -12.5, 1e-4);

    // Unknown tracks and sends, and parameters of the wrong kind, change nothing.
    const auto before = juce::JSON::toString(sends.getAllSends());
    // A null message means that the code is checked and the wording is left open.
    struct Refusal
    {
        const char* method;
        juce::var params;
        const char* code;
        const char* message;
    };
    const Refusal refusals[] = {
        { "sends.create", jsonObject({ { "sourceTrackId", "1" }, { "destinationTrackId", "77" } }), "NOT_FOUND",
          "Send source/destination track not found" },
        { "sends.create", jsonObject({ { "sourceTrackId", "1" }, { "destinationTrackId", "10" }, { "levelDb", "loud" } }),
          "VALIDATION", nullptr },
        { "sends.setLevel", jsonObject({ { "sendId", "nope" } }), "NOT_FOUND", "Send not found" },
        { "sends.delete", jsonObject({ { "sendId", "nope" } }), "NOT_FOUND", "Send not found" },
        { "sends.transfer", jsonObject({ { "sendId", "quiet" }, { "newSourceTrackId", "77" } }), "NOT_FOUND",
          "Send or target track not found" },
        { "sends.setPan", jsonObject({ { "sendId", "quiet" }, { "pan", juce::var(juce::Array<juce::var>()) } }), "VALIDATION", nullptr },
    };
    for (const auto& r : refusals)
    {
        const auto reply = call(r.method, r.params);
        EXPECT_EQ(errorCode(reply), r.code) << r.method << " " << juce::JSON::toString(reply);
        if (r.message != nullptr)
            EXPECT_EQ(errorMessage(reply), r.message) << r.method;
        // Compared after each row, so a change is reported under the method that caused it.
        EXPECT_EQ(juce::JSON::toString(sends.getAllSends()), before) << r.method;
    }
    // An unknown method answers with plain text, not with an error object that carries a code.
    EXPECT_EQ(call("sends.bogus").toString(), "error: unknown sends method: sends.bogus");
}

TEST_F(SendTest, TransferKeepsTheSendAndAFailedOneLeavesTheOriginal)
{
    make("1", "audio", 2), make("2", "audio", 2), make("3", "audio", 2), make("10", "bus", 2);
    // Level, fader mode, pans and bypass are set to distinct values here and in the next two
    // calls, so a transfer that built a fresh send and lost a setting would differ from the
    // snapshot.
    const auto created = send("1", "10", { { "sendId", "s" }, { "levelDb", -9 }, { "preFader", true } });
    call("sends.setChannelPans", jsonObject({ { "sendId", "s" }, { "channelPans", juce::Array<juce::var> { -0.5, 0.25 } } }));
    call("sends.setBypass", jsonObject({ { "sendId", "s" }, { "bypassed", true } }));
    const auto before = sends.getAllSends()[0];

    const auto moved = call("sends.transfer", jsonObject({ { "sendId", "s" }, { "newSourceTrackId", "2" }, { "newSlotIndex", 4 } }));
    ASSERT_TRUE(moved.isObject()) << juce::JSON::toString(moved);
    // These fields must come through unchanged; the source track and the slot are what the call
    // asks to change.
    for (auto key : { "id", "levelDb", "channelPans", "bypassed", "preFader", "destinationTrackId" })
        EXPECT_EQ(juce::JSON::toString(moved[key]), juce::JSON::toString(before[key])) << key;
    EXPECT_EQ((juce::int64) moved["sourceTrackId"], 2);
    EXPECT_EQ((int) moved["slotIndex"], 4);
    EXPECT_FALSE(plugin(moved).isEnabled()) << "still bypassed";
    EXPECT_EQ(countOf(t("1"), "auxsend"), 0);

    // A track full of plug-ins takes no send: the original stays as it was.
    while (t("3").getPluginList().insertPlugin(audioengine::LevelMeterPlugin::create(), -1) != nullptr) {}
    // Taken after the first transfer, so the state to keep is the send on track 2.
    const auto kept = juce::JSON::toString(sends.getAllSends());
    const auto refused = call("sends.transfer", jsonObject({ { "sendId", "s" }, { "newSourceTrackId", "3" } }));
    // A full target track is reported with the same code and message as one that doesn't exist.
    EXPECT_EQ(errorCode(refused), "NOT_FOUND");
    EXPECT_EQ(errorMessage(refused), "Send or target track not found");
    EXPECT_EQ(juce::JSON::toString(sends.getAllSends()), kept);
}

TEST_F(SendTest, ASendThatWouldFeedBackIsRefused)
{
    make("1", "audio", 1, "A"), make("2", "bus", 2, "R");
    ASSERT_TRUE(send("1", "2").isObject());
    const auto before = juce::JSON::toString(sends.getAllSends());

    // A already feeds R, so a send from R to A would close the loop.
    const auto reply = send("2", "1");

    EXPECT_EQ(errorCode(reply), "VALIDATION");
    EXPECT_EQ(errorMessage(reply), "R can't send to A: A already feeds R, through its output or a send, so the audio "
                                   "would feed back on itself. Remove that route, or choose another destination.");
    EXPECT_EQ(juce::JSON::toString(sends.getAllSends()), before);
    // The refused destination must not be left with a return from the attempt.
    EXPECT_EQ(countOf(t("1"), "auxreturn"), 0);
}

TEST_F(SendTest, DeletingABusDeletesItsSendsAndAnAudioTrackIsNoBus)
{
    make("1"), make("2"), make("10", "bus", 2), make("11", "bus", 2);
    send("1", "10"), send("2", "10"), send("1", "11");
    // Emptied so that the checks below see just the pushes made by the delete calls.
    events.clear();

    // Track 1 exists but is an audio track, so it gets the answer for an unknown bus, and its two
    // sends stay.
    const auto notABus = call("buses.delete", jsonObject({ { "trackId", "1" } }));
    EXPECT_EQ(errorCode(notABus), "NOT_FOUND");
    EXPECT_EQ(errorMessage(notABus), "Bus not found: 1");
    EXPECT_NE(manager.findTrackById("1"), nullptr);
    EXPECT_EQ(countOf(t("1"), "auxsend"), 2);
    EXPECT_TRUE(events.isEmpty()) << events.joinIntoString(",");

    const auto deleted = call("buses.delete", jsonObject({ { "trackId", "10" } }));
    EXPECT_EQ(juce::JSON::toString(deleted, true), R"({"success": true, "trackId": "10"})");
    // The comparison covers order and count: the sends are pushed before the tracks, and each list
    // goes out once although two sends went with the bus.
    EXPECT_EQ(events, (juce::StringArray { "sendList", "trackList", "regionList" }));
    const auto left = sends.getAllSends();
    // The send from track 1 to bus 11 stays, though its source also fed the deleted bus.
    ASSERT_EQ(left.size(), 1);
    EXPECT_EQ((juce::int64) left[0]["destinationTrackId"], 11);
    EXPECT_EQ(call("buses.bogus").toString(), "error: unknown buses method: buses.bogus");
}
