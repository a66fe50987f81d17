// The "inserts." domain over a real insert manager with its pushes captured:
// deferred creation and its cancellation, failure payloads cut to size,
// plug-in windows acting only on their own insert, and refusals.
#include "InsertFixture.h"

#include "bridge/commands/InsertCommands.h"
#include "plugins/builtin/PluginTelemetry.h"
#include "diagnostics/DiagnosticManager.h"
#include "tests/support/MessageLoop.h"

#include <regex>

using tarnvelle::commands::InsertCommands;
using tarnvelle::test::InsertFixture;

namespace
{
// Runs the command domain with hooks that record instead of sending, so tests can check what would
// have been pushed, stored or subscribed. Creation is deferred, so its pushes appear only once the
// message loop has run.
struct InsertDomain : InsertFixture
{
    InsertDomain()
    {
        InsertCommands::Hooks hooks;
        hooks.push = [this](const juce::String& event, const juce::var& data) { pushes.push_back({ event, data }); };
        hooks.pushInsertList = [this] { ++listPushes; };
        // Numbers each stored catalog, so the path in a reply shows how often the text was built:
        // the first store answers available-1.json.
        hooks.storeCatalog = [this](const juce::String& text) {
            catalogText = text;
            return "tarnvelle/plugin-catalog/available-" + juce::String(++catalogStores) + ".json";
        };
        // The domain compares this stamp to decide whether its catalog is still good. Here it
        // changes with the number of published plug-in types.
        hooks.catalogStamp = [this] { return std::pair<int, int> { scanner.getPluginTypesSnapshot().size(), 0 }; };
        // Puts insert and source into the returned id, so a test can tell from the reply that both
        // reached the hook.
        hooks.subscribeTelemetry = [this](const juce::String& insertId, unsigned kinds, const juce::String& source) {
            telemetryKinds.push_back(kinds);
            return "telemetry-" + insertId + "-" + source;
        };
        commands = std::make_unique<InsertCommands>(inserts, engineManager, std::move(hooks));
    }

    // The source is empty for a request from the application itself. The window tests pass an
    // insert id, which stands for that insert's plug-in window.
    juce::var call(const juce::String& method, const juce::String& json = "{}", const juce::String& source = {})
    {
        return commands->dispatch(method, juce::JSON::parse(json), source);
    }

    // Both helpers answer an empty string for a reply without an error object, so comparing with a
    // text also proves that the command was refused.
    static juce::String code(const juce::var& reply) { return reply["error"]["code"].toString(); }
    static juce::String message(const juce::var& reply) { return reply["error"]["message"].toString(); }

    std::vector<std::pair<juce::String, juce::var>> pushes;
    int listPushes = 0, catalogStores = 0;
    std::vector<unsigned> telemetryKinds;
    juce::String catalogText;
    // Declared last and so destroyed first: the hooks inside it write to the members above through
    // this.
    std::unique_ptr<InsertCommands> commands;
};
} // namespace

TEST_F(InsertDomain, CreationAnswersAtOnceAndRunsOnTheNextTurn)
{
    const auto vox = track("Vox");
    const auto reply = call("inserts.create", R"({"trackId": ")" + vox + R"(", "pluginType": "EQ"})");
    EXPECT_TRUE((bool) reply["loading"]);
    EXPECT_EQ(reply["pluginType"].toString(), "EQ");
    const auto id = reply["insertId"].toString();
    EXPECT_TRUE(std::regex_match(id.toStdString(), std::regex("^ins-[0-9]+-[0-9a-f]+$"))) << id;
    // The message loop has not run yet, so the creation can only be waiting. A request without an
    // id answers "none" instead of an error.
    EXPECT_EQ(call("inserts.getCreateStatus", R"({"insertId": ")" + id + "\"}")["status"].toString(), "queued");
    EXPECT_EQ(call("inserts.getCreateStatus", "{}")["status"].toString(), "none");

    ASSERT_TRUE(tarnvelle::test::runMessageLoopUntil([&] { return ! pushes.empty(); }));
    EXPECT_EQ(pushes[0].first, "insertCreationSucceeded");
    EXPECT_EQ(juce::JSON::toString(pushes[0].second, true), R"({"insertId": ")" + id + R"(", "status": "created"})");
    // A finished creation is forgotten, so its status is the same as that of an id never used. The
    // push is the only notice of success.
    EXPECT_EQ(call("inserts.getCreateStatus", R"({"insertId": ")" + id + "\"}")["status"].toString(), "none");
    EXPECT_EQ(listPushes, 1);
    EXPECT_EQ(call("inserts.getById", R"({"insertId": ")" + id + "\"}")["pluginType"].toString(), "EQ");

    // The same id again: refused by the manager, pushed as a failure of kind "internal".
    call("inserts.create", R"({"trackId": ")" + vox + R"(", "pluginType": "EQ", "insertId": ")" + id + "\"}");
    // Waits for a count of two because the first push is still in the list.
    ASSERT_TRUE(tarnvelle::test::runMessageLoopUntil([&] { return pushes.size() == 2; }));
    EXPECT_EQ(pushes[1].first, "insertCreationFailed");
    EXPECT_EQ(pushes[1].second["message"].toString(), "An insert with this ID already exists on the track.");
    EXPECT_EQ(pushes[1].second["failureKind"].toString(), "internal");
}

