// The native part of a session document rebuilt into a bare engine manager:
// order, conversions, and failed items (entries with fields the live methods
// would refuse among them) counted while the rest is restored.
#include "app/session/SessionHydrationDocument.h"
#include "engine/EngineManager.h"
#include "engine/routing/SendManager.h"

#include "audioengine/devices/DeviceManager.h"

#include <gtest/gtest.h>

#include <vector>

using tarnvelle::hydration::RestoreFailures;
using tarnvelle::hydration::SessionDocumentRestore;

namespace
{
// Gives each test an engine that already holds an edit with one track in it, so a restore has to
// replace existing content rather than fill an empty engine. Tests read the outcome back through
// the engine's own queries, by track name.
struct DocumentRestoreFixture : ::testing::Test
{
    DocumentRestoreFixture()
    {
        engine.createNewEdit();
        // The id 77 and this name occur in none of the documents below, so finding the track after
        // a restore would mean the old edit survived.
        engine.createTrack("audio", "left over", -1, "77", {}, {}, 0);
    }

    // Runs the two restorer steps in the order they need: the edit is replaced first, then the
    // document is applied to the new one. Several tests call this more than once, and each call
    // starts from a fresh edit, so nothing carries over from the document before.
    RestoreFailures restore(const juce::String& json)
    {
        // JUCE's parse gives a void var for malformed text instead of throwing, so a typo in a
        // test's JSON would not stop here but reach the restorer as a document without fields.
        const auto document = juce::JSON::parse(json);
        // Each progress report becomes one string such as "Restoring tracks 1/3", so a test can
        // compare the whole sequence, order included, with a single list.
        SessionDocumentRestore restorer(engine, [this](const juce::String& phase, int current, int total) {
            progress.add(phase + " " + juce::String(current) + "/" + juce::String(total));
        });
        RestoreFailures failures;
        restorer.replaceEdit();
        restorer.restore(document, failures);
        return failures;
    }

    // Returns the first track with this name, or a void var when there is none. Reading a property
    // of a void var yields the caller's default, so a check that must also fail for a missing
    // track has to pass a default it would reject.
    juce::var trackNamed(const juce::String& name)
    {
        const auto all = engine.getAllTracks();
        // The array pointer is used without a null check, so getAllTracks must return an array
        // even when no ordinary track exists. It does, since the master is always listed.
        for (const auto& track : *all.getArray())
            if (track.getProperty("name", {}).toString() == name)
                return track;
        return {};
    }

    // Names come in the engine's track order and include "Master", which tests either list as the
    // last name or remove before comparing.
    juce::StringArray trackNames()
    {
        juce::StringArray names;
        const auto all = engine.getAllTracks();
        for (const auto& track : *all.getArray())
            names.add(track.getProperty("name", {}).toString());
        return names;
    }

    EngineManager engine;
    // Grows across all restores of one test because nothing clears it; a test that compares it
    // exactly must restore once.
    juce::StringArray progress;
};
} // namespace

