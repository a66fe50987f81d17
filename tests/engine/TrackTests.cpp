// Track identities, the track JSON and every track operation.
#include "EngineFixture.h"

#include "audioengine/core/Identifiers.h"
#include <juce_graphics/juce_graphics.h>

using namespace tarnvelle::test;
namespace props = tarnvelle::props;

// Covers the defaults of an audio track: index -1 puts it in front of the existing ones, the name
// follows from the number of tracks, and a channel count of 0 becomes 1.
TEST_F(EngineManagerFixture, DefaultCreateOnThreeTracksMakesTrackFourFirst)
{
    for (int i = 0; i < 3; ++i)
        create();

    auto json = manager.createTrack("audio", {}, -1, {}, {}, {}, 0);
    auto* t = track(json);
    ASSERT_NE(t, nullptr);

    EXPECT_EQ(audioengine::getAudioTracks(edit()).getFirst(), t);
    EXPECT_EQ(json["name"].toString(), "Track 4");
    EXPECT_EQ(json["type"].toString(), "audio");
    EXPECT_EQ((int) json["channelCount"], 1);
    EXPECT_EQ(json["timeBase"].toString(), "linear");
    EXPECT_EQ(pluginTypes(*t).joinIntoString(","), "volume,level,level"); // the peak and the RMS meter
    // A mono track is panned by its volume plugin, so it stores no channel pans and gets no
    // channel panner.
    EXPECT_FALSE(t->state.hasProperty(props::tvChannelPans));
    EXPECT_EQ(t->state[props::tvAutomationMode].toString(), "read");
    EXPECT_EQ(t->getVolumePlugin()->getPanLaw(), 2); // -3 dB
}

// The request is changed twice: the type "instrument" is stored as "midi", and the single channel
// asked for becomes two.
TEST_F(EngineManagerFixture, InstrumentBecomesStereoMidiWithChannelPanAfterTheFader)
{
    auto json = create("instrument", 1);
    auto* t = track(json);
    ASSERT_NE(t, nullptr);

    EXPECT_EQ(json["type"].toString(), "midi");
    EXPECT_EQ((int) json["channelCount"], 2);
    EXPECT_EQ(json["timeBase"].toString(), "musical");
    EXPECT_EQ(t->state[props::tvChannelPans].toString(), "-1,1");
    // The meters come after the panner, so they measure the signal as it leaves the track.
    EXPECT_EQ(pluginTypes(*t).joinIntoString(","), "volume,channelpan,level,level");

    auto* channelPan = t->getPluginList().findFirstPluginOfType<tarnvelle::TarnvelleChannelPan>();
    // The new plugin starts with the manager's current pan depth and not with a value of its own.
    EXPECT_FLOAT_EQ(channelPan->depth->getCurrentValue(), -3.0f);
    EXPECT_EQ(json["channelPans"].size(), 2);
}

// The order grows from A to A,B and then to A,C,B: index 5 is cut to the end, while index 1 puts C
// between the two.
TEST_F(EngineManagerFixture, CreateIndexPlacesTheTrack)
{
    auto a = create("audio", 1, "A");
    auto b = create("audio", 1, "B", 5);   // beyond the end: last
    auto c = create("audio", 1, "C", 1);   // after the first
    juce::StringArray names;
    for (auto* t : audioengine::getAudioTracks(edit()))
        names.add(t->getName());
    EXPECT_EQ(names.joinIntoString(","), "A,C,B");
}

