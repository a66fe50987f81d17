// The file dialogs through a real main window with a fake dialog in its
// chooser slot: the import choosers' replies and the MIDI list, chosen folders
// and session files made usable, a replaced dialog answered as dismissed, and
// the save dialog's start place, write, digest, in-use hold and failures.
#include "app/window/MainWindow.h"
#include "bridge/PushChannel.h"
#include "render/TempRender.h"
#include "tests/support/JsonValues.h"
#include "tests/support/MessageLoop.h"
#include "tests/support/TempFolder.h"
#include "tests/webview/WebViewTestSupport.h"

#include <gtest/gtest.h>

using tarnvelle::FileChooserDialog;
using tarnvelle::FileChooserRequest;
using namespace tarnvelle::test;

namespace
{
constexpr auto hiDigest = "8f434346648f6b96df89dda901c5176b10a6d83961dd3c1ac88b59b2dc327aa4"; // "hi"

// Record shared by the fixture and the fake dialog. The fixture keeps its own reference, so a test
// can still read closed after the window has destroyed the dialog.
struct OpenedDialog
{
    FileChooserRequest request;
    FileChooserDialog::Finished finish;
    bool closed = false;
};

// Shows nothing and answers nothing by itself: open() just stores the callback, so the test
// decides when and with what the dialog ends.
class FakeDialog : public FileChooserDialog
{
public:
    explicit FakeDialog(std::shared_ptr<OpenedDialog> d) : dialog(std::move(d)) {}
    ~FakeDialog() override { dialog->closed = true; }
    void open(Finished finished) override { dialog->finish = std::move(finished); }

private:
    std::shared_ptr<OpenedDialog> dialog;
};

struct ChooserFixture : ::testing::Test
{
    void SetUp() override
    {
        useWebViewTestHost();
        window = std::make_unique<MainWindow>("Tarnvelle Pro");
        window->setPushScriptSink([this](const juce::String& script) {
            pushes.push_back(juce::JSON::parse(tarnvelle::bridge::PushChannel::envelopeOfScript(script)));
        });
        // The record is appended before the dialog is handed over, so dialogs.back() is the newest
        // request and the list keeps the opening order, counted from zero.
        window->getChooserSlot().setDialogFactory([this](const FileChooserRequest& request) {
            dialogs.push_back(std::make_shared<OpenedDialog>());
            dialogs.back()->request = request;
            return std::make_unique<FakeDialog>(dialogs.back());
        });
    }

    // Members are destroyed in reverse order, which would take pushes and dialogs away before the
    // window whose callbacks write to them. Resetting the window here puts it first.
    void TearDown() override { window.reset(); }

    juce::var call(const juce::String& method, const juce::var& params = {})
    {
        return window->dispatchCommand(method, params, {});
    }

    // An import chooser: taken by the asynchronous dispatcher, answered later.
    std::shared_ptr<std::optional<juce::var>> openImport(const juce::String& method, const juce::var& params = {})
    {
        // The callback shares ownership of the slot, so a late answer has a place to go whatever
        // the test kept. An empty optional means not answered yet, which differs from an answer
        // that is a void var.
        auto answer = std::make_shared<std::optional<juce::var>>();
        EXPECT_TRUE(window->tryDispatchAsync(method, params, [answer](const juce::var& r) { *answer = r; }, {}));
        return answer;
    }

    std::vector<juce::var> pushesOf(const juce::String& event) const
    {
        std::vector<juce::var> found;
        for (const auto& p : pushes)
            if (p["event"].toString() == event)
                found.push_back(p["data"]);
        return found;
    }

    // count is the total of such pushes collected so far, not the number of new ones: the second
    // directoryChosen of a test is awaited with 2 and read from index 1. After 10 seconds without
    // it the answer is a void var, whose properties read as void, false or empty text.
    juce::var waitForPush(const juce::String& event, size_t count = 1)
    {
        runMessageLoopUntil([&] { return pushesOf(event).size() >= count; }, 10000);
        const auto found = pushesOf(event);
        return found.size() >= count ? found[count - 1] : juce::var();
    }

