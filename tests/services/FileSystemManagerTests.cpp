/*
 * Exercises FileSystemManager against real files and checks both what lands on disk and the
 * juce::var object each call answers with. Those answers carry success, error and extra fields,
 * while a folder listing is a plain array or an object whose error holds a code and a message.
 * Tests that need a permission failure put files in a SharedTempFolder and repeat the call through
 * runAsNobody, because root ignores permission bits. The last test mounts a tiny file system and
 * drives six ways of writing into it, so it needs the right to mount and skips itself otherwise.
 */
#include "services/FileSystemManager.h"
#include "tests/services/ServicesTestSupport.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tarnvelle::test;

namespace
{
// Fits the answers whose error is plain text; an answer without the field gives an empty string,
// which the last test uses as proof of success. Listing errors are objects, so those tests read
// their code and message directly.
juce::String errorOf(const juce::var& result)
{
    return result["error"].toString();
}

// GoogleTest builds a new fixture for each test, so a manager and a temporary folder are not
// carried over from one test to the next. Members are destroyed after the test body has returned,
// so locals of a test that still use the folder are gone by then.
class FileServiceTest : public ::testing::Test
{
protected:
    FileSystemManager files;
    TempFolder temp;
};
} // namespace

TEST_F(FileServiceTest, FoldersLiveInTheUsersDocumentsAndConfigurationFolders)
{
    const auto home = homeFolder();
    // The get...Dir calls answer with an object holding a path for the interface, while
    // sessionsFolder and its siblings hand out a juce::File. Both forms are checked here.
    EXPECT_EQ(files.getAppDataDir()["path"].toString(), home.getChildFile("Documents/Tarnvelle Pro").getFullPathName());
    EXPECT_EQ(files.getSessionsDir()["path"].toString(),
              home.getChildFile("Documents/Tarnvelle Pro/Sessions").getFullPathName());
    EXPECT_EQ(files.getAppSupportDir()["path"].toString(), home.getChildFile(".config/Tarnvelle Pro").getFullPathName());
    // The folders must already exist on disk at this point; nothing in the test creates them.
    EXPECT_TRUE(files.sessionsFolder().isDirectory());
    EXPECT_TRUE(files.configurationAppFolder().isDirectory());
}

TEST_F(FileServiceTest, ReadsAndWritesKeepTheirByteContracts)
{
    const auto abc = temp.write("abc.bin", "abc");
    auto read = files.readFileBase64(abc.getFullPathName());
    EXPECT_TRUE((bool) read["success"]);
    // The read answers in JUCE's own MemoryBlock text form, which puts the byte count and a dot
    // before the encoded characters. It is not the standard base64 that writeFileBase64 takes
    // below, so the output of one is not input for the other.
    EXPECT_EQ(read["base64"].toString(), "3.gI1X");
    EXPECT_EQ((juce::int64) read["size"], 3);

    // Text writes end lines with CR LF.
    const auto text = temp / "text.txt";
    auto written = files.writeFile(text.getFullPathName(), "a\nb");
    EXPECT_TRUE((bool) written["success"]);
    juce::MemoryBlock bytes;
    ASSERT_TRUE(text.loadFileAsData(bytes));
    // Three characters become four bytes, because the single LF is stored as CR LF. The length is
    // given explicitly so that the terminating zero of the literal is not compared.
    EXPECT_EQ(bytes, juce::MemoryBlock("a\r\nb", 4));
    // Reading does not turn the line ends back, so a text that is written and read again comes
    // back with CR LF.
    EXPECT_EQ(files.readFile(text.getFullPathName())["contents"].toString(), "a\r\nb");

    // A base64 write over a longer file leaves exactly the new bytes.
    const auto longer = temp.write("longer.bin", "0123456789");
    auto result = files.writeFileBase64(longer.getFullPathName(), standardBase64(bytesOf("xyz")));
    EXPECT_TRUE((bool) result["success"]);
    EXPECT_EQ((juce::int64) result["size"], 3);
    EXPECT_EQ(longer.loadFileAsString(), "xyz");
    // The three files are abc.bin, text.txt and longer.bin. A fourth would be a leftover from one
    // of the writes.
    EXPECT_EQ(temp.file().findChildFiles(juce::File::findFiles, false, "*").size(), 3) << "no temporary files left";
}

