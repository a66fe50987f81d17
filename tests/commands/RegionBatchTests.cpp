// "regions.batch" through a real main window: many region edits as one, run
// in order and answered in a word each, with one list push and one graph
// rebuild; refused whole, changing nothing, when it carries anything else;
// and carried by a request file when it passes the inline budget.
#include "app/window/MainWindow.h"
#include "audioengine/model/Edit.h"
#include "audioengine/playback/TransportControl.h"
#include "bridge/PushChannel.h"
#include "engine/EngineManager.h"
#include "tests/support/JsonValues.h"
#include "tests/support/MessageLoop.h"
#include "tests/webview/WebViewTestSupport.h"

#include <juce_cryptography/juce_cryptography.h>

#include <gtest/gtest.h>

#include <map>

using namespace tarnvelle::test;

namespace
{
// Drives a real MainWindow through its command dispatcher and counts the region list pushes that
// leave it. The tests share this set-up: MIDI track "21" and audio track "22", whose fixed ids the
// helpers and cases write out by hand.
struct RegionBatchFixture : ::testing::Test
{
    void SetUp() override
    {
        useWebViewTestHost();
        window = std::make_unique<MainWindow>("Tarnvelle Pro");
        // Every pushed script passes here, and it counts when its envelope holds the quoted
        // "regionListV2" key. The count runs on through a test, so a test sets listPushes to 0
        // just before the call it measures.
        window->setPushScriptSink([this](const juce::String& script) {
            if (tarnvelle::bridge::PushChannel::envelopeOfScript(script).contains("\"regionListV2\""))
                ++listPushes;
        });
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test goes on
        // with a window that has no edit.
        ASSERT_TRUE(window->createInitialEdit());
        auto& engine = window->getEngineManager();
        engine.createTrack("midi", "Keys", -1, "21", {}, {}, 0);
        engine.createTrack("audio", "Drums", -1, "22", {}, {}, 0);
    }

    // The window goes while the fixture is still whole, because its sink holds `this` and writes
    // to listPushes.
    void TearDown() override { window.reset(); }

    juce::var call(const juce::String& method, const juce::var& params = {})
    {
        return window->dispatchCommand(method, params, {});
    }

    // Builds one entry of a batch's "calls" array, in the same method and params form that a
    // single command has.
    static juce::var edit(const juce::String& method, const juce::var& params)
    {
        return jsonObject({ { "method", method }, { "params", params } });
    }

    // Each region is 3840 ticks long on track "21", so starts that are 3840 apart lie end to end.
    // Notes begin 10 ticks apart and the pitch runs from 36 to 83 before it starts over: with 300
    // notes the last begins at 2990 and ends at 3110, still inside the region.
    static juce::var midiRegion(const juce::String& id, double start, int notes = 1)
    {
        juce::Array<juce::var> list;
        for (int i = 0; i < notes; ++i)
            list.add(jsonObject({ { "pitch", 36 + i % 48 }, { "startTicks", i * 10 }, { "durationTicks", 120 } }));
        return edit("regions.createMidi", jsonObject({ { "trackId", "21" }, { "regionId", id }, { "startTicks", start },
                                                        { "endTicks", start + 3840 }, { "midiNotes", list } }));
    }

    // The engine's regions as "id@start" texts, sorted.
    juce::String regions()
    {
        juce::StringArray out;
        // "regions.getAll" answers with the path of a snapshot, not with the list itself, so the
        // text has to be fetched from the window and parsed.
        const auto list = juce::JSON::parse(*window->findBridgeSnapshot(call("regions.getAll")["resourcePath"].toString()));
        for (const auto& r : *list.getArray())
            out.add(r["id"].toString() + "@" + juce::String((int) r["start"]["ticks"]));
        // The sort makes the text independent of the order in which the engine lists its regions.
        // It compares text, not ticks, so "m1@0" comes before "m1b@1920".
        out.sort(true);
        return out.joinIntoString(" ");
    }

    // The transport's counter is a running total, so it means something only as a difference
    // between two readings.
    int rebuilds() { return window->getEngineManager().getEdit()->getTransport().getNumRebuilds(); }

    std::unique_ptr<MainWindow> window;
    int listPushes = 0;
};
} // namespace