TEST_F(EngineManagerFixture, RefusedCreatesLeaveNoTrackBehind)
{
    // Gives the id 42 an owner, so the rows below can collide with it.
    create("audio", 1, {}, -1, "42");

    // The rows cover ids that read as a taken number in another spelling ("042", "42.0"), ids that
    // start with the master's number, text without a number, zero, a negative number and one too
    // long for 64 bits.
    struct Case
    {
        juce::String type, id, message;
    };
    // Ids the track JSON would write back as another number (0, 42, the
    // master's 999) are refused like duplicates.
    for (auto& c : { Case { "Master", "", "Cannot create a master track" },
                     Case { "audio", "999", "Duplicate or invalid track ID: 999" },
                     Case { "audio", "42", "Duplicate or invalid track ID: 42" },
                     Case { "audio", "042", "Duplicate or invalid track ID: 042" },
                     Case { "audio", " 42", "Duplicate or invalid track ID:  42" },
                     Case { "audio", "42.0", "Duplicate or invalid track ID: 42.0" },
                     Case { "audio", "999abc", "Duplicate or invalid track ID: 999abc" },
                     Case { "audio", "t1", "Duplicate or invalid track ID: t1" },
                     Case { "audio", "0", "Duplicate or invalid track ID: 0" },
                     Case { "audio", "-1", "Duplicate or invalid track ID: -1" },
                     Case { "audio", "99999999999999999999", "Duplicate or invalid track ID: 99999999999999999999" } })
    {
        auto result = manager.createTrack(c.type, {}, -1, c.id, {}, {}, 0);
        // The message quotes the id exactly as given, which is why the row with a leading space
        // expects two spaces.
        EXPECT_EQ(errorMessage(result), c.message) << c.type << " " << c.id;
        EXPECT_EQ(result["error"]["code"].toString(), "VALIDATION");
        // Checked after each row, so a track added before its id was refused would be noticed at
        // once.
        EXPECT_EQ(audioengine::getAudioTracks(edit()).size(), 1);
    }
}

TEST_F(EngineManagerFixture, ChannelCountsAndColoursInTheJson)
{
    auto json = create();
    auto* t = track(json);
    auto id = json["id"].toString();

    // Written straight into the state to get past the limits of createTrack. The JSON still
    // reports 1 or 2: 5 becomes 2 and 0 becomes 1.
    t->state.setProperty(props::tvChannelCount, 5, nullptr);
    EXPECT_EQ((int) manager.serializeTrack(*t)["channelCount"], 2);
    t->state.setProperty(props::tvChannelCount, 0, nullptr);
    EXPECT_EQ((int) manager.serializeTrack(*t)["channelCount"], 1);

    // A stored count above 1 reads the channel pans, filling a missing right.
    t->state.setProperty(props::tvChannelCount, 2, nullptr);
    // One value is stored for two channels. The left reads 0.5 and the right falls back to 1.0,
    // its hard-right default.
    t->state.setProperty(props::tvChannelPans, "0.5", nullptr);
    auto pans = manager.serializeTrack(*t)["channelPans"];
    EXPECT_EQ((double) pans[0], 0.5);
    EXPECT_EQ((double) pans[1], 1.0);

    t->setColour(juce::Colour(EngineManager::parseHexColor("#1a2b3c")));
    // The alpha byte is left out and the digits are upper case, whatever the case of the input.
    EXPECT_EQ(manager.serializeTrack(*t)["color"].toString(), "1A2B3C");
    // Eight digits carry their own alpha. Here it is 00, and a fully transparent colour is
    // reported as no colour at all.
    t->setColour(juce::Colour(EngineManager::parseHexColor("001a2b3c")));
    EXPECT_TRUE(manager.serializeTrack(*t)["color"].isVoid());

    t->state.setProperty(props::tarnvelleRealTimeProperties, "[1,2]", nullptr);
    // The stored text is valid JSON, but an array is not an object, so the key is left out.
    EXPECT_FALSE(manager.serializeTrack(*t).hasProperty("realTimeProperties"));
    t->state.setProperty(props::tarnvelleRealTimeProperties, "{\"a\":1}", nullptr);
    EXPECT_EQ((int) manager.serializeTrack(*t)["realTimeProperties"]["a"], 1);
    // Stored text too deep to read is left out like any other that is not an object.
    t->state.setProperty(props::tarnvelleRealTimeProperties, "{\"a\":" + juce::String::repeatedString("[", 100000) + "}", nullptr);
    EXPECT_FALSE(manager.serializeTrack(*t).hasProperty("realTimeProperties"));
}

// Hash signs and other characters that are not hex digits are skipped. Six digits are made opaque,
// as in ff0000 to ffff0000, and eight keep their own alpha. Of ten digits the last eight remain,
// so 123456789a gives 3456789a, while "zz12" gives plain 12 without an alpha.
TEST(ParseHexColor, Table)
{
    struct Case
    {
        const char* text;
        juce::uint32 value;
    };
    for (auto c : { Case { "#ff0000", 0xffff0000u }, Case { "##00ff00", 0xff00ff00u }, Case { "80123456", 0x80123456u },
                    Case { "", 0u }, Case { "zz12", 0x12u }, Case { "123456789a", 0x3456789au } })
        EXPECT_EQ(EngineManager::parseHexColor(c.text), c.value) << c.text;
}

