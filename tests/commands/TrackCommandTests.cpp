// The "tracks." domain over a real engine manager: defaults, refusals passed
// through, the pushes made before every reply, reordering and the master id.
#include "bridge/commands/TrackCommands.h"
#include "platform/JsonWriter.h"
#include "tests/support/JsonValues.h"
#include "tests/engine/EngineFixture.h"

using tarnvelle::commands::TrackCommands;
using namespace tarnvelle::test;

namespace
{
// Runs TrackCommands over the engine manager of the base fixture, with each hook replaced by one
// that writes a line into `events`. Comparing that list checks which hooks were called and also in
// what order.
struct TrackCommandsFixture : tarnvelle::test::EngineManagerFixture
{
    TrackCommandsFixture()
    {
        TrackCommands::Hooks hooks;
        hooks.pushTrackList = [this] { events.add("trackList"); };
        hooks.pushSendList = [this] { events.add("sendList"); };
        hooks.pushRegionList = [this] { events.add("regionList"); };
        hooks.pushTransportState = [this] { events.add("transportState"); };
        // Hooks that receive an id add it to their line, so a test can see which track they were
        // called for as well as when.
        hooks.deleteSendsToTrack = [this](const juce::String& id) { events.add("deleteSends " + id); };
        hooks.closeEditorWindowsForTrack = [this](const juce::String& id) { events.add("closeEditors " + id); };
        hooks.afterAutomationHandback = [this] { events.add("handback"); };
        hooks.breadcrumb = [this](const juce::String& text) { events.add("crumb " + text); };
        commands = std::make_unique<TrackCommands>(manager, hooks);
    }

    juce::var call(const juce::String& method, const juce::var& params = {})
    {
        return commands->dispatch(method, params);
    }

    // Lists the app ids in the order of the edit's own tracks, read from the engine and not from a
    // reply, so it shows what a command really did. The master is not in this list.
    juce::StringArray ids()
    {
        juce::StringArray list;
        for (auto* t : audioengine::getAudioTracks(edit()))
            list.add(manager.getTrackAppId(*t));
        return list;
    }

    // Index 1000 lies beyond the 400 tracks an edit can hold, so the new track goes to the end and
    // the order of the make() calls is the order of the list. Without an index a track would go to
    // the front.
    juce::String make(const juce::String& name)
    {
        return call("tracks.create", jsonObject({ { "name", name }, { "index", 1000 } })).getProperty("id", {}).toString();
    }

    // Declared before `commands` so that it is destroyed after it: the hooks held there write into
    // this list.
    juce::StringArray events;
    std::unique_ptr<TrackCommands> commands;
};
} // namespace

TEST_F(TrackCommandsFixture, CreateWithNoParamsPutsAMonoReadAudioTrackFirstAndPushesTheList)
{
    // One track has to be there already, or being put first would look the same as being put last.
    const auto first = make("First");
    // make() goes through the commands too and leaves its own events, so the list is emptied
    // before the call under test.
    events.clear();

    const auto reply = call("tracks.create");
    ASSERT_TRUE(reply.isObject()) << juce::JSON::toString(reply);
    EXPECT_EQ(reply["type"].toString(), "audio");
    EXPECT_EQ(reply["automationMode"].toString(), "read");
    EXPECT_EQ((int) reply["channelCount"], 1);
    // The default name is numbered: with one track present the new one is "Track 2".
    EXPECT_EQ(reply["name"].toString(), "Track 2");
    EXPECT_EQ(ids()[0], reply["id"].toString());
    EXPECT_EQ(ids()[1], first);
    EXPECT_EQ(events, juce::StringArray { "trackList" });

    auto* created = track(reply);
    ASSERT_NE(created, nullptr);
    // A mono track goes without the channel panner that MIDI and stereo tracks are given.
    EXPECT_FALSE(pluginTypes(*created).contains("channelpan"));
}

