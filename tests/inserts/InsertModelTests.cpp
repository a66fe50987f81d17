// Inserts of built-in plug-ins: slots and ids, the listing's slot repair,
// moves, transfers, deletion with its automation lanes, automation enables,
// key inputs, parameters and the gesture relay.
#include "InsertFixture.h"

#include "audioengine/model/TrackOutput.h"
#include "plugins/inserts/ExternalParameterGestureRelay.h"
#include "tests/support/MessageLoop.h"

#include <future>
#include <thread>

using tarnvelle::test::InsertFixture;

namespace
{
// Helpers over the shared fixture. They look at the live plug-ins and their stored state as well
// as at the manager's answers, so a test can tell what was really written from what a listing
// reports.
struct InsertModel : InsertFixture
{
    // The tests use the answer unchecked, so pass only the id of an insert that exists at that
    // moment.
    audioengine::Plugin* plugin(const juce::String& id) { return inserts.findPluginById(id); }

    // A compressor on a new track whose gesture relay reports into `events`.
    juce::String compressorReportingGesturesTo(std::vector<juce::var>& events)
    {
        const auto id = createdId(track("Vox"), "COMPRESSOR");
        // The vector is captured by reference and has to be alive whenever a report comes in. The
        // callback is set before the relay is attached, so no report can precede it.
        inserts.onAutomationRequest = [&events](const juce::var& e) { events.push_back(e); };
        inserts.attachGestureRelay(id);
        return id;
    }

    // Asking for the listing also repairs stored slots, so a test may call this for that effect
    // alone and ignore the answer.
    juce::Array<juce::var> listed()
    {
        return *inserts.getAllInserts().getArray();
    }

    // Gives "id=slot" pairs such as "A=3 B=0 C=1" in the order of the track's plug-in list, not in
    // slot order. The slots are read as stored, without the listing's repair, and the track's
    // fixed plug-ins are skipped.
    juce::String slotsOf(const juce::String& trackId)
    {
        juce::StringArray parts;
        for (auto* p : engineManager.findTrackById(trackId)->getAllPlugins())
            if (InsertHost::isInsertPlugin(*p))
                parts.add(ensureInsertAppId(*p) + "=" + juce::String(InsertHost::storedSlot(*p)));
        return parts.joinIntoString(" ");
    }
};
} // namespace

TEST_F(InsertModel, SlotsLandBetweenTheInsertsAroundThem)
{
    const auto vox = track("Vox");
    auto* host = engineManager.findTrackById(vox);
    const auto fixedOnly = host->getAllPlugins().size();
    // Without fixed plug-ins, position 0 would also be the end of the list and the next check
    // would prove nothing.
    ASSERT_GT(fixedOnly, 0);
    EXPECT_EQ(InsertHost::densePositionForSlot(*host, 4, nullptr), 0); // ahead of the fixed plug-ins

    const auto two = createdId(vox, "EQ", 2);
    const auto seven = createdId(vox, "EQ", 7);
    auto& list = host->getPluginList();
    // Slot 5 falls between the held slots 2 and 7, so it goes right after the insert in slot 2.
    // Slot 0 takes that insert's own position and pushes it back, while 9 and -1 both land after
    // the last insert. Positions are worked out from the list because fixed plug-ins share it.
    EXPECT_EQ(InsertHost::densePositionForSlot(*host, 5, nullptr), list.indexOf(plugin(two)) + 1);
    EXPECT_EQ(InsertHost::densePositionForSlot(*host, 0, nullptr), list.indexOf(plugin(two)));
    EXPECT_EQ(InsertHost::densePositionForSlot(*host, 9, nullptr), list.indexOf(plugin(seven)) + 1);
    EXPECT_EQ(InsertHost::densePositionForSlot(*host, -1, nullptr), list.indexOf(plugin(seven)) + 1);
}