TEST_F(FileServiceTest, MissingFoldersRelativeAndBadInputAreRefusedWithTheirTexts)
{
    const auto folder = temp.file().getFullPathName();
    // A folder is reported as a missing file, not as a failed read, so callers see one text for
    // anything that is not a file.
    EXPECT_EQ(errorOf(files.readFile(folder)), "File not found: " + folder);
    EXPECT_EQ(errorOf(files.readFile("relative/file.txt")), "File not found: relative/file.txt");
    EXPECT_EQ(errorOf(files.readFileBase64(folder + "/missing")), "File not found: " + folder + "/missing");
    EXPECT_EQ(errorOf(files.writeFile("notes.txt", "x")), "Failed to write file: notes.txt");
    // A relative path must not be resolved against the working directory, where the file would end
    // up in a place that depends on how the program was started.
    EXPECT_FALSE(juce::File::getCurrentWorkingDirectory().getChildFile("notes.txt").exists());

    const auto target = temp.write("keep.txt", "keep");
    // Each input breaks a different rule of strict base64: a length that is not a multiple of
    // four, a trailing newline, padding at the front, a space inside, and characters outside the
    // alphabet. A lenient decoder would take some of them and write wrong bytes.
    for (auto bad : { "abc", "YWJj\n", "=YWJ", "YW Jj", "@@@@" })
    {
        EXPECT_EQ(errorOf(files.writeFileBase64(target.getFullPathName(), bad)), "Invalid base64 data") << bad;
        // The old text has to survive, so decoding must have failed before the target was opened
        // for writing.
        EXPECT_EQ(target.loadFileAsString(), "keep");
    }
    EXPECT_TRUE((bool) files.writeFileBase64((temp / "empty.bin").getFullPathName(), "")["success"]);
}

TEST_F(FileServiceTest, ExistsAndListingDescribeTheFolder)
{
    auto exists = files.fileExists(temp.file().getFullPathName());
    EXPECT_TRUE((bool) exists["exists"]);
    EXPECT_FALSE((bool) exists["isFile"]);
    EXPECT_TRUE((bool) exists["isDirectory"]);
    // A folder has no size field at all, rather than a size of zero that could be mistaken for an
    // empty file.
    EXPECT_FALSE(exists.hasProperty("size"));

    const auto file = temp.write("a.txt", "hello");
    EXPECT_EQ((juce::int64) files.fileExists(file.getFullPathName())["size"], 5);

    ASSERT_TRUE((temp / "sub").createDirectory().wasOk());
    // An empty folder gives an empty array. That has to stay distinct from the error objects in
    // the next test, or a failed listing would look like an empty folder.
    EXPECT_EQ(files.listDir((temp / "sub").getFullPathName()), juce::var(juce::Array<juce::var>()));

    temp.write(".hidden", "h");
    auto listing = files.listDir(temp.file().getFullPathName());
    ASSERT_TRUE(listing.isArray());
    juce::StringArray names;
    for (auto& entry : *listing.getArray())
        names.add(entry["name"].toString());
    // The listing promises no order, so the names are sorted first, with case respected. The dot
    // sorts before letters, which puts .hidden first and also shows that hidden files and folders
    // are listed.
    names.sort(false);
    EXPECT_EQ(names.joinIntoString(","), ".hidden,a.txt,sub");
    // The loop would pass without checking anything if a.txt were absent, but the comparison of
    // names above has already ruled that out.
    for (auto& entry : *listing.getArray())
        if (entry["name"] == "a.txt")
        {
            EXPECT_EQ(entry["path"].toString(), file.getFullPathName());
            EXPECT_TRUE((bool) entry["isFile"]);
            EXPECT_EQ((juce::int64) entry["size"], 5);
            EXPECT_GT((juce::int64) entry["lastModified"], 0);
        }
}

