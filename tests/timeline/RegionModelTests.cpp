/*
 * Checks how a region of the edit turns into JSON, how the clip pool ties ids to files, and which
 * edits raise the watcher's counters. Serialising does more than read: it can add a pool entry,
 * point one at another file or rewrite the clip id in a clip's state, so the pool tests serialise
 * first and then look at both sides. Several tests write properties straight into the edit's state
 * to reach cases that the region calls do not set up. The last tests cover imports of multipart
 * replies and the cancel flags of region jobs.
 */
#include "audioengine/core/Identifiers.h"
#include "audioengine/plugins/builtin/VolumeAndPanPlugin.h"
#include "platform/JsonWriter.h"
#include "tests/timeline/RegionFixture.h"
#include "platform/AppFolders.h"
#include "timeline/MidiContentJson.h"

#include <regex>
#include <juce_graphics/juce_graphics.h>

using namespace tarnvelle::test;
namespace props = tarnvelle::props;

using RegionJson = RegionFixture;

TEST_F(RegionJson, RegionIdsHaveTheTimeAndARandomFraction)
{
    const auto id = regions.makeUniqueAppRegionId();
    // The fraction may be printed in three ways: 0.000123456 has at most three zeros after the
    // point, a smaller one takes an exponent such as 1.23e-05, and zero is a bare 0.
    EXPECT_TRUE(std::regex_match(id.toStdString(), std::regex(R"(region-\d{13}-(0\.0{0,3}[1-9]\d{0,5}|\d(\.\d+)?e-\d\d|0))"))) << id;

    const auto t = track();
    // An empty id asks for a generated one, which must also be stored in the clip's state so that
    // later lookups find the region.
    auto json = audio(t, 0, 1, {});
    EXPECT_TRUE(json["id"].toString().startsWith("region-"));
    EXPECT_EQ(clip(json["id"].toString()).state[props::tvAppRegionId].toString(), json["id"].toString());
}

TEST_F(RegionJson, AudioRegionKeysInOrder)
{
    const auto t = track();
    importedClip("clip-a", 2.0);
    // The times are in ticks, 1920 to the second here, so the region runs from 1000 to 2000 ms and
    // the offset of 960 ticks is 500 ms.
    auto json = regions.createRegion(t, 1920, 3840, "clip-a", "ff8800", 960, 0, "r1", true, 0, 500, -6, 10, 20, 0, true);
    const auto text = tarnvelle::JsonWriter::toCompact(json);
    // The whole text is compared, so a missing, extra or reordered key fails. The colour comes out
    // in capitals, and the clip duration is the 2000 ms of the file, not the 1000 ms of the
    // region.
    EXPECT_EQ(text, juce::String(R"({"id":"r1","trackId":)") + json["trackId"].toString()
                        + R"(,"color":"FF8800","muted":true,"start":{"ticks":1920.0,"millis":1000.0},)"
                          R"("end":{"ticks":3840.0,"millis":2000.0},"clipStartOffset":{"ticks":960.0,"millis":500.0},)"
                          R"("clipId":"clip-a","clipDuration":{"millis":2000.0},"loopEnabled":true,"loopLength":{"millis":500.0},)"
                          R"("clipGain":-6.0,"fadeIn":{"millis":10.0},"fadeOut":{"millis":20.0}})");
    // The track id is passed around as text but written as a JSON number.
    EXPECT_EQ((juce::int64) json["trackId"], t.getLargeIntValue());
}

