/*
 * Checks which paths deleteFileOrDir agrees to delete and which it refuses, with the exact text of
 * each refusal. Files are laid out below the folder that homeFolder returns, the calls are made,
 * and both the answer and the disk are examined. The fixture plants marker files before each test
 * and looks for them afterwards, so a deletion that reached too far fails the test even if its
 * answer looked right. Session index files written by the tests add further protected paths to the
 * fixed ones.
 */
#include "services/FileSystemManager.h"
#include "tests/services/ServicesTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace tarnvelle::test;

namespace
{
class GuardedDeletionTest : public ::testing::Test
{
protected:
    // Runs before each test and restores the markers, so a test does not depend on what an earlier
    // one left behind. Creating a file through juce::File also makes its missing parent folders.
    void SetUp() override
    {
        canary = homeFolder().getChildFile("canary.txt");
        canary.replaceWithText("alive");
        homeFolder().getChildFile("Documents/letter.txt").create();
        homeFolder().getChildFile("Music").createDirectory();
    }

    // The canary lies directly in the home folder and the letter in Documents, so the loss of
    // either folder is noticed whichever target caused it.
    void TearDown() override
    {
        EXPECT_EQ(canary.loadFileAsString(), "alive");
        EXPECT_TRUE(homeFolder().getChildFile("Documents/letter.txt").existsAsFile());
    }

    // Replaces the whole index, so a second call for the same folder withdraws the entries of the
    // first.
    void writeIndex(const juce::File& folder, const juce::String& json)
    {
        folder.getChildFile("sessions-index.json").replaceWithText(json);
    }

    FileSystemManager files;
    juce::File canary;
};

juce::String quoted(const juce::String& s) { return "\"" + s + "\""; }
} // namespace

TEST_F(GuardedDeletionTest, DangerousTargetsAreRefusedWithTheirTexts)
{
    const auto home = homeFolder().getFullPathName();
    const auto sessions = files.sessionsFolder().getFullPathName();
    // The link lies inside Sessions, where ordinary entries may be deleted, but it points at the
    // home folder. Judging the path by its text alone would let it through.
    const auto link = files.sessionsFolder().getChildFile("link");
    ASSERT_TRUE(homeFolder().createSymbolicLink(link, true));

    struct Case { juce::String path; juce::String error; };
    // There are three kinds of refusal: the form of the path, a target that is itself protected,
    // and a target that contains something protected. Malformed paths are quoted as received,
    // whereas "~/Documents" appears with the tilde expanded. Paths through the link keep the
    // link's spelling, although what they resolve to decides the outcome.
    const Case cases[] = {
        { "", "Refusing to delete \"\": not an absolute path." },
        { "Music/x", "Refusing to delete \"Music/x\": not an absolute path." },
        { "/", "Refusing to delete the filesystem root \"/\"." },
        { "~", "Refusing to delete the protected folder " + quoted(home) + "." },
        { home, "Refusing to delete the protected folder " + quoted(home) + "." },
        { "~/Documents", "Refusing to delete the protected folder " + quoted(home + "/Documents") + "." },
        { "~/Downloads", "Refusing to delete the protected folder " + quoted(home + "/Downloads") + "." },
        // The Sessions folder comes first in the protected list.
        { files.documentsAppFolder().getFullPathName(),
          "Refusing to delete " + quoted(files.documentsAppFolder().getFullPathName()) + ": it contains the protected folder "
              + quoted(sessions) + "." },
        { sessions, "Refusing to delete the protected folder " + quoted(sessions) + "." },
        { files.documentsAppFolder().getFullPathName() + "/Library",
          "Refusing to delete the protected folder " + quoted(files.documentsAppFolder().getFullPathName() + "/Library") + "." },
        { homeFolder().getParentDirectory().getFullPathName(),
          "Refusing to delete " + quoted(homeFolder().getParentDirectory().getFullPathName())
              + ": it contains the protected folder " + quoted(home) + "." },
        // Quoted as received, never as the folder the ".." would fold into.
        { "~/Music/..", "Refusing to delete \"~/Music/..\": the path has \".\" or \"..\" components." },
        { "~/.", "Refusing to delete \"~/.\": the path has \".\" or \"..\" components." },
        { sessions + "/old/..", "Refusing to delete " + quoted(sessions + "/old/..") + ": the path has \".\" or \"..\" components." },
        { sessions + "/old/../Song", "Refusing to delete " + quoted(sessions + "/old/../Song") + ": the path has \".\" or \"..\" components." },
        { sessions + "/./Song", "Refusing to delete " + quoted(sessions + "/./Song") + ": the path has \".\" or \"..\" components." },
        // Through a link to the home folder, and the link itself.
        { link.getFullPathName() + "/Documents",
          "Refusing to delete the protected folder " + quoted(link.getFullPathName() + "/Documents") + "." },
        { link.getFullPathName(), "Refusing to delete the protected folder " + quoted(link.getFullPathName()) + "." },
    };

    for (auto& c : cases)
    {
        auto result = files.deleteFileOrDir(c.path);
        EXPECT_FALSE((bool) result["success"]) << c.path;
        // The refused flag separates a decision not to delete from a deletion that was tried and
        // failed.
        EXPECT_TRUE((bool) result["refused"]) << c.path;
        EXPECT_EQ(result["error"].toString(), c.error) << c.path;
    }
    EXPECT_TRUE(link.isSymbolicLink());
}

