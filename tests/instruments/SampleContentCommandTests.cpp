/*
 * Sends the bridge's sample content commands as JSON text and checks the replies, the store state
 * behind them and the messages relayed to plugin windows. A call parses its parameters and
 * dispatches them against the fixture's own store, which works in a temporary folder. The window
 * relay and the ids that need a connection are shared by the process, so the fixture resets them
 * after a test. Loads run in the background, so a check that needs a settled state runs the
 * message loop first.
 */
#include "instruments/SampleContentCommands.h"
#include "tests/support/MessageLoop.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

namespace tarnvelle::test
{
using instruments::ContentStatus;
using instruments::SampleInstrumentStore;

namespace
{
struct ContentCommandTest : public ::testing::Test
{
    TempFolder root;
    SampleInstrumentStore store;

    ContentCommandTest() { store.setContentRoot(root.file()); }

    ~ContentCommandTest() override
    {
        // A test's relay may capture a local of the test body, which is gone by now, so it is
        // cleared before the message loop runs again.
        instruments::pluginWindowRelay() = nullptr;
        instruments::needsConnectionIds().clear();
        store.beginShutdown();
        // Gives running jobs up to 10 seconds to end, because the store and then its folder are
        // destroyed right after this body.
        runMessageLoopUntil([this] { return ! store.isBusy(); }, 10000);
    }

    juce::var call(const juce::String& method, const juce::String& paramsJson)
    {
        auto reply = instruments::dispatchSampleContentBridgeCommand(method, juce::JSON::parse(paramsJson), store);
        // An empty optional means that the dispatcher does not handle the method. It becomes
        // "(none)" so that a test can tell it from an empty answer.
        return reply.has_value() ? *reply : juce::var("(none)");
    }
};
} // namespace

TEST_F(ContentCommandTest, StatusQueriesAnswerAtMostSixtyFourInRequestOrder)
{
    juce::StringArray ids;
    for (int i = 0; i < 70; ++i)
        ids.add("\"id-" + juce::String(i) + "\"");
    // 71 ids go out with the empty one first. That 64 answers start at id-0 and end at id-63 shows
    // that the empty id is skipped without using up a place.
    auto answer = call("instruments.contentStatus", "{\"ids\":[\"\"," + ids.joinIntoString(",") + "]}");
    ASSERT_EQ(answer.size(), 64);
    EXPECT_EQ(answer[0]["id"].toString(), "id-0");
    EXPECT_EQ(answer[63]["id"].toString(), "id-63");
    // The worker may already have looked for the folder, so both states are right here.
    EXPECT_TRUE(answer[0]["state"] == "checking" || answer[0]["state"] == "missing") << answer[0]["state"].toString();

    // The reply repeats the id as it was asked, even when the store works under another one, and a
    // number is answered as text.
    answer = call("instruments.contentStatus", "{\"ids\":[\"alto-sax\",5]}");
    ASSERT_EQ(answer.size(), 2);
    EXPECT_EQ(answer[0]["id"].toString(), "alto-sax");
    EXPECT_NE(store.getStatus("saxophone-alto").state, ContentStatus::unknown) << "the canonical id is the one loaded";
    EXPECT_EQ(store.getStatus("alto-sax").state, ContentStatus::unknown);
    EXPECT_EQ(answer[1]["id"].toString(), "5");

    EXPECT_EQ(call("instruments.contentStatus", "{\"ids\":\"x\"}").size(), 0);
    EXPECT_EQ(call("instruments.foo", "{}").toString(), "(none)");
}

TEST_F(ContentCommandTest, ConnectionMarksShowOnMissingInstrumentsAndReachTheWindows)
{
    std::vector<juce::var> relayed;
    instruments::pluginWindowRelay() = [&relayed](const juce::var& v) { relayed.push_back(v); };

    call("instruments.contentStatus", "{\"ids\":[\"alto-sax\"]}");
    // The mark shows on a missing instrument, so the lookup has to end before the mark is checked.
    runMessageLoopUntil([&] { return store.getStatus("saxophone-alto").state == ContentStatus::missing; });

    EXPECT_TRUE(call("instruments.setContentNeedsConnection", "{\"id\":\"alto-sax\",\"needsConnection\":true}").isObject());
    ASSERT_EQ(relayed.size(), 1u);
    EXPECT_EQ(relayed[0]["id"].toString(), "saxophone-alto");
    EXPECT_TRUE((bool) relayed[0]["needsConnection"]);

    const auto answer = call("instruments.contentStatus", "{\"ids\":[\"alto-sax\"]}");
    EXPECT_TRUE((bool) answer[0]["needsConnection"]);
    EXPECT_FALSE(answer[0].hasProperty("error"));

    // A ready instrument keeps the mark without showing it.
    EXPECT_FALSE(instruments::sampleContentStatusToVar("saxophone-alto", { ContentStatus::ready, 1.0, {} }).hasProperty("needsConnection"));
    EXPECT_EQ(instruments::sampleContentStatusToVar("x", { ContentStatus::failed, 0.0, "Why" })["error"].toString(), "Why");

    // Without an id nothing is relayed, so the count stays at 1.
    call("instruments.setContentNeedsConnection", "{}");
    EXPECT_EQ(relayed.size(), 1u);
}

TEST_F(ContentCommandTest, InstallRepliesCarryTheRefusal)
{
    // "started" tells that the job was accepted, not how its download ends.
    const auto started = call("instruments.installContent", "{\"id\":\"k\",\"definition\":{\"zones\":[{\"url\":\"https://h/a.wav\",\"note\":60}]}}");
    EXPECT_TRUE((bool) started["started"]);
    EXPECT_FALSE(started.hasProperty("error"));

    const auto refused = call("instruments.installContent", "{\"id\":\"k2\",\"definition\":{\"zones\":[{\"url\":\"http://h/a.wav\",\"note\":60}]}}");
    EXPECT_FALSE((bool) refused["started"]);
    EXPECT_EQ(refused["error"].toString(), "The instrument's sample address is not usable");
    EXPECT_EQ(call("instruments.installContent", "{}")["error"].toString(), "No instrument id");
}
} // namespace tarnvelle::test