TEST_F(TrackCommandsFixture, CreateRefusalsPassThroughAndTheListIsStillPushed)
{
    struct Case
    {
        juce::var params;
        juce::String code, message;
    };
    const auto existing = make("A");
    // The type is compared in any case. The id "999" is refused although no listed track has it,
    // because it is the master's.
    const Case cases[] = {
        { jsonObject({ { "type", "MASTER" } }), "VALIDATION", "Cannot create a master track" },
        { jsonObject({ { "type", "master" } }), "VALIDATION", "Cannot create a master track" },
        { jsonObject({ { "id", existing } }), "VALIDATION", "Duplicate or invalid track ID: " + existing },
        { jsonObject({ { "id", "999" } }), "VALIDATION", "Duplicate or invalid track ID: 999" },
    };
    for (const auto& c : cases)
    {
        events.clear();
        const auto reply = call("tracks.create", c.params);
        EXPECT_EQ(errorCode(reply), c.code) << juce::JSON::toString(c.params);
        EXPECT_EQ(errorMessage(reply), c.message);
        // The list is pushed on a refusal too, exactly once, as after a creation that worked.
        EXPECT_EQ(events, juce::StringArray { "trackList" });
    }
    EXPECT_EQ(ids().size(), 1);

    // An unknown automation mode is refused before a track is made.
    events.clear();
    const auto reply = call("tracks.create", jsonObject({ { "automationMode", "sideways" } }));
    EXPECT_EQ(errorMessage(reply), "Unknown automation mode: sideways");
    // The count still stands at the one track made at the top, so the refused mode left no
    // half-made track behind.
    EXPECT_EQ(ids().size(), 1);
    EXPECT_EQ(events, juce::StringArray { "trackList" });

    // Modes are compared in any case.
    const auto touch = call("tracks.create", jsonObject({ { "automationMode", "TOUCH_LATCH" } }));
    // The mode was given in capitals and comes back in small letters, the form in which it is
    // reported.
    EXPECT_EQ(touch["automationMode"].toString(), "touch_latch");
}

TEST_F(TrackCommandsFixture, CreateUsesAGivenIdOnlyWhenItIsACanonicalFreeNumber)
{
    // The mode "touch" is a marker: the cases below ask for "write", so if one of them reached
    // this track the comparison with `before` would show it.
    const auto existing = call("tracks.create", jsonObject({ { "id", "100" }, { "automationMode", "touch" } }));
    ASSERT_EQ(existing["id"].toString(), "100");
    const auto before = tarnvelle::JsonWriter::toCompact(manager.getAllTracks());

    // Each of these used to make a track whose JSON id is 0, 100 or 999 and
    // answer (or change the automation mode of) another track.
    struct Case
    {
        juce::var id;
        juce::String message;
    };
    // A given id has to be exactly the text of a free number. "0100", " 100" and "0x10" could all
    // be read as numbers but are not written the way the number is, and the integer 100 is well
    // written but taken. The double 100.0 fails because its text is "100.0". The value 1e400 is
    // too large for a double and becomes infinity, hence "inf". Objects and arrays are turned away
    // earlier, for their type, with a message of their own.
    const Case cases[] = {
        { "t1", "Duplicate or invalid track ID: t1" },
        { "-1", "Duplicate or invalid track ID: -1" },
        { "0x10", "Duplicate or invalid track ID: 0x10" },
        { "NaN", "Duplicate or invalid track ID: NaN" },
        { juce::JSON::parse(R"({"v": 1e400})")["v"], "Duplicate or invalid track ID: inf" },
        { " 100", "Duplicate or invalid track ID:  100" },
        { 100.0, "Duplicate or invalid track ID: 100.0" },
        { "0100", "Duplicate or invalid track ID: 0100" },
        { "999abc", "Duplicate or invalid track ID: 999abc" },
        { "0", "Duplicate or invalid track ID: 0" },
        { 100, "Duplicate or invalid track ID: 100" },
        { jsonObject({ { "n", 1 } }), "id must be a string" },
        { juce::JSON::parse("[1]"), "id must be a string" },
    };
    for (const auto& c : cases)
    {
        const auto reply = call("tracks.create", jsonObject({ { "id", c.id }, { "automationMode", "write" } }));
        EXPECT_EQ(errorCode(reply), "VALIDATION") << c.message;
        EXPECT_EQ(errorMessage(reply), c.message);
        // Comparing the compact JSON of all tracks covers added tracks and changed fields in one
        // check.
        EXPECT_EQ(tarnvelle::JsonWriter::toCompact(manager.getAllTracks()), before) << c.message;
    }

    // A JSON number is accepted as well as a string, as long as its text is a canonical free id.
    const auto numeric = call("tracks.create", jsonObject({ { "id", 101 } }));
    EXPECT_EQ(numeric["id"].toString(), "101");
    // No index was given, so "101" went in front of "100".
    EXPECT_EQ(ids(), (juce::StringArray { "101", "100" }));
}