TEST_F(InsertDomain, ACreationForAnEarlierSessionIsCancelled)
{
    const auto vox = track("Vox");
    const auto id = call("inserts.create", R"({"trackId": ")" + vox + R"(", "pluginType": "EQ"})")["insertId"].toString();
    // The edit is replaced while the creation is still queued; the message loop must not run
    // between the two, or the insert would be created in the old edit.
    engineManager.createNewEdit();
    ASSERT_TRUE(tarnvelle::test::runMessageLoopUntil([&] { return ! pushes.empty(); }));
    EXPECT_EQ(pushes[0].first, "insertCreationFailed");
    // Cancellation goes out as a failure event, so a listener has to read "cancelled" to tell it
    // from a real failure.
    EXPECT_EQ(juce::JSON::toString(pushes[0].second, true),
              R"({"insertId": ")" + id
                  + R"(", "status": "cancelled", "pluginType": "EQ", "message": "Insert creation was cancelled because the session changed.", "cancelled": true})");
    EXPECT_EQ(call("inserts.getCreateStatus", R"({"insertId": ")" + id + "\"}")["status"].toString(), "none");
    // No insert was made, so the list is not pushed again.
    EXPECT_EQ(listPushes, 0);
}

TEST_F(InsertDomain, FailurePayloadsAreCutToFitOnePush)
{
    auto payload = juce::JSON::parse(R"({"insertId": "i", "status": "failed", "pluginType": "t", "message": "m", "failureKind": "plugin"})");
    juce::Array<juce::var> attempts;
    for (int i = 0; i < 20; ++i)
        attempts.add(juce::String::repeatedString("a", 3000));
    payload.getDynamicObject()->setProperty("attempts", attempts);
    const auto cut = InsertCommands::shrinkFailedPayload(payload);
    const auto& kept = *cut["attempts"].getArray();
    // Of the 20 attempts the first 8 stay, each cut to 500 characters and an ellipsis. The ninth
    // entry stands for the other 12.
    ASSERT_EQ(kept.size(), 9);
    EXPECT_EQ(kept[0].toString(), juce::String::repeatedString("a", 500) + juce::String::charToString(0x2026));
    EXPECT_EQ(kept[8].toString(), juce::String::charToString(0x2026) + " and 12 more");

    // Takes the attempts away so that the long message alone has to be cut.
    payload.getDynamicObject()->setProperty("attempts", {});
    payload.getDynamicObject()->setProperty("message", juce::String::repeatedString("m", 100000));
    const auto shortened = InsertCommands::shrinkFailedPayload(payload)["message"].toString();
    // 2,000 characters of the message and the ellipsis.
    EXPECT_EQ(shortened.length(), 2001);
    EXPECT_TRUE(shortened.endsWith(juce::String::charToString(0x2026)));

    // A payload that already fits comes back unchanged.
    const auto small = juce::JSON::parse(R"({"message": "short"})");
    EXPECT_EQ(juce::JSON::toString(InsertCommands::shrinkFailedPayload(small)), juce::JSON::toString(small));
}