    // Asks the window for the resource by route and escaped full path; a value means the page
    // could read the file at this moment.
    bool served(const juce::String& route, const juce::File& file) const
    {
        return window->getResource("/" + route + juce::URL::addEscapeChars(file.getFullPathName(), false)).has_value();
    }

    TempFolder temp;
    std::unique_ptr<MainWindow> window;
    std::vector<juce::var> pushes;
    std::vector<std::shared_ptr<OpenedDialog>> dialogs;
};

juce::Array<juce::var> pathsOf(const juce::var& reply)
{
    juce::Array<juce::var> paths;
    if (auto* files = reply["files"].getArray())
        for (auto& f : *files)
            paths.add(f["path"]);
    return paths;
}
} // namespace

TEST_F(ChooserFixture, ImportChoosersAnswerTheFilesStillThereAndTheMidiListFollowsTheLastChoice)
{
    const auto a = temp.write("a.wav", "a"), b = temp.write("b.aiff", "b"), gone = temp.write("gone.wav", "g");
    auto audio = openImport("fs.chooseAudioFiles");
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0]->request.title, "Import Audio File");
    EXPECT_EQ(dialogs[0]->request.start, juce::File::getSpecialLocation(juce::File::userMusicDirectory));
    EXPECT_EQ(dialogs[0]->request.patterns, "*.wav;*.wave;*.aif;*.aiff;*.flac;*.mp3;*.ogg;*.m4a;*.aac;*.wma");
    EXPECT_NE(dialogs[0]->request.flags & juce::FileBrowserComponent::canSelectMultipleItems, 0);
    EXPECT_FALSE(audio->has_value());

    gone.deleteFile(); // deleted while the dialog was open
    // Three files are handed over and two come back, in the order chosen: with the deleted one
    // dropped, b.aiff moves up to index 1.
    dialogs[0]->finish({ a, gone, b });
    ASSERT_TRUE(audio->has_value());
    EXPECT_EQ(pathsOf(**audio), juce::Array<juce::var>({ a.getFullPathName(), b.getFullPathName() }));
    EXPECT_EQ((**audio)["files"][1]["name"].toString(), "b.aiff");
    EXPECT_FALSE((**audio).hasProperty("cancelled"));

    const auto midi = temp.write("m.mid", "MThd");
    auto chosen = openImport("fs.chooseMidiFiles", jsonObject({ { "startPath", temp.file().getFullPathName() } }));
    EXPECT_EQ(dialogs[1]->request.title, "Import MIDI File");
    EXPECT_EQ(dialogs[1]->request.start, temp.file());
    EXPECT_EQ(dialogs[1]->request.patterns, "*.mid;*.midi");
    EXPECT_FALSE(served("tarnvelle/selected-midi/", midi));
    dialogs[1]->finish({ midi });
    EXPECT_EQ(pathsOf(**chosen), juce::Array<juce::var>({ midi.getFullPathName() }));
    EXPECT_TRUE(served("tarnvelle/selected-midi/", midi));

    // Dismissed: no files, and the list the page could read is empty again.
    auto dismissed = openImport("fs.chooseMidiFiles");
    dialogs[2]->finish({});
    ASSERT_TRUE(dismissed->has_value());
    EXPECT_EQ(juce::JSON::toString(**dismissed, true), R"({"files": [], "cancelled": true})");
    EXPECT_FALSE(served("tarnvelle/selected-midi/", midi));
}

TEST_F(ChooserFixture, StartPathsThatAreNotAbsoluteTextsStartInTheDefaultFolder)
{
    const auto documents = juce::File::getSpecialLocation(juce::File::userDocumentsDirectory);
    // No value, a relative path, a number, an object and an empty text: each must fall back to the
    // documents folder rather than fail the request.
    const juce::var cases[] = { juce::var(), juce::var("relative/folder"), juce::var(7), jsonObject({ { "a", 1 } }),
                                juce::var("") };
    for (const auto& startPath : cases)
    {
        const auto reply = call("fs.chooseDirectory", jsonObject({ { "startPath", startPath } }));
        EXPECT_EQ(juce::JSON::toString(reply, true), R"({"started": true})");
        EXPECT_EQ(dialogs.back()->request.start, documents) << juce::JSON::toString(startPath);
    }
    call("fs.chooseProjectFile", jsonObject({ { "startPath", temp.file().getFullPathName() } }));
    EXPECT_EQ(dialogs.back()->request.start, temp.file());
    EXPECT_EQ(dialogs.back()->request.title, "Select a .tvs session file");
    EXPECT_EQ(dialogs.back()->request.patterns, "*.tvs");
}