TEST_F(TrackCommandsFixture, WrongTypedParametersAreRefusedByNameAndChangeNothing)
{
    const auto id = make("A");
    const auto before = tarnvelle::JsonWriter::toCompact(manager.getAllTracks());
    struct Case
    {
        const char* method;
        juce::var params;
        juce::String message;
    };
    const auto object = jsonObject({ { "a", 1 } });
    // Each row spoils one parameter and keeps any others it gives valid, so the message must name
    // the spoiled one. Text such as "yes" or "on" does not pass for a boolean, and 1e400 is parsed
    // from JSON to get an infinite number. The "channelIndex" row leaves out "pan", which shows
    // that the index is checked without it.
    const Case cases[] = {
        { "tracks.setName", jsonObject({ { "trackId", id }, { "name", object } }), "name must be a string" },
        { "tracks.setName", jsonObject({ { "trackId", object }, { "name", "x" } }), "trackId must be a string" },
        { "tracks.setMute", jsonObject({ { "trackId", id }, { "muted", "yes" } }), "muted must be true or false" },
        { "tracks.setSolo", jsonObject({ { "trackId", id }, { "soloed", object } }), "soloed must be true or false" },
        { "tracks.setGain", jsonObject({ { "trackId", id }, { "gainDb", "loud" } }), "gainDb must be a finite number" },
        { "tracks.setGain", jsonObject({ { "trackId", id }, { "gainDb", juce::JSON::parse(R"({"v": 1e400})")["v"] } }),
          "gainDb must be a finite number" },
        { "tracks.setPan", jsonObject({ { "trackId", id }, { "pan", object } }), "pan must be a finite number" },
        { "tracks.setPan", jsonObject({ { "trackId", id }, { "channelIndex", "left" } }), "channelIndex must be a finite number" },
        { "tracks.setColor", jsonObject({ { "trackId", id }, { "color", juce::JSON::parse("[1]") } }), "color must be a string" },
        { "tracks.setAutomationMode", jsonObject({ { "trackId", id }, { "automationMode", object } }),
          "automationMode must be a string" },
        { "tracks.setArm", jsonObject({ { "trackId", id }, { "armed", "on" } }), "armed must be true or false" },
        { "tracks.reorder", jsonObject({ { "trackId", id }, { "newIndex", "last" } }), "newIndex must be a finite number" },
        { "tracks.delete", jsonObject({ { "trackId", object } }), "trackId must be a string" },
        { "tracks.create", jsonObject({ { "index", "top" } }), "index must be a finite number" },
        { "tracks.create", jsonObject({ { "name", object } }), "name must be a string" },
    };
    for (const auto& c : cases)
    {
        // Cleared for each case, since the check below looks at every event that the one refused
        // call left.
        events.clear();
        const auto reply = call(c.method, c.params);
        EXPECT_EQ(errorCode(reply), "VALIDATION") << c.method << " " << c.message;
        EXPECT_EQ(errorMessage(reply), c.message) << c.method;
        // Nothing is called; at most the unchanged list is offered again.
        for (const auto& event : events)
            EXPECT_EQ(event, "trackList") << c.method;
        EXPECT_EQ(tarnvelle::JsonWriter::toCompact(manager.getAllTracks()), before) << c.method << " " << c.message;
    }
}