TEST_F(RegionJson, OptionalKeysFollowTheClipState)
{
    const auto t = track();
    audio(t, 0, 1, "plain");
    // Keys at their default are left out altogether, so a reader has to treat a missing key as the
    // default.
    auto plain = regions.serializeRegionAs(clip("plain"), RegionManager::MidiContent::Full);
    for (const auto* key : { "muted", "clipStartOffset", "color", "fadeIn", "fadeOut", "loopLength", "crossfadeIn" })
        EXPECT_FALSE(plain.hasProperty(key)) << key;

    // Both a fade-in and a crossfade are set. The crossfade wins: its 30 ms are written and the
    // fade-in key disappears.
    wave("plain").setFadeIn(audioengine::TimeDuration::fromSeconds(0.01));
    clip("plain").state.setProperty(props::tarnvelleCrossfadeInMs, 30.0, nullptr);
    // A loop length stored in ticks is written in ticks, where the region made with 500 ms gets a
    // length in millis.
    clip("plain").state.setProperty(props::tarnvelleLoopLengthTicks, 1920.0, nullptr);
    // The clip has no colour of its own, so the track's colour is written, without its alpha.
    trackObject(t).setColour(juce::Colour(0xff112233));
    auto json = regions.serializeRegionAs(clip("plain"), RegionManager::MidiContent::Full);
    EXPECT_EQ(tarnvelle::JsonWriter::toCompact(json["crossfadeIn"]), R"({"millis":30.0})");
    EXPECT_FALSE(json.hasProperty("fadeIn"));
    EXPECT_EQ(tarnvelle::JsonWriter::toCompact(json["loopLength"]), R"({"ticks":1920.0})");
    EXPECT_EQ(json["color"].toString(), "112233");

    // The stored text comes from a project file: only an object or array is kept.
    const auto deep = juce::String::repeatedString("[", 100000) + juce::String::repeatedString("]", 100000);
    // A bare number parses but is no container, single quotes are not accepted, and brackets
    // nested 100,000 deep are turned down although they balance. Only the last text is kept.
    for (const auto& [stored, kept] : { std::pair<juce::String, bool> { "42", false }, { R"({"a":'x'})", false }, { deep, false },
                                        { R"({"a":[1]})", true } })
    {
        clip("plain").state.setProperty(props::tarnvelleRealTimeProperties, stored, nullptr);
        EXPECT_EQ(regions.serializeRegionAs(clip("plain"), RegionManager::MidiContent::Full).hasProperty("realTimeProperties"), kept)
            << stored.substring(0, 20);
    }
}

TEST_F(RegionJson, MidiContentFullOmittedOrNullAndTakes)
{
    const auto t = track("midi");
    const auto take = [](int pitch) { return jsonObject({ { "midiNotes", array({ jsonObject({ { "pitch", pitch } }) }) } }); };
    midi(t, 0, 1, "single", array({ jsonObject({ { "pitch", 61 } }) }));
    // The last argument is the index of the active take, counted from zero, so 1 means the second
    // of the three.
    midi(t, 2, 3, "takes", {}, array({ take(60), take(62), take(64) }), 1);

    auto full = regions.serializeRegionAs(clip("single"), RegionManager::MidiContent::Full);
    EXPECT_EQ((int) full["midiNotes"][0]["pitch"], 61);
    // A region with a single take shows neither take key, so their presence tells the two kinds
    // apart.
    EXPECT_FALSE(full.hasProperty("midiTakes"));
    EXPECT_FALSE(full.hasProperty("activeMidiTake"));
    // Omitted drops the key itself, while Null below keeps the key and empties its value.
    EXPECT_FALSE(regions.serializeRegionAs(clip("single"), RegionManager::MidiContent::Omitted).hasProperty("midiNotes"));

    auto nulled = regions.serializeRegionAs(clip("takes"), RegionManager::MidiContent::Null);
    // A missing key would read as void too, so the key's presence is checked before its value. The
    // active take index stays even when the takes are nulled.
    EXPECT_TRUE(nulled.hasProperty("midiTakes"));
    EXPECT_TRUE(nulled["midiTakes"].isVoid());
    EXPECT_EQ((int) nulled["activeMidiTake"], 1);
    auto withTakes = regions.serializeRegionAs(clip("takes"), RegionManager::MidiContent::Full);
    EXPECT_EQ(withTakes["midiTakes"].size(), 3);
    EXPECT_EQ((int) withTakes["midiTakes"][2]["midiNotes"][0]["pitch"], 64);
}