TEST_F(ChooserFixture, AChosenFolderBecomesAWriteRootAndAChosenSessionFileIsServedAndWritable)
{
    // Outside the temporary, documents and configuration folders, which are writable anyway.
    const auto home = juce::File::getSpecialLocation(juce::File::userHomeDirectory);
    const auto folder = home.getChildFile("picked");
    folder.createDirectory();
    const auto target = folder.getChildFile("x.txt").getFullPathName();
    // The base64 text decodes to hi, matching hiDigest. The same request is sent before and after
    // the folder is chosen, so the choice alone explains the change from refusal to success.
    const auto write = jsonObject({ { "path", target }, { "base64", "aGk=" }, { "sha256", hiDigest } });
    EXPECT_FALSE((bool) call("fs.writeFileAtomic", write)["success"]);

    call("fs.chooseDirectory");
    // The command answers that the dialog started; the folder comes later as a push, once the
    // dialog finishes.
    EXPECT_TRUE(pushesOf("directoryChosen").empty());
    dialogs.back()->finish({ folder });
    EXPECT_EQ(juce::JSON::toString(waitForPush("directoryChosen"), true),
              juce::JSON::toString(jsonObject({ { "path", folder.getFullPathName() } }), true));
    EXPECT_TRUE((bool) call("fs.writeFileAtomic", write)["success"]);

    // A folder that vanished before the dialog closed counts as dismissed.
    call("fs.chooseDirectory");
    dialogs.back()->finish({ temp / "vanished" });
    EXPECT_TRUE((bool) waitForPush("directoryChosen", 2)["cancelled"]);

    const auto session = home.getChildFile("songs/set.tvs");
    session.getParentDirectory().createDirectory();
    session.replaceWithText("{}");
    EXPECT_FALSE(served("tarnvelle/localjson/", session));
    call("fs.chooseProjectFile");
    dialogs.back()->finish({ session });
    EXPECT_EQ(waitForPush("projectPathChosen")["path"].toString(), session.getFullPathName());
    EXPECT_TRUE(served("tarnvelle/localjson/", session));
    // Choosing the session file also opens its folder for writing: a new file next to it is
    // accepted though that folder was not itself chosen.
    const auto beside = jsonObject({ { "path", session.getSiblingFile("beside.json").getFullPathName() },
                                     { "base64", "aGk=" },
                                     { "sha256", hiDigest } });
    EXPECT_TRUE((bool) call("fs.writeFileAtomic", beside)["success"]);

    call("fs.chooseProjectFile");
    dialogs.back()->finish({});
    EXPECT_TRUE((bool) waitForPush("projectPathChosen", 2)["cancelled"]);
}

TEST_F(ChooserFixture, ASecondDialogAnswersTheFirstAsDismissedSoNoRequestIsLeftWaiting)
{
    auto audio = openImport("fs.chooseAudioFiles");
    // The window has one chooser slot, so opening this dialog destroys the first. Its request is
    // answered as cancelled during the call itself, with no message loop run in between.
    call("fs.chooseDirectory");
    ASSERT_TRUE(audio->has_value());
    EXPECT_TRUE((bool) (**audio)["cancelled"]);
    EXPECT_TRUE(dialogs[0]->closed);

    call("fs.saveFileDialog", jsonObject({ { "saveRequestId", "s1" } }));
    EXPECT_TRUE((bool) waitForPush("directoryChosen")["cancelled"]);
    // Replacing the save dialog ends it with a cancelled push, which still carries s1 so the page
    // can tell which save was dropped.
    auto midi = openImport("fs.chooseMidiFiles");
    const auto saved = waitForPush("fileSaved");
    EXPECT_EQ(juce::JSON::toString(saved, true), R"({"cancelled": true, "saveRequestId": "s1"})");

    dialogs.back()->finish({});
    EXPECT_TRUE((bool) (**midi)["cancelled"]);
}