TEST_F(DocumentRestoreFixture, RestoresTracksMasterBusesAndTransportOfAWholeDocument)
{
    // Read after the fixture has made its own edit, so the rise of one checked below comes from
    // the restore alone. A second replacement during the restore would show as two.
    const int generationBefore = engine.editGeneration;
    const auto failures = restore(R"({
        "tempo": 90,
        "tracks": [
            { "type": "audio", "id": "5", "name": "Vox", "muted": true, "solo": true, "gainDb": -6, "pan": 0.5,
              "automationMode": "touch", "outputRouting": null },
            { "type": "MASTER", "id": "999", "gainDb": -3 },
            { "type": "midi", "id": "8", "name": "Keys", "channelPans": [-1, 1], "soloSafe": true }
        ],
        "buses": [ { "name": "Verb", "id": "20" } ],
        "metronomeEnabled": true, "countInEnabled": true,
        "timeSignature": { "numerator": 3, "denominator": 4 },
        "loopRange": { "startTicks": 960, "endTicks": 3840 }, "loopEnabled": true,
        "playheadTicks": 1920
    })");

    EXPECT_EQ(failures.count, 0) << failures.details.joinIntoString("; ");
    EXPECT_EQ(engine.editGeneration, generationBefore + 1);
    // The hold is still set when restore has returned, so letting go of it is left to whoever runs
    // the restore.
    EXPECT_NE(engine.hydrationGraphHold, nullptr);

    // The old track is gone; document order is kept, buses come after all tracks.
    EXPECT_EQ(trackNames().indexOf("left over"), -1);
    // indexOf gives -1 for a missing name, which would pass as "earlier"; the property checks on
    // Vox and Keys further down are what prove both tracks exist.
    EXPECT_LT(trackNames().indexOf("Vox"), trackNames().indexOf("Keys"));
    EXPECT_LT(trackNames().indexOf("Keys"), trackNames().indexOf("Verb"));

    const auto vox = trackNamed("Vox");
    EXPECT_EQ(vox.getProperty("id", {}).toString(), "5");
    EXPECT_TRUE((bool) vox.getProperty("isMuted", false));
    EXPECT_TRUE((bool) vox.getProperty("isSoloed", false));
    EXPECT_EQ(vox.getProperty("automationMode", {}).toString(), "touch");
    EXPECT_NEAR((double) vox.getProperty("faderGain", 0.0), -6.0, 0.01);
    EXPECT_NEAR((double) vox.getProperty("pan", 0.0), 0.5, 0.01);
    EXPECT_TRUE((bool) trackNamed("Keys").getProperty("isSoloSafe", false));
    EXPECT_TRUE((bool) trackNamed("Verb").getProperty("isBus", false));
    // The entry typed "MASTER" makes no track: the type is matched without regard to case and its
    // gain goes to the master the new edit already has.
    EXPECT_NEAR((double) engine.serializeMasterTrack().getProperty("faderGain", 0.0), -3.0, 0.01);

    const auto transport = engine.getTransportState();
    EXPECT_NEAR((double) transport.getProperty("tempoBpm", 0.0), 90.0, 1e-6);
    EXPECT_TRUE((bool) transport.getProperty("metronomeEnabled", false));
    EXPECT_TRUE((bool) transport.getProperty("countInEnabled", false));
    EXPECT_EQ((int) transport.getProperty("timeSignature", {}).getProperty("numerator", 0), 3);
    // The loop property is an object only while looping is on and a range exists, so this one
    // check covers both loopRange and loopEnabled.
    EXPECT_TRUE(transport.getProperty("loop", {}).isObject());
    EXPECT_NEAR((double) transport.getProperty("position", {}).getProperty("ticks", 0.0), 1920.0, 1.0);

    // Each list phase opens with 0/n and then reports once per entry. The total for tracks is 3,
    // not 2, because the master's entry counts as a step although it creates nothing.
    const juce::StringArray expected { "Preparing audio engine 1/1", "Restoring tracks 0/3", "Restoring tracks 1/3",
                                       "Restoring tracks 2/3", "Restoring tracks 3/3", "Restoring buses 0/1",
                                       "Restoring buses 1/1", "Restoring transport 0/1", "Restoring transport 1/1" };
    EXPECT_EQ(progress, expected);
}

TEST_F(DocumentRestoreFixture, ThePlayHeadPrefersTicksUnlessTheyAreZeroAndMillisArePositive)
{
    struct Case { juce::String json; double ticks; };
    // No case sets a tempo, so the new edit's 120 BPM applies: 1500 ms is 3 beats of 960 ticks,
    // hence 2880. With 480 ticks present the same millis are ignored. Numeric text such as "960"
    // is read as a number, and a negative position lands at the start without counting as a
    // failure.
    const Case cases[] = {
        { R"({"playheadTicks": 0, "playheadMillis": 1500})", 2880.0 },
        { R"({"playheadTicks": 480, "playheadMillis": 1500})", 480.0 },
        { R"({"playheadTicks": "960"})", 960.0 },
        { R"({"playheadTicks": -960})", 0.0 },
        { R"({"playheadMillis": 0})", 0.0 },
        { R"({})", 0.0 },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(restore(c.json).count, 0) << c.json;
        EXPECT_NEAR((double) engine.getTransportState()["position"]["ticks"], c.ticks, 0.5) << c.json;
    }
}

