/*
 * Checks how the result of a bridge call becomes reply text and which method names the gates
 * accept. prepareBridgeResult first turns a large result, or one of an always-snapshot method,
 * into a small reference held by a SnapshotStore. serializeBridgeResponseWithinBudget wraps a
 * result with its id and puts an error in its place when the whole text is too long. The reply
 * tests compare exact compact JSON, so key order and error wording are fixed here too. Each
 * snapshot test builds its own store, so entry counts start at zero.
 */
#include "bridge/BridgeMethodSets.h"
#include "bridge/BridgeReplies.h"
#include "bridge/BridgeWorkerPools.h"
#include "bridge/SnapshotStore.h"
#include "errors/BridgeErrors.h"
#include "platform/AppFolders.h"
#include "platform/JsonWriter.h"

#include <gtest/gtest.h>

using namespace tarnvelle;
using namespace tarnvelle::bridge;

namespace
{
// A string result whose compact JSON text is exactly `bytes` long.
juce::var textResultOfSize(int bytes)
{
    // The two quotes around the text take the other 2 bytes, and "a" needs no escape: 15360 gives
    // 15358 letters. `bytes` must be at least 2.
    return juce::String::repeatedString("a", bytes - 2);
}
} // namespace

TEST(BridgeReplies, ErrorObjectsHaveTheBridgeShape)
{
    EXPECT_EQ(JsonWriter::toCompact(makeEngineError("NOT_FOUND", "Track not found")),
              R"({"error":{"code":"NOT_FOUND","message":"Track not found"}})");
    // Both error builders must give the same text, so a page can read either error the same way.
    EXPECT_EQ(JsonWriter::toCompact(midieditorwindow::bridgeErrorEnvelope("VALIDATION", "x")),
              JsonWriter::toCompact(makeEngineError("VALIDATION", "x")));

    // Only a void or undefined result means "not found". The empty array and false further down
    // are real answers and must come through unchanged, so a plain truth test in orNotFound would
    // break them.
    EXPECT_EQ(JsonWriter::toCompact(orNotFound({}, "Marker")),
              R"({"error":{"code":"NOT_FOUND","message":"Marker not found"}})");
    EXPECT_EQ(JsonWriter::toCompact(orNotFound(juce::var::undefined(), "Region")),
              R"({"error":{"code":"NOT_FOUND","message":"Region not found"}})");
    EXPECT_EQ(JsonWriter::toCompact(orNotFound(juce::var(juce::Array<juce::var>()), "Marker")), "[]");
    EXPECT_EQ(JsonWriter::toCompact(orNotFound(false, "Marker")), "false");
}

TEST(BridgeReplies, ReplyBudgetIs16384Bytes)
{
    // {"id":"7","result":"..."} wraps the result in 20 bytes.
    const auto fits = serializeBridgeResponseWithinBudget("7", textResultOfSize(16384 - 20));
    // 16364 bytes of result plus the 20 of the wrapping make exactly 16384, so the limit itself
    // still fits.
    EXPECT_EQ(JsonWriter::utf8Size(fits), 16384);
    EXPECT_TRUE(fits.contains("aaaa"));

    // One byte more gives 16385. The result is then replaced as a whole, never cut, and the id
    // stays so that the caller can still match the error to its request.
    const auto over = serializeBridgeResponseWithinBudget("7", textResultOfSize(16384 - 19));
    EXPECT_EQ(over, R"({"id":"7","result":{"error":{"code":"PAYLOAD_TOO_LARGE","message":"Inline bridge response )"
                    R"(exceeded 16 KiB. Use a resource-provider read or native sidecar reference."}}})");

    // An id too long for any reply within the budget is left out.
    const auto longId = serializeBridgeResponseWithinBudget(juce::String::repeatedString("i", 16384), true);
    // The id alone fills 16384 bytes, so even the error reply could not carry it. It becomes an
    // empty string while the key stays, which keeps the shape of the reply.
    EXPECT_EQ(longId, R"({"id":"","result":{"error":{"code":"PAYLOAD_TOO_LARGE","message":"Inline bridge response )"
                      R"(exceeded 16 KiB. Use a resource-provider read or native sidecar reference."}}})");

    // A void result is written as null; the result key is not dropped.
    EXPECT_EQ(serializeBridgeResponseWithinBudget("", juce::var()), R"({"id":"","result":null})");
    EXPECT_EQ(serializeBridgeResponseWithinBudget(juce::String::fromUTF8("\xc3\xa9"), true),
              juce::String::fromUTF8("{\"id\":\"\xc3\xa9\",\"result\":true}"));
}