TEST_F(TrackCommandsFixture, OutOfRangeNumbersTakeTheNearestMeaningfulValue)
{
    // The two tracks give the reorder below a visible result: "A" starts in front and has to end
    // up behind "B".
    const auto first = make("A");
    const auto second = make("B");
    // Gains past the fader's ends, pans past the sides and indexes past any
    // track all mean that end; none converts out of range.
    EXPECT_NEAR((double) call("tracks.setGain", jsonObject({ { "trackId", first }, { "gainDb", 1e308 } }))["faderGain"], 6.0, 0.01);
    // 1e308 and -1e308 are huge but finite, so they pass the finite number check and are limited
    // to 6 and -100 dB, while an infinite gain is refused.
    EXPECT_NEAR((double) call("tracks.setGain", jsonObject({ { "trackId", first }, { "gainDb", -1e308 } }))["faderGain"], -100.0,
                0.01);
    // Pan runs from -1 to 1, so -1e300 comes out as hard left.
    EXPECT_NEAR((double) call("tracks.setPan", jsonObject({ { "trackId", first }, { "pan", -1e300 } }))["pan"], -1.0, 1e-6);
    // 1e12 does not fit a 32-bit int, and converting such a double is undefined in C++, so the
    // value has to be limited before it is converted. The track lands at the end.
    call("tracks.reorder", jsonObject({ { "trackId", first }, { "newIndex", 1e12 } }));
    EXPECT_EQ(ids(), (juce::StringArray { second, first }));
    // Both numbers are limited in the same call: the channel count to 2 and the index to the front
    // of the list.
    const auto stereo = call("tracks.create", jsonObject({ { "channelCount", 1e12 }, { "index", -1e12 } }));
    EXPECT_EQ((int) stereo["channelCount"], 2);
    EXPECT_EQ(ids()[0], stereo["id"].toString());
}

TEST_F(TrackCommandsFixture, AtTheEditLimitNothingIsAddedAndTheReplySaysTheLimit)
{
    // Filled through the manager itself, not through the commands. The assertion inside the loop
    // matters: if a creation failed, the count would stop growing and the loop would not end.
    while (ids().size() < 400)
        ASSERT_TRUE(manager.createTrack("audio", {}, 1000, {}, {}, {}, 0).isObject());
    events.clear();

    const auto reply = call("tracks.create");
    EXPECT_EQ(reply["error"]["code"].toString(), "INVALID_STATE") << juce::JSON::toString(reply);
    EXPECT_EQ(reply["error"]["message"].toString(), "A session holds at most 400 tracks and buses");
    // The count is read from the edit, so a track added in spite of the error reply would show as
    // 401.
    EXPECT_EQ(ids().size(), 400);
    EXPECT_EQ(events, juce::StringArray { "trackList" });
}

TEST_F(TrackCommandsFixture, MidiAndStereoTracksGetTheChannelPanner)
{
    // The first two cases give no channel count and still come out with 2, while an audio track
    // gets its second channel only on request.
    for (auto params : { jsonObject({ { "type", "midi" } }), jsonObject({ { "type", "instrument" } }), jsonObject({ { "channelCount", 2 } }) })
    {
        const auto reply = call("tracks.create", params);
        // Checked first because the panner test below dereferences the same lookup.
        ASSERT_NE(track(reply), nullptr);
        EXPECT_EQ((int) reply["channelCount"], 2);
        EXPECT_TRUE(pluginTypes(*track(reply)).contains("channelpan")) << juce::JSON::toString(params);
    }
}

