// The "plugins." bridge domain over a real scanner, with a fake folder chooser.
#include "ScanFixture.h"

#include "bridge/commands/PluginCommands.h"
#include "tests/support/MessageLoop.h"

using namespace tarnvelle::test;
using tarnvelle::commands::PluginCommands;

namespace
{
// The hooks keep a reference to this record, so it must outlive the PluginCommands that holds
// them. The tests declare it first for that reason. events[i] and data[i] belong to the same push.
struct Recorded
{
    juce::StringArray events;
    std::vector<juce::var> data;
    int afterScans = 0;
    std::optional<juce::String> nextChoice;
    juce::File chooserStart;
    bool shuttingDown = false;
};

PluginCommands::Hooks hooksFor(Recorded& r)
{
    PluginCommands::Hooks hooks;
    hooks.push = [&r](const juce::String& event, const juce::var& data) {
        r.events.add(event);
        r.data.push_back(data);
    };
    hooks.afterScanCompleted = [&r] { ++r.afterScans; };
    hooks.isShuttingDown = [&r] { return r.shuttingDown; };
    // The fake answers before it returns, so a reply is there as soon as the dispatch comes back.
    // No choice stands for a cancelled dialog.
    hooks.chooseFolder = [&r](const juce::File& start, std::function<void(std::optional<juce::String>)> answer) {
        r.chooserStart = start;
        answer(r.nextChoice);
    };
    return hooks;
}
} // namespace

using PluginCommandsTest = ScanFixture;

// A request answers whether it started a scan: a running scan keeps going
// (the page follows it), and a scan that could not start is no success.
TEST_F(PluginCommandsTest, ScansAnswerWhatStartedAndPushProgressAndCompletion)
{
    const auto folder = pluginFolder("two", { "TestGain", "TestLatency" });
    auto scanner = makeScanner();
    scanner->setCustomSearchFolders({ folder.getFullPathName() });
    Recorded r;
    PluginCommands commands(*scanner, hooksFor(r));

    EXPECT_EQ(juce::JSON::toString(commands.dispatch("plugins.cancelScan", {}), true), R"({"result": "no_scan"})");
    EXPECT_EQ(juce::JSON::toString(commands.dispatch("plugins.scan", {}), true), R"({"started": true, "scanning": true})");
    // The scan started one line above is still running, so the reply says scanning without having
    // started anything.
    EXPECT_EQ(juce::JSON::toString(commands.dispatch("plugins.rescanAll", {}), true), R"({"started": false, "scanning": true})");
    // Progress and completion arrive through the message loop, so the test has to run it and not
    // just wait.
    ASSERT_TRUE(runMessageLoopUntil([&r] { return r.afterScans > 0; }, 60000));
    // The condition is never true, so the loop runs on for 100 ms. A completion from a wrongly
    // started second scan would have time to arrive before the counts are checked.
    runMessageLoopUntil([] { return false; }, 100);

    EXPECT_EQ(r.afterScans, 1); // the second request started nothing
    // Four progress pushes and one completion for two files. The completion must come last, since
    // its data is read from index 4.
    ASSERT_EQ(r.events.size(), 5);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(r.events[i], "pluginScanProgress");
    EXPECT_TRUE(r.data[0].hasProperty("cancellable"));
    EXPECT_EQ(r.events[4], "pluginScanComplete");
    EXPECT_EQ(juce::JSON::toString(r.data[4], true), R"({"cancelled": false, "filesDone": 2, "filesTotal": 2})");
    EXPECT_EQ(commands.dispatch("plugins.getScanned", {}).size(), 2);
    EXPECT_EQ(juce::JSON::toString(commands.dispatch("plugins.getScanStatus", {}), true),
              R"({"scanning": false, "cancellable": false})");

    const auto logs = commands.dispatch("plugins.getRescanDebugLogs", {}).toString();
    EXPECT_TRUE(logs.startsWith("Tarnvelle Pro Plugin Rescan Debug Logs\ngeneratedAt="));
    EXPECT_TRUE(logs.contains("\ncpuArchitecture=x86_64\n"));
    EXPECT_TRUE(logs.contains("\n--- scanner ---\nschemaVersion=2\n"));
    EXPECT_TRUE(logs.contains("\n--- lifecycle diagnostics ---"));

    // An unknown method answers with a plain string and not an object, and getBlocked is treated
    // just like a made-up name.
    for (auto method : { "plugins.getBlocked", "plugins.nope" })
        EXPECT_EQ(commands.dispatch(method, {}).toString(), juce::String("error: unknown plugins method: ") + method);

    // With the scan thread unable to start, both fields are false. That sets a failed start apart
    // from a busy scanner, which answers started false and scanning true.
    scanner->setThreadStartFailsForTests(true);
    EXPECT_EQ(juce::JSON::toString(commands.dispatch("plugins.rescanAll", {}), true), R"({"started": false, "scanning": false})");
}

TEST_F(PluginCommandsTest, TheFolderChooserKeepsTheFolderRules)
{
    auto scanner = makeScanner();
    Recorded r;
    PluginCommands commands(*scanner, hooksFor(r));
    std::vector<juce::var> replies;
    // Sets the fake's choice, sends the request and returns the last reply, or a void value if
    // none came. The request must be accepted in either case, so silence is not mistaken for an
    // unknown method.
    auto add = [&](std::optional<juce::String> choice) {
        r.nextChoice = std::move(choice);
        replies.clear();
        EXPECT_TRUE(commands.tryDispatchAsync("plugins.addSearchFolder", {}, [&](const juce::var& v) { replies.push_back(v); }));
        return replies.empty() ? juce::var() : replies.back();
    };

    EXPECT_EQ(juce::JSON::toString(add(std::nullopt), true), R"({"result": "cancelled"})");
    EXPECT_EQ(r.chooserStart, juce::File("/usr"));

    const auto a = plugins / "a";
    a.createDirectory();
    auto reply = add(a.getFullPathName());
    EXPECT_EQ(reply["result"].toString(), "added");
    EXPECT_EQ(reply["path"].toString(), a.getFullPathName());
    EXPECT_EQ(reply["folders"][0]["path"].toString(), a.getFullPathName());
    // The trailing slash must not make a second entry of the same folder.
    EXPECT_EQ(add(a.getFullPathName() + "/")["result"].toString(), "already_listed");
    EXPECT_EQ(add((plugins / "gone").getFullPathName())["result"].toString(), "not_a_folder");
    // The chooser opened at /usr while no folder was listed. With one listed it opens there, even
    // though the choice that followed was refused.
    EXPECT_EQ(r.chooserStart, a);

    const auto listed = commands.dispatch("plugins.getSearchFolders", {});
    EXPECT_EQ(listed["folders"].size(), 1);
    EXPECT_TRUE((bool) listed["folders"][0]["exists"]);

    r.shuttingDown = true;
    // The chooser did answer, and the same choice would otherwise give "already_listed". During
    // shutdown the reply is dropped instead.
    EXPECT_TRUE(add(a.getFullPathName()).isVoid()); // nothing answered
    r.shuttingDown = false;

    // Removal accepts the trailing slash too, so the path need not be spelled as it was stored.
    const auto removed = commands.dispatch("plugins.removeSearchFolder", juce::JSON::parse("{\"path\": \"" + a.getFullPathName() + "/\"}"));
    EXPECT_TRUE((bool) removed["removed"]);
    EXPECT_EQ(removed["folders"].size(), 0);
    // Returning false leaves a method that needs no dialog to the ordinary dispatch.
    EXPECT_FALSE(commands.tryDispatchAsync("plugins.scan", {}, [](const juce::var&) {}));
}