TEST_F(InsertModel, CreationChecksTheTrackTheLimitTheIdAndTheSlot)
{
    const auto vox = track("Vox");
    const auto other = track("Other");
    // This type is refused as no plug-in at all, with a message unlike the one for the unknown
    // name "NOPE" below.
    EXPECT_EQ(error(create(vox, "tvUnavailableInsert")), "\"tvUnavailableInsert\" is not a plug-in.");
    EXPECT_EQ(error(create("4242", "EQ")), "Tarnvelle couldn't find the track to add this insert to (track 4242).");
    EXPECT_EQ(error(create(vox, "EQ", 20)), "Insert slot must be between 0 and 19.");
    EXPECT_EQ(error(create(vox, "NOPE")), "\"NOPE\" isn't installed, or wasn't found by the last plug-in scan.");
    EXPECT_EQ(create(vox, "NOPE")["failureKind"].toString(), "missing");
    // Details passed along in the last argument don't change the kind of failure.
    EXPECT_EQ(create(vox, "NOPE", -1, {}, juce::JSON::parse(R"({"pluginName": "Nope"})"))["failureKind"].toString(), "missing");

    // The id is held on Other and then refused on Vox, so an id has to be unique across tracks,
    // not just within one.
    createdId(other, "EQ", 0, "a");
    EXPECT_EQ(error(create(vox, "EQ", 0, "a")), "An insert with this ID already exists on the track.");

    // Nineteen inserts fill slots 0 to 18, which leaves 19 as the only answer for -1. The next
    // creation is the twenty-first and fails on the count, though slot 3 is itself in range. The
    // refused creations above must have left nothing behind for these numbers to hold.
    for (int slot = 0; slot < 19; ++slot)
        createdId(vox, "EQ", slot);
    EXPECT_EQ((int) create(vox, "EQ", -1)["slotIndex"], 19);
    EXPECT_EQ(error(create(vox, "EQ", 3)), "Track 'Vox' already has the maximum of 20 inserts.");

    // Slots 5 and 19 held: -1 takes the lowest free slot, 20 being out of range.
    const auto bass = track("Bass");
    createdId(bass, "EQ", 5);
    createdId(bass, "EQ", 19);
    EXPECT_EQ((int) create(bass, "EQ", -1)["slotIndex"], 0);
    EXPECT_EQ((int) create(bass, "EQ", 5)["slotIndex"], 5); // a held slot is taken as given
}

TEST_F(InsertModel, TheListingRepairsDuplicateAndMissingSlots)
{
    const auto vox = track("Vox");
    const auto a = createdId(vox, "EQ", 0, "A");
    const auto b = createdId(vox, "EQ", 1, "B");
    const auto c = createdId(vox, "EQ", 2, "C");
    // The slots are written straight into the state, past the manager, to make a clash it would
    // not make by moving inserts. The plug-in list keeps its order A, B, C.
    plugin(a)->state.setProperty(InsertHost::slotIndexProp, 3, nullptr);
    plugin(b)->state.setProperty(InsertHost::slotIndexProp, 3, nullptr);
    plugin(c)->state.setProperty(InsertHost::slotIndexProp, 0, nullptr);
    listed();
    // The repair goes through the list once, in order. A keeps 3; B also says 3 and gets the
    // lowest free slot, 0; C says 0, which B has just taken, and gets 1. A slot stored further
    // down the list is therefore not reserved in advance.
    EXPECT_EQ(slotsOf(vox), "A=3 B=0 C=1");

    // Without a stored slot an insert reports its place among the inserts.
    plugin(c)->state.removeProperty(InsertHost::slotIndexProp, nullptr);
    // A and B come first, so C's place counted from zero is 2. Looking up one insert doesn't run
    // the repair, which had given C slot 1.
    EXPECT_EQ((int) inserts.getInsertById("C")["slotIndex"], 2);
    // Ids are compared with case: "c" doesn't find "C".
    EXPECT_FALSE(inserts.getInsertById("c").isObject());
    EXPECT_TRUE(inserts.getInsertById("nope").isVoid());

    auto* master = engineManager.getEdit()->getMasterTrack();
    ASSERT_NE(master, nullptr);
    // The master track is addressed by the id 999, and its inserts report that same id back.
    const auto onMaster = createdId("999", "EQ");
    EXPECT_EQ((int) inserts.getInsertById(onMaster)["trackId"], 999);
}

