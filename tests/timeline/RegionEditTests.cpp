/*
 * Exercises region editing through the region manager: creating, splitting, moving, transferring
 * and deleting regions, their crossfades and other properties, and the MIDI notes and controllers
 * they hold. A typical test places regions with the fixture's helpers, makes an edit, then
 * compares the JSON reply, the engine clip and the stored clip properties, since one edit has to
 * keep those three in step. Times given in ticks work out at 1920 per second and 960 per beat.
 * Tests of refused edits usually take the region's state first and compare it again afterwards, so
 * a half-applied edit fails them. The suite names are aliases of one fixture, so they group the
 * tests without changing the setup.
 */
#include "tests/timeline/RegionFixture.h"
#include "timeline/MidiContentJson.h"

using namespace tarnvelle::test;
namespace props = tarnvelle::props;

namespace
{
// The length test is needed beside the character test, because containsOnly also accepts an empty
// string. Capital letters fail, so an id written in upper-case hex is not taken for a generated
// one.
bool isHexId(const juce::String& id)
{
    return id.length() == 16 && id.containsOnly("0123456789abcdef");
}
} // namespace

using RegionCreation = RegionFixture;

// Repeating a create with an id in use hands back the existing region and ignores the new range,
// colour and gain. An id or track that cannot be used gives a void reply instead of an error
// object.
TEST_F(RegionCreation, IsIdempotentByRegionIdAndCreatesMissingAudioRegions)
{
    const auto t = track();
    audio(t, 0, 1, "r");
    const auto again = regions.createRegion(t, 5 * ticksPerSecond, 9 * ticksPerSecond, "clip-a", "ff0000", 0, 0, "r", false,
                                            0, 0, -3, 0, 0, 0, true);
    // The second call asked for 5 s to 9 s, but the region still ends at 1 s, and the track still
    // holds one clip.
    EXPECT_DOUBLE_EQ((double) again["end"]["millis"], 1000.0);
    EXPECT_EQ(trackObject(t).getClips().size(), 1);
    // A region also answers to its clip's item id written as a decimal number. The reply carries
    // the region's own id "r", not the number it was asked for by.
    const auto numeric = juce::String((juce::int64) clip("r").itemID.getRawID());
    EXPECT_EQ(regions.createRegion(t, 0, 1, "clip-a", {}, 0, 0, numeric, false, 0, 0, 0, 0, 0, 0, false)["id"].toString(), "r");

    // A source that is not in the pool still makes a region, flagged as missing. With no file to
    // measure, the clip length comes from the call: 3 * 1920 = 5760 ticks, reported as 3000 ms
    // although the region itself lasts 1 s.
    auto missing = regions.createRegion(t, 4 * ticksPerSecond, 5 * ticksPerSecond, "not-in-pool", {}, 0, 3 * ticksPerSecond,
                                        "m", false, 0, 0, 0, 0, 0, 0, false);
    EXPECT_TRUE((bool) missing["audioMissing"]);
    EXPECT_EQ(missing["clipId"].toString(), "not-in-pool");
    EXPECT_DOUBLE_EQ((double) missing["clipDuration"]["millis"], 3000.0);

    EXPECT_TRUE(regions.createRegion(t, 0, 1, "", {}, 0, 0, {}, false, 0, 0, 0, 0, 0, 0, false).isVoid());
    EXPECT_TRUE(regions.createRegion("404", 0, 1, "clip-a", {}, 0, 0, {}, false, 0, 0, 0, 0, 0, 0, false).isVoid());
}

// "long" covers 0 to 4 s and "placed" lands on 1 to 2 s, so "long" keeps 0 to 1 s and a new region
// takes 2 to 4 s. The right piece starts 2 s into the file, which keeps its audio at the same
// place on the timeline.
TEST_F(RegionCreation, PlacingOverTheMiddleSplitsTheOldRegion)
{
    const auto t = track();
    audio(t, 0, 4, "long");
    audio(t, 4, 5, "after", "clip-a", 100.0);
    // Without this crossfade in place first, the later check that "after" has lost it would pass
    // without proving anything.
    ASSERT_TRUE(has("after", props::tarnvelleCrossfadeInMs));
    audio(t, 1, 2, "placed");

    const auto ids = listedIds();
    ASSERT_EQ(ids.size(), 4);
    EXPECT_DOUBLE_EQ(clip("long").getPosition().getEnd().inSeconds(), 1.0);
    // The right piece gets a generated id, so it is found by ruling out the three known ones.
    juce::String rightId;
    for (const auto& id : ids)
        if (id != "long" && id != "after" && id != "placed")
            rightId = id;
    EXPECT_TRUE(rightId.startsWith("region-"));
    EXPECT_DOUBLE_EQ(clip(rightId).getPosition().getStart().inSeconds(), 2.0);
    EXPECT_DOUBLE_EQ(clip(rightId).getPosition().getOffset().inSeconds(), 2.0);
    EXPECT_FALSE(has(rightId, props::tarnvelleCrossfadeOutMs));
    EXPECT_FALSE(has("after", props::tarnvelleCrossfadeInMs)); // its left partner was cut
    EXPECT_DOUBLE_EQ(wave("after").getFadeIn().inSeconds(), 0.0);

    audio(t, 0, 1, "cover");
    EXPECT_EQ(regions.findClipByItemId("long"), nullptr); // exactly covered: gone
    audio(t, 2.5, 3.5, "inside");
    audio(t, 3.5, 4.5, "touch"); // starts where "inside" ends: "inside" is not cut
    EXPECT_DOUBLE_EQ(clip("inside").getPosition().getEnd().inSeconds(), 3.5);
}

// While a session is restored, regions arrive in an order the saved crossfades cannot rely on, and
// saved overlaps have to survive. So a crossfade without its left neighbour waits as pending, and
// placing a region cuts nothing.
TEST_F(RegionCreation, RestoreModeKeepsOverlapsAndPendingCrossfades)
{
    const auto t = track();
    regions.setRestoreMode(true);
    audio(t, 1, 2, "right", "clip-a", 100.0);
    EXPECT_DOUBLE_EQ(prop("right", props::tarnvelleCrossfadePendingMs), 100.0);
    EXPECT_FALSE(has("right", props::tarnvelleCrossfadeInMs));
    // "left" ends at 1 s, where "right" starts, so its arrival turns the pending 100 ms into a
    // real crossfade: the in half on "right", the out half on "left", and a 0.1 s fade on the
    // engine clip.
    audio(t, 0, 1, "left");
    EXPECT_FALSE(has("right", props::tarnvelleCrossfadePendingMs));
    EXPECT_DOUBLE_EQ(prop("right", props::tarnvelleCrossfadeInMs), 100.0);
    EXPECT_DOUBLE_EQ(prop("left", props::tarnvelleCrossfadeOutMs), 100.0);
    EXPECT_DOUBLE_EQ(wave("left").getFadeOut().inSeconds(), 0.1);

    audio(t, 0.5, 1.5, "overlapping");
    audio(t, 5, 6, "lonely", "clip-a", 50.0);
    // "overlapping" covers 0.5 to 1.5 s, across both neighbours, yet four regions remain because
    // nothing is cut in this mode.
    EXPECT_EQ(listedIds().size(), 4);
    // Leaving restore mode drops a crossfade that is still waiting, here that of "lonely", which
    // has no region ending at 5 s.
    regions.setRestoreMode(false);
    EXPECT_FALSE(has("lonely", props::tarnvelleCrossfadePendingMs));

    // Outside restore mode nothing waits: a crossfade requested without a left neighbour is stored
    // neither as real nor as pending.
    audio(t, 8, 9, "noPartner", "clip-a", 500.0);
    EXPECT_FALSE(has("noPartner", props::tarnvelleCrossfadeInMs));
    EXPECT_FALSE(has("noPartner", props::tarnvelleCrossfadePendingMs));
}