TEST_F(TrackCommandsFixture, SettersAnswerNotFoundOrNullForUnknownTracksAndPushEitherWay)
{
    // Only the track id is sent. The missing value is not what gets reported, so the unknown track
    // decides the answer.
    for (auto method : { "tracks.setName", "tracks.setMute", "tracks.setSolo", "tracks.setAutomationTrim",
                         "tracks.setSoloSafe", "tracks.setPanLink", "tracks.setArm", "tracks.setGain",
                         "tracks.setRealTimeProperties" })
    {
        events.clear();
        const auto reply = call(method, jsonObject({ { "trackId", "nope" } }));
        EXPECT_EQ(errorMessage(reply), "Track not found") << method;
        // Tests for presence and not for an exact list, because "tracks.setArm" also leaves a
        // breadcrumb and a transport push, as checked further down.
        EXPECT_TRUE(events.contains("trackList")) << method;
    }
    // This group answers null for an unknown track, so a caller has to handle both null and an
    // error object.
    for (auto method : { "tracks.setColor", "tracks.reorder", "tracks.getById", "tracks.setInputMonitor" })
        EXPECT_TRUE(call(method, jsonObject({ { "trackId", "nope" } })).isVoid()) << method;

    // The third kind of answer: these methods add the id that was asked for to the message.
    EXPECT_EQ(errorMessage(call("tracks.setPan", jsonObject({ { "trackId", "nope" } }))), "Track not found: nope");
    EXPECT_EQ(errorMessage(call("tracks.setAutomationMode", jsonObject({ { "trackId", "nope" } }))), "Track not found: nope");
    EXPECT_EQ(errorMessage(call("tracks.setOutputRouting", jsonObject({ { "trackId", "nope" } }))), "Track not found: nope");

    events.clear();
    call("tracks.setArm", jsonObject({ { "trackId", "nope" }, { "armed", true } }));
    // The breadcrumb comes before the pushes and is left even though the track does not exist. The
    // transport state follows the list.
    EXPECT_EQ(events, (juce::StringArray { "crumb native.tracks.setArm true", "trackList", "transportState" }));

    // An unknown method is answered with plain text and not with an error object, so
    // errorMessage() is not used here.
    EXPECT_EQ(call("tracks.bogus").toString(), "error: unknown tracks method: tracks.bogus");
}

TEST_F(TrackCommandsFixture, SettersChangeTheTrackAndAnswerItsJson)
{
    const auto id = make("A");
    EXPECT_EQ(call("tracks.setName", jsonObject({ { "trackId", id }, { "name", "Lead" } }))["name"].toString(), "Lead");
    EXPECT_TRUE((bool) call("tracks.setMute", jsonObject({ { "trackId", id }, { "muted", true } }))["isMuted"]);
    EXPECT_TRUE((bool) call("tracks.setSolo", jsonObject({ { "trackId", id }, { "soloed", true } }))["isSoloed"]);
    EXPECT_TRUE((bool) call("tracks.setAutomationTrim", jsonObject({ { "trackId", id }, { "automationTrim", true } }))["automationTrim"]);
    // The leading "#" is dropped and the letters are raised, so "#12ab34" is answered as "12AB34".
    EXPECT_EQ(call("tracks.setColor", jsonObject({ { "trackId", id }, { "color", "#12ab34" } }))["color"].toString(), "12AB34");

    // An unchanged colour writes nothing, so the edit sees no change.
    struct Counter : juce::ValueTree::Listener
    {
        // Counts property changes only; other kinds of tree change keep the listener's empty
        // default.
        void valueTreePropertyChanged(juce::ValueTree&, const juce::Identifier&) override { ++changes; }
        int changes = 0;
    } counter;
    // A ValueTree is a handle to shared data, but listeners belong to the handle they were added
    // to. The same variable is therefore used for adding and removing, and it must live as long as
    // the counting does.
    auto state = manager.findTrackById(id)->state;
    state.addListener(&counter);
    call("tracks.setColor", jsonObject({ { "trackId", id }, { "color", "12AB34" } }));
    // The value sent equals the stored, already normalised colour, so there is nothing to write.
    // The next call differs in its last digit and must count exactly once, which proves that the
    // listener was attached at all.
    EXPECT_EQ(counter.changes, 0);
    call("tracks.setColor", jsonObject({ { "trackId", id }, { "color", "12AB35" } }));
    EXPECT_EQ(counter.changes, 1);
    state.removeListener(&counter);

    // The content of the object is not checked against known names: "glow" is stored and answered
    // as it was sent.
    const auto rt = call("tracks.setRealTimeProperties",
                         jsonObject({ { "trackId", id }, { "realTimeProperties", jsonObject({ { "glow", 1 } }) } }));
    EXPECT_EQ((int) rt["realTimeProperties"]["glow"], 1);
    const auto cleared = call("tracks.setRealTimeProperties", jsonObject({ { "trackId", id }, { "realTimeProperties", juce::var() } }));
    // Null removes the property altogether, so the field is missing from the JSON and not present
    // as null.
    EXPECT_FALSE(cleared.hasProperty("realTimeProperties"));

    events.clear();
    call("tracks.setPan", jsonObject({ { "trackId", id }, { "pan", 0.5 } }));
    // A pan change pushes the send list after the track list, and both are expected in this order.
    EXPECT_EQ(events, (juce::StringArray { "trackList", "sendList" }));
    events.clear();
    EXPECT_EQ(call("tracks.setAutomationMode", jsonObject({ { "trackId", id }, { "automationMode", "Write" } }))["automationMode"].toString(),
              "write");
    // Setting the mode calls the handback hook and, unlike the other setters in this test, pushes
    // no track list through the hooks.
    EXPECT_EQ(events, juce::StringArray { "handback" });
}

