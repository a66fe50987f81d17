/*
 * Checks the cached region list and the numbered pushes made from it. The tests place regions
 * through the shared fixture, with times in seconds, then read either the cached elements, which
 * carry an id and a shared text, or the JSON of a push. A delta only means something against the
 * push before it, so tests that expect one take a first push as the baseline. Edits in between
 * decide whether the next push holds upserts, removals, a new order or the full list.
 */
#include "tests/timeline/RegionFixture.h"

using namespace tarnvelle::test;
namespace props = tarnvelle::props;

using RegionList = RegionFixture;

TEST_F(RegionList, NeighboursWithinTenMilliseconds)
{
    struct Case
    {
        double gapMs;
        bool neighbours;
    };
    // The gap counts in both directions: item 1 starts at 1010 ms and still touches the end at
    // 1000 ms, at 1011 ms it does not, and at 990 ms the two overlap by 10 ms and remain
    // neighbours.
    for (const auto& c : { Case { 10.0, true }, Case { 11.0, false }, Case { -10.0, true }, Case { 0.0, true } })
    {
        // The first number of an item is its track. Item 2 starts exactly where item 0 ends, so
        // only the different track keeps them apart.
        std::vector<RegionManager::AdjacencyItem> items { { 1, 0.0, 1000.0, true }, { 1, 1000.0 + c.gapMs, 2000.0, true },
                                                          { 2, 1000.0, 2000.0, true } };
        const auto result = RegionManager::regionAdjacency(items);
        if (c.neighbours)
        {
            ASSERT_EQ(result[0].size(), 1u) << c.gapMs;
            // A result has one list per item, at the item's own index. Each pair says whether the
            // neighbour is on the left, then gives its index, so item 0 has item 1 on its right.
            EXPECT_EQ(result[0][0], std::make_pair(false, 1));
            ASSERT_EQ(result[1].size(), 1u);
            EXPECT_EQ(result[1][0], std::make_pair(true, 0));
        }
        else
        {
            EXPECT_TRUE(result[0].empty()) << c.gapMs;
            EXPECT_TRUE(result[1].empty());
        }
        EXPECT_TRUE(result[2].empty()); // another track never counts
    }

    // Two regions ending together at a third's start: the later one is the left neighbour.
    std::vector<RegionManager::AdjacencyItem> items { { 1, 0.0, 1000.0, true }, { 1, 500.0, 1000.0, true },
                                                      { 1, 1000.0, 2000.0, true } };
    EXPECT_EQ(RegionManager::regionAdjacency(items)[2].front(), std::make_pair(true, 1));
}

TEST_F(RegionList, ElementsCarryNeighbourIdsAndFullMidiContent)
{
    const auto t = track();
    // The gaps sit on either side of the limit: "a" ends at 1000 ms and "b" starts at 1010 ms, but
    // "b" ends at 2000 ms and "c" starts at 2011 ms.
    audio(t, 0, 1, "a");
    audio(t, 1.010, 2, "b");
    audio(t, 2.011, 3, "c");
    EXPECT_EQ(element("a")["adjacentRightId"].toString(), "b");
    EXPECT_EQ(element("b")["adjacentLeftId"].toString(), "a");
    EXPECT_FALSE(element("b").hasProperty("adjacentRightId"));
    EXPECT_FALSE(element("c").hasProperty("adjacentLeftId"));

    const auto m = track("midi");
    midi(m, 0, 1, "m", array({ jsonObject({ { "id", "n1" }, { "pitch", 64 } }) }));
    EXPECT_EQ(element("m")["midiNotes"][0]["id"].toString(), "n1");
    EXPECT_TRUE(element("m")["midiControllers"].isArray());
    EXPECT_EQ(parse(regions.getAllRegionsJson()).size(), 4);
}