TEST_F(DocumentRestoreFixture, ALoopThatIsOffKeepsItsRangeForALaterEnable)
{
    // startTicks is 0 while startMillis is positive, so the start comes from the millis: 500 ms at
    // 120 BPM is one beat, or 960 ticks. The end has ticks and uses them directly.
    restore(R"({"loopRange": {"startTicks": 0, "startMillis": 500, "endTicks": 1920}, "loopEnabled": false})");
    EXPECT_FALSE(engine.getTransportState().getProperty("loop", {}).isObject());
    ASSERT_TRUE(engine.getLoopTickRange().has_value());
    EXPECT_NEAR(engine.getLoopTickRange()->first, 960.0, 0.5);
    // Enabling the loop takes no range here, so it can only work if the restore stored the range
    // while the loop was off.
    engine.setLoopEnabled(true);
    EXPECT_TRUE(engine.getTransportState().getProperty("loop", {}).isObject());

    // The second restore replaces the edit, and the earlier range goes with it. Asking for a loop
    // without any range then leaves the loop off instead of inventing one.
    restore(R"({"loopEnabled": true})");
    EXPECT_FALSE(engine.getLoopTickRange().has_value());
    EXPECT_FALSE(engine.getTransportState().getProperty("loop", {}).isObject());
}

// "tracks" is an object here, not an array. That ends the track, bus and routing work without
// counting a failure, while the tempo, set before it, and the time signature, set after it, still
// apply.
TEST_F(DocumentRestoreFixture, TracksThatAreNoArraySkipBusesAndRoutingButNotTempoOrTransport)
{
    const auto failures = restore(R"({"tempo": 100, "tracks": {"0": {"name": "x"}}, "buses": [{"name": "Verb"}],
                                      "timeSignature": {"numerator": 5, "denominator": 4}})");
    EXPECT_EQ(failures.count, 0);
    EXPECT_EQ(engine.getAllTracks().size(), 1); // the master only
    EXPECT_NEAR((double) engine.getTransportState().getProperty("tempoBpm", 0.0), 100.0, 1e-6);
    EXPECT_EQ((int) engine.getTransportState().getProperty("timeSignature", {}).getProperty("numerator", 0), 5);
}

TEST_F(DocumentRestoreFixture, OutputRoutingIsAppliedWhenAnObjectOrAbsentAndIgnoredOtherwise)
{
    engine.createNewEdit();
    restore(R"({"tracks": [
        {"id": "1", "name": "a", "outputRouting": {"type": "none"}},
        {"id": "2", "name": "b", "outputRouting": "master"},
        {"id": "3", "name": "c", "inputRouting": {"type": "track", "sourceId": "1"}},
        {"id": "4", "name": "d", "inputRouting": "device"}
    ]})");
    // A route the document sets is reported back as an object; a track on its default route has no
    // such object. That difference is what separates an applied value from an ignored one in the
    // checks below.
    EXPECT_EQ(trackNamed("a").getProperty("outputRouting", {}).getProperty("type", {}).toString(), "none");
    EXPECT_FALSE(trackNamed("b").getProperty("outputRouting", {}).isObject());
    EXPECT_EQ(trackNamed("c").getProperty("inputRouting", {}).getProperty("sourceId", {}).toString(), "1");
    EXPECT_FALSE(trackNamed("d").getProperty("inputRouting", {}).getProperty("type", {}).toString() == "device");
    // The depth must be back at zero once the restore ends, whatever mix of applied and ignored
    // routes it met; a value above zero would mean a batch was begun and not ended.
    EXPECT_EQ(engine.routingBatchDepth, 0);
}