TEST(BridgeReplies, ResultsOver15360BytesBecomeSnapshots)
{
    SnapshotStore store;
    // 15360 is the last size that stays inline. It leaves 1024 bytes below the 16384 reply budget
    // for the id and the wrapping.
    const auto inlineResult = prepareBridgeResult("app.log", textResultOfSize(15360), store);
    EXPECT_TRUE(inlineResult.isString());
    EXPECT_EQ(store.getNumEntries(), 0);

    const auto big = textResultOfSize(15361);
    const auto reference = prepareBridgeResult("app.log", big, store);
    ASSERT_TRUE(SnapshotStore::isReference(reference));
    // byteSize is the length of the stored compact JSON, quotes included, not of the bare string.
    EXPECT_EQ((juce::int64) reference["byteSize"], 15361);
    // The store hands back JSON text, so a stored string comes back quoted and has to be parsed by
    // its reader.
    EXPECT_EQ(store.lookup(reference["resourcePath"].toString()), JsonWriter::toCompact(big));

    // Multi-byte characters count as bytes, not characters.
    const auto euros = juce::var(juce::String::repeatedString(juce::String::fromUTF8("\xe2\x82\xac"), 5200));
    // 5200 characters of 3 bytes plus two quotes make 15602 bytes, over the limit, while a count
    // of characters would give only 5202 and keep the result inline.
    EXPECT_TRUE(SnapshotStore::isReference(prepareBridgeResult("app.log", euros, store)));
}

TEST(BridgeReplies, AlwaysSnapshotMethodsStoreEveryResult)
{
    SnapshotStore store;
    struct Case { const char* method; bool snapshot; };
    // Names are matched whole and with their case: "Tracks.getAll" is not in the set. A shared
    // domain decides nothing either, as tracks.create is stored and tracks.delete is not.
    const Case cases[] = {
        { "tracks.getAll", true }, { "tracks.create", true }, { "tracks.delete", false },
        { "regions.getAll", true }, { "regions.delete", false }, { "automation.setLane", true },
        { "clips.getAll", true }, { "markers.getAll", true }, { "inserts.setParameter", true },
        { "inserts.create", false }, { "plugins.getBlocked", true }, { "metering.getLevels", true },
        { "fs.readFile", true }, { "fs.writeFile", false }, { "diagnostics.enqueueReport", true },
        { "tarnvelleFx.setChat", true }, { "transport.getState", false }, { "Tracks.getAll", false },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(isAlwaysSnapshotMethod(c.method), c.snapshot) << c.method;
        // An empty array is only 2 bytes of JSON, so size cannot be the cause of a snapshot here;
        // the method name alone decides.
        EXPECT_EQ(SnapshotStore::isReference(prepareBridgeResult(c.method, juce::Array<juce::var>(), store)),
                  c.snapshot)
            << c.method;
    }

    // Errors and plain texts of those methods are stored too.
    const auto notFound = prepareBridgeResult("tracks.getById", orNotFound({}, "Track"), store);
    ASSERT_TRUE(SnapshotStore::isReference(notFound));
    EXPECT_EQ(store.lookup(notFound["resourcePath"].toString()),
              R"({"error":{"code":"NOT_FOUND","message":"Track not found"}})");

    // A result that already is a reference is passed on, not stored again.
    const auto before = store.getNumEntries();
    // toString() of a juce object var gives its address, so equal texts mean that the very same
    // reference object came back, not a copy with equal fields.
    EXPECT_EQ(prepareBridgeResult("tracks.getAll", notFound, store).toString(), notFound.toString());
    EXPECT_EQ(store.getNumEntries(), before);
}