TEST_F(InsertDomain, PluginWindowsActOnlyOnTheirOwnInsertAndRefusalsChangeNothing)
{
    const auto vox = track("Vox");
    const auto a = createdId(vox, "COMPRESSOR", 0, "A");
    const auto b = createdId(vox, "COMPRESSOR", 1, "B");
    // A deep copy of B's state, compared after the refused calls to show that none of them wrote
    // anything.
    const auto before = inserts.findPluginById(b)->state.createCopy();

    for (const char* method : { "inserts.setParameter", "inserts.setBypass", "inserts.setAutomationEnabledParams" })
    {
        // One set of arguments carries the fields of all three methods, so each call is complete
        // and is refused for its source alone: A's window names insert B.
        const auto refused = call(method, R"({"insertId": "B", "paramId": "threshold", "value": -30, "bypassed": true, "parameterIds": ["x"]})", "A");
        EXPECT_EQ(message(refused), "insertId must name the plug-in window's own insert") << method;
    }
    EXPECT_TRUE(inserts.findPluginById(b)->state.isEquivalentTo(before));
    EXPECT_TRUE(call("inserts.setParameter", R"({"insertId": "A", "paramId": "threshold", "value": -30})", "A").isObject());
    EXPECT_EQ(message(call("inserts.automationRequest", R"({"insertId": "B"})", "A")), "insertId must name the plug-in window's own insert");
    // The same insert is accepted when the request has no plug-in window as its source, and the
    // request is passed on as a push.
    EXPECT_TRUE((bool) call("inserts.automationRequest", R"({"insertId": "B", "kind": "gestureBegin"})"));
    EXPECT_EQ(pushes.back().first, "insertAutomationRequest");

    // Names that are not parameters of the compressor. They must be refused as unknown and not
    // written to the plug-in's state as properties, which the comparison after the loop checks.
    for (const char* name : { "sidechainSourceID", "tvAppInsertId", "" })
    {
        const auto reply = call("inserts.setParameter", R"({"insertId": "B", "paramId": ")" + juce::String(name) + R"(", "value": 5})");
        EXPECT_EQ(code(reply), "VALIDATION") << name;
        EXPECT_EQ(message(reply), "Insert or parameter not found") << name;
    }
    EXPECT_TRUE(inserts.findPluginById(b)->state.isEquivalentTo(before));

    // Reading an unknown insert answers void, while the commands that would change one answer an
    // error.
    EXPECT_TRUE(call("inserts.getById", R"({"insertId": "nope"})").isVoid());
    EXPECT_EQ(message(call("inserts.delete", R"({"insertId": "nope"})")), "Insert not found");
    EXPECT_EQ(message(call("inserts.setBypass", R"({"insertId": "nope"})")), "Insert not found");
    EXPECT_EQ(message(call("inserts.transfer", R"({"insertId": "nope", "newTrackId": "1"})")), "Insert or target track not found");
    // Slots run from 0 to 19, so 20 is the first one refused.
    EXPECT_EQ(message(call("inserts.move", R"({"insertId": "A", "newSlotIndex": 20})")), "Insert slot must be between 0 and 19.");
    // Insert A exists, but it is built in, and the schema is offered for loaded external plug-ins
    // only.
    EXPECT_EQ(message(call("inserts.getParameterSchema", R"({"insertId": "A"})")), "Loaded external insert not found");
    EXPECT_EQ(message(call("inserts.subscribeTelemetry", R"({"insertId": "A", "kinds": ["nothing"]})")),
              "insertId and at least one telemetry kind are required");

    juce::String ids;
    // Builds 33 ids, one more than allowed. The command refuses the whole request, whereas the
    // manager called directly answers the first 32.
    for (int i = 0; i < 33; ++i)
        ids << (i > 0 ? ", " : "") << "\"i" << i << "\"";
    EXPECT_EQ(message(call("inserts.refreshProcessors", "{\"insertIds\": [" + ids + "]}")), "insertIds must be an array of at most 32 IDs");
    EXPECT_EQ(message(call("inserts.refreshProcessors", R"({"insertIds": {}})")), "insertIds must be an array of at most 32 IDs");
    // An unknown method answers a plain string, not an error object, so code() and message() would
    // find nothing in it.
    EXPECT_EQ(call("inserts.nothing").toString(), "error: unknown inserts method: inserts.nothing");

    // Comes last because the checks above still need insert A.
    EXPECT_EQ(juce::JSON::toString(call("inserts.delete", R"({"insertId": "A"})"), true), R"({"success": true, "insertId": "A"})");
    juce::ignoreUnused(a);
}

