// Editor windows of real inserts: the in-tree test plug-in with a 400 x 150
// resizable editor opened through the insert manager, the page's commands,
// the crash guard around the editor's creation and the change watch.
#include "tests/inserts/InsertFixture.h"

#include "tests/support/ChildRole.h"

#include "plugins/inserts/PluginEditorWindow.h"
#include "tests/support/MessageLoop.h"
#include "tests/webview/WebViewTestSupport.h"
#include "windows/PluginWindowContent.h"

namespace plugins = tarnvelle::test::plugins;

namespace
{
// Keeps the logged lines in order so a test can look for an exact text. JUCE holds only a pointer
// to the current logger, so it must be unset before this object goes out of scope.
struct CapturingLogger : juce::Logger
{
    void logMessage(const juce::String& message) override { lines.add(message); }
    juce::StringArray lines;
};

// Every test starts with one insert of the VST3 TestEditor on the track Vox and no window open.
// The tests send the page's commands themselves through handlePluginWindowCommand, because the
// blank page sends none.
struct EditorWindowInserts : tarnvelle::test::InsertFixture
{
    EditorWindowInserts()
    {
        tarnvelle::test::useWebViewTestHost();
        // A fixed work area keeps the window sizes independent of the display the tests run on.
        // The hook is static and outlives the fixture, so the destructor has to reset it.
        InsertManager::PluginEditorWindow::workAreaSourceForTesting() = [](juce::Component&) {
            return juce::Rectangle<int>(0, 0, 1920, 1080);
        };
        // The plug-in writes its own log to this file. That is how the tests tell whether editor
        // code ran, also when it ran in a child process.
        setenv(plugins::logVariable, pluginLog.getFullPathName().toRawUTF8(), 1);
        vox = track("Vox");
        description = describe(plugins::vst3("TestEditor"), "VST3");
        id = createdId(vox, description.createIdentifierString());
        inserts.pluginWindowOptionsFactory = [](const juce::String&, juce::Component::SafePointer<juce::Component>) {
            return tarnvelle::webview::WebView::Options();
        };
        // The surface and the insert id go into the fragment, so a window's pageUrl shows what the
        // manager asked for while the page itself stays blank.
        inserts.pluginWindowUrlFactory = [](const juce::String& surface, const juce::String& insertId) {
            return "about:blank#" + surface + "-" + insertId;
        };
    }
    ~EditorWindowInserts() override
    {
        // The windows go first, while the work area hook and the log variable are still in place.
        // A manager that a test creates itself is not covered by this call.
        inserts.closeAllEditorWindows();
        InsertManager::PluginEditorWindow::workAreaSourceForTesting() = nullptr;
        unsetenv(plugins::logVariable);
    }

    // Looked up afresh on each call, because the window can be deleted while messages are pumped.
    // Null means that the insert has no window.
    InsertManager::PluginEditorWindow* window() { return inserts.getEditorWindow(id); }
    bool command(const juce::String& method, const juce::var& params = juce::var(new juce::DynamicObject()))
    {
        return inserts.handlePluginWindowCommand(id, method, params);
    }
    // The editor is created while messages run, not inside the ready command, so this pumps until
    // it is there. It gives up and returns false after 30 seconds.
    bool waitForEditor()
    {
        return tarnvelle::test::pumpUntil([this] { return window() != nullptr && window()->getNativeEditor() != nullptr; }, 30000);
    }
    // Holds one line for each editor that is still being guarded: identifier, name and a further
    // field, separated by tabs. The file is gone once no editor is left to guard.
    juce::File pedal() const { return scanner.getStateFolder().getChildFile("plugin-editor-pedal.txt"); }
    // Holds one line for each blamed plug-in, identifier and name separated by a tab and ended by
    // CRLF. Tests compare the whole text, so the line ending matters.
    juce::File crashList() const { return scanner.getStateFolder().getChildFile("plugin-editor-crash-list.txt"); }

    // Must stay declared before pluginLog, whose initialiser takes the folder from it; members are
    // initialised in the order of their declaration.
    tarnvelle::test::TempFolder logs;
    juce::File pluginLog = logs.file().getChildFile("plugin.log");
    juce::String vox, id;
    juce::PluginDescription description;
};
} // namespace