TEST_F(InsertModel, MovesRenumberTheSlotsBetween)
{
    // Both the stored slots and the order of the listing are expected, since a move has to change
    // the plug-in's position as well as its number.
    struct Case
    {
        juce::String moved;
        int to;
        juce::String slots, order;
    };
    // Moving A from 0 to 2 brings B and C down by one; moving C from 2 to 0 pushes A and B up by
    // one. With A sent to 10, B and C still close up to 0 and 1, and the gap below 10 stays.
    const Case cases[] = {
        { "A", 2, "B=0 C=1 A=2", "B C A" },
        { "C", 0, "C=0 A=1 B=2", "C A B" },
        { "A", 10, "B=0 C=1 A=10", "B C A" },
    };
    for (const auto& c : cases)
    {
        const auto t = track("T" + c.moved + juce::String(c.to));
        // Each case has a track of its own, and the track id is appended because A, B and C would
        // otherwise clash with the inserts of earlier cases. Slot -1 hands out 0, 1 and 2 in turn.
        for (const char* id : { "A", "B", "C" })
            createdId(t, "EQ", -1, id + ("_" + t));
        juce::String error;
        EXPECT_TRUE(inserts.moveInsert(c.moved + "_" + t, c.to, error).isObject()) << error;
        EXPECT_EQ(slotsOf(t).replace("_" + t, ""), c.slots) << c.moved << " to " << c.to;
        juce::StringArray order;
        // The listing covers the whole edit, including the tracks of earlier cases, so it is
        // filtered by track.
        for (const auto& json : listed())
            if (json["trackId"].toString() == t)
                order.add(json["id"].toString().upToFirstOccurrenceOf("_", false, false));
        EXPECT_EQ(order.joinIntoString(" "), c.order);
    }

    const auto t = track("Limits");
    const auto id = createdId(t, "EQ");
    juce::String error;
    EXPECT_TRUE(inserts.moveInsert(id, 20, error).isVoid());
    EXPECT_EQ(error, "Insert slot must be between 0 and 19.");
    error.clear();
    // In a move, -1 is an error; only creation reads it as "pick a free slot".
    EXPECT_TRUE(inserts.moveInsert(id, -1, error).isVoid());
    EXPECT_EQ(error, "Insert slot must be between 0 and 19.");
    error.clear();
    // Moving an insert to the slot it already has succeeds and answers with the insert.
    EXPECT_EQ((int) inserts.moveInsert(id, 0, error)["slotIndex"], 0);
    EXPECT_TRUE(inserts.moveInsert("unknown", 1, error).isVoid());
}

TEST_F(InsertModel, DeletingAnInsertRemovesTheLanesThatTargetIt)
{
    const auto vox = track("Vox");
    const auto a = createdId(vox, "COMPRESSOR", 0);
    const auto b = createdId(vox, "EQ", 1);
    auto lane = [](const juce::String& id, const juce::String& type, const juce::String& insertId) {
        return juce::JSON::parse("{\"id\": \"" + id + "\", \"target\": {\"type\": \"" + type + "\", \"insertId\": \"" + insertId
                                 + "\", \"paramId\": \"threshold\"}}");
    };
    // The lanes sit under a key that is not the track's id, so they must be found by their target.
    // Only l1 and l4 match in both type and insert id: l2 names the other insert, and l3 has the
    // right id but targets a track.
    engineManager.automationLanesByTrack["k"] = { lane("l1", "INSERT", a), lane("l2", "INSERT", b), lane("l3", "TRACK", a), lane("l4", "INSERT", a) };
    // Fetched before the deletion, because afterwards the insert can't be looked up and its curve
    // still has to be checked.
    auto threshold = plugin(a)->getAutomatableParameterByID("threshold");
    if (threshold != nullptr)
        threshold->getCurve().addPoint(audioengine::TimePosition(), 0.5f, 0.0f, nullptr);

    EXPECT_TRUE(inserts.deleteInsert(a));
    EXPECT_FALSE(inserts.deleteInsert(a));
    juce::StringArray left;
    for (const auto& l : engineManager.automationLanesByTrack["k"])
        left.add(l["id"].toString());
    EXPECT_EQ(left, juce::StringArray({ "l2", "l3" }));
    if (threshold != nullptr)
        EXPECT_EQ(threshold->getCurve().getNumPoints(), 0);
    // Deleting closes no gap: the remaining insert keeps slot 1, where a move would have
    // renumbered it.
    EXPECT_EQ(slotsOf(vox), b + "=1");
}