TEST_F(RegionList, UnchangedRegionsKeepTheirTextObjectAndMovesReuseTheNotesText)
{
    const auto t = track("midi");
    juce::Array<juce::var> notes;
    for (int i = 0; i < 200; ++i)
        notes.add(jsonObject({ { "pitch", 60 + i % 12 }, { "startTicks", i * 10.0 } }));
    midi(t, 0, 10, "big", notes);
    midi(t, 20, 21, "small");
    regions.ensureRegionListElements();
    // These copies keep the old texts alive, so a rebuilt text cannot turn up at the same address
    // and pass for the old one.
    const auto bigText = regions.getListElements()[0].text;
    const auto smallText = regions.getListElements()[1].text;

    regions.moveRegion("small", 30 * ticksPerSecond, 31 * ticksPerSecond, -1);
    // The elements are brought up to date here, so this call has to stand between an edit and
    // reading them.
    regions.ensureRegionListElements();
    EXPECT_EQ(regions.getListElements()[0].text, bigText); // the same object
    EXPECT_NE(regions.getListElements()[1].text, smallText);

    // Moving the big region rebuilds its head; its notes text is reused.
    const auto& notesBefore = regions.getListElements()[0];
    const auto notesJson = parse(*notesBefore.text)["midiNotes"];
    regions.moveRegion("big", 1 * ticksPerSecond, 11 * ticksPerSecond, -1);
    const auto moved = element("big");
    EXPECT_EQ(tarnvelle::JsonWriter::toCompact(moved["midiNotes"]), tarnvelle::JsonWriter::toCompact(notesJson));
    // The start moved from 0 to one second, so the new head must show 1000 ms while the notes read
    // the same as before.
    EXPECT_DOUBLE_EQ((double) moved["start"]["millis"], 1000.0);

    // Editing one note rebuilds the notes text.
    regions.upsertRegionMidiNotes("big", array({ jsonObject({ { "id", notesJson[0]["id"] }, { "pitch", 100 } }) }));
    // The notes were made without ids, so the edit uses the id found in the serialised text. Note
    // 0 goes from pitch 60 to 100, which a reused notes text would miss.
    EXPECT_EQ((int) element("big")["midiNotes"][0]["pitch"], 100);
}

TEST_F(RegionList, TempoAndPoolChangesRebuildWhatTheyAffect)
{
    const auto a = track(), m = track("midi");
    audio(a, 0, 1, "audio");
    midi(m, 1, 2, "midi");
    // Refreshes the list before looking, and gives an empty text for an unknown id.
    const auto textOf = [this](const juce::String& id) {
        regions.ensureRegionListElements();
        for (const auto& e : regions.getListElements())
            if (e.id == id)
                return e.text;
        return RegionManager::SharedText();
    };
    const auto audioText = textOf("audio"), midiText = textOf("midi");

    // A new pool entry renews the text of audio regions, even one using another clip. MIDI regions
    // keep their text object.
    importedClip("another");
    EXPECT_NE(textOf("audio"), audioText);
    EXPECT_EQ(textOf("midi"), midiText);

    engine.setTempo(60.0);
    // The region starts at 1920 ticks, which is 1000 ms at the initial tempo. At 60 beats a minute
    // the ticks stay and the same place falls at 2000 ms.
    EXPECT_DOUBLE_EQ((double) element("midi")["start"]["ticks"], 1920.0); // start beats stay
    EXPECT_DOUBLE_EQ((double) element("midi")["start"]["millis"], 2000.0);
}

TEST_F(RegionList, GetSomeJoinsRegionAndTrackMatchesOnceInListOrder)
{
    const auto t1 = track(), t2 = track();
    audio(t1, 0, 1, "a");
    audio(t2, 0, 1, "b");
    audio(t2, 2, 3, "c");
    // "c" matches by its id and by its track but counts once; "a" comes in by id and "b" by track,
    // which makes three. The empty track id adds nothing.
    const auto some = parse(regions.getRegionsJsonFor({ "a", "c" }, { t2, "" }));
    ASSERT_EQ(some.size(), 3);
    juce::StringArray ids;
    for (const auto& e : *some.getArray())
        ids.add(e["id"].toString());
    EXPECT_EQ(ids.joinIntoString(","), listedIds().joinIntoString(","));
}

//==============================================================================
using RegionPush = RegionFixture;