TEST_F(InsertDomain, ATelemetrySubscriptionHandsTheHubThePluginsKindBitsOfTheNamesItKnows)
{
    struct Case { const char* kinds; unsigned bits; };
    // Unknown names are dropped as long as one known name remains, and a repeated name sets its
    // bit once. 31 is binary 11111, the result of combining all five known names.
    const Case cases[] = {
        { R"(["gainReduction"])", tarnvelle::telemetry::gainReduction },
        { R"(["spectrum", "spectrumPre"])", tarnvelle::telemetry::spectrum | tarnvelle::telemetry::spectrumBeforeProcessing },
        { R"(["levels", "loudness"])", tarnvelle::telemetry::levels },
        { R"(["stereo", "stereo"])", tarnvelle::telemetry::stereo },
        { R"(["gainReduction", "spectrum", "spectrumPre", "stereo", "levels"])", 31u },
    };
    for (const auto& c : cases)
    {
        // Cleared for each case, so the comparison also proves that the hook was called exactly
        // once.
        telemetryKinds.clear();
        const auto reply = call("inserts.subscribeTelemetry", R"({"insertId": "A", "kinds": )" + juce::String(c.kinds) + "}", "win");
        EXPECT_EQ(reply["subscriptionId"].toString(), "telemetry-A-win") << c.kinds;
        EXPECT_EQ(telemetryKinds, std::vector<unsigned>({ c.bits })) << c.kinds;
    }

    // Names it does not know, or kinds that are no list, subscribe nothing.
    telemetryKinds.clear();
    for (const char* kinds : { R"(["loudness"])", R"("spectrum")", "[]" })
        EXPECT_EQ(code(call("inserts.subscribeTelemetry", R"({"insertId": "A", "kinds": )" + juce::String(kinds) + "}")), "VALIDATION") << kinds;
    // The refusal comes before the hook, so no subscription is opened that nobody could close.
    EXPECT_TRUE(telemetryKinds.empty());
}

TEST_F(InsertDomain, TheCatalogIsRebuiltOnlyWhenTheScanChanged)
{
    const auto first = call("inserts.getAvailablePluginsPage");
    EXPECT_EQ((int) first["revision"], 1);
    EXPECT_EQ(first["resourcePath"].toString(), "tarnvelle/plugin-catalog/available-1.json");
    EXPECT_EQ((int) first["total"], 28);
    // The stamp has not changed, so the second request gets the stored catalog with its old
    // revision and path.
    EXPECT_EQ((int) call("inserts.getAvailablePluginsPage")["revision"], 1);
    EXPECT_TRUE((bool) call("inserts.getAvailablePlugins")["deprecated"]);

    // Adds one type to the scanned list. The stamp changes with it, which gives revision 2 and a
    // total of 29 instead of 28.
    describe(tarnvelle::test::plugins::vst3("TestGain"), "VST3");
    const auto second = call("inserts.getAvailablePluginsPage");
    EXPECT_EQ((int) second["revision"], 2);
    EXPECT_EQ((int) second["total"], 29);
    EXPECT_TRUE(catalogText.contains("TestGain"));
}

TEST_F(InsertDomain, CreateAndDeleteLeaveTheirPlugInActionOnDiskFirst)
{
    tarnvelle::test::TempFolder diagnosticsFolder;
    auto& diagnostics = DiagnosticManager::instance();
    // Points the shared diagnostics at this test's folder before the first command, so the action
    // file is written where lastAction() reads it.
    diagnostics.initialise(diagnosticsFolder.file());
    const auto lastAction = [&] {
        return juce::JSON::parse(diagnosticsFolder.file().getChildFile("last-plugin-action.json").loadFileAsString());
    };
    const auto vox = track("Vox");

    // Noted when asked, before the creation's own turn.
    call("inserts.create", R"({"trackId": ")" + vox + R"(", "pluginType": "EQ", "insertId": "e1"})");
    // Read before the message loop runs, so the note is on disk before the plug-in's code is. Name
    // and format are empty because no insert exists yet to ask; only the requested identifier is
    // known.
    EXPECT_EQ(lastAction()["action"].toString(), "native.inserts.create");
    EXPECT_EQ(juce::JSON::toString(lastAction()["details"], true),
              R"({"pluginName": "", "pluginFormat": "", "pluginIdentifier": "EQ", "insertId": "e1"})");
    // The insert must exist before it can be looked up and deleted.
    ASSERT_TRUE(tarnvelle::test::runMessageLoopUntil([&] { return ! pushes.empty(); }));

    // Fetched before the deletion, since the insert cannot be asked for its name afterwards.
    const auto name = call("inserts.getById", R"({"insertId": "e1"})")["pluginName"].toString();
    call("inserts.delete", R"({"insertId": "e1"})");
    EXPECT_EQ(lastAction()["action"].toString(), "native.inserts.delete");
    // Unlike the creation's note, this one has name and format, as they are taken from the insert
    // while it still exists.
    EXPECT_EQ(juce::JSON::toString(lastAction()["details"], true),
              R"({"pluginName": ")" + name + R"(", "pluginFormat": "built-in", "pluginIdentifier": "EQ", "insertId": "e1"})");
}