// Creating a region shortens a crossfade that is too long: 500 ms against a 0.3 s left neighbour
// becomes 300 ms. setCrossfade, by contrast, refuses an excessive length with an error, as the
// CrossfadeRules test shows.
TEST_F(RegionCreation, CrossfadeLongerThanTheShorterRegionIsCutAndANewLeftRegionGetsTheOutHalf)
{
    const auto t = track();
    audio(t, 0, 0.3, "short");
    audio(t, 0.3, 2.3, "long", "clip-a", 500.0);
    EXPECT_DOUBLE_EQ(prop("long", props::tarnvelleCrossfadeInMs), 300.0);

    regions.setCrossfade("long", 200.0);
    // A crossfade belongs to the junction of two regions, so removing the left one also takes the
    // in half off the right one.
    regions.deleteRegion("short");
    EXPECT_FALSE(has("long", props::tarnvelleCrossfadeInMs));
}

//==============================================================================
using RegionProperties = RegionFixture;

// A crossfade needs a left neighbour that ends at about the region's start. The 5 ms gap before
// "right" is accepted, while the 12 ms gap before "tenApart" is not.
TEST_F(RegionProperties, CrossfadeRules)
{
    const auto t = track();
    audio(t, 0, 2, "left");
    audio(t, 2.005, 2.5, "right");
    audio(t, 5, 6, "apart");
    audio(t, 6.012, 7, "tenApart");

    // "right" runs from 2.005 to 2.5 s, which is 495 ms and shorter than "left", so 495 is the
    // longest crossfade allowed and 496 is the first whole number refused.
    auto tooLong = regions.setCrossfade("right", 496.0);
    EXPECT_EQ(errorCode(tooLong), "VALIDATION");
    EXPECT_EQ(errorMessage(tooLong), "Crossfade duration (496 ms) exceeds maximum allowed (495 ms)");
    EXPECT_FALSE(has("right", props::tarnvelleCrossfadeInMs));

    auto ok = regions.setCrossfade("right", 495.0);
    EXPECT_DOUBLE_EQ((double) ok["crossfadeIn"]["millis"], 495.0);
    EXPECT_DOUBLE_EQ(prop("left", props::tarnvelleCrossfadeOutMs), 495.0);
    // The engine clip's fade-out is driven by the crossfade here, so it must not also be reported
    // as a fade the user set.
    EXPECT_FALSE(regions.serializeRegionAs(clip("left"), RegionManager::MidiContent::Full).hasProperty("fadeOut"));

    EXPECT_EQ(errorMessage(regions.setCrossfade("tenApart", 100.0)),
              "Cannot set a crossfade on region tenApart: no region on the same track ends where it starts");
    EXPECT_EQ(errorMessage(regions.setCrossfade("right", -1.0)), "Invalid crossfade duration -1 ms");
    // NaN compares false with every bound, so a plain range test would let it through. It has to
    // be refused as explicitly as a negative length.
    EXPECT_EQ(errorMessage(regions.setCrossfade("right", std::numeric_limits<double>::quiet_NaN())), "Invalid crossfade duration nan ms");

    // Zero is valid and removes the crossfade: both halves go, together with the fade it put on
    // the left clip.
    regions.setCrossfade("right", 0.0);
    EXPECT_FALSE(has("right", props::tarnvelleCrossfadeInMs));
    EXPECT_FALSE(has("left", props::tarnvelleCrossfadeOutMs));
    EXPECT_DOUBLE_EQ(wave("left").getFadeOut().inSeconds(), 0.0);

    const auto m = track("midi");
    midi(m, 0, 1, "m");
    // A MIDI region gets a void reply here, not a validation error.
    EXPECT_TRUE(regions.setCrossfade("m", 10.0).isVoid());
}

TEST_F(RegionProperties, FadesGainColourLinkGroupAndLoop)
{
    const auto t = track();
    audio(t, 0, 1, "r");
    regions.setRegionFade("r", 10.0, 20.0);
    // A negative length leaves that fade alone and zero clears it, so the fade-in stays at 10 ms
    // while the 20 ms fade-out goes.
    regions.setRegionFade("r", -1.0, 0.0);
    EXPECT_DOUBLE_EQ(wave("r").getFadeIn().inSeconds(), 0.01);
    EXPECT_DOUBLE_EQ(wave("r").getFadeOut().inSeconds(), 0.0);

    // Gain is clamped, not refused: 40 becomes 24 and -500 becomes -100.
    EXPECT_DOUBLE_EQ((double) regions.setRegionGain("r", 40.0)["clipGain"], 24.0);
    EXPECT_DOUBLE_EQ((double) regions.setRegionGain("r", -500.0)["clipGain"], -100.0);

    regions.setRegionColor("r", "00ff00");
    // An empty colour keeps the stored one, which comes back in upper case. An empty link group,
    // further down, does the opposite and removes the property.
    EXPECT_EQ(regions.setRegionColor("r", "")["color"].toString(), "00FF00");
    regions.setRegionLinkGroup("r", "g");
    EXPECT_EQ(clip("r").state[props::tarnvelleLinkGroupId].toString(), "g");
    regions.setRegionLinkGroup("r", "");
    EXPECT_FALSE(has("r", props::tarnvelleLinkGroupId));

    // With no length in ticks or milliseconds and none stored earlier, there is nothing to loop
    // over, so the clip stays unlooped even though looping was asked for.
    regions.setRegionLoop("r", true, 0, 0, true, true);
    EXPECT_FALSE(wave("r").isLooping());
    // 960 ticks make 0.5 s and 300 ms would make 0.3 s; the loop range checked next shows which
    // one was used.
    regions.setRegionLoop("r", true, 960, 300, false, true); // ticks win over ms
    EXPECT_DOUBLE_EQ(wave("r").getLoopRange().getLength().inSeconds(), 0.5);
    // Switching the loop off keeps its length of 960 ticks in the property. That is why the next
    // call can switch it on again with both lengths at zero.
    regions.setRegionLoop("r", false, 0, 0, true, false);
    EXPECT_FALSE(wave("r").isLooping());
    EXPECT_DOUBLE_EQ(prop("r", props::tarnvelleLoopLengthTicks), 960.0);
    regions.setRegionLoop("r", true, 0, 0, true, false);
    EXPECT_TRUE(wave("r").isLooping());

    EXPECT_TRUE(regions.setRegionFade("nope", 1, 1).isVoid());
}

// Pointing a region at another source keeps its id and gain and leaves one clip on the track. An
// unknown source gives a void reply.
TEST_F(RegionProperties, ClipIdTakesAndRealTimeProperties)
{
    const auto t = track();
    audio(t, 0, 1, "r");
    importedClip("clip-b", 3.0);
    regions.setRegionGain("r", -2.0);
    EXPECT_TRUE(regions.setRegionClipId("r", "unknown").isVoid());
    auto json = regions.setRegionClipId("r", "clip-b");
    EXPECT_EQ(json["id"].toString(), "r");
    EXPECT_EQ(json["clipId"].toString(), "clip-b");
    EXPECT_DOUBLE_EQ((double) json["clipGain"], -2.0);
    EXPECT_EQ(trackObject(t).getClips().size(), 1);

    const auto m = track("midi");
    midi(m, 0, 1, "single");
    // The error code tells two failures apart: a take index past the end is VALIDATION, while a
    // region that is not MIDI is NOT_FOUND, even for index 0.
    juce::String code;
    EXPECT_FALSE(regions.selectMidiTake("single", 0, code).isVoid());
    EXPECT_TRUE(regions.selectMidiTake("single", 1, code).isVoid());
    EXPECT_EQ(code, "VALIDATION");
    EXPECT_TRUE(regions.selectMidiTake("r", 0, code).isVoid());
    EXPECT_EQ(code, "NOT_FOUND");

    // An audio region takes no real-time properties. On a MIDI region an array is stored as sent,
    // and plain text leaves the region without the property, although the call before had stored
    // one.
    EXPECT_TRUE(regions.setRegionRealTimeProperties("r", jsonObject({})).isVoid());
    auto withArray = regions.setRegionRealTimeProperties("single", array({ 1, 2 }));
    EXPECT_EQ(tarnvelle::JsonWriter::toCompact(withArray["realTimeProperties"]), "[1,2]");
    EXPECT_FALSE(regions.setRegionRealTimeProperties("single", "text").hasProperty("realTimeProperties"));
}