// A reopened bus without inserts plays to the master as the bus made in the
// running session does; its sends arrive after the document is restored, and
// a later route to the master or a deleted track must not cut it off either.
TEST_F(DocumentRestoreFixture, ARestoredBusThatNoTrackTakesAsInputPlaysToTheMaster)
{
    const auto failures = restore(R"({"tracks": [
        {"type": "midi", "id": "1", "name": "Synth"},
        {"type": "audio", "id": "2", "name": "Tone"},
        {"type": "audio", "id": "3", "name": "Spare"}
    ], "buses": [{"id": "4", "name": "Bus", "channelCount": 2}]})");
    ASSERT_EQ(failures.count, 0) << failures.details.joinIntoString("; ");

    // The send is made after the restore, as the document carries none. It runs from track 2 to
    // bus 4, so the bus gets its input through a send while no track names it as an output.
    SendManager sends { engine };
    const auto send = sends.createSend("2", "4", 0, -6.0, false, 0.0, true, {}, {});
    // createSend reports a refusal as an object with an "error" property, so being an object does
    // not yet mean success.
    ASSERT_TRUE(send.isObject() && ! send.hasProperty("error")) << juce::JSON::toString(send);

    // This pointer is used until the end of the test. It stays valid because the later calls
    // reroute the bus and delete a different track.
    auto* bus = engine.findTrackById("4");
    ASSERT_NE(bus, nullptr);
    const auto deviceName = engine.getEngine().getDeviceManager().getDefaultAudioOutDeviceName();
    // The output counts as the master when it is connected, leads to no other track, and names
    // either the default device setting or that device by its actual name. Both forms are accepted
    // because they reach the same place.
    const auto playsToTheMaster = [&] {
        const auto& out = bus->getOutput();
        return ! out.isOutputDisconnected() && out.getDestinationTrack() == nullptr
               && (out.usesDefaultDevice() || out.getOutputName() == deviceName);
    };
    EXPECT_TRUE(playsToTheMaster()) << bus->getOutput().getOutputName();

    engine.setTrackOutputRouting("4", juce::JSON::parse(R"({"type": "master"})"));
    EXPECT_TRUE(playsToTheMaster()) << bus->getOutput().getOutputName();

    engine.deleteTrack("3");
    EXPECT_TRUE(playsToTheMaster()) << bus->getOutput().getOutputName();
}

TEST_F(DocumentRestoreFixture, MalformedAndOversizedTrackListsRestoreWhatFitsAndCountTheRest)
{
    juce::Array<juce::var> tracks;
    tracks.add(juce::var(7));                                  // not an object: a failure
    tracks.add(juce::var());                                   // null: a failure
    // Several fields of this entry are unusable, yet it adds one failure: the id is checked first
    // and the entry is dropped there.
    tracks.add(juce::JSON::parse(R"({"type": 5, "id": [1], "name": {"a": 1}, "gainDb": "loud", "channelPans": "x"})"));
    // The ids run from 1000 to 1401. The three entries before them make no tracks, so the 400
    // places go to 1000 through 1399, and 1400 and 1401 find the edit full.
    for (int i = 0; i < 402; ++i)
    {
        // release hands the object to the var, which shares ownership by reference count; the
        // unique_ptr must not keep it as well.
        auto entry = std::make_unique<juce::DynamicObject>();
        entry->setProperty("id", juce::String(1000 + i));
        entry->setProperty("name", "t" + juce::String(i));
        tracks.add(juce::var(entry.release()));
    }
    auto document = std::make_unique<juce::DynamicObject>();
    document->setProperty("tracks", tracks);
    document->setProperty("buses", juce::JSON::parse(R"([{"name": "late bus", "id": "bus-1"}])"));

    // The fixture's restore takes JSON text, whereas this document is built in memory, so the test
    // drives its own restorer through the same two steps and ignores progress.
    SessionDocumentRestore restorer(engine, [](const juce::String&, int, int) {});
    RestoreFailures failures;
    restorer.replaceEdit();
    restorer.restore(juce::var(document.release()), failures);

    // The malformed entries fail, and the edit holds at most 400 tracks: the
    // entries past it and the bus fail too, one text each.
    EXPECT_EQ(engine.getAllTracks().size(), 401); // 400 tracks and the master
    // Three malformed entries, two tracks past the limit and one bus make six.
    EXPECT_EQ(failures.count, 6);
    // An entry without a usable id is named by its index in the document; one whose id could be
    // read is named by that id.
    EXPECT_EQ(failures.details,
              (juce::StringArray { "tracks[0] is not an object", "tracks[1] is not an object", "tracks[2].id must be a string",
                                   "track 1400", "track 1401", "bus bus-1" }));
}

TEST_F(DocumentRestoreFixture, ArmsFollowTheRoutesAndARefusedArmLeavesOnlyThatTrackUnarmed)
{
    const auto failures = restore(R"({"tracks": [
        {"id": "1", "name": "keys", "type": "midi", "armed": true},
        {"id": "2", "name": "muted out", "type": "midi", "armed": true, "outputRouting": {"type": "none"}},
        {"id": "3", "name": "plain", "type": "midi"},
        {"type": "master", "armed": true}
    ]})");
    // Neither the arm refused for the track without an output nor the one on the master's entry
    // counts as a failure; the tracks themselves were restored.
    EXPECT_EQ(failures.count, 0);
    EXPECT_TRUE((bool) trackNamed("keys").getProperty("isArmed", false));
    // The default is true here, unlike in the line above, so a track that was not created would
    // fail the check instead of passing as unarmed.
    EXPECT_FALSE((bool) trackNamed("muted out").getProperty("isArmed", true));
    EXPECT_FALSE((bool) trackNamed("plain").getProperty("isArmed", true));
    EXPECT_EQ(engine.routingBatchDepth, 0);
}