// Callers can rely on the master being the last entry, after the two tracks created here.
TEST_F(EngineManagerFixture, AllTracksListsTheMasterLast)
{
    create();
    create();
    auto all = manager.getAllTracks();
    ASSERT_EQ(all.size(), 3);
    EXPECT_EQ((int) all[2]["id"], 999);
    // The master's colour is lower case, unlike the upper-case digits written for tracks.
    EXPECT_EQ(all[2]["color"].toString(), "ef4444");
    EXPECT_EQ((double) all[2]["faderGain"], 0.0);
}

// The type stored when the track is created decides, not the name, so these two can be deleted
// while the id 999 is refused.
TEST_F(EngineManagerFixture, NameContainingMasterIsAnAudioTrackThatCanBeDeleted)
{
    auto vocals = create("audio", 1, "Master Vocals");
    auto remastered = create("audio", 1, "Remastered take");

    EXPECT_TRUE(manager.deleteTrack(vocals["id"].toString()));
    EXPECT_TRUE(manager.deleteTrack(remastered["id"].toString()));
    EXPECT_FALSE(manager.deleteTrack("999"));
    EXPECT_FALSE(manager.deleteTrack("12345"));
    EXPECT_TRUE(audioengine::getAudioTracks(edit()).isEmpty());
}

TEST_F(EngineManagerFixture, TrackWithoutTypeNamedMasterReportsMasterUnlessItIsABus)
{
    auto json = create();
    auto* t = track(json);
    // Without a stored type the name is the only hint left, and it is searched without regard to
    // case.
    t->state.removeProperty(props::tvTrackType, nullptr);
    t->setName("my MASTER copy");
    EXPECT_EQ(manager.serializeTrack(*t)["type"].toString(), "master");

    // Membership in the bus table counts for more than the name, so the same track now reports as
    // a bus.
    manager.busTrackKeys.insert(EngineManager::nativeKeyOf(*t));
    auto asBus = manager.serializeTrack(*t);
    EXPECT_EQ(asBus["type"].toString(), "bus");
    EXPECT_TRUE((bool) asBus["isBus"]);
}

TEST_F(EngineManagerFixture, DeletingATrackClearsItsTablesAndSideChainUses)
{
    auto source = create();
    auto target = create();
    auto* sourceTrack = track(source);
    // Taken before the deletion, because the track pointer must not be used afterwards and the
    // tables are checked by this key.
    auto key = EngineManager::nativeKeyOf(*sourceTrack);
    manager.armedTracks[key] = true;
    manager.inputRoutes[key] = "x";

    auto* meter = track(target)->getPluginList().findFirstPluginOfType<audioengine::LevelMeterPlugin>();
    // The meter sits on the other track but listens to the one that will be deleted. Its stored
    // source id has to go too, or it would name a track that no longer exists.
    meter->setSidechainSourceID(sourceTrack->itemID);
    ASSERT_TRUE(meter->state.hasProperty(audioengine::IDs::sidechainSourceID));

    EXPECT_TRUE(manager.deleteTrack(source["id"].toString()));
    EXPECT_FALSE(meter->state.hasProperty(audioengine::IDs::sidechainSourceID));
    EXPECT_EQ(manager.armedTracks.count(key), 0u);
    EXPECT_EQ(manager.inputRoutes.count(key), 0u);
}