// Follows one window through its whole life: loading, ready but still transparent, shown after
// presentReady, settled by the crash guard, and closed a little after the command.
TEST_F(EditorWindowInserts, OpeningTwiceGivesOneWindowThatAttachesTheEditorOncePageIsReady)
{
    ASSERT_TRUE(inserts.openInsertEditor(id));
    ASSERT_TRUE(inserts.openInsertEditor(id));
    EXPECT_EQ(inserts.getEditorWindows().size(), 1u);
    EXPECT_EQ(window()->lastStatus, "loading");
    EXPECT_EQ(window()->pageUrl, "about:blank#external-plugin-chrome-" + id);
    EXPECT_FALSE(inserts.openInsertEditor("no-such-insert"));

    // Commands speak only for the window of their source.
    auto other = juce::JSON::parse(R"({"insertId": "another"})");
    // Three mismatches are refused: parameters naming another insert, an empty source, and a
    // source without a window. The surfaceReady check below shows that none of them, nor the
    // unknown command, marked this window as ready.
    EXPECT_FALSE(inserts.handlePluginWindowCommand(id, "pluginWindow.ready", other));
    EXPECT_FALSE(inserts.handlePluginWindowCommand("", "pluginWindow.ready", {}));
    EXPECT_FALSE(inserts.handlePluginWindowCommand("another", "pluginWindow.ready", {}));
    EXPECT_FALSE(command("pluginWindow.unknown"));
    EXPECT_FALSE(window()->surfaceReady);

    EXPECT_TRUE(command("pluginWindow.ready"));
    ASSERT_TRUE(waitForEditor());
    // The framework's hosted VST3 editor reports whether the host may resize it: 12 pixels of border then.
    const int border = window()->getNativeEditor()->isResizable() ? 12 : 0;
    EXPECT_EQ(window()->getWidth(), 400 + border);
    // The height does not come from the editor's 150: it is 180 + 76 = 256, or 268 with the
    // border. The width does follow the editor, 400 or 412.
    EXPECT_EQ(window()->getHeight(), 180 + 76 + border);
    EXPECT_EQ(window()->lastStatus, "ready");
    EXPECT_EQ(window()->getAlpha(), 0.0f); // the chrome has not said it is painted
    EXPECT_TRUE(command("pluginWindow.presentReady"));
    EXPECT_EQ(window()->getAlpha(), 1.0f);

    // Armed while the editor is young; settled by the tick.
    EXPECT_TRUE(pedal().loadFileAsString().startsWith(description.createIdentifierString() + "\t" + description.name + "\t"));
    // The tick takes the time as an argument, so the three seconds are added to the clock instead
    // of being waited for. The pedal file disappearing shows that the editor has settled.
    inserts.runEditorCrashGuardTick(juce::Time::getMillisecondCounterHiRes() + 3000.0);
    EXPECT_FALSE(pedal().exists());
    EXPECT_TRUE(pluginLog.loadFileAsString().contains("editor-open width=400 height=150"));

    // Two closes in one turn close it once.
    EXPECT_TRUE(command("pluginWindow.close"));
    // The first close leaves the window in place for the moment, so the second command still finds
    // it and is accepted too. The window goes while messages are pumped below.
    EXPECT_TRUE(command("pluginWindow.close"));
    tarnvelle::test::pumpUntil([this] { return window() == nullptr; }, 2000);
    EXPECT_EQ(window(), nullptr);
    EXPECT_TRUE(pluginLog.loadFileAsString().contains("editor-close"));
}

TEST_F(EditorWindowInserts, ACrashListedEditorRunsNoCodeUntilOpenAnyway)
{
    // The crash list is read when the insert manager starts.
    crashList().getParentDirectory().createDirectory();
    // Written before the manager below is constructed; the fixture's own manager was constructed
    // earlier and would not pick it up.
    crashList().replaceWithText(description.createIdentifierString() + "\tTestEditor\r\n");
    // Stands for the next start of the program: it shares the engine and the scanner, so it finds
    // the same insert under the same id and uses the same state folder.
    InsertManager restarted(engineManager, scanner);
    restarted.pluginWindowOptionsFactory = inserts.pluginWindowOptionsFactory;
    restarted.pluginWindowUrlFactory = inserts.pluginWindowUrlFactory;
    ASSERT_TRUE(restarted.openInsertEditor(id));
    auto* blocked = restarted.getEditorWindow(id);
    EXPECT_TRUE(restarted.handlePluginWindowCommand(id, "pluginWindow.ready", {}));
    // The block is decided while messages run, after the page is ready, so the test waits for the
    // flag before it looks at status and message.
    tarnvelle::test::pumpUntil([blocked] { return blocked->editorBlocked; }, 5000);
    EXPECT_TRUE(blocked->editorBlocked);
    EXPECT_EQ(blocked->lastStatus, "editorCrashed");
    EXPECT_EQ(blocked->lastMessage, description.name);
    tarnvelle::test::runMessageLoopFor(300); // the timer is stopped: no further attempts
    EXPECT_EQ(blocked->getNativeEditor(), nullptr);
    // Neither the plug-in's log nor the pedal shows a trace: the editor was not opened, and the
    // guard was not armed for it.
    EXPECT_FALSE(pluginLog.loadFileAsString().contains("editor-open"));
    EXPECT_FALSE(pedal().exists());

    EXPECT_TRUE(restarted.handlePluginWindowCommand(id, "pluginWindow.openAnyway", {}));
    ASSERT_TRUE(tarnvelle::test::pumpUntil([blocked] { return blocked->getNativeEditor() != nullptr; }, 30000));
    EXPECT_TRUE(pluginLog.loadFileAsString().contains("editor-open"));
    // An editor that lived three seconds clears the plug-in from the list.
    restarted.runEditorCrashGuardTick(juce::Time::getMillisecondCounterHiRes() + 3000.0);
    EXPECT_FALSE(crashList().exists());
    // The fixture's destructor closes the windows of its own manager, not those of this one.
    restarted.closeAllEditorWindows();
}