TEST_F(DocumentRestoreFixture, TrackIdsFollowTheCreationRuleAndARefusedEntryLeavesOtherTracksAlone)
{
    // A refused entry used to get its settings, route and arm applied to
    // whichever track held its id; ids that are no canonical number used to
    // make tracks whose JSON id is 0 or the master's.
    const auto failures = restore(R"({"tracks": [
        {"id": "5", "name": "first", "type": "midi", "gainDb": -6},
        {"id": "5", "name": "dup", "type": "midi", "muted": true, "gainDb": 0, "armed": true, "automationMode": "write",
         "outputRouting": {"type": "none"}},
        {"id": "t1", "name": "word"},
        {"id": "999abc", "name": "masterish"},
        {"id": " 7", "name": "spaced"},
        {"id": 7.0, "name": "fraction"},
        {"id": [1], "name": "array"},
        {"id": 8, "name": "number"}
    ], "buses": [{"id": "bus-1", "name": "named bus"}, {"id": {"a": 1}, "name": "any bus"}, {"name": "no id bus"}]})");

    // Ids are quoted as the document wrote them: " 7" keeps its space, giving two in the text, and
    // 7.0 stays "7.0". An array or object has no such text, so those entries go by index. The
    // whole number 8 is accepted and becomes "8".
    EXPECT_EQ(failures.details,
              (juce::StringArray { "track 5", "track t1", "track 999abc", "track  7", "track 7.0", "tracks[6].id must be a string",
                                   "bus bus-1", "buses[1].id must be a string" }));
    EXPECT_EQ(failures.count, 8);
    // A bus without an id is accepted and given one, unlike a bus whose id is present but
    // unusable. Buses follow the tracks, and the master comes last.
    EXPECT_EQ(trackNames(), (juce::StringArray { "first", "number", "no id bus", "Master" }));

    // The refused duplicate asked for mute, arm, write automation, 0 dB and no output under the
    // same id 5. Each check below would catch one of those settings landing on the first track.
    const auto first = trackNamed("first");
    EXPECT_FALSE((bool) first["isMuted"]);
    EXPECT_FALSE((bool) first["isArmed"]);
    EXPECT_EQ(first["automationMode"].toString(), "read");
    EXPECT_NEAR((double) first["faderGain"], -6.0, 0.01);
    EXPECT_FALSE(first["outputRouting"].isObject());
    EXPECT_EQ(trackNamed("number")["id"].toString(), "8");
    const auto freshId = trackNamed("no id bus")["id"].toString();
    EXPECT_TRUE(freshId != "0" && freshId != "1") << freshId;
}