TEST_F(TrackCommandsFixture, TheMasterIdReadsTheMasterWhereAllowed)
{
    EXPECT_EQ((int) call("tracks.getById", jsonObject({ { "trackId", "999" } }))["id"], 999);
    // The colour setter accepts the master too and answers with the master's JSON, whose id reads
    // as the number 999.
    EXPECT_EQ((int) call("tracks.setColor", jsonObject({ { "trackId", "999" }, { "color", "ff0000" } }))["id"], 999);
    const auto trim = call("tracks.setAutomationTrim", jsonObject({ { "trackId", "999" }, { "automationTrim", true } }));
    EXPECT_EQ((int) trim["id"], 999);
    // The trim flag of the master is kept on the manager, since there is no track in the list to
    // hold it.
    EXPECT_TRUE(manager.masterAutomationTrim);
    // The name is not among the things that can be set on the master: here 999 is treated like an
    // unknown id.
    EXPECT_EQ(errorMessage(call("tracks.setName", jsonObject({ { "trackId", "999" }, { "name", "x" } }))), "Track not found");
}

TEST_F(TrackCommandsFixture, DeleteAnswersSuccessAndPushesTheThreeLists)
{
    // The name begins with "Master" on purpose: the delete must go by the id, so a track called
    // this can still be removed.
    const auto id = make("Master Vocals");
    events.clear();
    const auto reply = call("tracks.delete", jsonObject({ { "trackId", id } }));
    EXPECT_TRUE((bool) reply["success"]);
    EXPECT_EQ(reply["trackId"].toString(), id);
    // Editor windows are closed first and the sends to the track are deleted next, so the lists
    // that are pushed afterwards no longer show them.
    EXPECT_EQ(events, (juce::StringArray { "closeEditors " + id, "deleteSends " + id, "sendList", "trackList", "regionList" }));

    events.clear();
    const auto unknown = call("tracks.delete", jsonObject({ { "trackId", "nope" } }));
    EXPECT_FALSE((bool) unknown["success"]);
    // With an unknown id the editors' hook is still called and the three lists are still pushed,
    // but no sends are deleted.
    EXPECT_EQ(events, (juce::StringArray { "closeEditors nope", "sendList", "trackList", "regionList" }));
}