TEST_F(GuardedDeletionTest, OrdinaryFilesAndFoldersInsideTheSessionsFolderAreDeleted)
{
    const auto folder = files.sessionsFolder().getChildFile("Unlisted Song");
    // The file sits two levels down, so deleting the song folder has to work recursively.
    folder.getChildFile("audio/take1.wav").create();
    const auto file = files.sessionsFolder().getChildFile("notes.txt");
    file.create();

    EXPECT_TRUE((bool) files.deleteFileOrDir(folder.getFullPathName())["success"]);
    EXPECT_FALSE(folder.exists());
    EXPECT_TRUE((bool) files.deleteFileOrDir(file.getFullPathName())["success"]);
    EXPECT_FALSE(file.exists());
    // A path that does not exist counts as deleted, so repeating a deletion does no harm. The last
    // test covers the case where existence cannot be determined.
    EXPECT_TRUE((bool) files.deleteFileOrDir(files.sessionsFolder().getChildFile("never-there").getFullPathName())["success"]);

    // A link is removed as a link; what it points at stays.
    const auto kept = homeFolder().getChildFile("Music/kept");
    kept.getChildFile("song.wav").create();
    const auto link = files.sessionsFolder().getChildFile("music-link");
    // Unlike the link to the home folder in the previous test, this one points at a folder that is
    // not protected, so deleting the link is allowed. Following it would destroy song.wav.
    ASSERT_TRUE(kept.createSymbolicLink(link, true));
    EXPECT_TRUE((bool) files.deleteFileOrDir(link.getFullPathName())["success"]);
    EXPECT_FALSE(link.existsAsFile() || link.isSymbolicLink());
    EXPECT_TRUE(kept.getChildFile("song.wav").existsAsFile());
}

// The two indexes lie in the configuration folder and the documents folder, and an entry names its
// session by folderPath or projectPath. Entries of both kinds and from both files have to protect
// their targets.
TEST_F(GuardedDeletionTest, SessionsListedInEitherIndexAreRefused)
{
    const auto songFolder = files.sessionsFolder().getChildFile("Song A");
    songFolder.getChildFile("session.json").create();
    const auto tvs = homeFolder().getChildFile("Music/Mix.TVS");
    tvs.create();
    const auto json = homeFolder().getChildFile("Music/Other/session.json");
    json.create();

    // The relative entry has no definite place on disk. It is there to show that the entry beside
    // it still protects its folder.
    writeIndex(files.configurationAppFolder(),
               "[{\"folderPath\": \"" + songFolder.getFullPathName() + "\"}, {\"projectPath\": \"relative/x\"}]");
    writeIndex(files.documentsAppFolder(),
               "[{\"projectPath\": \"~/Music/Mix.TVS\"}, {\"projectPath\": \"" + json.getFullPathName() + "\"}]");

    // Builds the expected text from the path asked for and the session as the index spells it,
    // since the two can differ.
    const auto sessionText = [](const juce::String& target, const juce::String& session)
    {
        return "Refusing to delete " + quoted(target) + ": it holds " + quoted(session)
               + ", a session in Tarnvelle's session list.";
    };

    EXPECT_EQ(files.deleteFileOrDir(songFolder.getFullPathName())["error"].toString(),
              sessionText(songFolder.getFullPathName(), songFolder.getFullPathName()));
    // The index says "~/Music/Mix.TVS" while the request uses the full path. They must match after
    // expansion, yet the message repeats the index's own spelling.
    EXPECT_EQ(files.deleteFileOrDir(tvs.getFullPathName())["error"].toString(),
              sessionText(tvs.getFullPathName(), "~/Music/Mix.TVS"));
    EXPECT_EQ(files.deleteFileOrDir(json.getFullPathName())["error"].toString(),
              sessionText(json.getFullPathName(), json.getFullPathName()));
    // The parent folder is not listed itself, but deleting it would take the listed session.json
    // along, so it is refused as well.
    EXPECT_EQ(files.deleteFileOrDir(json.getParentDirectory().getFullPathName())["error"].toString(),
              sessionText(json.getParentDirectory().getFullPathName(), json.getFullPathName()));
    EXPECT_TRUE(songFolder.exists() && tvs.exists() && json.exists());

    // An index that is not an array protects nothing.
    writeIndex(files.documentsAppFolder(), "{\"projectPath\": \"" + json.getFullPathName() + "\"}");
    // The same file was refused a moment ago. It can go now because its index holds an object
    // instead of an array, and the configuration index does not mention it.
    EXPECT_TRUE((bool) files.deleteFileOrDir(json.getFullPathName())["success"]);
    EXPECT_FALSE(json.exists());
}

TEST_F(GuardedDeletionTest, APathThatCannotBeLookedAtIsNotReportedAsDeleted)
{
    SharedTempFolder shared;
    const auto closed = shared.file().getChildFile("closed");
    closed.getChildFile("inside.txt").create();
    ::chmod(closed.getFullPathName().toRawUTF8(), 0700);

    // The other user may not enter the folder, so a plain existence check would say the file is
    // absent. Taken at face value, that would be answered with success, as for a path that was
    // never there.
    EXPECT_TRUE(runAsNobody([&]
    {
        auto result = files.deleteFileOrDir(closed.getChildFile("inside.txt").getFullPathName());
        return (bool) result["refused"] && ! (bool) result["success"];
    }));
    // Checked again as the owner, who can see inside the folder.
    EXPECT_TRUE(closed.getChildFile("inside.txt").existsAsFile());
}