// Two editors are open and unsettled when the run ends. The one opened last is the suspect,
// because the first was already running when the second began to open.
TEST_F(EditorWindowInserts, ARunThatDiesWhileASecondEditorIsOpenBlamesOnlyTheEditorOpenedLast)
{
    // Ten minutes between ticks, set before the first editor opens, so both lines are still in the
    // pedal file when the second manager reads it.
    inserts.editorCrashGuardTickMs = 600000; // nothing settles while the test runs
    // A second plug-in with an editor: the same one as VST2, under another identifier.
    const auto vst2 = describe(plugins::vst("TestEditor"), "VST");
    const auto second = createdId(vox, vst2.createIdentifierString());
    ASSERT_TRUE(inserts.openInsertEditor(id));
    EXPECT_TRUE(command("pluginWindow.ready"));
    ASSERT_TRUE(waitForEditor());
    // The second begins to open a moment later (the pedal's times are in milliseconds).
    const auto firstOpened = inserts.editorCrashGuard->getArmed().at(id).openedAtUnixMs;
    // Waits until the clock has passed the first opening, for instance from 1000 to 1001. Two
    // openings in the same millisecond would leave no later one to blame.
    while (juce::Time::currentTimeMillis() <= firstOpened)
        juce::Thread::sleep(1);
    ASSERT_TRUE(inserts.openInsertEditor(second));
    EXPECT_TRUE(inserts.handlePluginWindowCommand(second, "pluginWindow.ready", {}));
    ASSERT_TRUE(tarnvelle::test::pumpUntil([&] {
        auto* window = inserts.getEditorWindow(second);
        return window != nullptr && window->getNativeEditor() != nullptr;
    }, 30000));
    EXPECT_EQ(juce::StringArray::fromLines(pedal().loadFileAsString().trim()).size(), 2);

    // The run dies here; the next start reads what it left.
    {
        // The fixture's manager still has both windows open, so nothing has tidied the pedal file.
        // Constructing a second manager is enough to move the blame to the crash list.
        InsertManager restarted(engineManager, scanner);
        EXPECT_TRUE(restarted.editorCrashGuard->isListed(vst2.createIdentifierString()));
        EXPECT_FALSE(restarted.editorCrashGuard->isListed(description.createIdentifierString())) << "the first editor was running";
    }
    // Comparing the whole file also shows that no second line was written for the first editor.
    EXPECT_EQ(crashList().loadFileAsString(), vst2.createIdentifierString() + "\t" + vst2.name + "\r\n");
}

namespace
{
// Carries the path of the parent's state folder to the child process.
constexpr const char* exitStateVariable = "TARNVELLE_EDITOR_EXIT_STATE";
} // namespace