TEST_F(EngineManagerFixture, BusesAreNumberedIsolatedAndPlain)
{
    // Five channels are cut to two. The second bus asks for one, and each takes its number from
    // the buses that already exist.
    auto first = manager.createBusTrack({}, {}, 5);
    auto second = manager.createBusTrack({}, {}, 1);
    EXPECT_EQ(first["name"].toString(), "Bus 1");
    EXPECT_EQ(second["name"].toString(), "Bus 2");
    EXPECT_TRUE((bool) first["isBus"]);
    EXPECT_EQ((int) first["channelCount"], 2);

    auto* bus = track(first);
    // Solo isolation keeps a bus sounding when another track is soloed.
    EXPECT_TRUE(bus->isSoloIsolate());
    EXPECT_FALSE(bus->state.hasProperty(props::tvAutomationMode));
    // A bus gets neither channel pans nor a channel panner, even with two channels, unlike a
    // stereo track from createTrack.
    EXPECT_FALSE(bus->state.hasProperty(props::tvChannelPans));
    EXPECT_EQ(pluginTypes(*bus).joinIntoString(","), "volume,level,level");
    EXPECT_TRUE(manager.isBusTrack(first["id"].toString()));
    EXPECT_EQ(manager.getAllBusTracks().size(), 2);

    // "07" and "1e3" look like numbers, but they are not the plain form in which an id is written
    // back, so they are refused like text.
    for (auto id : { "999", "bus-1", "07", "1e3" })
        EXPECT_EQ(errorMessage(manager.createBusTrack({}, id, 1)), "Invalid bus ID") << id;
    EXPECT_EQ(manager.getAllBusTracks().size(), 2);
    // A taken id gets a message of its own, different from the one for an id in the wrong form.
    EXPECT_EQ(errorMessage(manager.createBusTrack({}, first["id"].toString(), 1)),
              "Duplicate bus ID: " + first["id"].toString());
}

TEST_F(EngineManagerFixture, GainFollowsTheFaderLaw)
{
    auto id = create()["id"].toString();
    // The reported value is read back from the fader: 12 dB stops at 6, and anything below -100 dB
    // is reported as -100.
    struct Case
    {
        double gain, reported;
    };
    for (auto c : { Case { 12.0, 6.0 }, Case { 0.0, 0.0 }, Case { -6.0, -6.0 }, Case { -100.0, -100.0 },
                    Case { -300.0, -100.0 } })
        EXPECT_NEAR((double) manager.setTrackGain(id, c.gain)["faderGain"], c.reported, 1e-4) << c.gain;

    // The master accepts a gain through the same call, while an unknown id gives a void value and
    // not an error object.
    EXPECT_NEAR((double) manager.setTrackGain("999", -6.0)["faderGain"], -6.0, 1e-4);
    EXPECT_TRUE(manager.setTrackGain("555", 0.0).isVoid());
}

TEST_F(EngineManagerFixture, MonoPanSnapsNearTheCentreAndClamps)
{
    auto id = create()["id"].toString();
    // The comparison is exact because a value this close to the centre has to become zero itself,
    // not merely stay small.
    EXPECT_EQ((double) manager.setTrackPan(id, 0.004, 0)["pan"], 0.0);
    EXPECT_EQ((double) manager.setTrackPan(id, 1.7, 0)["pan"], 1.0);
    // The pan passes through a float, so -0.3 comes back with a small rounding difference.
    EXPECT_NEAR((double) manager.setTrackPan(id, -0.3, 0)["pan"], -0.3, 1e-6);

    // Unlike setTrackGain, which answers void, this call returns an error object for an unknown
    // id.
    auto unknown = manager.setTrackPan("555", 0.1, 0);
    EXPECT_EQ(unknown["error"]["code"].toString(), "NOT_FOUND");
    EXPECT_EQ(errorMessage(unknown), "Track not found: 555");
}

TEST_F(EngineManagerFixture, StereoPanWritesOneChannelAndTheChannelPanner)
{
    auto json = create("audio", 2);
    auto id = json["id"].toString();
    auto* t = track(json);
    auto* channelPan = t->getPluginList().findFirstPluginOfType<tarnvelle::TarnvelleChannelPan>();
    ASSERT_NE(channelPan, nullptr);
    // Moves the ordinary pan off centre first, so the zero expected below shows that the stereo
    // call puts it back and the signal is not panned twice.
    t->getVolumePlugin()->setPan(0.5f);

    auto result = manager.setTrackPan(id, 0.25, 1);
    // Channel 1 is the right one; the left keeps its stored -1. The state text and the plugin
    // parameters have to change together.
    EXPECT_EQ(t->state[props::tvChannelPans].toString(), "-1,0.25");
    EXPECT_FLOAT_EQ(channelPan->panR->getCurrentValue(), 0.25f);
    EXPECT_FLOAT_EQ(channelPan->panL->getCurrentValue(), -1.0f);
    EXPECT_EQ((double) result["pan"], 0.0);

    // A channel of -1 is treated as the left one, so the right keeps 0.25.
    manager.setTrackPan(id, -0.5, -1);
    EXPECT_EQ(t->state[props::tvChannelPans].toString(), "-0.5,0.25");
    manager.setTrackPan(id, 0.9, 2); // no such channel: nothing changes
    EXPECT_EQ(t->state[props::tvChannelPans].toString(), "-0.5,0.25");
}