TEST_F(RegionPush, FullThenDeltasThenFullAgainAfterAReset)
{
    const auto t = track();
    audio(t, 0, 1, "a");
    audio(t, 3, 4, "b");
    audio(t, 6, 7, "c");

    auto first = parse(regions.nextRegionListPush().json);
    EXPECT_EQ((int) first["seq"], 1);
    EXPECT_EQ(first["full"].size(), 3);
    EXPECT_TRUE(regions.isRegionListPushCurrent());

    // Nothing changed: an empty delta without an order.
    auto empty = regions.nextRegionListPush();
    EXPECT_FALSE(empty.full);
    EXPECT_EQ(empty.json, R"({"seq":2,"base":1,"upserts":[],"removed":[]})");

    regions.setRegionGain("b", -3.0);
    EXPECT_FALSE(regions.isRegionListPushCurrent());
    auto delta = parse(regions.nextRegionListPush().json);
    // The empty delta took number 2, so it is the base here even though it carried no change.
    EXPECT_EQ((int) delta["base"], 2);
    ASSERT_EQ(delta["upserts"].size(), 1);
    EXPECT_EQ(delta["upserts"][0]["id"].toString(), "b");
    EXPECT_FALSE(delta.hasProperty("order"));

    regions.resetRegionListPush();
    auto full = parse(regions.nextRegionListPush().json);
    // A reset forces the full form but does not restart the numbering: this is the fourth push, so
    // its number is 4.
    EXPECT_EQ((int) full["seq"], 4);
    EXPECT_TRUE(full.hasProperty("full"));
}

TEST_F(RegionPush, DeletingUpsertsTheFormerNeighboursAndMovingIntoContactUpsertsBoth)
{
    const auto t = track();
    audio(t, 0, 1, "a");
    audio(t, 1, 2, "b");
    audio(t, 2, 3, "c");
    // Six regions out of contact bring the total to nine, so upserting two of the remaining eight
    // leaves the push a delta. With "a" and "c" alone, both would have changed.
    for (int i = 0; i < 6; ++i)
        audio(t, 10.0 + i * 2, 11.0 + i * 2, "far" + juce::String(i));
    regions.nextRegionListPush();

    ASSERT_TRUE(regions.deleteRegion("b"));
    auto delta = parse(regions.nextRegionListPush().json);
    EXPECT_EQ(tarnvelle::JsonWriter::toCompact(delta["removed"]), R"(["b"])");
    EXPECT_FALSE(delta["order"].toString().contains("\"b\""));
    EXPECT_EQ(delta["order"].size(), 8);
    juce::StringArray upserted;
    for (const auto& u : *delta["upserts"].getArray())
        upserted.add(u["id"].toString());
    EXPECT_EQ(upserted.joinIntoString(","), "a,c");

    // "c" now starts at 1000 ms, where "a" ends. Only "c" was moved, but "a" gains a right
    // neighbour id, so both texts change.
    regions.moveRegion("c", 1 * ticksPerSecond, 2 * ticksPerSecond, -1);
    auto touching = parse(regions.nextRegionListPush().json);
    EXPECT_EQ(touching["upserts"].size(), 2);
}

TEST_F(RegionPush, ChangingMostRegionsOrANewEditSendsTheFullForm)
{
    const auto t = track();
    for (int i = 0; i < 4; ++i)
        audio(t, i * 2.0, i * 2.0 + 1, "r" + juce::String(i));
    regions.nextRegionListPush();
    for (int i = 0; i < 4; ++i)
        regions.setRegionGain("r" + juce::String(i), -1.0 - i);
    // All four regions have a new gain, so the push turns into the full form instead of a delta
    // with four upserts.
    auto most = regions.nextRegionListPush();
    EXPECT_TRUE(most.full);

    engine.createNewEdit();
    auto afterNewEdit = parse(regions.nextRegionListPush().json);
    EXPECT_EQ(afterNewEdit["full"].size(), 0);
    // The numbering carries on across a new edit: two pushes came before, so the empty full list
    // is number 3.
    EXPECT_EQ((int) afterNewEdit["seq"], 3);
}

TEST_F(RegionPush, ReorderingTracksSendsOnlyTheOrder)
{
    const auto a = track(), b = track();
    audio(a, 0, 1, "x");
    audio(b, 0, 1, "y");
    regions.nextRegionListPush();
    const auto before = listedIds();
    auto& editState = engine.getEdit()->state;
    // Moves the second track in front of the first. Neither region's text changes, so the delta
    // has to carry the swap in its order alone.
    editState.moveChild(editState.indexOf(trackObject(b).state), editState.indexOf(trackObject(a).state), nullptr);
    auto delta = parse(regions.nextRegionListPush().json);
    EXPECT_EQ(delta["upserts"].size(), 0);
    EXPECT_EQ(delta["order"][0].toString(), before[1]);
    EXPECT_EQ(delta["order"][1].toString(), before[0]);
}