TEST_F(RegionJson, ANameStaysWithItsRegionAndTakesAreNumberedOnTheirTrack)
{
    const auto t = track();
    const auto other = track();
    importedClip("clip-a", 4.0);
    auto named = regions.createRegion(t, 0, 4 * ticksPerSecond, "clip-a", {}, 0, 0, "named", false, 0, 0, 0, 0, 0, 0, false,
                                      "Kick Loop");
    EXPECT_EQ(named["name"].toString(), "Kick Loop");
    // Cuts the four-second region in the middle. The second half gets the id "right", which the
    // transfer below needs, and both halves must carry the name.
    const auto halves = regions.splitRegion("named", 2 * ticksPerSecond, {}, "right");
    ASSERT_EQ(halves.size(), 2) << tarnvelle::JsonWriter::toCompact(halves);
    EXPECT_EQ(halves[0]["name"].toString(), "Kick Loop");
    EXPECT_EQ(halves[1]["name"].toString(), "Kick Loop");
    // The name must also survive the move to another track.
    EXPECT_EQ(regions.transferRegion("right", other, 8 * ticksPerSecond, 10 * ticksPerSecond)["name"].toString(), "Kick Loop");
    const auto riff = regions.createMidiRegion(t, 0, ticksPerSecond, {}, {}, "riff", false, 0, 0, {}, {}, {}, -1, {}, false, 0,
                                               false, "Riff");
    EXPECT_EQ(riff["name"].toString(), "Riff");

    // A region made without a name (as in older sessions) has none: the page names it by its kind.
    EXPECT_FALSE(audio(t, 20, 21, "plain").hasProperty("name"));

    // Takes count from the highest number on their own track; a named take keeps its name.
    trackObject(t).setName("Vox");
    // Both tracks have the same name on purpose: if numbers were looked up by name, the take on
    // the other track would continue from 7.
    trackObject(other).setName("Vox");
    for (const auto* id : { "take-a", "take-b" })
        audio(t, id == juce::String("take-a") ? 30 : 32, id == juce::String("take-a") ? 31 : 33, id);
    audio(other, 30, 31, "elsewhere");
    // Gives the first take a high number by hand. The next one on this track becomes 8, one above
    // the highest, not 2 from the number of takes.
    clip("take-a").state.setProperty(props::tarnvelleRegionName, "Vox take 7", nullptr);
    regions.nameTake(clip("take-b"));
    regions.nameTake(clip("elsewhere"));
    // This take already has a name, so the call must leave it at 7.
    regions.nameTake(clip("take-a"));
    EXPECT_EQ(regions.serializeRegionAs(clip("take-b"), RegionManager::MidiContent::Omitted)["name"].toString(), "Vox take 8");
    EXPECT_EQ(regions.serializeRegionAs(clip("elsewhere"), RegionManager::MidiContent::Omitted)["name"].toString(), "Vox take 1");
    EXPECT_EQ(clip("take-a").state[props::tarnvelleRegionName].toString(), "Vox take 7");
}

//==============================================================================
using ClipPool = RegionFixture;

TEST_F(ClipPool, SerialisingEntersTimelineFilesAndResolvesIdsByFile)
{
    const auto t = track();
    const auto fileA = writeWav("a", 1.0), fileB = writeWav("b", 1.0);
    regions.importClip("id-a", fileA.getFullPathName());
    regions.importClip("id-b", fileB.getFullPathName());

    // A clip whose id names another file, while another entry holds its file, takes that entry's id.
    auto* wave = trackObject(t).insertWaveClip("Region", fileB, { { {}, audioengine::TimePosition::fromSeconds(1) }, {} }).get();
    // The clip plays file B but claims the id of file A. The file decides: the clip gets "id-b",
    // and the id is written back to its state.
    wave->state.setProperty(props::tvAppClipId, "id-a", nullptr);
    EXPECT_EQ(regions.serializeRegionAs(*wave, RegionManager::MidiContent::Full)["clipId"].toString(), "id-b");
    EXPECT_EQ(wave->state[props::tvAppClipId].toString(), "id-b");

    // A clip with its own file not in the pool enters it under a new id, once.
    const auto fileC = writeWav("c", 1.0);
    auto* fresh = trackObject(t).insertWaveClip("Region", fileC, { { audioengine::TimePosition::fromSeconds(2),
                                                                      audioengine::TimePosition::fromSeconds(3) }, {} }).get();
    // The generation is read before serialising, because serialising is what enters the file in
    // the pool.
    const auto before = regions.getClipPoolGeneration();
    const auto newId = regions.serializeRegionAs(*fresh, RegionManager::MidiContent::Full)["clipId"].toString();
    EXPECT_TRUE(newId.startsWith("clip-"));
    EXPECT_EQ(regions.getClipPoolGeneration(), before + 1);
    // By now the file has its entry, so a second pass must find it and leave the generation alone.
    // Otherwise each listing would count as a pool change.
    regions.serializeRegionAs(*fresh, RegionManager::MidiContent::Full);
    EXPECT_EQ(regions.getClipPoolGeneration(), before + 1);

    // A clip id naming another file with no entry for its own file re-points that entry.
    const auto fileD = writeWav("d", 1.0);
    auto* repoint = trackObject(t).insertWaveClip("Region", fileD, { { audioengine::TimePosition::fromSeconds(4),
                                                                        audioengine::TimePosition::fromSeconds(5) }, {} }).get();
    // The same mismatch as in the first case, but file D has no entry. Here the clip keeps its id
    // and the pool changes: "id-a" now leads to file D instead of file A.
    repoint->state.setProperty(props::tvAppClipId, "id-a", nullptr);
    EXPECT_EQ(regions.serializeRegionAs(*repoint, RegionManager::MidiContent::Full)["clipId"].toString(), "id-a");
    EXPECT_EQ(regions.getClipPool().at("id-a"), fileD);
}