TEST_F(RegionBatchFixture, EditsRunInOrderAnsweredInAWordEachWithOneListPushAndOneRebuild)
{
    // The condition is never true, so the loop runs for its full time and work left over from
    // SetUp is done before the first reading is taken.
    tarnvelle::test::runMessageLoopUntil([] { return false; }, 50);
    const int rebuildsBefore = rebuilds();
    listPushes = 0;
    // The order matters: the split needs the "m1" made by the first entry, and the second delete
    // of "m2" finds it already gone. The last three entries are meant to fail, each in its own
    // way, without stopping the others.
    juce::Array<juce::var> calls { midiRegion("m1", 0), midiRegion("m2", 3840), midiRegion("m3", 7680),
                                   edit("regions.create", jsonObject({ { "trackId", "22" }, { "regionId", "a1" }, { "clipId", "c1" },
                                                                       { "startTicks", 0 }, { "endTicks", 1920 } })),
                                   edit("regions.split", jsonObject({ { "regionId", "m1" }, { "splitTicks", 1920 }, { "rightId", "m1b" } })),
                                   edit("regions.delete", jsonObject({ { "regionId", "m2" } })),
                                   edit("regions.delete", jsonObject({ { "regionId", "m2" } })),
                                   edit("regions.setColor", jsonObject({ { "regionId", "gone" }, { "color", "ff0000" } })),
                                   edit("regions.transfer", jsonObject({ { "regionId", "m3" }, { "newTrackId", "22" },
                                                                         { "startTicks", 7680 }, { "endTicks", 11520 } })) };
    const auto reply = call("regions.batch", jsonObject({ { "calls", calls } }));

    ASSERT_TRUE(reply["results"].isArray()) << juce::JSON::toString(reply);
    // Four creations, the split and the first delete make 6. Neither the two errors nor the null
    // answer counts as applied.
    EXPECT_EQ((int) reply["applied"], 6) << juce::JSON::toString(reply);
    const auto& results = *reply["results"].getArray();
    ASSERT_EQ(results.size(), calls.size());
    for (int i : { 0, 1, 2, 3, 4, 5 })
        EXPECT_EQ(results[i], juce::var(true)) << i;
    EXPECT_EQ(results[6]["error"]["code"].toString(), "NOT_FOUND");
    // Colouring an unknown region answers null, not an error object, and the batch hands that
    // answer on as it is.
    EXPECT_TRUE(results[7].isVoid()) << juce::JSON::toString(results[7]);
    EXPECT_TRUE(results[8]["error"].isObject()) << "a MIDI region cannot go to an audio track";
    // The split leaves "m1" at 0 and puts "m1b" at 1920, "m2" is deleted, and the refused transfer
    // leaves "m3" at its start.
    EXPECT_EQ(regions(), "a1@0 m1@0 m1b@1920 m3@7680");
    EXPECT_EQ(listPushes, 1);

    // Deleting all of them at once: one push again, one rebuild in all.
    listPushes = 0;
    juce::Array<juce::var> deletes;
    for (auto id : { "a1", "m1", "m1b", "m3" })
        deletes.add(edit("regions.delete", jsonObject({ { "regionId", id } })));
    EXPECT_EQ((int) call("regions.batch", jsonObject({ { "calls", deletes } }))["applied"], 4);
    EXPECT_EQ(regions(), "");
    EXPECT_EQ(listPushes, 1);
    tarnvelle::test::runMessageLoopUntil([] { return false; }, 50);
    // The test does not run the message loop between the two batches, so the changes of both end
    // in a single rebuild and the difference is 1, not 2.
    EXPECT_EQ(rebuilds() - rebuildsBefore, 1);
}