TEST_F(DocumentRestoreFixture, AStereoTrackKeepsItsChannelPansAndGetsTheNewTrackDefaultWithoutAUsablePair)
{
    // A stereo track reopened without its channel pans used to come back with
    // its left channel in the centre ([0, 1]), louder and shifted right.
    const auto pansOf = [](const juce::var& track) {
        // Copies the pans into a plain vector so whole lists compare at once, including their
        // length. The track must have a channelPans array, so a missing track would break here
        // rather than compare unequal.
        std::vector<double> pans;
        for (const auto& p : *track["channelPans"].getArray())
            pans.push_back((double) p);
        return pans;
    };
    using Pans = std::vector<double>;
    // Pins down the default of a newly made stereo track, which the cases below expect whenever
    // the document gives no usable pair.
    ASSERT_EQ(pansOf(engine.createTrack("audio", "fresh", -1, "60", {}, {}, 2)), (Pans { -1.0, 1.0 }));

    // entry is a fragment of a track object, spliced in after the id and name; reported tells
    // whether the pans must appear as a failure.
    struct Case { const char* entry; Pans pans; bool reported; };
    // An absent or null value means the default and is not reported. Two numbers, or text that
    // reads as numbers after trimming, are kept. A wrong length, an element that is no number, or
    // something other than an array gives the default and one failure. A "pan" of 0.5 does not
    // move a stereo track's channel pans, while the mono track ends with its single value.
    const Case cases[] = {
        { R"("channelCount": 2, "pan": 0)", { -1, 1 }, false },
        { R"("channelCount": 2, "pan": 0.5)", { -1, 1 }, false },
        { R"("channelCount": 2, "channelPans": null)", { -1, 1 }, false },
        { R"("channelCount": 2, "channelPans": [-0.5, 0.25])", { -0.5, 0.25 }, false },
        { R"("channelCount": 2, "channelPans": ["0.5", " -0.5 "])", { 0.5, -0.5 }, false },
        { R"("channelCount": 2, "channelPans": [null, 1])", { -1, 1 }, true },
        { R"("channelCount": 2, "channelPans": ["left", "right"])", { -1, 1 }, true },
        { R"("channelCount": 2, "channelPans": [0.5])", { -1, 1 }, true },
        { R"("channelCount": 2, "channelPans": [0, 0.5, 1])", { -1, 1 }, true },
        { R"("channelCount": 2, "channelPans": "-1,1")", { -1, 1 }, true },
        { R"("channelCount": 2, "channelPans": {"0": -1})", { -1, 1 }, true },
        { R"("type": "midi", "channelPans": [true, 1])", { -1, 1 }, true },
        { R"("channelCount": 1, "pan": 0.5, "channelPans": [0.5])", { 0.5 }, false },
    };
    for (const auto& c : cases)
    {
        const auto failures = restore(juce::String(R"({"tracks": [{"id": "3", "name": "t", )") + c.entry + "}]}");
        EXPECT_EQ(pansOf(trackNamed("t")), c.pans) << c.entry;
        // The failure names the pans alone: the track is still created, with the default pair,
        // which the check above has just read from it.
        EXPECT_EQ(failures.details, c.reported ? juce::StringArray { "track 3 (channel pans)" } : juce::StringArray {})
            << c.entry;
    }
}