TEST_F(ClipPool, ListingReadsFactsOnceAndKeepsEntriesOfDeletedFiles)
{
    importedClip("b-clip", 2.0, 2);
    const auto gone = writeWav("gone", 1.0);
    regions.importClip("a-clip", gone.getFullPathName());
    // The file goes after the import, so a duration in the listing can only come from the facts
    // read earlier.
    gone.deleteFile();

    const auto list = regions.getAllClips();
    ASSERT_EQ(list.size(), 2);
    // "a-clip" was imported second but is listed first.
    EXPECT_EQ(list[0]["id"].toString(), "a-clip");
    EXPECT_TRUE(list[0].hasProperty("durationSec")); // facts cached at import
    EXPECT_EQ((int) list[1]["channels"], 2);
    EXPECT_DOUBLE_EQ((double) list[1]["durationSec"], 2.0);

    const auto missing = writeWav("x", 1.0);
    regions.importClip("c-clip", missing.getFullPathName());
    regions.removeClips({ "zzz" }); // drops nothing from the pool but clears facts of "zzz" only
    missing.deleteFile();
    // An empty list of ids removes nothing. Three entries remain although the files of two of them
    // are gone.
    regions.removeClips({});
    EXPECT_EQ(regions.getAllClips().size(), 3);
}

TEST_F(ClipPool, ImportRefusalsAndReplacement)
{
    EXPECT_EQ(regions.importClip("c", "")["error"].toString(), "Clip file path is empty");
    // Refusals come back as an error text in the reply, with the path included where there is one.
    EXPECT_EQ(regions.importClip("c", "rel/a.wav")["error"].toString(), "Clip file path must be absolute: rel/a.wav");
    const auto nowhere = (temp / "nope.wav").getFullPathName();
    EXPECT_EQ(regions.importClip("c", nowhere)["error"].toString(), "Clip file does not exist: " + nowhere);

    const auto first = writeWav("first", 1.0);
    regions.importClip("c", first.getFullPathName());
    // The text starts with two hyphens, like the multipart replies further down, but holds no
    // audio. The import has to refuse it without rewriting the file.
    const auto text = temp.write("notes.txt", "--not audio at all");
    EXPECT_EQ(regions.importClip("c", text.getFullPathName())["error"].toString(),
              "Clip audio decoder could not open: " + text.getFullPathName());
    // A failed import under an id already in use leaves the earlier entry in place.
    EXPECT_EQ(regions.getClipPool().at("c"), first);
    EXPECT_EQ(text.loadFileAsString(), "--not audio at all");

    // A valid file under the same id replaces the entry, and the reply gives the new length of 2
    // seconds.
    const auto second = writeWav("second", 2.0);
    auto reply = regions.importClip("c", second.getFullPathName());
    EXPECT_TRUE((bool) reply["success"]);
    EXPECT_DOUBLE_EQ((double) reply["durationSec"], 2.0);
    EXPECT_EQ(regions.getClipPool().at("c"), second);
}

TEST_F(ClipPool, RemovalCountsRealRemovalsAndKeepsUsedEntries)
{
    const auto t = track();
    // The region "r" plays the clip "used", which is what protects that pool entry from removal.
    audio(t, 0, 1, "r", "used");
    importedClip("unused");
    const auto sidecar = temp.write("unused.json", "{}");
    regions.setPeaksFile("unused", sidecar);
    const auto usedSidecar = temp.write("used.json", "{}");
    regions.setPeaksFile("used", usedSidecar);

    auto reply = regions.removeClips({ "used", "unused", "nope" });
    // Three ids go in and one removal is counted. The unknown id is reported among the kept ones,
    // next to the id still in use.
    EXPECT_EQ((int) reply["removedCount"], 1);
    EXPECT_EQ(tarnvelle::JsonWriter::toCompact(reply["keptIds"]), R"(["used","nope"])");
    // The peaks file is deleted together with its pool entry, and stays on disk when the entry is
    // kept.
    EXPECT_FALSE(sidecar.exists());
    EXPECT_TRUE(usedSidecar.exists());
    EXPECT_EQ(regions.getClipPool().count("used"), 1u);
}