TEST(BridgeReplies, SuccessTestLooksInsideReplies)
{
    // DynamicObject is reference counted; the juce::var built from it in the table below takes
    // ownership, so there is no delete.
    auto snapshot = new juce::DynamicObject();
    snapshot->setProperty("resourcePath", "tarnvelle/bridge-snapshots/snapshot-1-x.json");
    // A reply may be plain text, JSON text or an object. Text that starts with "error:" in any of
    // the shown spellings fails, also as the result inside a JSON reply. So does a result with an
    // error object, or with success false and an error text. Null, a snapshot reference and text
    // that is not JSON count as success.
    const std::pair<juce::var, bool> cases[] = {
        { "error: unknown method: x", false },
        { "Error: failed", false },
        { R"({"id":"1","result":"ERROR: no"})", false },
        { R"({"id":"1","result":{"error":{"code":"IO","message":"m"}}})", false },
        { R"({"id":"1","result":{"success":false,"error":"x"}})", false },
        { R"({"id":"1","result":{"success":true}})", true },
        { R"({"id":"1","result":{"resourcePath":"p","byteSize":2,"sequence":1}})", true },
        { R"({"id":"1","result":null})", true },
        { juce::var(snapshot), true },
        { "not json at all", true },
    };
    for (const auto& [reply, success] : cases)
        EXPECT_EQ(replyCountsAsSuccess(reply), success) << reply.toString();
}

TEST(BridgeMethodSets, UnknownMethodTextsFollowTheDomain)
{
    // The part before the dot picks the wording, while the full method name is repeated as it
    // came. "clips" is reported as "regions"; recording, instruments, a capitalised domain and an
    // empty name get the general text.
    const std::pair<const char*, const char*> cases[] = {
        { "sends.nope", "error: unknown sends method: sends.nope" },
        { "clips.nope", "error: unknown regions method: clips.nope" },
        { "tarnvelleFx.nope", "error: unknown tarnvelleFx method: tarnvelleFx.nope" },
        { "recording.nope", "error: unknown method: recording.nope" },
        { "instruments.nope", "error: unknown method: instruments.nope" },
        { "Transport.play", "error: unknown method: Transport.play" },
        { "", "error: unknown method: " },
    };
    for (const auto& [method, text] : cases)
        EXPECT_EQ(unknownMethodText(method), text);
}

// A plug-in window reads and changes its own insert only through these
// names; the insert reads and changes that name other tracks or content
// (by id, note names, key input, sample installs) stay with the main page.
TEST(BridgeMethodSets, PluginWindowsMayCallExactlyTheirThirtyNineMethods)
{
    const char* allowed[] = {
        "app.getResourceProviderRoot", "app.log", "auth.getStoredState", "bridge.beginRequestResource",
        "bridge.appendRequestResourceChunk", "bridge.commitRequestResource", "bridge.abortRequestResource",
        "bridge.writeRequestResource", "bridge.dispatchResource", "clipboard.getText", "clipboard.setText",
        "inserts.getAll", "inserts.setAutomationEnabledParams", "inserts.automationRequest",
        "inserts.subscribeTelemetry", "inserts.unsubscribeTelemetry", "inserts.setBypass", "inserts.setParameter",
        "inserts.getAvailablePluginsPage", "inserts.getParameterSchema", "midi.previewNote", "midi.previewNoteOn",
        "midi.previewNoteOff", "pluginWindow.forwardKey", "sends.getAll", "tarnvelleFx.getChain",
        "tarnvelleFx.setChain", "tarnvelleFx.getChat", "tarnvelleFx.setChat", "tracks.getAll", "transport.getState",
        "getCapabilities", "pluginWindow.close", "pluginWindow.beginDrag", "pluginWindow.beginResize",
        "pluginWindow.ready", "pluginWindow.presentReady", "pluginWindow.openAnyway", "instruments.contentStatus",
    };
    // Counts the array above, so a newly allowed name needs its entry there and a new number here
    // in the same change.
    ASSERT_EQ(std::size(allowed), 39u);
    for (const auto* method : allowed)
        EXPECT_TRUE(isAllowedPluginWindowBridgeMethod(method)) << method;

    // Besides real methods of the main page, this holds near misses: another case, a trailing
    // space, an empty name and a bare "pluginWindow." prefix. They fail only if the gate compares
    // whole names exactly.
    const char* refused[] = {
        "inserts.getById", "inserts.getNoteNames", "inserts.setKeyInput", "instruments.installContent",
        "instruments.setContentNeedsConnection", "inserts.create", "inserts.delete", "inserts.openEditor",
        "inserts.getAvailablePlugins", "inserts.refreshProcessors", "plugins.scan", "tracks.getById",
        "inserts.setparameter", "inserts.setParameter ", "", "pluginWindow.", "automationWindowPage.ready",
    };
    for (const auto* method : refused)
        EXPECT_FALSE(isAllowedPluginWindowBridgeMethod(method)) << method;
}