// What "transport.setLoop", the track setters and the route commands would
// refuse is no success when a document holds it: each is a failure of its
// entry, and nothing of it is stored.
TEST_F(DocumentRestoreFixture, ValuesTheLiveMethodsWouldRefuseAreFailuresOfTheirEntryAndStoreNothing)
{
    struct Case
    {
        const char* document;
        juce::StringArray failures; // each detail, or its beginning when it ends in "("
        juce::StringArray tracks;   // the names of the tracks made
    };
    // A bad field value refuses the whole entry, so tracks 5 and 6 are not made while 7 is. A bad
    // route refuses just the route, so all six tracks of the last case exist. There, 4 to 5 is
    // accepted first, and 5 back to 4 is then refused because it would close a circle.
    const Case cases[] = {
        { R"({"loopRange": {"startTicks": -960, "endTicks": 1920}, "loopEnabled": true})",
          { "loopRange (loopRange.startTicks must be between 0 and 1000000000)" }, {} },
        { R"({"loopRange": {"startTicks": "soon", "endTicks": 1920}, "loopEnabled": true})",
          { "loopRange (loopRange.startTicks must be a finite number)" }, {} },
        { R"({"loopRange": {"startTicks": 960, "endTicks": 960}, "loopEnabled": true})",
          { "loopRange (The loop's start and end must differ)" }, {} },
        { R"({"loopRange": [960, 1920], "loopEnabled": true})", { "loopRange (loopRange must be an object)" }, {} },
        { R"({"tracks": [{"type": "master", "gainDb": "NaN"}]})", { "tracks[0].gainDb must be a finite number" }, {} },
        { R"({"tracks": [{"id": "5", "name": []}, {"id": "6", "name": "kept", "muted": "maybe"}, {"id": "7", "name": "ok"}]})",
          { "track 5 (tracks[0].name must be a string)", "track 6 (tracks[1].muted must be true or false)" }, { "ok" } },
        { R"({"tracks": [7, null, "x", [1]]})",
          { "tracks[0] is not an object", "tracks[1] is not an object", "tracks[2] is not an object", "tracks[3] is not an object" },
          {} },
        { R"({"tracks": [
              {"id": "1", "name": "self", "outputRouting": {"type": "track", "targetId": "1"}},
              {"id": "2", "name": "own input", "inputRouting": {"type": "track", "sourceId": "2"}},
              {"id": "3", "name": "to nowhere", "outputRouting": {"type": "bus", "targetId": "44"}},
              {"id": "4", "name": "there", "outputRouting": {"type": "track", "targetId": "5"}},
              {"id": "5", "name": "and back", "outputRouting": {"type": "track", "targetId": "4"}},
              {"id": "6", "name": "typed", "outputRouting": {"type": ["track"]}}]})",
          { "output of track 1 (", "input of track 2 (", "output of track 3 (Routing target not found: 44)",
            "output of track 5 (", "output of track 6 (routing.type must be a string)" },
          { "self", "own input", "to nowhere", "there", "and back", "typed" } },
    };
    for (const auto& c : cases)
    {
        const auto failures = restore(c.document);
        // Must stop the test on a mismatch, since the loop below indexes both lists by the
        // expected size.
        ASSERT_EQ(failures.details.size(), c.failures.size()) << c.document << "\n" << failures.details.joinIntoString("\n");
        EXPECT_EQ(failures.count, c.failures.size()) << c.document;
        for (int i = 0; i < c.failures.size(); ++i)
        {
            // An expected text ending in "(" fixes which entry and which part failed but leaves
            // the wording of the reason open.
            if (c.failures[i].endsWith("("))
                EXPECT_TRUE(failures.details[i].startsWith(c.failures[i])) << failures.details[i];
            else
                EXPECT_EQ(failures.details[i], c.failures[i]) << c.document;
        }

        // The master belongs to every edit, so it is taken out to leave the names the document
        // produced.
        auto names = trackNames();
        names.removeString("Master");
        EXPECT_EQ(names, c.tracks) << c.document;
        // No loop, no silenced master, no route that was refused.
        EXPECT_FALSE(engine.getLoopTickRange().has_value()) << c.document;
        EXPECT_FALSE(engine.getTransportState().getProperty("loop", {}).isObject()) << c.document;
        EXPECT_NEAR((double) engine.serializeMasterTrack()["faderGain"], 0.0, 1.0e-6) << c.document;
        for (const auto& name : c.tracks)
        {
            // "there" holds the one route in these cases that was accepted. The others must show
            // no route object, which is how a default route reads.
            if (name != "there")
            {
                EXPECT_FALSE(trackNamed(name)["outputRouting"].isObject() || trackNamed(name)["inputRouting"].isObject())
                    << name;
            }
        }
    }
}