TEST_F(RegionBatchFixture, ABatchCarryingAnythingButRegionEditsIsRefusedWholeAndChangesNothing)
{
    // This region gives the refused batches something to damage: one case below names "kept" in a
    // malformed delete.
    ASSERT_EQ(call("regions.batch", jsonObject({ { "calls", juce::Array<juce::var> { midiRegion("kept", 0) } } }))["applied"], juce::var(1));
    listPushes = 0;
    struct Case
    {
        juce::var calls;
        juce::String message;
    };
    // A valid edit stands ahead of the bad entry in most cases. If entries were run while they
    // were being checked, "new" would turn up at 3840 although the batch was refused.
    const auto first = midiRegion("new", 3840);
    // The index in a message counts from 0 and points at the offending entry, so it is 1 behind
    // `first` and 0 where the bad entry stands alone. A read, a nested batch and a command of
    // another domain all get the same refusal.
    const Case cases[] = {
        { juce::var(), "calls must be an array of {method, params}" },
        { jsonObject({ { "method", "regions.delete" } }), "calls must be an array of {method, params}" },
        { juce::Array<juce::var> { first, juce::var(5) }, "calls[1] is not an object" },
        { juce::Array<juce::var> { first, edit("regions.getAll", {}) }, "calls[1] names no region edit a batch can carry" },
        { juce::Array<juce::var> { first, edit("regions.batch", jsonObject({ { "calls", juce::Array<juce::var>() } })) },
          "calls[1] names no region edit a batch can carry" },
        { juce::Array<juce::var> { first, edit("tracks.delete", jsonObject({ { "trackId", "21" } })) },
          "calls[1] names no region edit a batch can carry" },
        { juce::Array<juce::var> { jsonObject({ { "method", 5 } }) }, "calls[0] names no region edit a batch can carry" },
        { juce::Array<juce::var> { first, edit("regions.delete", "kept") }, "calls[1].params is not an object" },
    };
    for (const auto& c : cases)
    {
        const auto reply = call("regions.batch", jsonObject({ { "calls", c.calls } }));
        EXPECT_EQ(reply["error"]["code"].toString(), "VALIDATION") << juce::JSON::toString(c.calls);
        EXPECT_EQ(reply["error"]["message"].toString(), c.message) << juce::JSON::toString(c.calls);
    }
    // Checked once after all the cases, which is enough because a change let through by one of
    // them would still be there.
    EXPECT_EQ(regions(), "kept@0");
    // A "tracks.delete" let through would have taken track "21" and left two.
    EXPECT_EQ(window->getEngineManager().getAllTracks().size(), 3) << "the tracks stay";
    EXPECT_EQ(listPushes, 0);
}

TEST_F(RegionBatchFixture, ABatchPastTheInlineBudgetTravelsAsARequestFile)
{
    // Four regions of 300 notes give 1200 note objects, which takes the text far beyond the 16384
    // bytes checked below.
    juce::Array<juce::var> calls;
    for (int i = 0; i < 4; ++i)
        calls.add(midiRegion("big" + juce::String(i), i * 3840, 300));
    // The file holds the whole request, method and params together, so the later dispatch has to
    // name only the file.
    const auto contents = juce::JSON::toString(jsonObject({ { "method", "regions.batch" }, { "params", jsonObject({ { "calls", calls } }) } }), true);
    ASSERT_GT(contents.getNumBytesAsUTF8(), 16384u);
    // The hash covers the UTF-8 bytes without the closing null, the same bytes that the size check
    // counted.
    const auto sha = juce::SHA256(contents.toRawUTF8(), contents.getNumBytesAsUTF8()).toHexString();
    const auto written = call("bridge.writeRequestResource", jsonObject({ { "contents", contents }, { "sha256", sha } }));
    ASSERT_TRUE((bool) written["success"]) << juce::JSON::toString(written);

    // The optional tells "not answered yet" from an answer that is itself null; the loop below
    // ends on the first answer or at its time limit.
    std::optional<juce::var> answer;
    ASSERT_TRUE(window->tryDispatchAsync("bridge.dispatchResource", jsonObject({ { "resourceFile", written["resourceFile"] } }),
                                         [&answer](const juce::var& r) { answer = r; }, {}));
    tarnvelle::test::runMessageLoopUntil([&] { return answer.has_value(); }, 10000);
    ASSERT_TRUE(answer.has_value() && answer->hasProperty("resourcePath")) << "answered as the regions' replies are";
    // The reply is wrapped as well: it carries a path, and the batch's own result is read from
    // that snapshot.
    EXPECT_EQ(juce::JSON::parse(*window->findBridgeSnapshot((*answer)["resourcePath"].toString()))["applied"], juce::var(4));
    EXPECT_EQ(regions(), "big0@0 big1@3840 big2@7680 big3@11520");
}