//==============================================================================
using RegionTransfer = RegionFixture;

// A refused transfer must not move the region even in time. Each call asks for 2 s to 3 s, so a
// region still starting at 0 s shows that neither its track nor its position was touched first.
TEST_F(RegionTransfer, RefusalsLeaveTheRegionWhereItWas)
{
    const auto stereo = track("audio", 2), mono = track("audio", 1), instrument = track("midi");
    const auto bus = engine.createBusTrack("Bus", {}, 2).getProperty("id", {}).toString();
    audio(stereo, 0, 1, "a");
    midi(instrument, 0, 1, "m");

    struct Case
    {
        juce::String region, target, message;
    };
    // The order of these rules matters to the caller, who sees just one message. The mono case,
    // for instance, has matching track types and fails on the channel count alone.
    const Case cases[] = {
        { "a", instrument, "Cannot transfer region from audio track to instrument track." },
        { "m", stereo, "Cannot transfer region from instrument track to audio track." },
        { "a", bus, "Cannot move regions to bus tracks." },
        { "a", "999", "Cannot move regions to master tracks." },
        { "a", mono, "Cannot transfer region between tracks with different channel configurations." },
    };
    for (const auto& c : cases)
    {
        auto reply = regions.transferRegion(c.region, c.target, 2 * ticksPerSecond, 3 * ticksPerSecond);
        EXPECT_EQ(errorCode(reply), "VALIDATION") << c.message;
        EXPECT_EQ(errorMessage(reply), c.message);
        EXPECT_DOUBLE_EQ(clip(c.region).getPosition().getStart().inSeconds(), 0.0);
    }
    // An unknown target track and an unknown region both give a void reply, unlike the rule
    // violations above, which carry an error.
    EXPECT_TRUE(regions.transferRegion("a", "12345", 0, 1).isVoid());
    EXPECT_TRUE(regions.transferRegion("nope", stereo, 0, 1).isVoid());
}

// The engine can still refuse the clip on the target track after the transfer's own checks pass.
// The region must then be found on its source track at its old position, not lost between the two.
TEST_F(RegionTransfer, ATargetTrackAtItsClipLimitLeavesTheRegionIntact)
{
    const auto from = track("audio", 2), full = track("audio", 2);
    audio(from, 0, 1, "a");
    auto& fullTrack = trackObject(full);
    const auto limit = engine.getEngineBehaviour().getEditLimits().maxClipsInTrack;
    // The fillers go straight onto the track, past the region manager, and start at 100 s, clear
    // of the 2 to 3 s target. Placing the region therefore cannot cut one away and free a slot.
    for (int i = 0; i < limit; ++i)
        fullTrack.insertWaveClip("x", {}, { { audioengine::TimePosition::fromSeconds(100 + i),
                                              audioengine::TimePosition::fromSeconds(100.5 + i) }, {} });
    EXPECT_TRUE(regions.transferRegion("a", full, 2 * ticksPerSecond, 3 * ticksPerSecond).isVoid());
    EXPECT_EQ(clip("a").getClipTrack(), &trackObject(from));
    EXPECT_DOUBLE_EQ(clip("a").getPosition().getStart().inSeconds(), 0.0);

    const auto m1 = track("midi"), m2 = track("midi");
    midi(m1, 0, 1, "m");
    auto& fullMidi = trackObject(m2);
    for (int i = 0; i < limit; ++i)
        fullMidi.insertMIDIClip("x", { audioengine::TimePosition::fromSeconds(100 + i), audioengine::TimePosition::fromSeconds(100.5 + i) });
    EXPECT_TRUE(regions.transferRegion("m", m2, 2 * ticksPerSecond, 3 * ticksPerSecond).isVoid());
    EXPECT_EQ(clip("m").getClipTrack(), &trackObject(m1));
    EXPECT_DOUBLE_EQ(clip("m").getPosition().getStart().inSeconds(), 0.0);
}

// A full track refuses a new region with the limit named, not a bare null.
TEST_F(RegionCreation, AtATracksClipLimitANewRegionIsRefusedWithTheLimitNamed)
{
    // The limit is read from the engine, so the loop fills the track exactly whatever the limit
    // is.
    const auto limit = engine.getEngineBehaviour().getEditLimits().maxClipsInTrack;
    struct Case
    {
        const char* type;
        std::function<juce::var(const juce::String& trackId)> create;
    };
    const Case cases[] = {
        { "audio", [this](const juce::String& t) { return audio(t, 0, 1, "new-audio"); } },
        { "midi", [this](const juce::String& t) { return midi(t, 0, 1, "new-midi"); } },
    };
    for (const auto& c : cases)
    {
        const auto full = track(c.type);
        auto& fullTrack = trackObject(full);
        // MIDI clips fill the audio track as well, which shows that the limit counts clips of
        // either kind together.
        for (int i = 0; i < limit; ++i)
            fullTrack.insertMIDIClip("x", { audioengine::TimePosition::fromSeconds(100 + i),
                                            audioengine::TimePosition::fromSeconds(100.5 + i) });
        const auto reply = c.create(full);
        EXPECT_EQ(errorCode(reply), "INVALID_STATE") << c.type;
        // This number is written out while the loop above reads it from the engine, so changing
        // the engine's limit makes this line fail.
        EXPECT_EQ(errorMessage(reply), "A track holds at most 1500 regions") << c.type;
        EXPECT_EQ(fullTrack.getClips().size(), limit) << c.type;
    }
}

// A transfer may need a new clip on the other track, so everything that identifies the region to a
// client has to carry over: its region id, its gain and the ids of its notes.
TEST_F(RegionTransfer, KeepsIdsAndNoteIdsAcrossTracks)
{
    const auto s1 = track("audio", 2), s2 = track("audio", 2);
    audio(s1, 0, 1, "a");
    regions.setRegionGain("a", -4.0);
    auto moved = regions.transferRegion("a", s2, 2 * ticksPerSecond, 3 * ticksPerSecond);
    EXPECT_EQ(moved["id"].toString(), "a");
    // The reply gives the track id as a number while the fixture holds it as text, so both are
    // compared as 64-bit integers.
    EXPECT_EQ((juce::int64) moved["trackId"], s2.getLargeIntValue());
    EXPECT_DOUBLE_EQ((double) moved["clipGain"], -4.0);
    EXPECT_EQ(trackObject(s1).getClips().size(), 0);

    const auto m1 = track("midi"), m2 = track("midi");
    midi(m1, 0, 1, "m", array({ jsonObject({ { "id", "keep" } }) }));
    auto midiMoved = regions.transferRegion("m", m2, 0, ticksPerSecond);
    EXPECT_EQ(midiMoved["midiNotes"][0]["id"].toString(), "keep");
}

//==============================================================================
using RegionEdits = RegionFixture;

TEST_F(RegionEdits, LookupPrefersTheEarlierClipForAnIdThatIsAlsoAnItemId)
{
    const auto t = track();
    audio(t, 0, 1, "first");
    // The decimal form of a clip's raw item id works as a lookup key beside the region's own id,
    // so the string asked for below belongs to "first" even though a later region is requested
    // under it.
    const auto itemId = juce::String((juce::int64) clip("first").itemID.getRawID());
    audio(t, 2, 3, itemId);
    EXPECT_EQ(regions.findClipByItemId(itemId), &clip("first"));
}

