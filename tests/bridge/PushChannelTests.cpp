/*
 * Checks the way from a push to the script that reaches the page. The fixture joins a PushChannel
 * to a real SnapshotStore and records each delivered script, so a test can look at the return
 * value, the script and the store's contents together. Small data travels inside the envelope,
 * list events as a reference into the store, and a refused push delivers no script.
 */
#include "bridge/PushChannel.h"
#include "bridge/SnapshotStore.h"
#include "platform/JsonWriter.h"

#include <gtest/gtest.h>

using namespace tarnvelle::bridge;
using tarnvelle::JsonWriter;

namespace
{
struct PushFixture : ::testing::Test
{
    // Declared before the channel, which is built with a reference to it and is destroyed first.
    SnapshotStore store;
    bool teardown = false;
    // The callback reads the flag when it is called, so a test can begin teardown on a channel
    // that already exists.
    PushChannel channel { store, [this] { return teardown; } };
    juce::StringArray scripts;

    void SetUp() override
    {
        channel.setScriptSink([this](const juce::String& script) { scripts.add(script); });
    }

    // Needs at least one recorded script, as it reads the last one.
    juce::var lastEnvelope() const { return juce::JSON::parse(PushChannel::envelopeOfScript(scripts[scripts.size() - 1])); }
};
} // namespace

TEST_F(PushFixture, ScriptCallsThePageFunctionWithACompactEnvelope)
{
    EXPECT_TRUE(channel.push("windowChromeState", juce::JSON::parse(R"({"fullscreen":false,"maximized":true})")));
    ASSERT_EQ(scripts.size(), 1);
    // The leading test makes the script do nothing on a page that has not defined the function.
    EXPECT_EQ(scripts[0], "if(window.__tarnvelle_push__) window.__tarnvelle_push__("
                          R"({"event":"windowChromeState","data":{"fullscreen":false,"maximized":true}});)");

    // Void data is written as null; the "data" member stays.
    channel.push("nativeSessionStateChanged", juce::var());
    EXPECT_TRUE(PushChannel::envelopeOfScript(scripts[1]).endsWith(R"("data":null})"));
}

TEST_F(PushFixture, ListEventsTravelAsSnapshotReferences)
{
    channel.push("markerList", juce::JSON::parse(R"([{"id":1}])"));
    const auto data = lastEnvelope()["data"];
    ASSERT_TRUE(SnapshotStore::isReference(data));
    EXPECT_EQ(store.lookup(data["resourcePath"].toString()), juce::String(R"([{"id":1}])"));

    // A reference made by the caller is passed on as it is.
    const auto made = store.storeJson("[]");
    // Counted after the caller's own store, so an equal count later shows that the push added no
    // second copy.
    const auto before = store.getNumEntries();
    channel.push("trackList", made);
    EXPECT_EQ(lastEnvelope()["data"]["resourcePath"], made["resourcePath"]);
    EXPECT_EQ(store.getNumEntries(), before);

    // Scalars of list events are stored too.
    channel.push("recordingComplete", 5);
    EXPECT_TRUE(SnapshotStore::isReference(lastEnvelope()["data"]));
}

TEST_F(PushFixture, EnvelopeBudgetIs16384Bytes)
{
    // {"event":"log","data":"..."} wraps the text in 25 bytes.
    const auto exact = juce::String::repeatedString("a", 16384 - 25);
    EXPECT_TRUE(channel.push("log", exact));
    // The budget covers the envelope alone: 16,359 letters and 25 bytes of wrapping make 16,384,
    // and the script around them comes on top.
    EXPECT_EQ(JsonWriter::utf8Size(PushChannel::envelopeOfScript(scripts[0])), 16384);

    EXPECT_FALSE(channel.push("log", exact + "a"));
    EXPECT_EQ(scripts.size(), 1);

    // Bytes, not characters.
    EXPECT_FALSE(channel.push("log", juce::String::repeatedString(juce::String::fromUTF8("\xc3\xa9"), 8180)));
    // 8180 two-byte characters and the wrapping make 16,385 bytes, one too many, though they are
    // only 8205 characters.
    EXPECT_EQ(scripts.size(), 1);
}

TEST_F(PushFixture, NothingIsPushedOnceTeardownBegan)
{
    teardown = true;
    EXPECT_FALSE(channel.push("transportState", juce::var()));
    EXPECT_FALSE(channel.push("trackList", juce::Array<juce::var>()));
    EXPECT_TRUE(scripts.isEmpty());
    // The refused list left no entry, so teardown is checked before anything is stored.
    EXPECT_EQ(store.getNumEntries(), 0);
}