TEST_F(EngineManagerFixture, PanDepthAcceptsOnlyTheFourLaws)
{
    auto mono = track(create("audio", 1));
    auto stereo = track(create("audio", 2));

    // A refused depth leaves the current one in force.
    EXPECT_FALSE(manager.setPanDepth(-4.0));
    EXPECT_EQ(manager.getPanDepth(), -3.0);

    EXPECT_TRUE(manager.setPanDepth(-4.5));
    // One setting has to reach two places: mono tracks get a law number in their volume plugin,
    // stereo tracks the depth in decibels in their channel panner.
    EXPECT_EQ(mono->getVolumePlugin()->getPanLaw(), 3);
    EXPECT_FLOAT_EQ(stereo->getPluginList().findFirstPluginOfType<tarnvelle::TarnvelleChannelPan>()->depth->getCurrentValue(),
                    -4.5f);

    // With the -4.5 above, the numbers run in order: -2.5 is 1, -3 is 2, -4.5 is 3 and -6 is 4.
    struct Case
    {
        double depth;
        int law;
    };
    for (auto c : { Case { -2.5, 1 }, Case { -3.0, 2 }, Case { -6.0, 4 } })
    {
        EXPECT_TRUE(manager.setPanDepth(c.depth));
        EXPECT_EQ(mono->getVolumePlugin()->getPanLaw(), c.law) << c.depth;
    }

    // A new edit keeps the depth.
    manager.createNewEdit();
    // The depth is kept by the manager and not by the edit. The two track pointers belong to the
    // replaced edit and must not be used from here on.
    EXPECT_EQ(manager.getPanDepth(), -6.0);
}

TEST_F(EngineManagerFixture, MuteSoloAndSoloSafe)
{
    auto json = create();
    auto id = json["id"].toString();
    auto* t = track(json);

    EXPECT_FALSE((bool) json["isMuted"]);
    EXPECT_TRUE((bool) manager.setTrackMute(id, true)["isMuted"]);
    EXPECT_TRUE(t->isMuted(false));
    EXPECT_TRUE((bool) manager.setTrackSolo(id, true)["isSoloed"]);

    EXPECT_FALSE(t->isSoloIsolate());
    EXPECT_TRUE((bool) manager.setTrackSoloSafe(id, true)["isSoloSafe"]);
    EXPECT_TRUE(t->isSoloIsolate());

    // A void third argument means that the inverse setting is not given, so it keeps its default
    // of false.
    auto linked = manager.setTrackPanLink(id, true, juce::var());
    EXPECT_TRUE((bool) linked["panLink"]);
    EXPECT_FALSE((bool) linked["panInverse"]);

    // The master answers its JSON unchanged; unknown ids answer null.
    for (auto& result : { manager.setTrackMute("999", true), manager.setTrackSolo("999abc", true),
                          manager.setTrackSoloSafe(" 999", true), manager.setTrackPanLink("999", true, true) })
    {
        EXPECT_EQ((int) result["id"], 999);
        // The request to mute the master is ignored without an error, and the id is accepted even
        // with a leading space or trailing letters.
        EXPECT_FALSE((bool) result["isMuted"]);
    }
    EXPECT_TRUE(manager.setTrackMute("555", true).isVoid());
    // Renaming is the exception: for the master it answers void, just as for an unknown id.
    EXPECT_TRUE(manager.setTrackName("999", "x").isVoid());
}