// What cannot be listed says why; only a folder that holds nothing lists as empty.
TEST_F(FileServiceTest, AMissingFolderAFileALinkLoopOrARelativePathListsAsAnErrorObject)
{
    const auto file = temp.write("a.txt", "hello");
    const auto loop = temp / "loop";
    // The link points at itself, so resolving it can never end and the system answers ELOOP. The
    // raw symlink call is used because it does not care whether its target exists, which the
    // dangling link below needs as well.
    ASSERT_EQ(::symlink(loop.getFullPathName().toRawUTF8(), loop.getFullPathName().toRawUTF8()), 0);
    const auto dangling = temp / "dangling";
    ASSERT_EQ(::symlink((temp / "nothing").getFullPathName().toRawUTF8(), dangling.getFullPathName().toRawUTF8()), 0);
    // An osError of 0 marks a path that is refused before the system is asked, so such a case has
    // no system error to compare. The message is a prefix in the other cases, since the system's
    // own wording follows it.
    struct Case
    {
        juce::String path;
        const char* code;
        int osError;
        juce::String message;
    };
    // Missing entries and a dangling link give ENOENT. A plain file gives ENOTDIR, both when it is
    // listed itself and when it stands in the middle of a path, as in a.txt/below.
    const Case cases[] = {
        { (temp / "missing").getFullPathName(), "UNKNOWN", ENOENT, "Cannot list folder " + (temp / "missing").getFullPathName() + ": " },
        { (temp / "missing").getChildFile("below").getFullPathName(), "UNKNOWN", ENOENT, "Cannot list folder " + (temp / "missing").getChildFile("below").getFullPathName() + ": " },
        { dangling.getFullPathName(), "UNKNOWN", ENOENT, "Cannot list folder " + dangling.getFullPathName() + ": " },
        { file.getFullPathName(), "UNKNOWN", ENOTDIR, "Cannot list folder " + file.getFullPathName() + ": " },
        { file.getFullPathName() + "/below", "UNKNOWN", ENOTDIR, "Cannot list folder " + file.getFullPathName() + "/below: " },
        { loop.getFullPathName(), "UNKNOWN", ELOOP, "Cannot list folder " + loop.getFullPathName() + ": " },
        { "relative/folder", "VALIDATION", 0, "Cannot list folder relative/folder: the path is not absolute" },
        { "", "VALIDATION", 0, "Cannot list folder : the path is not absolute" },
    };
    for (const auto& c : cases)
    {
        const auto result = files.listDir(c.path);
        EXPECT_EQ(result["error"]["code"].toString(), c.code) << c.path;
        // The beginning and the end of the message are compared separately, for example "Cannot
        // list folder /x: " and "(OS error 2)", which leaves out the system text between them.
        EXPECT_TRUE(result["error"]["message"].toString().startsWith(c.message)) << result["error"]["message"].toString();
        if (c.osError != 0)
        {
            EXPECT_EQ((int) result["error"]["osError"], c.osError) << c.path;
            EXPECT_TRUE(result["error"]["message"].toString().endsWith("(OS error " + juce::String(c.osError) + ")")) << c.path;
        }
    }
}

TEST_F(FileServiceTest, AnUnreadableFolderListsAsAnErrorObject)
{
    // The folder below belongs to the user running the tests and has mode 0700, so another user
    // can reach its parent but cannot open it.
    SharedTempFolder shared;
    const auto locked = shared.file().getChildFile("locked");
    ASSERT_TRUE(locked.createDirectory().wasOk());
    ::chmod(locked.getFullPathName().toRawUTF8(), 0700);

    // All the conditions are folded into one bool, because the closure runs under another identity
    // and its answer is what the outer expectation sees. Error 13 is EACCES on Linux.
    EXPECT_TRUE(runAsNobody([&]
    {
        auto result = files.listDir(locked.getFullPathName());
        return result["error"]["code"].toString() == "UNKNOWN" && (int) result["error"]["osError"] == 13
               && result["error"]["message"].toString().startsWith("Cannot list folder " + locked.getFullPathName() + ": ")
               && result["error"]["message"].toString().endsWith("(OS error 13)");
    }));
}