TEST_F(InsertModel, AutomationEnablesAndParametersKeepToWhatTheyMayChange)
{
    const auto vox = track("Vox");
    const auto id = createdId(vox, "COMPRESSOR");
    const auto enabled = inserts.setAutomationEnabledParams(id, juce::JSON::parse(R"(["gain", "", "gain", "mix"])"));
    // Empty names and repeats are dropped and the first occurrences keep their order.
    EXPECT_EQ(juce::JSON::toString(enabled["automationEnabledParams"], true), R"(["gain", "mix"])");
    // A value that is not an array leaves no list in the answer.
    EXPECT_FALSE(inserts.setAutomationEnabledParams(id, "x").hasProperty("automationEnabledParams"));
    EXPECT_TRUE(inserts.setAutomationEnabledParams("unknown", {}).isVoid());

    auto threshold = plugin(id)->getAutomatableParameterByID("threshold");
    ASSERT_NE(threshold, nullptr);
    const auto end = threshold->valueRange.end;
    // A value beyond the parameter's range is held to its end, not refused.
    EXPECT_FLOAT_EQ((float) (double) inserts.setInsertParameter(id, "threshold", 1.0e9)["parameters"]["threshold"], end);

    // The state is copied first because a void answer alone wouldn't show that nothing was
    // written. The refused names are ones with a meaning of their own in the state, the empty
    // name, one starting with a digit and one with a space.
    const auto before = plugin(id)->state.createCopy();
    for (const char* reserved : { "sidechainSourceID", "tvAppInsertId", "", "type", "enabled", "1abc", "a b" })
        EXPECT_TRUE(inserts.setInsertParameter(id, reserved, "x").isVoid()) << reserved;
    EXPECT_TRUE(plugin(id)->state.isEquivalentTo(before));
    EXPECT_EQ(inserts.getInsertById(id)["id"].toString(), id);

    const auto stored = inserts.setInsertParameter(id, "preset", "warm");
    // Text under a name that isn't reserved is stored and comes back among the parameters.
    EXPECT_EQ(stored["parameters"]["preset"].toString(), "warm");
    EXPECT_TRUE(inserts.setInsertParameter("unknown", "threshold", 0).isVoid());
    // An insert that can't be found counts as dirty.
    EXPECT_TRUE(inserts.isExternalStateDirty("unknown"));

    // Bypass twice: the same answer, the flag as set the first time.
    const auto once = juce::JSON::toString(inserts.setInsertBypass(id, true));
    EXPECT_EQ(juce::JSON::toString(inserts.setInsertBypass(id, true)), once);
    EXPECT_FALSE(plugin(id)->isEnabled());
}

