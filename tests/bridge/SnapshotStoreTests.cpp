/*
 * Checks the store that keeps JSON texts and hands out references to them. A text goes in through
 * storeJson or storeValue, and the resourcePath of the returned reference is the key for lookup.
 * Two limits, on entries and on UTF-8 bytes, push out the oldest texts first, and most tests watch
 * this through the paths they kept and the totals.
 */
#include "bridge/SnapshotStore.h"

#include <gtest/gtest.h>

using tarnvelle::bridge::SnapshotStore;

TEST(SnapshotStore, ReferencesNameTheSequenceAndARandomUuid)
{
    SnapshotStore store;
    const auto first = store.storeJson("[1]");
    EXPECT_EQ((juce::int64) first["sequence"], 1);
    EXPECT_EQ((juce::int64) first["byteSize"], 3);

    const auto path = first["resourcePath"].toString();
    EXPECT_TRUE(path.startsWith("tarnvelle/bridge-snapshots/snapshot-1-")) << path;
    EXPECT_TRUE(path.endsWith(".json"));
    // Taking what follows the last dash works because the uuid is written without dashes; a dashed
    // one would leave only its last group and fail the length check.
    const auto hex = path.fromLastOccurrenceOf("-", false, false).upToFirstOccurrenceOf(".", false, false);
    EXPECT_EQ(hex.length(), 32);
    EXPECT_TRUE(hex.containsOnly("0123456789abcdef"));

    const auto second = store.storeJson("[2]");
    EXPECT_EQ((juce::int64) second["sequence"], 2);
    // The part after the sequence number is compared, so two paths that differed only in their
    // number would fail here.
    EXPECT_NE(second["resourcePath"].toString().fromLastOccurrenceOf("-", false, false), hex + ".json");

    // Keys in the order the page expects.
    EXPECT_EQ(first.getDynamicObject()->getProperties().getName(0).toString(), "resourcePath");
    EXPECT_EQ(first.getDynamicObject()->getProperties().getName(2).toString(), "sequence");
}

TEST(SnapshotStore, KeepsTheNewest128Texts)
{
    SnapshotStore store;
    juce::StringArray paths;
    // Each text is its own index, so a lookup shows which entry came back. The 129th store is one
    // over the limit and costs exactly the first text.
    for (int i = 0; i < 129; ++i)
        paths.add(store.storeJson(juce::String(i))["resourcePath"].toString());

    EXPECT_EQ(store.getNumEntries(), 128);
    EXPECT_FALSE(store.lookup(paths[0]).has_value());
    EXPECT_EQ(store.lookup(paths[1]), juce::String("1"));
    EXPECT_EQ(store.lookup(paths[128]), juce::String("128"));
    // Reading does not remove.
    EXPECT_EQ(store.lookup(paths[128]), juce::String("128"));
    // A path must match whole; one extra character finds nothing.
    EXPECT_FALSE(store.lookup(paths[128] + "x").has_value());
}

TEST(SnapshotStore, ByteSizeCountsUtf8Bytes)
{
    SnapshotStore store;
    const auto text = juce::String::fromUTF8("\"abcdefg\xe2\x82\xac\""); // 10 characters, 12 bytes
    // Guards the test's own literal: two quotes, seven letters and one three-byte character are 10
    // characters but 2 + 7 + 3 = 12 bytes.
    ASSERT_EQ(text.length(), 10);
    EXPECT_EQ((juce::int64) store.storeJson(text)["byteSize"], 12);
    EXPECT_EQ(store.getTotalBytes(), 12);
}

TEST(SnapshotStore, ByteLimitEvictsOldestFirst)
{
    // The same rule as 256 MiB, scaled down: 200 units stored, a 100-unit
    // text must push out old entries until the total fits again.
    SnapshotStore store(128, 268);
    juce::StringArray paths;
    for (int i = 0; i < 4; ++i)
        paths.add(store.storeJson(juce::String::repeatedString("x", 50))["resourcePath"].toString());
    EXPECT_EQ(store.getTotalBytes(), 200);

    // 200 + 100 = 300 is over 268. Dropping one text of 50 brings the total to 250, which fits, so
    // eviction stops there and the second text stays.
    const auto big = store.storeJson(juce::String::repeatedString("y", 100));
    EXPECT_FALSE(store.lookup(paths[0]).has_value());
    EXPECT_TRUE(store.lookup(paths[1]).has_value());
    EXPECT_EQ(store.getTotalBytes(), 250);
    EXPECT_TRUE(store.lookup(big["resourcePath"].toString()).has_value());
}

TEST(SnapshotStore, OversizedTextIsKeptAloneUntilTheNextStore)
{
    SnapshotStore store(128, 100);
    const auto huge = store.storeJson(juce::String::repeatedString("z", 300));
    EXPECT_TRUE(store.lookup(huge["resourcePath"].toString()).has_value());
    // No eviction could make 300 bytes fit a limit of 100. The text is kept all the same, since
    // its reference has just been handed out, and the total may exceed the limit meanwhile.
    EXPECT_EQ(store.getTotalBytes(), 300);

    // Even one more byte makes the total 301, so the oversized text goes and only the new byte is
    // counted.
    const auto next = store.storeJson("1");
    EXPECT_FALSE(store.lookup(huge["resourcePath"].toString()).has_value());
    EXPECT_TRUE(store.lookup(next["resourcePath"].toString()).has_value());
    EXPECT_EQ(store.getTotalBytes(), 1);
}

TEST(SnapshotStore, ClearForgetsTextsButNotTheSequence)
{
    SnapshotStore store;
    const auto a = store.storeJson("1");
    store.storeJson("2");
    store.clear();
    EXPECT_FALSE(store.lookup(a["resourcePath"].toString()).has_value());
    EXPECT_EQ(store.getNumEntries(), 0);
    EXPECT_EQ(store.getTotalBytes(), 0);
    // The count goes on from 2 to 3, so a sequence number handed out before the clear is not used
    // again.
    EXPECT_EQ((juce::int64) store.storeJson("3")["sequence"], 3);
}

TEST(SnapshotStore, StoreValueWritesCompactJson)
{
    SnapshotStore store;
    auto* o = new juce::DynamicObject();
    o->setProperty("a", juce::Array<juce::var> { 1, "b" });
    const auto ref = store.storeValue(juce::var(o));
    EXPECT_EQ(store.lookup(ref["resourcePath"].toString()), juce::String(R"({"a":[1,"b"]})"));
    EXPECT_TRUE(SnapshotStore::isReference(ref));
    // The word alone is no reference: a plain string is refused even when it equals the member's
    // name.
    EXPECT_FALSE(SnapshotStore::isReference(juce::var("resourcePath")));
}