// Opens, on the state folder the parent names, the editor of a plug-in whose
// editor ends the process with exit() while it opens, as a toolkit's X error
// handler does: no signal, no fault record.
TARNVELLE_CHILD_ROLE(EditorThatExits)
{
    tarnvelle::test::useWebViewTestHost();
    EngineManager engineManager;
    engineManager.createNewEdit();
    // The child works on the parent's state folder, so the pedal file it leaves behind lies where
    // the parent test looks for it.
    PluginScanner scanner { engineManager.getEngine(), juce::File(juce::SystemStats::getEnvironmentVariable(exitStateVariable, {})) };
    InsertManager inserts { engineManager, scanner };
    juce::OwnedArray<juce::PluginDescription> found;
    auto& manager = engineManager.getEngine().getPluginManager();
    for (auto* format : manager.pluginFormatManager.getFormats())
        if (format->getName() == "VST3")
            format->findAllTypesForFile(found, plugins::vst3("TestExitInEditor"));
    ASSERT_EQ(found.size(), 1);
    manager.knownPluginList.addType(*found.getFirst());
    // Published after the type has been added, so that the snapshot includes it before
    // createInsert asks for the plug-in by its identifier.
    scanner.publishPluginSnapshot();
    const auto track = engineManager.createTrack("audio", "Vox", -1, {}, {}, {}, 2).getProperty("id", {}).toString();
    const auto id = inserts.createInsert(track, found.getFirst()->createIdentifierString(), -1, {}, {}, {}, std::nullopt, {})["id"].toString();
    inserts.pluginWindowOptionsFactory = [](const juce::String&, juce::Component::SafePointer<juce::Component>) {
        return tarnvelle::webview::WebView::Options();
    };
    inserts.pluginWindowUrlFactory = [](const juce::String&, const juce::String&) { return juce::String("about:blank"); };
    ASSERT_TRUE(inserts.openInsertEditor(id));
    inserts.handlePluginWindowCommand(id, "pluginWindow.ready", {});
    // The condition is never true, so this pumps for the full 30 seconds unless the process ends
    // first. Reaching the line after it means that the editor did not exit.
    tarnvelle::test::pumpUntil([] { return false; }, 30000); // the editor ends the process before this does
    FAIL() << "the editor did not end the process";
}

TEST_F(EditorWindowInserts, AnEditorThatEndsTheProcessWithExitIsBlamedAtTheNextStart)
{
    // Set before the child starts, since the child reads it while building its scanner.
    setenv(exitStateVariable, scanner.getStateFolder().getFullPathName().toRawUTF8(), 1);
    EXPECT_EQ(tarnvelle::test::ChildRole::run("EditorThatExits"), 3) << "the editor's exit() ended the child";
    unsetenv(exitStateVariable);
    EXPECT_TRUE(pluginLog.loadFileAsString().contains("editor-exit"));

    const auto key = describe(plugins::vst3("TestExitInEditor"), "VST3").createIdentifierString();
    EXPECT_TRUE(pedal().loadFileAsString().startsWith(key + "\tTestExitInEditor\t")) << "the exit left the pedal naming the editor";
    // The child could not clear its pedal file, so a new manager on the same folder reads it as it
    // would after a crash.
    InsertManager restarted(engineManager, scanner);
    EXPECT_TRUE(restarted.editorCrashGuard->isListed(key));
    EXPECT_EQ(crashList().loadFileAsString(), key + "\tTestExitInEditor\r\n");
}

TEST_F(EditorWindowInserts, AnEditorBuiltOnGtk2NeverOpensAndTheParametersShowInstead)
{
    // The same editor as TestEditor's, in a library that needs GTK 2.
    const auto gtk2 = describe(plugins::vst("TestGtk2Editor"), "VST");
    const auto insert = createdId(vox, gtk2.createIdentifierString());
    ASSERT_TRUE(inserts.openInsertEditor(insert));
    EXPECT_TRUE(inserts.handlePluginWindowCommand(insert, "pluginWindow.ready", {}));
    auto* window = inserts.getEditorWindow(insert);
    ASSERT_TRUE(tarnvelle::test::pumpUntil([&] { return window->getNativeEditor() != nullptr; }, 30000));
    // GenericAudioProcessorEditor is JUCE's own list of parameters. The cast succeeding shows that
    // the window holds that list and not the plug-in's editor.
    EXPECT_NE(dynamic_cast<juce::GenericAudioProcessorEditor*>(window->getNativeEditor()), nullptr);
    // The window's timer has fitted itself to the page it shows, past the
    // point where it follows a VST2 editor's own size.
    EXPECT_TRUE(tarnvelle::test::pumpUntil([&] { return window->lastEditorWidth > 0; }, 30000));
    // Checked after the timer has done its work, so that an editor opened late would show up in
    // the log too.
    EXPECT_FALSE(pluginLog.loadFileAsString().contains("editor-open")) << "no code of its editor ran\n" << pluginLog.loadFileAsString();
    EXPECT_EQ(window->lastStatus, "ready");
    EXPECT_EQ(window->lastMessage, "TestGtk2Editor's own editor is built on GTK 2, which cannot run inside Tarnvelle Pro; "
                                   "its parameters are shown instead.");
    EXPECT_FALSE(pedal().exists()) << "nothing of the plug-in's editor to guard";
}