// The POSIX rename call replaces an existing file without a word, so the manager has to look at
// the destination itself. The exists flag lets a caller tell this refusal from other failures.
TEST_F(FileServiceTest, RenameRefusesToOverwriteAndKeepsBothFiles)
{
    const auto a = temp.write("a.txt", "A");
    const auto b = temp.write("b.txt", "B");
    auto result = files.renameFile(a.getFullPathName(), b.getFullPathName());
    EXPECT_FALSE((bool) result["success"]);
    EXPECT_TRUE((bool) result["exists"]);
    EXPECT_EQ(errorOf(result), "A file already exists at: " + b.getFullPathName());
    EXPECT_EQ(a.loadFileAsString(), "A");
    EXPECT_EQ(b.loadFileAsString(), "B");

    (temp / "folder").createDirectory();
    // A folder at the destination counts as taken too; the file is not moved into it.
    EXPECT_TRUE((bool) files.renameFile(a.getFullPathName(), (temp / "folder").getFullPathName())["exists"]);

    // Renaming a file to its own path succeeds although the destination exists, so this case has
    // to be recognised before the overwrite check.
    EXPECT_TRUE((bool) files.renameFile(a.getFullPathName(), a.getFullPathName())["success"]);
    // The folder "deep" does not exist yet, so the rename has to create the missing parent.
    auto moved = files.renameFile(a.getFullPathName(), (temp / "deep/c.txt").getFullPathName());
    EXPECT_TRUE((bool) moved["success"]);
    EXPECT_EQ((temp / "deep/c.txt").loadFileAsString(), "A");
    EXPECT_FALSE(a.exists());
    // By now the source is gone while b.txt still exists. The answer names the missing source,
    // which fixes the order of the two checks.
    EXPECT_EQ(errorOf(files.renameFile(a.getFullPathName(), b.getFullPathName())),
              "Source file not found: " + a.getFullPathName());
}

TEST_F(FileServiceTest, CopiesReplaceTheDestinationOnlyWhenTheCopyWorked)
{
    const auto source = temp.write("src.txt", "new content");
    const auto dest = temp.write("out/dst.txt", "old");
    auto result = files.copyFile(source.getFullPathName(), dest.getFullPathName());
    EXPECT_TRUE((bool) result["success"]);
    // "new content" is 11 bytes long, so the size is that of the copied file and not of the three
    // bytes it replaced.
    EXPECT_EQ((juce::int64) result["size"], 11);
    EXPECT_EQ(dest.loadFileAsString(), "new content");

    // A source that cannot be read leaves the old destination in place.
    SharedTempFolder shared;
    const auto secret = shared.file().getChildFile("secret.txt");
    secret.replaceWithText("secret");
    ::chmod(secret.getFullPathName().toRawUTF8(), 0600);
    const auto out = shared.file().getChildFile("out");
    out.createDirectory();
    // Both the output folder and the old file go to the other user, so writing there would work.
    // That leaves the unreadable source as the one possible cause of the failure.
    giveToNobody(out);
    const auto kept = out.getChildFile("kept.txt");
    kept.replaceWithText("old");
    giveToNobody(kept);

    EXPECT_TRUE(runAsNobody([&]
    {
        auto r = files.copyFile(secret.getFullPathName(), kept.getFullPathName());
        return ! (bool) r["success"]
               && r["error"].toString() == "Failed to copy file to: " + kept.getFullPathName()
                                                + ": the source cannot be read: Permission denied (OS error 13)";
    }));
    EXPECT_EQ(kept.loadFileAsString(), "old");
    // Only kept.txt may remain; a second file would be a half-made copy left beside it.
    EXPECT_EQ(out.findChildFiles(juce::File::findFiles, false, "*").size(), 1);
}

TEST_F(FileServiceTest, CopyIfDifferentLeavesAnIdenticalDestinationAlone)
{
    const auto source = temp.write("src.txt", "same");
    const auto dest = temp.write("dst.txt", "same");
    // The stamp lies far in the past, so any rewrite of the destination would move the time to now
    // and show up in the comparison below. Months count from zero in juce::Time.
    const auto stamp = juce::Time(2001, 0, 1, 0, 0);
    dest.setLastModificationTime(stamp);

    auto same = files.copyFileIfDifferent(source.getFullPathName(), dest.getFullPathName());
    EXPECT_TRUE((bool) same["success"]);
    // Success and copied are separate answers: leaving an identical file alone is a success with
    // copied set to false.
    EXPECT_FALSE((bool) same["copied"]);
    EXPECT_EQ(dest.getLastModificationTime(), stamp);

    source.replaceWithText("diff");   // same size, other digest
    auto copied = files.copyFileIfDifferent(source.getFullPathName(), dest.getFullPathName());
    EXPECT_TRUE((bool) copied["copied"]);
    EXPECT_EQ(dest.loadFileAsString(), "diff");
    EXPECT_EQ(errorOf(files.copyFileIfDifferent("/nope/x", dest.getFullPathName())), "Source file not found: /nope/x");
}