TEST_F(ChooserFixture, TheSaveDialogProposesItsNameWritesThroughItsLaneAndReportsTheDigest)
{
    const auto reply = call("fs.saveFileDialog", jsonObject({ { "saveRequestId", "r1" }, { "base64", "aGk=" } }));
    EXPECT_EQ(juce::JSON::toString(reply, true), R"({"started": true, "saveRequestId": "r1"})");
    // The reference points into the shared record, which the dialogs list keeps alive, so opening
    // more dialogs below does not invalidate it.
    const auto& request = dialogs.back()->request;
    EXPECT_EQ(request.title, "Save file");
    // Neither a folder nor a filename was sent, so the proposal is export.wav on the desktop.
    EXPECT_EQ(request.start,
              juce::File::getSpecialLocation(juce::File::userDesktopDirectory).getChildFile("export.wav"));
    EXPECT_NE(request.flags & juce::FileBrowserComponent::saveMode, 0);
    EXPECT_NE(request.flags & juce::FileBrowserComponent::warnAboutOverwriting, 0);
    EXPECT_EQ(request.parent, window.get());

    // The old text is longer than the new one, so overwriting without truncating would leave a
    // tail after hi and fail the comparison.
    const auto target = temp.write("out/hi.txt", "old content that is longer");
    dialogs.back()->finish({ target });
    const auto saved = waitForPush("fileSaved");
    EXPECT_EQ(saved["path"].toString(), target.getFullPathName());
    EXPECT_TRUE((bool) saved["success"]);
    EXPECT_EQ(saved["saveRequestId"].toString(), "r1");
    EXPECT_EQ(saved["sha256"].toString(), hiDigest);
    EXPECT_EQ(target.loadFileAsString(), "hi");
    // One entry in the folder means the write left no temporary file beside the target.
    EXPECT_EQ(target.getParentDirectory().getNumberOfChildFiles(juce::File::findFilesAndDirectories, "*"), 1);

    // Relative or dotted default folders are passed over; a new absolute one is made and used.
    struct Case
    {
        juce::String defaultDirectory, filename;
        juce::File expectedStart;
    };
    const auto desktop = juce::File::getSpecialLocation(juce::File::userDesktopDirectory);
    // Folder and name are judged separately. The last row has a usable folder but a name that
    // climbs out of it; just its last part, passwd, is kept, so the start stays inside temp.
    const Case cases[] = {
        { "relative/dir", "a.wav", desktop.getChildFile("a.wav") },
        { (temp / "made/here").getFullPathName(), "b.wav", temp / "made/here/b.wav" },
        { temp.file().getFullPathName() + "/x/../y", "c.wav", desktop.getChildFile("c.wav") },
        { temp.file().getFullPathName(), "../../etc/passwd", temp / "passwd" },
    };
    // No dialog is finished here: each new one replaces the one before it, and the start place is
    // already set when the request is made.
    for (const auto& c : cases)
    {
        call("fs.saveFileDialog", jsonObject({ { "defaultDirectory", c.defaultDirectory }, { "filename", c.filename } }));
        EXPECT_EQ(dialogs.back()->request.start, c.expectedStart) << c.defaultDirectory;
    }
    // The folder is created on opening, before any target is chosen. The dotted path leaves no y
    // behind, which shows it was not resolved and used.
    EXPECT_TRUE((temp / "made/here").isDirectory());
    EXPECT_FALSE((temp / "y").exists());
}