// A split hands each half to the piece that touches the neighbour: the crossfade in stays on the
// left piece and the crossfade out goes to the right one. The new inner edge gets neither.
TEST_F(RegionEdits, SplittingAnAudioRegionMovesTheHalvesAndAFailedSplitChangesNothing)
{
    const auto t = track();
    audio(t, 0, 1, "left");
    audio(t, 1, 3, "mid", "clip-a", 100.0);
    audio(t, 3, 4, "right");
    regions.setCrossfade("right", 200.0);
    regions.setRegionLinkGroup("mid", "g");

    // The cut at 1.05 s leaves a left piece of 50 ms, too short for the 100 ms crossfade, which
    // shrinks to 50. The right piece keeps the full 200 ms and starts 0.05 s further into the
    // file.
    auto pieces = regions.splitRegion("mid", 1.05 * ticksPerSecond, {}, {});
    ASSERT_EQ(pieces.size(), 2);
    const auto rightId = pieces[1]["id"].toString();
    EXPECT_EQ(pieces[0]["id"].toString(), "mid");
    EXPECT_TRUE(rightId.startsWith("region-"));
    EXPECT_NEAR(prop("mid", props::tarnvelleCrossfadeInMs), 50.0, 1e-9); // cut to the left piece's length
    EXPECT_FALSE(has("mid", props::tarnvelleCrossfadeOutMs));
    EXPECT_FALSE(has(rightId, props::tarnvelleCrossfadeInMs));
    EXPECT_DOUBLE_EQ(prop(rightId, props::tarnvelleCrossfadeOutMs), 200.0);
    // The link group stays with the piece that keeps the id. Splitting a MIDI region differs:
    // there both pieces lose it.
    EXPECT_TRUE(has("mid", props::tarnvelleLinkGroupId));
    EXPECT_FALSE(has(rightId, props::tarnvelleLinkGroupId));
    EXPECT_NEAR(clip(rightId).getPosition().getOffset().inSeconds(), 0.05, 1e-9);

    // "mid" starts at exactly 1 s, so this cut would make an empty left piece.
    EXPECT_TRUE(regions.splitRegion("mid", 1.0 * ticksPerSecond, {}, {}).isVoid()); // at the start
    auto named = regions.splitRegion(rightId, 2 * ticksPerSecond, "L", "R");
    EXPECT_EQ(named[0]["id"].toString(), "L");
    EXPECT_EQ(named[1]["id"].toString(), "R");

    // At the track's clip limit the engine refuses the new piece: nothing changes.
    const auto full = track();
    audio(full, 0, 10, "whole");
    // A split has to take the fade-out off the left piece, so a fade set here reveals whether a
    // refused split puts it back.
    wave("whole").setFadeOut(audioengine::TimeDuration::fromSeconds(0.5));
    auto& fullTrack = trackObject(full);
    const auto limit = engine.getEngineBehaviour().getEditLimits().maxClipsInTrack;
    // Counting starts at the clips already present, so "whole" takes one of the places and the
    // track ends exactly at the limit.
    for (int i = fullTrack.getClips().size(); i < limit; ++i)
        fullTrack.insertWaveClip("x", {}, { { audioengine::TimePosition::fromSeconds(100 + i),
                                              audioengine::TimePosition::fromSeconds(100.5 + i) }, {} });
    auto refused = regions.splitRegion("whole", 5 * ticksPerSecond, {}, {});
    EXPECT_EQ(errorCode(refused), "INVALID_STATE");
    EXPECT_EQ(errorMessage(refused), "Region could not be split");
    // A split at 5 s that stopped halfway would leave the region ending at 5 s, or without its
    // fade.
    EXPECT_DOUBLE_EQ(clip("whole").getPosition().getEnd().inSeconds(), 10.0);
    EXPECT_DOUBLE_EQ(wave("whole").getFadeOut().inSeconds(), 0.5);
}

// Both pieces hold the full note list: n1 lies at 2880 ticks, or 1.5 s, after the cut at 1 s, yet
// index 1 is n1 in each. A piece is thus a window onto the same notes, and equal note ids in two
// regions are expected.
TEST_F(RegionEdits, SplittingAMidiRegionKeepsNoteIdsOnBothPiecesAndDropsTheLinkGroup)
{
    const auto t = track("midi");
    midi(t, 0, 2, "m", array({ jsonObject({ { "id", "n0" }, { "startTicks", 0 } }), jsonObject({ { "id", "n1" }, { "startTicks", 2880 } }) }));
    regions.setRegionLinkGroup("m", "g");
    auto pieces = regions.splitRegion("m", 1 * ticksPerSecond, {}, "m-right");
    ASSERT_EQ(pieces.size(), 2);
    EXPECT_EQ(pieces[1]["id"].toString(), "m-right");
    EXPECT_EQ(pieces[0]["midiNotes"][1]["id"].toString(), "n1");
    EXPECT_EQ(pieces[1]["midiNotes"][1]["id"].toString(), "n1");
    EXPECT_FALSE(pieces[0].hasProperty("linkGroupId"));
    EXPECT_FALSE(pieces[1].hasProperty("linkGroupId"));

    // An offset of -1 keeps the current one. The moved right piece still lists n0, which lies
    // before its window.
    regions.moveRegion("m-right", 4 * ticksPerSecond, 5 * ticksPerSecond, -1);
    EXPECT_EQ(element("m-right")["midiNotes"][0]["id"].toString(), "n0");
}

TEST_F(RegionEdits, MovesRepairJunctionsAndBatchesKeepPairsMovedTogether)
{
    const auto t = track();
    audio(t, 0, 1, "l");
    audio(t, 1, 2, "r", "clip-a", 100.0);
    ASSERT_DOUBLE_EQ(prop("l", props::tarnvelleCrossfadeOutMs), 100.0);

    // Both regions shift by 10 s, so their junction exists again once the batch is done. Repairing
    // crossfades after each single move would break it midway. The unknown "ghost" is skipped
    // without stopping the others.
    regions.moveRegionsBatch(array({ jsonObject({ { "regionId", "l" }, { "startTicks", 10 * ticksPerSecond }, { "endTicks", 11 * ticksPerSecond } }),
                                     jsonObject({ { "regionId", "r" }, { "startTicks", 11 * ticksPerSecond }, { "endTicks", 12 * ticksPerSecond } }),
                                     jsonObject({ { "regionId", "ghost" }, { "startTicks", 0 }, { "endTicks", 1 } }) }));
    EXPECT_DOUBLE_EQ(prop("r", props::tarnvelleCrossfadeInMs), 100.0);
    EXPECT_DOUBLE_EQ(prop("l", props::tarnvelleCrossfadeOutMs), 100.0);

    // Moved on its own, "r" no longer starts where "l" ends, so both halves go, and so does the
    // fade on the engine clip.
    regions.moveRegionsBatch(array({ jsonObject({ { "regionId", "r" }, { "startTicks", 20 * ticksPerSecond }, { "endTicks", 21 * ticksPerSecond } }) }));
    EXPECT_FALSE(has("r", props::tarnvelleCrossfadeInMs));
    EXPECT_FALSE(has("l", props::tarnvelleCrossfadeOutMs));
    EXPECT_DOUBLE_EQ(wave("l").getFadeOut().inSeconds(), 0.0);

    // A batch never lets its own regions cut each other.
    regions.moveRegionsBatch(array({ jsonObject({ { "regionId", "l" }, { "startTicks", 20 * ticksPerSecond }, { "endTicks", 21.5 * ticksPerSecond } }),
                                     jsonObject({ { "regionId", "r" }, { "startTicks", 21 * ticksPerSecond }, { "endTicks", 22 * ticksPerSecond } }) }));
    // The two overlap from 21 to 21.5 s. Cutting as in a single move would have altered one of
    // them, depending on their order in the batch.
    EXPECT_EQ(listedIds().size(), 2);

    // A single move cuts what it lands on, and keeps the offset unless told.
    audio(t, 30, 34, "under");
    regions.moveRegion("r", 31 * ticksPerSecond, 32 * ticksPerSecond, -1);
    // "r" lands on 31 to 32 s inside "under", which covers 30 to 34 s and is split in two. With
    // "l" and "r" that makes four regions.
    EXPECT_EQ(listedIds().size(), 4);
    // The last argument is the new offset into the file, in ticks: 960 makes 0.5 s. The -1 in the
    // move before kept the old one.
    regions.moveRegion("r", 40 * ticksPerSecond, 41 * ticksPerSecond, 960);
    EXPECT_DOUBLE_EQ(clip("r").getPosition().getOffset().inSeconds(), 0.5);

    // A batch sets the offset it is given (undo puts a cut region's file back) and keeps it when none is.
    regions.moveRegionsBatch(array({ jsonObject({ { "regionId", "r" }, { "startTicks", 50 * ticksPerSecond }, { "endTicks", 51 * ticksPerSecond }, { "clipStartOffsetTicks", 480 } }) }));
    EXPECT_DOUBLE_EQ(clip("r").getPosition().getOffset().inSeconds(), 0.25);
    EXPECT_DOUBLE_EQ(clip("r").getPosition().getStart().inSeconds(), 50.0);
    regions.moveRegionsBatch(array({ jsonObject({ { "regionId", "r" }, { "startTicks", 52 * ticksPerSecond }, { "endTicks", 53 * ticksPerSecond } }) }));
    EXPECT_DOUBLE_EQ(clip("r").getPosition().getOffset().inSeconds(), 0.25);
}