TEST(BridgeMethodSets, SetsAndLanes)
{
    EXPECT_TRUE(isOffloadableMethod("fs.writeFileAtomic"));
    EXPECT_TRUE(isOffloadableMethod("diagnostics.acknowledgeQueuedReport"));
    EXPECT_FALSE(isOffloadableMethod("fs.chooseProjectFile"));
    EXPECT_TRUE(isDeferredDuringExternalEditorCall("inserts.transfer"));
    EXPECT_FALSE(isDeferredDuringExternalEditorCall("tracks.getAll"));
    EXPECT_TRUE(isAllowedPluginWindowBridgeMethod("instruments.contentStatus"));
    // Sharing a domain with an allowed name is not enough: tracks.getAll passes this gate,
    // tracks.create does not.
    EXPECT_FALSE(isAllowedPluginWindowBridgeMethod("tracks.create"));
    EXPECT_TRUE(automationwindow::isAllowedAutomationWindowBridgeMethod("app.log"));
    EXPECT_FALSE(automationwindow::isAllowedAutomationWindowBridgeMethod("automationWindow.open"));

    // laneFor gives the index of a lane and laneNameOf its name, and the two must agree:
    // fs.downloadFile is lane 1 here and "network" below.
    EXPECT_EQ(BridgeWorkerPools::laneFor("fs.downloadFile"), 1);
    EXPECT_EQ(BridgeWorkerPools::laneFor("regions.timeStretch"), 2);
    EXPECT_EQ(BridgeWorkerPools::laneFor("recording.generateFinalPeaks"), 2);
    EXPECT_EQ(BridgeWorkerPools::laneFor("fs.readFile"), 0);
    EXPECT_EQ(BridgeWorkerPools::laneNameOf("fs.downloadFile"), "network");
    EXPECT_EQ(BridgeWorkerPools::laneNameOf("auth.saveState"), "localIo");
    EXPECT_EQ(BridgeWorkerPools::laneNameOf("diagnostics.discardCaseUpload"), "longJobs");

    // Looks at the raw start of the text without parsing it. The method key must come first with
    // no space after the brace, so the same method is missed when a blank or the id precedes it.
    EXPECT_TRUE(hasLargeRequestPrefix(R"({"method":"bridge.writeRequestResource","id":"1"})"));
    EXPECT_FALSE(hasLargeRequestPrefix(R"({ "method":"fs.writeFileAtomic"})"));
    EXPECT_FALSE(hasLargeRequestPrefix(R"({"id":"1","method":"fs.writeFileAtomic"})"));
}

TEST(BridgeMethodSets, TheRequestResourceGateAcceptsOnlyTheExactPattern)
{
    const auto config = appfolders::configurationFolder();
    const auto hydration = config.getChildFile("Hydration");
    const auto requests = config.getChildFile("BridgeRequests");
    // 32 hex digits in both cases, since the gate accepts capitals as well as small letters.
    const juce::String hex32 = "0123456789abcdefABCDEF0123456789";

    EXPECT_TRUE(isAllowedBridgeRequestResourceFile(requests.getChildFile("request-" + hex32 + ".json")));
    // 31 digits, then 33, then 32 characters with "g" in place of each zero: length and alphabet
    // are checked separately.
    EXPECT_FALSE(isAllowedBridgeRequestResourceFile(requests.getChildFile("request-" + hex32.dropLastCharacters(1) + ".json")));
    EXPECT_FALSE(isAllowedBridgeRequestResourceFile(requests.getChildFile("request-" + hex32 + "0.json")));
    EXPECT_FALSE(isAllowedBridgeRequestResourceFile(requests.getChildFile("request-" + hex32.replace("0", "g") + ".json")));
    // A correct name in a sibling folder is refused, so the parent folder counts as much as the
    // name. The test creates none of these files; the answer comes from the path.
    EXPECT_FALSE(isAllowedBridgeRequestResourceFile(hydration.getChildFile("request-" + hex32 + ".json")));
}