TEST_F(ChooserFixture, ARenderSavedOverItselfKeepsItsDigestAndStaysInUseUntilTheSaveEnds)
{
    // Its content is hi so that hiDigest also holds for a save that reads from a file.
    const auto render = temp.write("render.wav", "hi");
    const auto path = render.getFullPathName();
    call("fs.saveFileDialog", jsonObject({ { "saveRequestId", "same" }, { "sourcePath", path } }));
    // The hold begins when the dialog opens, not when the write starts, so the render counts as in
    // use while the user is still choosing a place.
    EXPECT_TRUE(tarnvelle::temprender::isInUse(path));
    // Source and target are the same file, so the write must not empty it before its content has
    // been read.
    dialogs.back()->finish({ render });
    const auto saved = waitForPush("fileSaved");
    EXPECT_TRUE((bool) saved["success"]);
    EXPECT_EQ(saved["sha256"].toString(), hiDigest);
    EXPECT_FALSE(tarnvelle::temprender::isInUse(path));

    // A copy to another place, and a source that is not there.
    const auto copy = temp / "copy.wav";
    call("fs.saveFileDialog", jsonObject({ { "sourcePath", path } }));
    dialogs.back()->finish({ copy });
    EXPECT_TRUE((bool) waitForPush("fileSaved", 2)["success"]);
    EXPECT_EQ(copy.loadFileAsString(), "hi");

    for (const auto& missing : { (temp / "none.wav").getFullPathName(), juce::String("relative.wav") })
    {
        const auto before = pushesOf("fileSaved").size();
        call("fs.saveFileDialog", jsonObject({ { "sourcePath", missing } }));
        dialogs.back()->finish({ temp / "never.wav" });
        const auto failed = waitForPush("fileSaved", before + 1);
        EXPECT_FALSE((bool) failed["success"]) << missing;
        // A failed save still pushes a reply, with an empty digest, and creates no target.
        EXPECT_EQ(failed["sha256"].toString(), "");
        EXPECT_FALSE((temp / "never.wav").exists());
        EXPECT_FALSE(tarnvelle::temprender::isInUse(missing));
    }

    // Dismissed: the hold goes at once.
    call("fs.saveFileDialog", jsonObject({ { "saveRequestId", "d" }, { "sourcePath", path } }));
    EXPECT_TRUE(tarnvelle::temprender::isInUse(path));
    dialogs.back()->finish({});
    EXPECT_FALSE(tarnvelle::temprender::isInUse(path));
    // Read without running the message loop: a dismissal is pushed during finish itself, unlike a
    // write, which is waited for.
    EXPECT_TRUE((bool) pushesOf("fileSaved").back()["cancelled"]);
}

TEST_F(ChooserFixture, AnUnwritableTargetFailsAndKeepsWhatWasThere)
{
    // A folder where the file should go: the write cannot replace it (root included).
    const auto folder = temp / "taken.wav";
    temp.write("taken.wav/inside.txt", "kept");
    call("fs.saveFileDialog", jsonObject({ { "saveRequestId", "u" }, { "base64", "aGk=" } }));
    dialogs.back()->finish({ folder });
    const auto failed = waitForPush("fileSaved");
    EXPECT_FALSE((bool) failed["success"]);
    EXPECT_EQ(failed["sha256"].toString(), "");
    EXPECT_EQ(folder.getChildFile("inside.txt").loadFileAsString(), "kept");
    // Just taken.wav is left in the parent, so the failed write left no temporary file beside the
    // target.
    EXPECT_EQ(temp.file().getNumberOfChildFiles(juce::File::findFilesAndDirectories, "*"), 1);

    // Bytes that are not base64 are never written.
    const auto target = temp.write("keep.txt", "old");
    call("fs.saveFileDialog", jsonObject({ { "base64", "not base64!" } }));
    dialogs.back()->finish({ target });
    EXPECT_FALSE((bool) waitForPush("fileSaved", 2)["success"]);
    EXPECT_EQ(target.loadFileAsString(), "old");
}

TEST_F(ChooserFixture, AWindowClosedBeforeItsDialogEndsGetsNothingAndDropsItsHold)
{
    const auto render = temp.write("render.wav", "x");
    call("fs.saveFileDialog", jsonObject({ { "sourcePath", render.getFullPathName() } }));
    EXPECT_TRUE(tarnvelle::temprender::isInUse(render.getFullPathName()));
    // Clears what the window pushed while it was open, so the check at the end sees just what
    // arrives after closing.
    pushes.clear();

    window.reset();
    EXPECT_TRUE(dialogs.back()->closed);
    EXPECT_FALSE(tarnvelle::temprender::isInUse(render.getFullPathName()));
    // Gives callbacks already queued a chance to run; they must notice that the window is gone and
    // push nothing.
    runMessageLoopFor(100);
    EXPECT_TRUE(pushes.empty());
}