// The regions a batch deletes before any other edit are held under a token,
// and "regions.restoreDeleted" brings them back as they were, once; a batch
// that deletes after another edit holds nothing, and a hold that no longer
// fits (one of its ids made again) is refused whole, changing nothing.
TEST_F(RegionBatchFixture, RegionsABatchDeletedComeBackWholeFromTheirTokenOnceOrNotAtAll)
{
    juce::Array<juce::var> creates { midiRegion("m1", 0, 40), midiRegion("m2", 3840, 40), midiRegion("m3", 7680, 3) };
    ASSERT_EQ((int) call("regions.batch", jsonObject({ { "calls", creates } }))["applied"], 3);
    // Each region's whole text, by id.
    const auto whole = [&] {
        // Keyed by id so that one region can be compared before and after; at() throws if the id
        // is missing, which fails the test.
        std::map<juce::String, juce::String> texts;
        const auto list = juce::JSON::parse(*window->findBridgeSnapshot(call("regions.getAll")["resourcePath"].toString()));
        for (const auto& r : *list.getArray())
        {
            // The neighbours' ids are compared apart: the order they are written in may differ.
            const auto neighbours = r["adjacentLeftId"].toString() + "|" + r["adjacentRightId"].toString();
            // This alters just the freshly parsed copy. The two ids are kept in `neighbours` and
            // added behind the text, so they still take part in the comparison.
            r.getDynamicObject()->removeProperty("adjacentLeftId");
            r.getDynamicObject()->removeProperty("adjacentRightId");
            texts[r["id"].toString()] = juce::JSON::toString(r, true) + " " + neighbours;
        }
        return texts;
    };
    const auto before = whole();
    const auto del = [](const char* id) { return edit("regions.delete", jsonObject({ { "regionId", id } })); };
    // Unwraps a reply that points to a snapshot and returns others, such as errors, as they came,
    // so the checks can read "success" or "error" either way.
    const auto restore = [&](const juce::var& token) {
        const auto reply = call("regions.restoreDeleted", jsonObject({ { "token", token } }));
        if (reply.hasProperty("resourcePath"))
            if (const auto text = window->findBridgeSnapshot(reply["resourcePath"].toString()))
                return juce::JSON::parse(*text);
        return reply;
    };

    // Both deletes stand ahead of the colour change, so they are held even though another edit
    // follows them.
    auto held = call("regions.batch", jsonObject({ { "calls", juce::Array<juce::var> { del("m1"), del("m2"),
                                                                                       edit("regions.setColor", jsonObject({ { "regionId", "m3" }, { "color", "22c55e" } })) } } }));
    const auto token = held["heldToken"];
    ASSERT_TRUE(token.isString()) << juce::JSON::toString(held);
    EXPECT_EQ(regions(), "m3@7680");
    listPushes = 0;
    EXPECT_EQ(restore(token)["success"], juce::var(true));
    EXPECT_EQ(listPushes, 1);
    EXPECT_EQ(regions(), "m1@0 m2@3840 m3@7680");
    const auto after = whole();
    // "m3" is left out because the batch coloured it, so its text is not expected to match.
    for (const auto* id : { "m1", "m2" })
        EXPECT_EQ(after.at(id), before.at(id)) << id << ": notes, ids and fields as they were";
    EXPECT_EQ(restore(token)["error"]["code"].toString(), "NOT_FOUND") << "a hold serves once";

    // A deletion after another edit of the batch holds nothing.
    held = call("regions.batch", jsonObject({ { "calls", juce::Array<juce::var> { edit("regions.setMute", jsonObject({ { "regionId", "m3" }, { "muted", true } })), del("m1") } } }));
    EXPECT_FALSE(held.hasProperty("heldToken")) << juce::JSON::toString(held);
    EXPECT_EQ(regions(), "m2@3840 m3@7680");

    // One id of the hold made again meanwhile: refused, and nothing else comes back.
    held = call("regions.batch", jsonObject({ { "calls", juce::Array<juce::var> { del("m2"), del("m3") } } }));
    ASSERT_TRUE(held["heldToken"].isString()) << juce::JSON::toString(held);
    // Takes the id "m2" again at another place, while "m3" stays free.
    ASSERT_EQ((int) call("regions.batch", jsonObject({ { "calls", juce::Array<juce::var> { midiRegion("m2", 11520), midiRegion("x", 15360) } } }))["applied"], 2);
    listPushes = 0;
    // The token is known, so this is INVALID_STATE and not NOT_FOUND. "m3" could have come back by
    // itself, but the list below shows that it does not.
    EXPECT_EQ(restore(held["heldToken"])["error"]["code"].toString(), "INVALID_STATE");
    EXPECT_EQ(regions(), "m2@11520 x@15360");
    EXPECT_EQ(listPushes, 0);
    EXPECT_EQ(restore("held-unknown")["error"]["code"].toString(), "NOT_FOUND");
}