// The muted flag is present in the JSON just while it is true, so a client must read a missing key
// as not muted.
TEST_F(RegionEdits, MuteAndDelete)
{
    const auto t = track();
    audio(t, 0, 1, "l");
    audio(t, 1, 2, "r", "clip-a", 100.0);
    EXPECT_TRUE((bool) regions.setRegionMute("l", true)["muted"]);
    EXPECT_FALSE(regions.setRegionMute("l", false).hasProperty("muted"));

    // Deleting works on the surviving neighbour too: the in half and its fade come off "r". The
    // second half of the test removes the right region and checks the left one the same way.
    EXPECT_TRUE(regions.deleteRegion("l"));
    EXPECT_FALSE(has("r", props::tarnvelleCrossfadeInMs));
    EXPECT_DOUBLE_EQ(wave("r").getFadeIn().inSeconds(), 0.0);
    EXPECT_FALSE(regions.deleteRegion("l"));

    audio(t, 5, 6, "a");
    audio(t, 6, 7, "b", "clip-a", 100.0);
    EXPECT_TRUE(regions.deleteRegion("b"));
    EXPECT_FALSE(has("a", props::tarnvelleCrossfadeOutMs));
    EXPECT_DOUBLE_EQ(wave("a").getFadeOut().inSeconds(), 0.0);
}

//==============================================================================
using MidiEdits = RegionFixture;

// A region is made in one pass, sorted once: what adding the notes one by one
// gave, by beat with equal beats in the given order, the first holder of a
// repeated id keeping it and every other note a fresh id of its own.
TEST_F(MidiEdits, ARegionMadeInOnePassOrdersNotesAndClaimsIdsAsOneByOne)
{
    // Equal starts keep the order sent, so the notes at 0 come out as pitches 2, 3, 5 and those at
    // 960 as 1, 4. Ids are claimed in the order sent, before sorting: pitch 1 keeps "a", although
    // pitch 3 with the same id ends up ahead of it.
    const auto t = track("midi");
    const auto made = midi(t, 0, 4, "m", parse(R"([{"id": "a", "startTicks": 960, "pitch": 1}, {"id": "b", "startTicks": 0, "pitch": 2},
        {"id": "a", "startTicks": 0, "pitch": 3}, {"startTicks": 960, "pitch": 4}, {"id": "", "startTicks": 0, "pitch": 5}])"));
    const auto& notes = made["midiNotes"];
    ASSERT_EQ(notes.size(), 5) << tarnvelle::JsonWriter::toCompact(made);
    juce::StringArray pitches, ids;
    for (int i = 0; i < notes.size(); ++i)
    {
        pitches.add(notes[i]["pitch"].toString());
        ids.add(notes[i]["id"].toString());
    }
    EXPECT_EQ(pitches.joinIntoString(","), "2,3,5,1,4");
    EXPECT_EQ(ids[0], "b");
    EXPECT_EQ(ids[3], "a");
    // These are the repeated "a", the empty id and the missing id. A fresh id also carries the
    // digit 4 at index 12.
    for (const int fresh : { 1, 2, 4 })
        EXPECT_TRUE(isHexId(ids[fresh]) && ids[fresh][12] == '4') << ids[fresh];
    auto distinct = ids;
    distinct.removeDuplicates(false);
    EXPECT_EQ(distinct.size(), 5) << ids.joinIntoString(",");

    // Controllers as well, by beat; a repeated id is claimed once.
    const auto withControllers = regions.createMidiRegion(t, 8 * ticksPerSecond, 9 * ticksPerSecond, {}, {}, "c", false, 0, 0,
        parse(R"([{"id": "x", "type": "cc", "controller": 7, "value": 1, "ticks": 480}, {"id": "x", "type": "cc", "controller": 7, "value": 2, "ticks": 0}])"),
        {}, {}, -1, {}, false, 0, false);
    const auto& controllers = withControllers["midiControllers"];
    ASSERT_EQ(controllers.size(), 2) << tarnvelle::JsonWriter::toCompact(withControllers);
    // Value 2 was sent second but lies at tick 0, so it comes first. The id "x" stays with value
    // 1, which claimed it first in the order sent, so value 2 gets a fresh one.
    EXPECT_EQ((int) controllers[0]["value"], 2);
    EXPECT_EQ(controllers[1]["id"].toString(), "x");
    EXPECT_TRUE(isHexId(controllers[0]["id"].toString())) << controllers[0]["id"].toString();
}