TEST_F(InsertModel, KeyInputsAreRefusedWhereTheyMakeNoSense)
{
    const auto kick = track("Kick");
    const auto bass = track("Bass");
    const auto comp = createdId(bass, "COMPRESSOR");
    const auto eq = createdId(bass, "EQ");
    const auto gate = createdId("999", "GATE");
    // Answers the error if there is one, otherwise the resulting key input as JSON, so one
    // comparison covers both outcomes. The text "null" parses to an empty value, which asks to
    // clear the key.
    const auto key = [&](const juce::String& id, const juce::String& json) {
        juce::String error;
        const auto result = inserts.setInsertKeyInput(id, juce::JSON::parse(json), error);
        return error.isNotEmpty() ? error : juce::JSON::toString(result["keyInput"], true);
    };
    const auto compName = plugin(comp)->getName();
    const auto eqName = plugin(eq)->getName();

    // Even clearing is refused here and for the EQ, so whether the insert can take a key at all is
    // settled before the request is read.
    EXPECT_EQ(key(gate, "null"), plugin(gate)->getName() + " on Master can't take a key input: Master plug-ins cannot take a key input.");
    EXPECT_EQ(key(eq, "null"), eqName + " on Bass has no side-chain input, so it can't take a key input.");
    EXPECT_EQ(key(comp, R"({"kind": "bus", "trackId": 1})"), R"(A key input names a track (kind "track").)");
    EXPECT_EQ(key(comp, R"({"kind": "track", "trackId": ")" + bass + "\"}"),
              compName + " on Bass can't take its key from Bass itself: the audio would feed back on itself. Choose another key source.");
    // 999 is accepted as a place for inserts but not as a key source; it is answered like a track
    // that doesn't exist.
    EXPECT_EQ(key(comp, R"({"kind": "track", "trackId": "999"})"),
              compName + " on Bass can't take its key from that track: it isn't in the session. Choose another key source.");

    // The track id goes in as a string and comes back as a number.
    EXPECT_EQ(key(comp, R"({"kind": "track", "trackId": ")" + kick + "\"}"), R"({"kind": "track", "trackId": )" + kick + "}");
    const auto json = inserts.getInsertById(comp);
    EXPECT_TRUE((bool) json["supportsKeyInput"]);
    EXPECT_EQ(juce::JSON::toString(json["keyInput"], true), R"({"kind": "track", "trackId": )" + kick + "}");

    // Wired once: own channels to 0 and 1, the key to 2 and 3; keyed again, left as it is.
    auto wires = [&] {
        juce::StringArray text;
        for (const auto& w : plugin(comp)->getSidechainWires())
            text.add(juce::String(w.sourceChannel) + ">" + juce::String(w.destChannel));
        return text.joinIntoString(" ");
    };
    EXPECT_EQ(wires(), "0>0 1>1 2>2 3>3");
    key(comp, R"({"kind": "track", "trackId": ")" + kick + "\"}");
    EXPECT_EQ(wires(), "0>0 1>1 2>2 3>3");

    // Bass feeding Kick: keying Bass's compressor from Kick would feed back.
    key(comp, "null");
    // The key is cleared before the routing changes, or Bass would feed Kick while still keyed
    // from it. A cleared key leaves no property at all, not a null one.
    EXPECT_FALSE(inserts.getInsertById(comp).hasProperty("keyInput"));
    engineManager.findTrackById(bass)->getOutput().setOutputToTrack(engineManager.findTrackById(kick));
    EXPECT_EQ(key(comp, R"({"kind": "track", "trackId": ")" + kick + "\"}"),
              compName + " on Bass can't take its key from Kick: Bass already feeds Kick, so the audio would feed back on itself. "
                         "Choose another key source.");
}

TEST_F(InsertModel, ATransferKeepsTheInsertAndDropsAKeyFromItsNewTrack)
{
    const auto kick = track("Kick");
    const auto bass = track("Bass");
    const auto comp = createdId(bass, "COMPRESSOR", 0, "c1");
    juce::String error;
    ASSERT_TRUE(inserts.setInsertKeyInput(comp, juce::JSON::parse(R"({"kind": "track", "trackId": ")" + kick + "\"}"), error).isObject());
    inserts.setInsertParameter(comp, "threshold", -30.0);

    // The key came from Kick, so on Kick the insert would be keyed from its own track; the
    // transfer drops the key and keeps the id and parameters. Slot 4 is used as given although
    // Kick has no other inserts.
    const auto moved = inserts.transferInsert(comp, kick, 4, error);
    ASSERT_TRUE(moved.isObject()) << error;
    EXPECT_EQ(moved["id"].toString(), "c1");
    EXPECT_EQ(moved["trackId"].toString(), kick);
    EXPECT_EQ((int) moved["slotIndex"], 4);
    EXPECT_FALSE(moved.hasProperty("keyInput"));
    EXPECT_FLOAT_EQ((float) (double) moved["parameters"]["threshold"], -30.0f);
    EXPECT_EQ(slotsOf(bass), "");

    // Twenty inserts fill Bass again now that the compressor has left it.
    for (int i = 0; i < 20; ++i)
        createdId(bass, "EQ");
    EXPECT_TRUE(inserts.transferInsert(comp, bass, 0, error).isVoid());
    EXPECT_EQ(error, "Destination track already has the maximum of 20 inserts.");
    error.clear();
    EXPECT_TRUE(inserts.transferInsert(comp, "4242", 0, error).isVoid());
    // A missing destination track gives a void answer without a message, unlike a full one.
    EXPECT_TRUE(error.isEmpty());
    // Both failed transfers left the insert where it was, so a destination must be checked before
    // anything is taken off the source track.
    EXPECT_EQ(inserts.getInsertById(comp)["trackId"].toString(), kick);
}