TEST_F(FileServiceTest, WriteRootsAllowFilesBelowThemButNotTheFolderItself)
{
    // This path lies below none of the default folders, so it must be refused while no root has
    // been registered.
    const auto outside = juce::File("/srv/tarnvelle-test-root/project/session.tvs");
    EXPECT_FALSE(files.isAllowedAtomicWriteTarget(outside));

    // Relative and empty roots are dropped without an error. Accepted, they could stand for
    // whatever the working directory happens to be.
    files.registerAllowedWriteRoot("relative/folder");
    files.registerAllowedWriteRoot("");
    EXPECT_TRUE(files.allowedWriteRoots().isEmpty());

    files.registerAllowedWriteRoot("~/Projects");
    files.registerAllowedWriteRoot("~/Projects/");
    // The tilde is expanded and the trailing slash removed before roots are compared, so both
    // spellings end up as a single entry.
    EXPECT_EQ(files.allowedWriteRoots(), juce::StringArray { homeFolder().getChildFile("Projects").getFullPathName() });
    EXPECT_TRUE(files.isAllowedAtomicWriteTarget(homeFolder().getChildFile("Projects/song/session.tvs")));
    EXPECT_FALSE(files.isAllowedAtomicWriteTarget(homeFolder().getChildFile("Projects")));
    // This name merely begins with the same letters as the root. A plain text prefix test would
    // let it through, so the comparison has to end at a folder boundary.
    EXPECT_FALSE(files.isAllowedAtomicWriteTarget(homeFolder().getChildFile("ProjectsOther/x.tvs")));

    // Inside the application's folders and the temporary folder.
    EXPECT_TRUE(files.isAllowedAtomicWriteTarget(files.sessionsFolder().getChildFile("a/session.json")));
    EXPECT_TRUE(files.isAllowedAtomicWriteTarget(files.configurationAppFolder().getChildFile("x.json")));
    EXPECT_TRUE(files.isAllowedAtomicWriteTarget(temp / "x.json"));
    EXPECT_FALSE(files.isAllowedAtomicWriteTarget(files.documentsAppFolder()));

    // Spellings that leave the folder are refused.
    EXPECT_FALSE(files.isAllowedAtomicWriteTarget(juce::File(files.sessionsFolder().getFullPathName() + "/../../../.bashrc")));
    // As text the path stays inside Sessions, but the link leads to /etc. Passing requires
    // resolving links in the parent folders before the target is compared with the roots.
    const auto link = files.sessionsFolder().getChildFile("escape");
    ASSERT_TRUE(juce::File("/etc").createSymbolicLink(link, true));
    EXPECT_FALSE(files.isAllowedAtomicWriteTarget(link.getChildFile("passwd")));
}

// An empty text with success would look like an empty document, and a caller saving it back would
// wipe the real content. The failure therefore has to be reported by both ways of reading.
TEST_F(FileServiceTest, AnUnreadableFileIsAFailureNotAnEmptyDocument)
{
    SharedTempFolder shared;
    const auto secret = shared.file().getChildFile("session.json");
    secret.replaceWithText("{\"tracks\": [1, 2, 3]}");
    ::chmod(secret.getFullPathName().toRawUTF8(), 0600);

    EXPECT_TRUE(runAsNobody([&]
    {
        return files.readFile(secret.getFullPathName())["error"].toString() == "Failed to read file: " + secret.getFullPathName()
               && files.readFileBase64(secret.getFullPathName())["error"].toString()
                      == "Failed to read file: " + secret.getFullPathName();
    }));
}