// Notes written into a region in one batch land as adding them one by one
// put them: by beat, earlier notes and then the batch in its given order at
// equal beats, a repeated id claimed once, whatever order the batch comes in.
TEST_F(MidiEdits, BatchesInAnyOrderAreOrderedAndClaimIdsAsOneByOne)
{
    const auto batch = parse(R"([{"id": "c", "startTicks": 2880, "pitch": 1}, {"id": "a", "startTicks": 960, "pitch": 2},
        {"startTicks": 0, "pitch": 3}, {"id": "d", "startTicks": 1920, "pitch": 4}, {"id": "c", "startTicks": 960, "pitch": 5},
        {"id": "e", "startTicks": 0, "pitch": 6}])");
    // Generated ids differ from run to run, so they are written as "fresh" to let one expected
    // string cover pitches and ids.
    const auto notesOf = [](const juce::Array<audioengine::MidiNote*>& notes) {
        juce::StringArray pitches, ids;
        for (auto* note : notes)
        {
            pitches.add(juce::String(note->getNoteNumber()));
            const auto id = tarnvelle::midijson::midiNoteIdOf(*note);
            ids.add(isHexId(id) ? "fresh" : id);
        }
        return pitches.joinIntoString(",") + " " + ids.joinIntoString(",");
    };
    struct Case
    {
        const char* edit;
        const char* expected;
    };
    // In the append case the region already holds "a" at 0 and "b" at 1920, so the batch's own "a"
    // gets a fresh id, and pitch 11 stays ahead of pitch 4 at 1920. Set and playback start from an
    // empty list, so there the batch's "a" is kept.
    const Case cases[] = {
        { "set", "3,6,2,5,4,1 fresh,e,a,fresh,d,c" },
        { "append", "10,3,6,2,5,11,4,1 a,fresh,e,fresh,fresh,b,d,c" },
        { "playback", "3,6,2,5,4,1 fresh,e,a,fresh,d,c" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.edit);
        const juce::String id(c.edit);
        const auto t = track("midi");
        midi(t, 0, 4, id, parse(R"([{"id": "a", "startTicks": 0, "pitch": 10}, {"id": "b", "startTicks": 1920, "pitch": 11}])"));
        auto& clipOfRegion = dynamic_cast<audioengine::MidiClip&>(clip(id));
        // A controller in the sequence makes sure that a note batch copes with a list that holds
        // more than notes.
        regions.setRegionMidiControllers(id, parse(R"([{"type": "cc", "controller": 7, "value": 3, "ticks": 960}])"));
        if (id == "set")
            regions.setRegionMidiNotes(id, batch);
        else if (id == "append")
            regions.appendRegionMidiNotes(id, batch);
        else
            regions.setRegionPlaybackMidi(array({ jsonObject({ { "regionId", id }, { "midiNotes", batch } }) }));
        // Playback notes live in a list of their own, beside the sequence that the other two edits
        // change.
        auto& list = id == "playback" ? *clipOfRegion.getPlaybackMidiList() : clipOfRegion.getSequence();
        EXPECT_EQ(notesOf(list.getNotes()), juce::String(c.expected));
        // The children hold the notes in that order too, as a saved session keeps them.
        juce::Array<audioengine::MidiNote*> children;
        // getNoteFor returns null for a child that is not a note, such as the controller, so those
        // children are passed over.
        for (const auto& child : list.state)
            if (auto* note = list.getNoteFor(child))
                children.add(note);
        EXPECT_EQ(notesOf(children), juce::String(c.expected));
        // The strings above show every generated id as "fresh", so two equal ones would slip
        // through. Counting the distinct raw ids catches them.
        auto distinct = juce::StringArray();
        for (auto* note : list.getNotes())
            distinct.addIfNotAlreadyThere(tarnvelle::midijson::midiNoteIdOf(*note));
        EXPECT_EQ(distinct.size(), list.getNumNotes());
    }
}

// An id that is already taken means different things to the two calls: append adds a second note
// under a fresh id, while upsert changes the note that holds it.
TEST_F(MidiEdits, AppendUpsertAndDeleteKeepIdsStable)
{
    const auto t = track("midi");
    midi(t, 0, 4, "m", array({ jsonObject({ { "id", "a" }, { "pitch", 60 }, { "startTicks", 0 } }) }));

    auto appended = regions.appendRegionMidiNotes("m", array({ jsonObject({ { "id", "a" }, { "pitch", 62 }, { "startTicks", 960 } }) }));
    EXPECT_EQ(appended["midiNotes"][0]["id"].toString(), "a");
    EXPECT_TRUE(isHexId(appended["midiNotes"][1]["id"].toString()));

    // By pitch and start (within 0.001 beat) without an id; 0.002 beat away is a new note.
    regions.upsertRegionMidiNotes("m", array({ jsonObject({ { "pitch", 60 }, { "startTicks", 0.96 }, { "velocity", 10 } }) }));
    // 0.96 ticks are 0.001 of a 960-tick beat, just within reach of the note at 0, so it is
    // updated and the count stays at 2. The next note, at 2.88, lies outside that reach and is
    // added.
    EXPECT_EQ(dynamic_cast<audioengine::MidiClip&>(clip("m")).getSequence().getNumNotes(), 2);
    regions.upsertRegionMidiNotes("m", array({ jsonObject({ { "pitch", 60 }, { "startTicks", 2.88 } }) }));
    EXPECT_EQ(dynamic_cast<audioengine::MidiClip&>(clip("m")).getSequence().getNumNotes(), 3);

    // "a" is found by id although its pitch changes from 60 to 100. Matching by pitch first would
    // miss it and add a second note.
    auto upserted = regions.upsertRegionMidiNotes("m", array({ jsonObject({ { "id", "a" }, { "pitch", 100 }, { "startTicks", 0 } }),
                                                              jsonObject({ { "id", "new" }, { "pitch", 50 }, { "startTicks", 3000 } }) }));
    ASSERT_EQ(upserted["midiNotes"].size(), 4) << tarnvelle::JsonWriter::toCompact(upserted);
    EXPECT_EQ((int) upserted["midiNotes"][0]["pitch"], 100);
    EXPECT_EQ(upserted["midiNotes"][0]["id"].toString(), "a");
    EXPECT_EQ(upserted["midiNotes"][3]["id"].toString(), "new");

    // The first key matches by pitch and start. The empty one names no note and removes nothing,
    // so the count drops from 4 to 3.
    regions.deleteRegionMidiNotes("m", array({ jsonObject({ { "pitch", 60 }, { "startTicks", 2.88 } }), jsonObject({}) }));
    EXPECT_EQ(dynamic_cast<audioengine::MidiClip&>(clip("m")).getSequence().getNumNotes(), 3);
    auto afterDelete = regions.deleteRegionMidiNotes("m", array({ jsonObject({ { "id", "a" } }) }));
    EXPECT_EQ(afterDelete["midiNotes"].size(), 2);

    // Content that is not an array and a region that does not exist are refused with a void reply.
    // Void content passed to setRegionMidiNotes, two lines down, is valid and empties the region.
    EXPECT_TRUE(regions.appendRegionMidiNotes("m", "not an array").isVoid());
    EXPECT_TRUE(regions.setRegionMidiNotes("nope", {}).isVoid());
    EXPECT_EQ(regions.setRegionMidiNotes("m", {})["midiNotes"].size(), 0);
}

// Replacing the controllers must leave events alone that these edits do not manage. The SysEx
// event is put straight into the sequence to stand for them, and it outlives even an empty
// controller list.
TEST_F(MidiEdits, ControllersReplaceOnlyTheManagedKindsAndPlaybackMidiIsSeparate)
{
    const auto t = track("midi");
    midi(t, 0, 4, "m", array({ jsonObject({ { "pitch", 60 } }) }));
    auto& list = dynamic_cast<audioengine::MidiClip&>(clip("m")).getSequence();
    list.addSysExEvent(juce::MidiMessage::createSysExMessage("\x01\x02", 2), audioengine::BeatPosition::fromBeats(1), nullptr);

    auto json = regions.setRegionMidiControllers("m", array({ jsonObject({ { "type", "pitchBend" }, { "value", 8191 }, { "id", "pb" } }),
                                                             jsonObject({ { "type", "cc" }, { "controller", 7 }, { "value", 3 } }) }));
    ASSERT_EQ(json["midiControllers"].size(), 2);
    // Pitch bend travels as a signed value from -8192 to 8191, so the top of the range has to come
    // back unshifted.
    EXPECT_EQ((int) json["midiControllers"][0]["value"], 8191);
    EXPECT_EQ(json["midiControllers"][0]["id"].toString(), "pb");
    regions.setRegionMidiControllers("m", array({}));
    EXPECT_EQ(list.getNumControllerEvents(), 0);
    EXPECT_EQ(list.getSysexEvents().size(), 1);

    const auto a = track();
    audio(a, 0, 1, "audio");
    // Called before the edit, so that the later check shows the playback change making the pushed
    // region list out of date.
    regions.nextRegionListPush();
    auto reply = regions.setRegionPlaybackMidi(array({ jsonObject({ { "regionId", "m" }, { "midiNotes", array({ jsonObject({ { "pitch", 70 } }) }) } }),
                                                       jsonObject({ { "regionId", "audio" }, { "clear", true } }),
                                                       jsonObject({ { "regionId", "nope" } }) }));
    // Just the MIDI region counts: the audio region and the unknown id are skipped without an
    // error.
    EXPECT_EQ((int) reply["applied"], 1);
    EXPECT_TRUE((bool) element("m")["hasPlaybackMidi"]);
    // The region still lists its own pitch 60, not the playback pitch 70, so a client never sees
    // playback notes as the notes to edit.
    EXPECT_EQ((int) element("m")["midiNotes"][0]["pitch"], 60);
    EXPECT_FALSE(regions.isRegionListPushCurrent());
    // Clearing twice counts as two applied operations, though the second finds nothing left to
    // clear.
    EXPECT_EQ((int) regions.setRegionPlaybackMidi(array({ jsonObject({ { "regionId", "m" }, { "clear", true } }),
                                                          jsonObject({ { "regionId", "m" }, { "clear", true } }) }))["applied"],
              2);
    EXPECT_FALSE(element("m").hasProperty("hasPlaybackMidi"));
}