TEST_F(InsertModel, ValueOnlyChangesBecomeOneGestureThatEndsAfterQuiet)
{
    const auto vox = track("Vox");
    const auto id = createdId(vox, "COMPRESSOR");
    std::vector<juce::var> events;
    inserts.onAutomationRequest = [&](const juce::var& e) { events.push_back(e); };
    double now = 1000.0;
    // The relay reads its time from this variable, so the test decides how much quiet has passed.
    // The message loop isn't run here, and the bursts are flushed by hand.
    inserts.attachGestureRelay(id, [&] { return now; });
    auto* relay = inserts.getGestureRelay(id);
    ASSERT_NE(relay, nullptr);
    auto threshold = plugin(id)->getAutomatableParameterByID("threshold");
    const auto before = threshold->getCurrentValue();

    for (float value : { -10.0f, -12.0f, -14.0f })
    {
        threshold->setParameter(value, juce::sendNotification);
        now += 50.0;
    }
    // The changes happen at 1000, 1050 and 1100, and the loop steps once more to 1150. Stepping
    // back makes `now` the time of the last change, from which the quiet is measured.
    now -= 50.0;
    relay->flushIdleBursts(now + 350.0);
    // At 1450 there have been 350 ms of quiet and the gesture is still open, with its timer
    // running. At 1500 the 400 ms are reached, the end is sent and the timer stops.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_TRUE(relay->isTimerRunningForTests());
    relay->flushIdleBursts(now + 400.0);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_FALSE(relay->isTimerRunningForTests());

    juce::StringArray kinds;
    for (const auto& e : events)
        kinds.add(e["kind"].toString());
    EXPECT_EQ(kinds, juce::StringArray({ "gestureBegin", "gestureChange", "gestureChange", "gestureEnd" }));
    EXPECT_EQ(events[0]["insertId"].toString(), id);
    EXPECT_EQ(events[0]["parameterId"].toString(), "threshold");
    EXPECT_FLOAT_EQ((float) (double) events[0]["previousValue"], before);
    EXPECT_FLOAT_EQ((float) (double) events[0]["value"], -10.0f);
    // Only the begin carries the value from before the gesture.
    EXPECT_FALSE(events[1].hasProperty("previousValue"));

    // The host's own changes are never relayed.
    inserts.setInsertParameter(id, "threshold", -20.0);
    relay->flushIdleBursts(now + 5000.0);
    // Had the change been taken for a burst, its begin and end would have raised the count past
    // four.
    EXPECT_EQ(events.size(), 4u);

    // A native gesture: begin with the value before, changes, end; a repeated begin says nothing.
    threshold->parameterChangeGestureBegin();
    threshold->parameterChangeGestureBegin();
    threshold->setParameter(-22.0f, juce::sendNotification);
    threshold->parameterChangeGestureEnd();
    threshold->parameterChangeGestureEnd();
    // Four earlier events plus one begin, one change and one end: the second end is as silent as
    // the second begin.
    ASSERT_EQ(events.size(), 7u);
    EXPECT_EQ(events[4]["kind"].toString(), "gestureBegin");
    // The host's change to -20 was not relayed, yet it is the value the next gesture starts from.
    EXPECT_FLOAT_EQ((float) (double) events[4]["previousValue"], -20.0f);
    EXPECT_EQ(events[6]["kind"].toString(), "gestureEnd");
}