//==============================================================================
using Watcher = RegionFixture;

TEST_F(Watcher, CountsOnlyWhatTheRegionListCanShow)
{
    const auto t = track("midi");
    const auto other = track();
    midi(t, 0, 1, "m");
    audio(other, 0, 1, "a1");
    audio(other, 2, 3, "a2");
    audio(other, 4, 5, "a3");
    // Builds the list before any count is read, as serialising can itself write to a clip's state.
    regions.ensureRegionListElements();
    auto& w = *regions.getEditStateWatcher();
    const auto key = clip("m").itemID.getRawID();

    // Reads the four counters afresh on each call: all changes, global changes, then the version
    // and the content version of the MIDI clip.
    const auto counts = [&] { return std::make_tuple(w.changeCount, w.globalCount, w.versionOf(key), w.contentVersionOf(key)); };
    auto before = counts();

    clip("m").setName("renamed");
    // A rename counts as a change of this region but not of its content, so the content version
    // stays.
    EXPECT_EQ(counts(), std::make_tuple(std::get<0>(before) + 1, std::get<1>(before), std::get<2>(before) + 1, std::get<3>(before)));

    before = counts();
    dynamic_cast<audioengine::MidiClip&>(clip("m")).getSequence().addNote(60, {}, audioengine::BeatDuration::fromBeats(1), 100, 0, nullptr);
    // A new note raises the content version as well as the region's version, still with one step
    // each.
    EXPECT_EQ(counts(), std::make_tuple(std::get<0>(before) + 1, std::get<1>(before), std::get<2>(before) + 1, std::get<3>(before) + 1));

    // A plug-in parameter and the transport are invisible to the list.
    before = counts();
    auto* volume = trackObject(t).getVolumePlugin();
    ASSERT_NE(volume, nullptr);
    // The volume is changed both in the plug-in's state and through its live parameter, since
    // either way could reach a listener on the edit.
    volume->state.setProperty("volume", 0.3, nullptr);
    if (auto parameter = volume->getAutomatableParameterByID("volume"))
        parameter->setParameter(0.2f, juce::sendNotificationSync);
    engine.getEdit()->state.getChildWithName(audioengine::IDs::TRANSPORT).setProperty("looping", true, nullptr);
    engine.play();
    engine.stop();
    EXPECT_EQ(counts(), before);

    before = counts();
    // A track's name does not appear in the list, but its colour does, for regions without their
    // own. The colour can thus affect many regions and raises the global count.
    trackObject(t).setName("a new name");
    EXPECT_EQ(counts(), before);
    trackObject(t).setColour(juce::Colours::red);
    EXPECT_EQ(w.globalCount, std::get<1>(before) + 1);

    const auto global = w.globalCount;
    engine.setTempo(90.0);
    // Only a rise is asked for, as a tempo change may touch the state more than once.
    EXPECT_GT(w.globalCount, global);

    // The key and the versions are taken before the track goes, because the clip cannot be looked
    // up afterwards.
    const auto a2 = clip("a2").itemID.getRawID();
    const auto v = w.versionOf(a2), cv = w.contentVersionOf(a2), changes = w.changeCount;
    engine.getEdit()->deleteTrack(&trackObject(other));
    // Three clips go with the track, but this is one change. The clip in the middle still gets a
    // step in both of its versions.
    EXPECT_EQ(w.changeCount, changes + 1);
    EXPECT_EQ(w.versionOf(a2), v + 1);
    EXPECT_EQ(w.contentVersionOf(a2), cv + 1);
}

TEST_F(Watcher, ReorderingTracksRaisesOnlyTheChangeCount)
{
    const auto a = track(), b = track();
    regions.ensureRegionListElements();
    auto& w = *regions.getEditStateWatcher();
    const auto changes = w.changeCount, global = w.globalCount;
    auto& editState = engine.getEdit()->state;
    const auto first = editState.indexOf(trackObject(a).state), second = editState.indexOf(trackObject(b).state);
    editState.moveChild(second, first, nullptr);
    // One move is one change. The global count must stay, or every region's text would be rebuilt
    // when only the order differs.
    EXPECT_EQ(w.changeCount, changes + 1);
    EXPECT_EQ(w.globalCount, global);
}