// A controller the region cannot hold as sent is refused, as a note off the
// timeline is; nothing is dropped or clamped, and the region keeps what it had.
TEST_F(MidiEdits, ControllersOutsideMidiRangesAreRefusedAndTheRegionKeepsItsOwn)
{
    const auto t = track("midi");
    midi(t, 0, 4, "m", array({}));
    // This valid controller comes first in every payload below. The message must therefore name
    // index 1, and the region must not end up with the valid part of a refused list.
    const auto kept = jsonObject({ { "type", "cc" }, { "controller", 1 }, { "value", 64 }, { "id", "kept" } });
    ASSERT_EQ(regions.setRegionMidiControllers("m", array({ kept }))["midiControllers"].size(), 1);
    const auto before = juce::JSON::toString(element("m")["midiControllers"]);

    struct Case
    {
        juce::var controller;
        const char* message;
    };
    // The value range depends on the type: 200 is too high for "cc" but would fit "pitchBend". A
    // missing controller number or type is refused with the same message as a wrong one, so
    // neither has a default here.
    const Case cases[] = {
        { jsonObject({ { "type", "cc" }, { "controller", 999 }, { "value", 1 } }), "midiControllers[1].controller must be between 0 and 127" },
        { jsonObject({ { "type", "cc" }, { "controller", 7 }, { "value", 1 }, { "channel", 40 } }),
          "midiControllers[1].channel must be between 0 and 15" },
        { jsonObject({ { "type", "pitchBend" }, { "value", 99999 } }), "midiControllers[1].value must be between -8192 and 8191" },
        { jsonObject({ { "type", "cc" }, { "controller", 7 }, { "value", 200 } }), "midiControllers[1].value must be between 0 and 127" },
        { jsonObject({ { "type", "programChange" }, { "value", -1 } }), "midiControllers[1].value must be between 0 and 127" },
        { jsonObject({ { "type", "polyPressure" }, { "value", 3 } }), "midiControllers[1].controller must be between 0 and 127" },
        { jsonObject({ { "type", "sysex" } }),
          "midiControllers[1].type must be \"cc\", \"polyPressure\", \"pitchBend\", \"channelPressure\" or \"programChange\"" },
        { jsonObject({ { "value", 3 } }),
          "midiControllers[1].type must be \"cc\", \"polyPressure\", \"pitchBend\", \"channelPressure\" or \"programChange\"" },
    };
    for (const auto& c : cases)
    {
        const auto reply = regions.setRegionMidiControllers("m", array({ kept, c.controller }));
        EXPECT_EQ(reply["error"]["code"].toString(), "VALIDATION") << c.message;
        EXPECT_EQ(reply["error"]["message"].toString(), c.message);
        EXPECT_EQ(juce::JSON::toString(element("m")["midiControllers"]), before) << c.message;
    }
}

//==============================================================================
using RegionInputChecks = RegionFixture;

// The whole batch is checked before a region moves. The good entry comes first on purpose: an
// implementation that checks as it goes would already have moved "a".
TEST_F(RegionInputChecks, ABatchWithOneUnusableEntryMovesNoRegion)
{
    const auto t = track();
    audio(t, 0, 1, "a");
    audio(t, 2, 3, "b");
    const auto before = regions.getAllRegionsJson();

    // The first entry is good; the second used to be stored (from -1e9 to
    // 1e308 ticks) or skipped while the first still moved.
    struct Case
    {
        const char* second;
        juce::String message;
    };
    // 1e308 is a finite double and fails the range, while 1e400 overflows to infinity and gets the
    // other message. The "ghost" entry shows that values are checked before the region is looked
    // up, so an unknown id does not excuse a bad start.
    const Case cases[] = {
        { R"({"regionId": "b", "startTicks": -1e9, "endTicks": 1e308})", "moves[1].startTicks must be between 0 and 1000000000" },
        { R"({"regionId": "b", "startTicks": 0, "endTicks": 1e308})", "moves[1].endTicks must be between 0 and 1000000000" },
        { R"({"regionId": "b", "startTicks": 0, "endTicks": 1e400})", "moves[1].endTicks must be a finite number" },
        { R"({"regionId": "b", "startTicks": "soon", "endTicks": 960})", "moves[1].startTicks must be a finite number" },
        { R"({"regionId": "b", "startTicks": 3840, "endTicks": 1920})", "moves[1].endTicks must not be before moves[1].startTicks" },
        { R"({"regionId": {"id": "b"}, "startTicks": 0, "endTicks": 960})", "moves[1].regionId must be a string" },
        { R"({"regionId": "ghost", "startTicks": -5, "endTicks": 960})", "moves[1].startTicks must be between 0 and 1000000000" },
        { R"({"regionId": "b", "startTicks": 0, "endTicks": 960, "clipStartOffsetTicks": "soon"})", "moves[1].clipStartOffsetTicks must be a finite number" },
        { "7", "moves[1] must be an object" },
    };
    for (const auto& c : cases)
    {
        // The first entry would take "a" to 10 s, since 19200 / 1920 = 10, far enough for a
        // partial move to show in the JSON.
        const auto moves = parse(R"([{"regionId": "a", "startTicks": 19200, "endTicks": 21120}, )" + juce::String(c.second) + "]");
        const auto reply = regions.moveRegionsBatch(moves);
        EXPECT_EQ(errorCode(reply), "VALIDATION") << c.second;
        EXPECT_EQ(errorMessage(reply), c.message) << c.second;
        EXPECT_EQ(regions.getAllRegionsJson(), before) << c.second;
    }
}

// Lookups accept a region's id or its clip's item id, so a new piece must clash with neither. An
// empty id in the table lets the left piece keep "a".
TEST_F(RegionInputChecks, ASplitNeverLeavesTwoRegionsWithOneId)
{
    const auto t = track();
    audio(t, 0, 2, "a");
    audio(t, 3, 4, "taken");
    const auto takenItemId = juce::String((juce::int64) clip("taken").itemID.getRawID());
    const auto ownItemId = juce::String((juce::int64) clip("a").itemID.getRawID());
    const auto before = regions.getAllRegionsJson();

    struct Case
    {
        juce::String leftId, rightId, refused;
    };
    const Case cases[] = {
        { {}, "taken", "taken" },     // another region's id
        { {}, takenItemId, takenItemId }, // another region's item id
        { {}, "a", "a" },             // the left piece keeps "a"
        { {}, ownItemId, ownItemId },  // the left piece still answers to it
        { "x", "x", "x" },
        { "taken", "fresh", "taken" },
    };
    for (const auto& c : cases)
    {
        // The same region is split in each round, which works because a refused split leaves it
        // whole.
        const auto reply = regions.splitRegion("a", 1 * ticksPerSecond, c.leftId, c.rightId);
        EXPECT_EQ(errorCode(reply), "VALIDATION") << c.leftId << "/" << c.rightId;
        EXPECT_EQ(errorMessage(reply), "Region ID already in use: " + c.refused) << c.leftId << "/" << c.rightId;
        EXPECT_EQ(regions.getAllRegionsJson(), before) << c.leftId << "/" << c.rightId;
    }

    // The region's own id is free for the right piece once the left one gives it up.
    const auto pieces = regions.splitRegion("a", 1 * ticksPerSecond, "a-left", "a");
    ASSERT_EQ(pieces.size(), 2) << tarnvelle::JsonWriter::toCompact(pieces);
    EXPECT_EQ(pieces[0]["id"].toString(), "a-left");
    EXPECT_EQ(pieces[1]["id"].toString(), "a");
    auto ids = listedIds();
    ids.sort(false);
    EXPECT_EQ(ids.joinIntoString(","), "a,a-left,taken");
}