TEST_F(EditorWindowInserts, APedalLeftByADeadRunMovesToTheCrashListAtTheNextStart)
{
    pedal().getParentDirectory().createDirectory();
    // The first line has no third field, and the second has no tab and holds a control character.
    // The reader has to take the good line and get past the other. The escape ends before the k
    // because k is not a hexadecimal digit.
    pedal().replaceWithText("VST3-Dead-1\tDead Synth\r\nbinary\x01key\r\n");
    CapturingLogger logger;
    // Set before the manager is constructed, because the message is logged during construction.
    juce::Logger::setCurrentLogger(&logger);
    {
        InsertManager restarted(engineManager, scanner);
    }
    juce::Logger::setCurrentLogger(nullptr);
    EXPECT_FALSE(pedal().exists());
    // Only the start is compared: the test fixes the entry for the readable line and leaves open
    // what becomes of the other.
    EXPECT_TRUE(crashList().loadFileAsString().startsWith("VST3-Dead-1\tDead Synth\r\n"));
    EXPECT_TRUE(logger.lines.contains("[InsertManager] The previous run ended while the editor of Dead Synth was opening; "
                                      "its editor now opens only on Open Anyway"));
}

// The poll is given the edit's change time, whether hydration is running, and the current time.
// Raising editTime stands for a change of the edit, so the test needs no waiting between the
// cases.
TEST_F(EditorWindowInserts, TheChangeWatchReportsAnEditOnceAndNeverTheProgramsOwnChanges)
{
    ASSERT_TRUE(inserts.openInsertEditor(id));
    command("pluginWindow.ready");
    ASSERT_TRUE(waitForEditor());
    std::vector<tarnvelle::PluginEditorChangeWatch::Outcome> outcomes;
    // The callback refers to a local vector, so it is removed at the end of the test, before the
    // vector is gone and while the fixture still closes its window.
    inserts.editorChangeWatch.onOutcome = [&](const juce::String&, tarnvelle::PluginEditorChangeWatch::Outcome outcome,
                                              const juce::String&) { outcomes.push_back(outcome); };
    auto* processor = dynamic_cast<audioengine::ExternalPlugin*>(inserts.findPluginById(id))->getAudioPluginInstance();
    ASSERT_NE(processor, nullptr);
    ASSERT_GT(processor->getParameters().size(), 0);
    auto* parameter = processor->getParameters()[0];

    double now = juce::Time::getMillisecondCounterHiRes();
    juce::int64 editTime = 1;
    EXPECT_FALSE(inserts.pollPluginEditorChange(editTime, false, now)); // first poll only follows the edit

    // The user moves a control in the editor: reported once.
    parameter->setValueNotifyingHost(parameter->getValue() > 0.5f ? 0.1f : 0.9f);
    now = juce::Time::getMillisecondCounterHiRes();
    EXPECT_TRUE(inserts.pollPluginEditorChange(++editTime, false, now));
    // The same change time 300 ms later: the edit has not changed again, so there is nothing more
    // to report.
    EXPECT_FALSE(inserts.pollPluginEditorChange(editTime, false, now + 300));

    // The program sets a parameter: the change it causes is its own.
    const auto paramId = dynamic_cast<audioengine::ExternalPlugin*>(inserts.findPluginById(id))->getAutomatableParameter(0)->paramID;
    inserts.setInsertParameter(id, paramId, 0.33);
    // Drops the outcomes of the earlier polls, so that the last one below can only come from the
    // poll that follows.
    outcomes.clear();
    EXPECT_FALSE(inserts.pollPluginEditorChange(++editTime, false, juce::Time::getMillisecondCounterHiRes() + 1000));
    ASSERT_FALSE(outcomes.empty());
    EXPECT_EQ(outcomes.back(), tarnvelle::PluginEditorChangeWatch::Outcome::changedWhileQuiet);

    // During hydration nothing is reported.
    parameter->setValueNotifyingHost(parameter->getValue() > 0.5f ? 0.2f : 0.8f);
    EXPECT_FALSE(inserts.pollPluginEditorChange(++editTime, true, juce::Time::getMillisecondCounterHiRes() + 1600));
    // Hydration is over and the change time is the same as before. The change made during
    // hydration is not reported late either.
    EXPECT_FALSE(inserts.pollPluginEditorChange(editTime, false, juce::Time::getMillisecondCounterHiRes() + 1900));
    inserts.editorChangeWatch.onOutcome = nullptr;
}