TEST_F(ClipPool, AMultipartReplyOutsideTheAppFoldersIsImportedFromACopyAndKeepsItsBytes)
{
    juce::MemoryBlock wavBytes;
    writeWav("inner", 1.5).loadFileAsData(wavBytes);

    juce::MemoryOutputStream reply;
    // The audio comes second, behind a JSON part, so the import has to find it by going through
    // the parts.
    reply << "--xyz123\r\nContent-Type: application/json\r\n\r\n{\"a\":1}\r\n--xyz123\r\nContent-Type: audio/wav\r\n\r\n";
    reply.write(wavBytes.getData(), wavBytes.getSize());
    reply << "\r\n--xyz123--\r\n";

    // This folder lies outside the app's own folders, so the file belongs to the user and may be
    // read but not altered.
    const auto music = juce::File::getSpecialLocation(juce::File::userHomeDirectory).getChildFile("Music");
    music.createDirectory();
    const auto file = music.getChildFile("reply.wav");
    ASSERT_TRUE(file.replaceWithData(reply.getData(), reply.getDataSize()));
    juce::MemoryBlock before;
    file.loadFileAsData(before);

    auto result = regions.importClip("mp", file.getFullPathName());
    ASSERT_TRUE((bool) result["success"]) << tarnvelle::JsonWriter::toCompact(result);
    // The length is that of the WAV inside the reply. The address in the result differs from the
    // source path because the audio was taken from a copy.
    EXPECT_DOUBLE_EQ((double) result["durationSec"], 1.5);
    EXPECT_NE(result["url"].toString(), file.getFullPathName());
    juce::MemoryBlock after;
    file.loadFileAsData(after);
    EXPECT_EQ(after, before);
}

TEST_F(ClipPool, AMultipartReplyInsideTheAppFoldersIsReducedInPlace)
{
    juce::MemoryBlock wavBytes;
    writeWav("inner", 0.5).loadFileAsData(wavBytes);
    juce::MemoryOutputStream reply;
    // Here the audio part comes first and a JSON part follows, so the bytes behind the audio have
    // to be cut off too.
    reply << "--b1\r\nContent-Type: audio/wav\r\n\r\n";
    reply.write(wavBytes.getData(), wavBytes.getSize());
    reply << "\r\n--b1\r\nContent-Type: application/json\r\n\r\n{}\r\n--b1--\r\n";

    // A subfolder of the configuration folder counts as the app's own, which allows the file to be
    // rewritten where it is.
    const auto folder = tarnvelle::appfolders::configurationFolder().getChildFile("Downloads");
    folder.createDirectory();
    const auto file = folder.getChildFile("reply.wav");
    ASSERT_TRUE(file.replaceWithData(reply.getData(), reply.getDataSize()));

    auto result = regions.importClip("inside", file.getFullPathName());
    ASSERT_TRUE((bool) result["success"]);
    EXPECT_EQ(result["url"].toString(), file.getFullPathName());
    // The size matches the bare WAV exactly, so the boundaries, headers and the JSON part are all
    // gone.
    EXPECT_EQ(file.getSize(), (juce::int64) wavBytes.getSize());
}

TEST_F(ClipPool, RegionJobsAreCancelledByIdUntilTheyEnd)
{
    EXPECT_FALSE(regions.cancelRegionJob("j"));
    const auto first = regions.beginRegionJob("j");
    const auto second = regions.beginRegionJob("j"); // replaces the first job's entry
    EXPECT_TRUE(regions.cancelRegionJob("j"));
    // Only the newer job's flag is raised. The first job is no longer reachable by the id and runs
    // on.
    EXPECT_TRUE(second.cancel->load());
    EXPECT_FALSE(first.cancel->load());

    regions.endRegionJob(first); // not the stored flag: the entry stays
    // Cancelling again still succeeds: the return value tells whether an entry exists, not whether
    // the flag was newly set.
    EXPECT_TRUE(regions.cancelRegionJob("j"));
    regions.endRegionJob(second);
    EXPECT_FALSE(regions.cancelRegionJob("j"));

    const auto pending = regions.beginRegionJob("k");
    // Replacing the edit raises the flag of a pending job but does not drop its entry. The job
    // ends itself later with the token it was given.
    regions.prepareForEditReplacement();
    EXPECT_TRUE(pending.cancel->load());
    EXPECT_TRUE(regions.cancelRegionJob("k")); // the entry stays until its job ends
    regions.endRegionJob(pending);
    EXPECT_FALSE(regions.cancelRegionJob("k"));
}