// A refused edit has to leave notes and controllers as they were, so both are filled in before the
// snapshot is taken.
TEST_F(RegionInputChecks, UnusableMidiContentIsRefusedByItsPathAndChangesNothing)
{
    const auto t = track("midi");
    midi(t, 0, 4, "m", array({ jsonObject({ { "id", "n0" }, { "pitch", 60 }, { "startTicks", 0 } }) }));
    regions.setRegionMidiControllers("m", parse(R"([{"type": "cc", "controller": 7, "value": 5, "id": "c0"}])"));
    const auto before = tarnvelle::JsonWriter::toCompact(element("m"));

    using Edit = juce::var (RegionManager::*)(const juce::String&, const juce::var&);
    struct Case
    {
        Edit edit;
        const char* payload;
        juce::String message;
    };
    // These edits share one signature, so a member pointer lets a single table drive them all.
    const Edit set = &RegionManager::setRegionMidiNotes, append = &RegionManager::appendRegionMidiNotes,
               upsert = &RegionManager::upsertRegionMidiNotes;
    // The path in a message uses the name of the call's own argument, such as noteKeys for a
    // delete, and the index of the bad entry. An empty object is a valid note, which is why {} can
    // fill index 0. Controllers accept negative ticks down to -1000000000, while notes must start
    // at 0 or later.
    const Case cases[] = {
        { set, R"([{"startTicks": -1}])", "midiNotes[0].startTicks must be between 0 and 1000000000" },
        { append, R"([{"startTicks": 1e308}])", "midiNotes[0].startTicks must be between 0 and 1000000000" },
        { upsert, R"([{"id": "n0", "durationTicks": 1e400}])", "midiNotes[0].durationTicks must be a finite number" },
        { set, R"([{}, {"durationTicks": "long"}])", "midiNotes[1].durationTicks must be a finite number" },
        { append, R"([{"pitch": "C4"}])", "midiNotes[0].pitch must be a finite number" },
        { upsert, R"([{"velocity": 1e400}])", "midiNotes[0].velocity must be a finite number" },
        { set, R"([5])", "midiNotes[0] must be an object" },
        { append, R"([{"id": {"a": 1}}])", "midiNotes[0].id must be a string" },
        { set, R"([{"muted": "yes"}])", "midiNotes[0].muted must be true or false" },
        { append, R"([{"performance": {"startTicks": "x"}}])", "midiNotes[0].performance.startTicks must be a finite number" },
        // Values MIDI cannot hold are refused as the controllers' are, never clamped.
        { set, R"([{"pitch": 144}])", "midiNotes[0].pitch must be between 0 and 127" },
        { set, R"([{}, {"velocity": 255}])", "midiNotes[1].velocity must be between 0 and 127" },
        { append, R"([{"pitch": -1}])", "midiNotes[0].pitch must be between 0 and 127" },
        { upsert, R"([{"id": "n0", "velocity": -4}])", "midiNotes[0].velocity must be between 0 and 127" },
        { append, R"([{"channel": 16}])", "midiNotes[0].channel must be between 0 and 15" },
        { &RegionManager::deleteRegionMidiNotes, R"([{"pitch": "x"}])", "noteKeys[0].pitch must be a finite number" },
        { &RegionManager::setRegionMidiControllers, R"([{"type": "cc", "controller": 7, "ticks": 1e308}])",
          "midiControllers[0].ticks must be between -1000000000 and 1000000000" },
        { &RegionManager::setRegionMidiControllers, R"([{"type": "cc", "controller": [7]}])",
          "midiControllers[0].controller must be a finite number" },
    };
    for (const auto& c : cases)
    {
        const auto reply = (regions.*(c.edit))("m", parse(c.payload));
        EXPECT_EQ(errorCode(reply), "VALIDATION") << c.payload;
        EXPECT_EQ(errorMessage(reply), c.message) << c.payload;
        EXPECT_EQ(tarnvelle::JsonWriter::toCompact(element("m")), before) << c.payload;
    }

    // The operations are checked together before the first one runs. The second is bad, so the
    // region must not be left with a playback list.
    const auto playback = regions.setRegionPlaybackMidi(
        parse(R"([{"regionId": "m", "clear": true}, {"regionId": "m", "midiNotes": [{"durationTicks": "x"}]}])"));
    EXPECT_EQ(errorMessage(playback), "ops[1].midiNotes[0].durationTicks must be a finite number");
    EXPECT_FALSE(dynamic_cast<audioengine::MidiClip&>(clip("m")).hasPlaybackMidiList());
}

// A MIDI note-on with velocity 0 means note-off, so a stored 0 would make the note silent. It is
// raised to 1, although velocities outside 0 to 127 are refused.
TEST_F(RegionInputChecks, VelocitiesStayAudibleAndAMidiRegionWithUnusableContentIsNotMade)
{
    const auto t = track("midi");
    midi(t, 0, 4, "m");
    const auto added = regions.appendRegionMidiNotes("m", parse(R"([{"id": "soft", "velocity": 0}, {"id": "loud", "velocity": 127}])"));
    EXPECT_EQ((int) added["midiNotes"][0]["velocity"], 1);
    EXPECT_EQ((int) added["midiNotes"][1]["velocity"], 127);

    // Takes are checked as strictly as the main notes, down to the notes nested in them. A region
    // with one bad take must not appear on the track.
    for (const auto* takes : { R"([{"midiNotes": [{"startTicks": -960}]}])", R"([{}, 3])", R"([{"midiNotes": [{"pitch": 144}]}])" })
    {
        const auto reply = midi(t, 8, 9, "never", {}, parse(takes));
        EXPECT_EQ(errorCode(reply), "VALIDATION") << takes;
        EXPECT_EQ(listedIds(), juce::StringArray { "m" }) << takes;
    }
    EXPECT_EQ(errorMessage(midi(t, 8, 9, "never", parse(R"([{"durationTicks": [1]}])"))), "midiNotes[0].durationTicks must be a finite number");
    // The second note breaks two rules, and the message names the pitch, which shows that one
    // problem is reported at a time.
    EXPECT_EQ(errorMessage(midi(t, 8, 9, "never", parse(R"([{"pitch": 60}, {"pitch": 144, "velocity": 255}])"))),
              "midiNotes[1].pitch must be between 0 and 127");
    EXPECT_EQ(listedIds(), juce::StringArray { "m" });

    // Stored sessions may hold notes of length 0 or less: they load, as length 0.
    const auto kept = regions.appendRegionMidiNotes("m", parse(R"([{"id": "zero", "durationTicks": 0}, {"id": "neg", "durationTicks": -5}])"));
    // The two notes are looked up by id because the region already holds others. The length of -5
    // has to come back as 0, just like the 0 that was sent.
    int keptAtLengthZero = 0;
    for (const auto& note : *kept["midiNotes"].getArray())
        if (note["id"] == juce::var("zero") || note["id"] == juce::var("neg"))
            keptAtLengthZero += (double) note["durationTicks"] == 0.0 ? 1 : 0;
    EXPECT_EQ(keptAtLengthZero, 2);
}