TEST_F(InsertModel, GesturesFromAPluginsOwnThreadArriveInOrderAndLoneChangesFromOtherThreadsDoNot)
{
    std::vector<juce::var> events;
    const auto id = compressorReportingGesturesTo(events);
    auto* relay = inserts.getGestureRelay(id);
    ASSERT_NE(relay, nullptr);
    auto threshold = plugin(id)->getAutomatableParameterByID("threshold");

    // What the engine reports of an editor running on a thread of its own: begin, two changes, end.
    std::thread editor([&] {
        relay->parameterChangeGestureBegin(*threshold);
        relay->parameterChanged(*threshold, -12.0f);
        relay->parameterChanged(*threshold, -16.0f);
        relay->parameterChangeGestureEnd(*threshold);
    });
    editor.join();
    // Events from another thread may reach the callback only once the message loop runs, so it is
    // run until all four are in or the wait gives up.
    ASSERT_TRUE(tarnvelle::test::runMessageLoopUntil([&] { return events.size() >= 4; }));
    juce::StringArray kinds;
    for (const auto& e : events)
        kinds.add(e["kind"].toString());
    EXPECT_EQ(kinds, juce::StringArray({ "gestureBegin", "gestureChange", "gestureChange", "gestureEnd" }));
    EXPECT_FLOAT_EQ((float) (double) events[2]["value"], -16.0f);

    // A change from another thread outside any gesture (a curve played on the audio thread) says nothing.
    std::thread player([&] { relay->parameterChanged(*threshold, -30.0f); });
    player.join();
    // Silence can only be shown by waiting. 600 ms is longer than the 400 ms of quiet that end a
    // burst, so a burst opened by mistake would have time to show up whole.
    tarnvelle::test::runMessageLoopFor(600);
    EXPECT_EQ(events.size(), 4u);
}

TEST_F(InsertModel, WhileAPluginThreadHoldsAGestureOpenChangesFromOtherThreadsAreNotCarriedOver)
{
    std::vector<juce::var> events;
    const auto id = compressorReportingGesturesTo(events);
    auto* relay = inserts.getGestureRelay(id);
    ASSERT_NE(relay, nullptr);
    auto threshold = plugin(id)->getAutomatableParameterByID("threshold");

    // The editor's thread opens a gesture and keeps it open while the audio
    // thread plays another value into the same parameter.
    std::promise<void> opened, played;
    std::thread editor([&] {
        relay->parameterChangeGestureBegin(*threshold);
        relay->parameterChanged(*threshold, -12.0f);
        opened.set_value();
        played.get_future().wait();
        relay->parameterChangeGestureEnd(*threshold);
    });
    opened.get_future().wait();
    std::thread player([&] { relay->parameterChanged(*threshold, -30.0f); });
    // The player is joined before the editor is released, so its change is certain to arrive while
    // the gesture is open.
    player.join();
    played.set_value();
    editor.join();

    ASSERT_TRUE(tarnvelle::test::runMessageLoopUntil([&] { return events.size() >= 3; }));
    // Three events are enough to end the wait above; the extra time lets a surplus change turn up
    // and break the comparison below.
    tarnvelle::test::runMessageLoopFor(200);
    juce::StringArray kinds;
    for (const auto& e : events)
        kinds.add(e["kind"].toString());
    EXPECT_EQ(kinds, juce::StringArray({ "gestureBegin", "gestureChange", "gestureEnd" }));
    // The one change is the editor's own -12, neither replaced by nor merged with the player's
    // -30. An open gesture admits changes by the thread they come from, not merely by their
    // parameter.
    EXPECT_FLOAT_EQ((float) (double) events[1]["value"], -12.0f);
}