// A value outside what the engine holds used to be clamped or dropped in
// silence (tempo 1e308 opened at 1000 BPM, a gain of 1e308 at +6 dB, 2^40
// channels as two, a play head of 1e300 at the start) while the reply said
// success. Each is now a failure naming its path and range; nothing of it is
// stored, and the rest of the document opens.
TEST_F(DocumentRestoreFixture, ValuesTheEngineCannotHoldAreFailuresWithTheirPathAndRange)
{
    struct Case
    {
        const char* field; // the document's members besides the one good track
        const char* failure;
    };
    // The first bad value is the one reported: 0/0 names the numerator, and pans of -5 and 7 name
    // index 0. 2147483648 is 2^31 and 1099511627776 is 2^40, both beyond a 32-bit int, so the
    // range has to be checked before narrowing. A time signature is taken as a pair: 7 without a
    // denominator leaves 4/4 untouched.
    const Case cases[] = {
        { R"("tempo": 1e308)", "tempo (tempo must be between 1 and 1000)" },
        { R"("tempo": 1e-300)", "tempo (tempo must be between 1 and 1000)" },
        { R"("tempo": -5)", "tempo (tempo must be between 1 and 1000)" },
        { R"("tempo": "NaN")", "tempo (tempo must be a finite number)" },
        { R"("timeSignature": {"numerator": 0, "denominator": 0})",
          "timeSignature (timeSignature.numerator must be a whole number between 1 and 64)" },
        { R"("timeSignature": {"numerator": 2147483648, "denominator": 2147483648})",
          "timeSignature (timeSignature.numerator must be a whole number between 1 and 64)" },
        { R"("timeSignature": {"numerator": 7})", "timeSignature (timeSignature.denominator must be 1, 2, 4, 8, 16 or 32)" },
        { R"("timeSignature": {"numerator": 7, "denominator": 12})",
          "timeSignature (timeSignature.denominator must be 1, 2, 4, 8, 16 or 32)" },
        { R"("playheadTicks": 1e300)", "playhead (playheadTicks must be between -1000000000 and 1000000000)" },
        { R"("playheadTicks": 0, "playheadMillis": 1e300)", "playhead (playheadMillis must be at most 100000000000)" },
        { R"("metronomeEnabled": "maybe")", "metronomeEnabled (metronomeEnabled must be true or false)" },
        { R"("tracks": [{"id": "5", "name": "loud", "gainDb": 1e308}, {"id": "4", "name": "ok"}])",
          "track 5 (tracks[0].gainDb must be at most 6)" },
        { R"("tracks": [{"type": "master", "gainDb": 1e308}, {"id": "4", "name": "ok"}])",
          "tracks[0].gainDb must be at most 6" },
        { R"("tracks": [{"id": "6", "name": "wide", "channelCount": 1099511627776}, {"id": "4", "name": "ok"}])",
          "track 6 (tracks[0].channelCount must be between 1 and 2)" },
        { R"("tracks": [{"id": "7", "name": "far", "pan": 5}, {"id": "4", "name": "ok"}])",
          "track 7 (tracks[0].pan must be between -1 and 1)" },
        { R"("tracks": [{"id": "3", "name": "apart", "channelCount": 2, "channelPans": [-5, 7]}, {"id": "4", "name": "ok"}])",
          "track 3 (tracks[0].channelPans[0] must be between -1 and 1)" },
        { R"("tracks": [{"id": "4", "name": "ok"}], "buses": [{"id": "20", "name": "six", "channelCount": 6}])",
          "bus 20 (buses[0].channelCount must be between 1 and 2)" },
    };
    for (const auto& c : cases)
    {
        juce::String document = juce::String("{") + c.field + "}";
        // Cases that bring their own track list already include the good track "ok"; the rest get
        // one added, so each document has something that must still open.
        if (! juce::String(c.field).contains("\"tracks\""))
            document = juce::String(R"({"tracks": [{"id": "4", "name": "ok"}], )") + c.field + "}";
        const auto failures = restore(document);
        EXPECT_EQ(failures.details.joinIntoString("; "), c.failure) << document;
        EXPECT_EQ(failures.count, 1) << document;

        auto names = trackNames();
        names.removeString("Master");
        EXPECT_EQ(names.joinIntoString(","), "ok") << document;
        // 120 BPM, 4/4, position 0 and metronome off are the new edit's values, so any part of a
        // refused value that was stored would show here.
        const auto transport = engine.getTransportState();
        EXPECT_NEAR((double) transport["tempoBpm"], 120.0, 1e-9) << document;
        EXPECT_EQ((int) transport["timeSignature"]["numerator"], 4) << document;
        EXPECT_EQ((int) transport["timeSignature"]["denominator"], 4) << document;
        EXPECT_NEAR((double) transport["position"]["ticks"], 0.0, 1e-9) << document;
        EXPECT_FALSE((bool) transport["metronomeEnabled"]) << document;
        EXPECT_NEAR((double) engine.serializeMasterTrack()["faderGain"], 0.0, 1e-6) << document;
    }

    // The edges themselves open, and a fader below the bottom is silence.
    const auto edges = restore(R"({"tempo": 1000, "timeSignature": {"numerator": 64, "denominator": 32},
        "tracks": [{"type": "master", "gainDb": -130}, {"id": "4", "name": "ok", "gainDb": 6, "pan": -1, "channelCount": 1}],
        "playheadTicks": 1000000000})");
    // Limits are inclusive: tempo 1000, 64/32, a gain of 6, a pan of -1 and a play head at
    // 1000000000 all open without a failure.
    EXPECT_EQ(edges.count, 0) << edges.details.joinIntoString("; ");
    EXPECT_NEAR((double) engine.getTransportState()["tempoBpm"], 1000.0, 1e-9);
    EXPECT_EQ((int) engine.getTransportState()["timeSignature"]["numerator"], 64);
    EXPECT_NEAR((double) trackNamed("ok")["faderGain"], 6.0, 1e-3);
    // Gain is refused above 6 but has no lower bound: -130 is accepted and stored as -100, the
    // bottom of the fader.
    EXPECT_EQ((double) engine.serializeMasterTrack()["faderGain"], -100.0);
}