TEST_F(TrackCommandsFixture, ReorderMovesWithinTheListAndBatchMovesToTheEndInLastMentionOrder)
{
    const auto a = make("A"), b = make("B"), c = make("C"), d = make("D");
    struct Case
    {
        juce::String id;
        int index;
        juce::StringArray expected;
    };
    // The rows build on each other: each starts from the order the row before it left, beginning
    // with a, b, c, d. The index counts in the list after the moved track has been taken out. In
    // the third row c, a, b, d without c is a, b, d, and index 2 puts c between b and d.
    const Case cases[] = {
        { c, -1, { c, a, b, d } },  // negative: to the start
        { c, -1, { c, a, b, d } },  // already first: stays
        { c, 2, { a, b, c, d } },   // behind the track at 1 of the shortened list
        { a, 99, { b, c, d, a } },  // beyond the end: last
        { a, 3, { b, c, d, a } },   // its own place: stays
        { d, 0, { d, b, c, a } },
    };
    for (const auto& k : cases)
    {
        const auto reply = call("tracks.reorder", jsonObject({ { "trackId", k.id }, { "newIndex", k.index } }));
        EXPECT_EQ(reply["id"].toString(), k.id);
        EXPECT_EQ(ids(), k.expected) << k.id << " to " << k.index;
    }

    // The order here is d, b, c, a. The later mention of b wins over the first, so a moves to the
    // end and then b, which gives d, c, a, b. The master id, the empty id and the unknown id are
    // passed over.
    juce::Array<juce::var> batch { b, a, b, "999", "", "nope" };
    const auto all = call("tracks.reorderBatch", jsonObject({ { "trackIds", batch } }));
    EXPECT_EQ(ids(), (juce::StringArray { d, c, a, b }));
    ASSERT_TRUE(all.isArray());

    events.clear();
    // A value that is not an array moves nothing and is not an error either: the unchanged list is
    // pushed as usual.
    call("tracks.reorderBatch", jsonObject({ { "trackIds", "not an array" } }));
    EXPECT_EQ(ids(), (juce::StringArray { d, c, a, b }));
    EXPECT_EQ(events, juce::StringArray { "trackList" });

    // An id that is an object or a list refuses the whole batch.
    events.clear();
    // The valid id stands first, so a batch that moved tracks while still checking would already
    // have changed the order to d, c, b, a. The refusal comes before any move, and here not even
    // the list is pushed.
    juce::Array<juce::var> withObject { a, jsonObject({ { "id", d } }) };
    const auto refused = call("tracks.reorderBatch", jsonObject({ { "trackIds", withObject } }));
    EXPECT_EQ(refused["error"]["message"].toString(), "trackIds[1] must be a string");
    EXPECT_EQ(ids(), (juce::StringArray { d, c, a, b }));
    EXPECT_TRUE(events.isEmpty());
}

TEST_F(TrackCommandsFixture, ArmMonitorAndRoutingAreStoredAndRefusedWhereTheRouteIsMissing)
{
    const auto id = make("Vox");
    EXPECT_TRUE((bool) call("tracks.setInputMonitor", jsonObject({ { "trackId", id }, { "enabled", true } }))["inputMonitor"]);

    // A route of type "none" is an explicit choice of no input, which is different from the null
    // route set further down.
    const auto none = jsonObject({ { "type", "none" } });
    call("tracks.setInputRouting", jsonObject({ { "trackId", id }, { "routing", none } }));
    const auto refused = call("tracks.setArm", jsonObject({ { "trackId", id }, { "armed", true } }));
    // The message names the track by its name, twice, because it is written for the user and not
    // for the caller.
    EXPECT_EQ(errorMessage(refused),
              "Vox can't be record-enabled because it has No Input. Choose an input for Vox with the Input menu on its "
              "track, then record-enable it again.");

    // The routing has to be an object, so the plain text "bus 1" is refused.
    EXPECT_EQ(errorCode(call("tracks.setOutputRouting", jsonObject({ { "trackId", id }, { "routing", "bus 1" } }))), "VALIDATION");
    // A track cannot be its own output, which would feed it back into itself.
    EXPECT_EQ(errorCode(call("tracks.setOutputRouting", jsonObject({ { "trackId", id }, { "routing", jsonObject({ { "type", "track" }, { "trackId", id } }) } }))),
              "VALIDATION");
    // Null takes the explicit "none" away again. Arming then works on the same track, which shows
    // that the earlier refusal came from the route alone.
    call("tracks.setInputRouting", jsonObject({ { "trackId", id }, { "routing", juce::var() } }));
    EXPECT_TRUE((bool) call("tracks.setArm", jsonObject({ { "trackId", id }, { "armed", true } }))["isArmed"]);
}