// Writes onto a full file system fail with the system's reason and leave the
// old file whole. With one page left, the system takes the first 4 KiB of a
// 15,000-byte write and refuses only the next write: the framework's stream
// counted that short write as done and moved the cut copy over the old file.
TEST_F(FileServiceTest, AFullDiskNeverLeavesACutOffFile)
{
    const auto mountPoint = temp / "small";
    mountPoint.createDirectory();
    // Mounting needs privileges, so a refusal skips the test. The size of 64k is 16 pages of 4
    // KiB, few enough to fill quickly.
    if (::mount("tmpfs", mountPoint.getFullPathName().toRawUTF8(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    // Unmounts on every way out of the test body, including a failed ASSERT, and so before the
    // fixture removes the temporary folder. MNT_DETACH lets this work even if a file there is
    // still open.
    struct Unmount { juce::File at; ~Unmount() { ::umount2(at.getFullPathName().toRawUTF8(), MNT_DETACH); } } unmount { mountPoint };

    const auto target = mountPoint.getChildFile("doc.json");
    // 15,000 bytes occupy four pages, which leaves at most twelve of the sixteen for the filler.
    const auto old = juce::String::repeatedString("o", 15000);
    ASSERT_TRUE(target.replaceWithText(old));

    // Everything else filled up but one page.
    const auto filler = mountPoint.getChildFile("filler");
    {
        juce::FileOutputStream out(filler);
        const juce::MemoryBlock page(4096, true);
        // The stream buffers what it is given, so a write alone may not touch the disk. The flush
        // after each page makes a full file system show in the status, which ends the loop.
        while (out.write(page.getData(), page.getSize()) && out.getStatus().wasOk())
            out.flush();
    }
    // Gives back exactly one page and rounds away a partly written one. With a filler of 12 pages,
    // 49,152 bytes, the new length is 45,056 and 4,096 bytes are free.
    ASSERT_EQ(::truncate(filler.getFullPathName().toRawUTF8(), (filler.getSize() / 4096 - 1) * 4096), 0);

    const auto data = randomBytes(15000, 7);
    // The source lies outside the small mount, so it takes none of the space there and can be read
    // in full.
    const auto source = temp / "big.bin";
    source.replaceWithData(data.getData(), data.getSize());
    // Registers the mount as a write root, so that a refused path cannot take the place of the
    // disk error the atomic writers have to report.
    files.registerAllowedWriteRoot(mountPoint.getFullPathName());
    const auto path = target.getFullPathName();

    // The closures capture the locals of this test by reference, which holds because they are run
    // further down in the same body. The name goes into the failure messages to tell the writers
    // apart.
    const struct
    {
        const char* writer;
        std::function<juce::var()> write;
    } cases[] = {
        { "fs.writeFile", [&] { return files.writeFile(path, juce::String::repeatedString("n", 15000)); } },
        { "fs.writeFileBase64", [&] { return files.writeFileBase64(path, standardBase64(data)); } },
        { "fs.copyFile", [&] { return files.copyFile(source.getFullPathName(), path); } },
        { "fs.copyFileIfDifferent", [&] { return files.copyFileIfDifferent(source.getFullPathName(), path); } },
        { "fs.writeFileAtomic", [&] { return files.writeFileAtomic(path, data, sha256Of(data)); } },
        { "a chunked atomic write", [&] {
              const auto begun = files.beginAtomicWrite(path, (juce::int64) data.getSize(), sha256Of(data));
              const auto id = begun["writeId"].toString();
              juce::var last = begun;
              // The 15,000 bytes go out as 8,192 and then 6,808. The loop stops at the first
              // answer without success, and that answer is kept in last as the result of the whole
              // write.
              for (size_t offset = 0; offset < data.getSize() && (bool) last["success"]; offset += 8192)
              {
                  const auto n = juce::jmin((size_t) 8192, data.getSize() - offset);
                  last = files.appendAtomicWriteChunk(id, (juce::int64) offset,
                                                      standardBase64(juce::MemoryBlock(data.begin() + offset, n)));
              }
              if ((bool) last["success"])
                  last = files.commitAtomicWrite(id);
              // Abort is called on every path, since a write that failed midway still has its
              // temporary file, which the count of files below would find. Its own answer is
              // ignored so that the original error is returned.
              files.abortAtomicWrite(id);
              return last;
          } },
    };

    // The writers share one mount and run in turn, so each has to leave the old file and the free
    // page as it found them for the next one to meet the same conditions.
    for (const auto& c : cases)
    {
        const auto result = c.write();
        EXPECT_FALSE((bool) result["success"]) << c.writer << " answered success with a cut file";
        EXPECT_TRUE(errorOf(result).contains("No space left on device")) << c.writer << ": " << errorOf(result);
        EXPECT_TRUE(target.loadFileAsString() == old) << c.writer << " cut the old file short";
        // The two files are doc.json and filler.
        EXPECT_EQ(mountPoint.findChildFiles(juce::File::findFiles, false, "*").size(), 2) << c.writer << " left a temporary file";
    }
    // Shows that the failures above came from the size of the data and not from a file system that
    // refuses all writes. It replaces doc.json, so it has to come last.
    EXPECT_TRUE(errorOf(files.writeFile(path, "x")).isEmpty()) << "the page left free takes a small write";
}