TEST_F(EngineManagerFixture, LookupsByIdKeyAndHost)
{
    auto json = create("audio", 1, "A", -1, "1700000000000");
    auto* t = track(json);
    ASSERT_NE(t, nullptr);
    // The id does not fit into 32 bits, so it has to be read as a 64-bit integer.
    EXPECT_EQ((juce::int64) json["id"], (juce::int64) 1700000000000);

    EXPECT_EQ(manager.findTrackByNativeKey(EngineManager::nativeKeyOf(*t)), t);
    EXPECT_EQ(manager.findInsertHostById("999"), edit().getMasterTrack());
    EXPECT_EQ(manager.findInsertHostById("999xyz"), edit().getMasterTrack());
    // Only the insert host lookup knows the master; findTrackById returns null for it, so code
    // that needs both has to use the first.
    EXPECT_EQ(manager.findTrackById("999"), nullptr);
    EXPECT_EQ(manager.getInsertHostAppId(*edit().getMasterTrack()), "999");

    // A duplicated id finds nothing.
    auto other = track(create());
    // Written straight into the state, because createTrack would refuse an id that is already
    // taken.
    other->state.setProperty(props::tvAppTrackId, "1700000000000", nullptr);
    // An ambiguous id gives null instead of the first match, so an operation cannot hit the wrong
    // track.
    EXPECT_EQ(manager.findTrackById("1700000000000"), nullptr);

    // A non-numeric id reports 0 but still finds its track.
    other->state.setProperty(props::tvAppTrackId, "abc", nullptr);
    // The lookup compares the stored text, while the JSON converts it to a number, which is 0 for
    // "abc".
    EXPECT_EQ(manager.findTrackById("abc"), other);
    EXPECT_EQ((int) manager.serializeTrack(*other)["id"], 0);
}

TEST_F(EngineManagerFixture, RenameKeepsSixtyFourCharacters)
{
    auto id = create()["id"].toString();
    auto result = manager.setTrackName(id, juce::String::repeatedString("x", 80));
    // The 80 characters are cut to 64 without an error.
    EXPECT_EQ(result["name"].toString().length(), 64);
}

TEST_F(EngineManagerFixture, JsonKeysComeInTheirOrder)
{
    // A JUCE object keeps its properties in the order they were set, so the joined names show the
    // order in which the serializer writes them.
    auto keysOf = [](const juce::var& v)
    {
        juce::StringArray keys;
        for (auto& p : v.getDynamicObject()->getProperties())
            keys.add(p.name.toString());
        return keys.joinIntoString(",");
    };

    auto json = create();
    EXPECT_EQ(keysOf(json), "id,name,type,isBus,timeBase,isMuted,isSoloed,isSoloSafe,isArmed,inputMonitor,automationMode,"
                            "automationTrim,color,faderGain,pan,channelCount,channelPans,panLink,panInverse,"
                            "inputRouting,outputRouting,automationLanes");

    // Optional keys appear in their places.
    auto* t = track(json);
    // An empty object is enough to make the key appear, unlike the array and the unreadable text
    // tried in the colour test.
    t->state.setProperty(props::tarnvelleRealTimeProperties, "{}", nullptr);
    manager.inputInUse[EngineManager::nativeKeyOf(*t)] = "In 1";
    auto destination = track(create());
    // Routing to another track adds the destination id, which must be the id the application uses
    // for that track.
    t->getOutput().setOutputToTrack(destination);
    EXPECT_EQ(keysOf(manager.serializeTrack(*t)),
              "id,name,type,isBus,timeBase,isMuted,isSoloed,isSoloSafe,isArmed,inputMonitor,automationMode,"
              "automationTrim,color,faderGain,pan,channelCount,channelPans,panLink,realTimeProperties,panInverse,"
              "inputRouting,inputUsing,outputRouting,outputDestinationTrackId,automationLanes");
    EXPECT_EQ(manager.serializeTrack(*t)["outputDestinationTrackId"].toString(),
              manager.getTrackAppId(*destination));

    // The master has an order of its own: channelCount comes before faderGain, and the two pan
    // link keys are missing.
    EXPECT_EQ(keysOf(manager.serializeMasterTrack()),
              "id,name,type,isBus,timeBase,isMuted,isSoloed,isSoloSafe,isArmed,inputMonitor,automationMode,"
              "automationTrim,color,channelCount,faderGain,pan,channelPans,inputRouting,outputRouting,automationLanes");

    // Stored lanes are deep copies.
    manager.automationLanesByTrack[EngineManager::nativeKeyOf(*t)].add(juce::JSON::parse(R"({"points":[1]})"));
    auto lanes = manager.serializeTrack(*t)["automationLanes"];
    // A copied juce::var still shares the object inside it, so with a shallow copy this added
    // point would end up in the manager's own table.
    lanes[0]["points"].getArray()->add(2);
    EXPECT_EQ(manager.automationLanesByTrack[EngineManager::nativeKeyOf(*t)][0]["points"].size(), 1);
}
