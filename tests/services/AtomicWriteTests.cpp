#include "services/FileSystemManager.h"
#include "tests/services/ServicesTestSupport.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tarnvelle::test;

namespace
{
const juce::String emptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Sets a file's (or a link's own) modification time to `secondsAgo` before now.
void age(const juce::File& file, double secondsAgo)
{
    const auto when = juce::Time::getCurrentTime() - juce::RelativeTime::seconds(secondsAgo);
    const timespec times[2] = { { (time_t) (when.toMilliseconds() / 1000), 0 }, { (time_t) (when.toMilliseconds() / 1000), 0 } };
    ASSERT_EQ(::utimensat(AT_FDCWD, file.getFullPathName().toRawUTF8(), times, AT_SYMLINK_NOFOLLOW), 0);
}

class AtomicWriteTest : public ::testing::Test
{
protected:
    juce::File target(const juce::String& name) const { return files.sessionsFolder().getChildFile(name); }

    juce::String begin(const juce::File& file, juce::int64 size, const juce::String& digest)
    {
        auto result = files.beginAtomicWrite(file.getFullPathName(), size, digest);
        return (bool) result["success"] ? result["writeId"].toString() : "error: " + result["error"].toString();
    }

    // Sends the block in chunks and commits; answers the commit result.
    juce::var writeChunked(const juce::File& file, const juce::MemoryBlock& data)
    {
        const auto id = begin(file, (juce::int64) data.getSize(), sha256Of(data));
        for (size_t offset = 0; offset < data.getSize(); offset += 8192)
        {
            const auto n = std::min<size_t>(8192, data.getSize() - offset);
            juce::MemoryBlock chunk(static_cast<const char*>(data.getData()) + offset, n);
            auto appended = files.appendAtomicWriteChunk(id, (juce::int64) offset, standardBase64(chunk));
            if (! (bool) appended["success"])
                return appended;
        }
        return files.commitAtomicWrite(id);
    }

    FileSystemManager files;
};
} // namespace

TEST_F(AtomicWriteTest, ChunkedWriteReplacesTheTargetWithVerifiedContent)
{
    const auto file = target("song/session.json");
    file.getParentDirectory().createDirectory();
    file.replaceWithText("old");
    const auto data = randomBytes(20000, 1);

    auto result = writeChunked(file, data);
    ASSERT_TRUE((bool) result["success"]) << result["error"].toString();
    EXPECT_EQ(result["path"].toString(), file.getFullPathName());
    EXPECT_EQ((juce::int64) result["size"], 20000);

    juce::MemoryBlock stored;
    file.loadFileAsData(stored);
    EXPECT_EQ(stored, data);
    EXPECT_EQ(file.getParentDirectory().getNumberOfChildFiles(juce::File::findFiles), 1) << "temporary file left";
    EXPECT_EQ(files.openAtomicWriteCountForTesting(), 0);
}

TEST_F(AtomicWriteTest, DeclaredSizesAndDigestsAreChecked)
{
    const auto file = target("limits.json");
    struct Case { juce::int64 size; juce::String digest; bool accepted; };
    const Case cases[] = {
        { 268435456, emptyDigest, true },
        { 268435457, emptyDigest, false },
        { -1, emptyDigest, false },
        { 0, "  " + emptyDigest.toUpperCase() + " ", true },
        { 0, emptyDigest.dropLastCharacters(1), false },
        { 0, emptyDigest + "0", false },
        { 0, emptyDigest.replaceSection(0, 1, "g"), false },
        { 0, "", false },
    };
    for (auto& c : cases)
    {
        auto result = files.beginAtomicWrite(file.getFullPathName(), c.size, c.digest);
        EXPECT_EQ((bool) result["success"], c.accepted) << c.size << " " << c.digest;
        if (c.accepted)
        {
            EXPECT_EQ((int) result["maxChunkBytes"], 8192);
            EXPECT_EQ(result["writeId"].toString().length(), 32);
            files.abortAtomicWrite(result["writeId"].toString());
        }
        else
        {
            EXPECT_EQ(result["error"].toString(), "Invalid atomic write size or SHA-256");
        }
    }
}

TEST_F(AtomicWriteTest, TargetsOutsideTheAllowedFoldersAreRefusedBeforeAnyFileExists)
{
    for (auto path : { juce::String("/srv/outside-tarnvelle/doc.json"), files.documentsAppFolder().getFullPathName(),
                       juce::String("relative/doc.json"),
                       files.sessionsFolder().getFullPathName() + "/../../../escape.json" })
    {
        EXPECT_EQ(files.beginAtomicWrite(path, 0, emptyDigest)["error"].toString(),
                  "Atomic write target is outside Tarnvelle data directories") << path;
        EXPECT_EQ(files.writeFileAtomic(path, {}, emptyDigest)["error"].toString(),
                  "Atomic write target is outside Tarnvelle data directories") << path;
    }
    EXPECT_FALSE(juce::File("/srv/outside-tarnvelle").exists());
    EXPECT_FALSE(homeFolder().getChildFile("escape.json").exists());
}

TEST_F(AtomicWriteTest, CapacityAdmitsSixteenTransactionsAndHalfAGigabyteDeclared)
{
    for (int i = 0; i < 16; ++i)
        ASSERT_FALSE(begin(target("f" + juce::String(i)), 10, emptyDigest).startsWith("error"));
    EXPECT_EQ(begin(target("f16"), 10, emptyDigest), "error: Atomic write capacity is busy");
    EXPECT_FALSE(target("f16").getParentDirectory().findChildFiles(juce::File::findFiles, false, "f16*").size() > 0);
}

TEST_F(AtomicWriteTest, DeclaredTotalMayNotExceedTheBudget)
{
    ASSERT_FALSE(begin(target("a"), 268435456, emptyDigest).startsWith("error"));
    ASSERT_FALSE(begin(target("b"), 268435456, emptyDigest).startsWith("error"));
    EXPECT_EQ(begin(target("c"), 1, emptyDigest), "error: Atomic write capacity is busy");
}

TEST_F(AtomicWriteTest, ASecondBeginForTheSameTargetDropsTheFirstAndItsWriterIsToldWhy)
{
    const auto file = target("same.json");
    const auto first = begin(file, 3, sha256Of("abc"));
    const auto second = begin(file, 3, sha256Of("abc"));
    const juce::String replaced = "Atomic write was replaced by a newer write to the same target";
    EXPECT_EQ(files.appendAtomicWriteChunk(first, 0, standardBase64(bytesOf("abc")))["error"].toString(), replaced);
    EXPECT_EQ(files.commitAtomicWrite(first)["error"].toString(), replaced);
    EXPECT_TRUE((bool) files.appendAtomicWriteChunk(second, 0, standardBase64(bytesOf("abc")))["success"]);
    EXPECT_TRUE((bool) files.commitAtomicWrite(second)["success"]);
    EXPECT_EQ(file.loadFileAsString(), "abc");
}

TEST_F(AtomicWriteTest, IdleTransactionsExpireOnlyWhenALaterBeginRuns)
{
    juce::int64 now = 1000000;
    files.setClockForTesting([&] { return now; });
    const auto id = begin(target("idle.json"), 6, sha256Of("abcdef"));

    now += 121000;
    EXPECT_TRUE((bool) files.appendAtomicWriteChunk(id, 0, standardBase64(bytesOf("abc")))["success"]);

    now += 121000;
    begin(target("other.json"), 0, emptyDigest);
    EXPECT_EQ(files.appendAtomicWriteChunk(id, 3, standardBase64(bytesOf("def")))["error"].toString(),
              "Atomic write expired after 120 s without a chunk");
}

TEST_F(AtomicWriteTest, BadChunksLeaveTheTransactionUsable)
{
    const auto file = target("chunks.json");
    const auto id = begin(file, 6, sha256Of("abcdef"));

    EXPECT_EQ(files.appendAtomicWriteChunk(id, 1, standardBase64(bytesOf("abc")))["error"].toString(),
              "Atomic write chunk offset or size mismatch");
    EXPECT_EQ(files.appendAtomicWriteChunk(id, -1, standardBase64(bytesOf("abc")))["error"].toString(),
              "Atomic write chunk offset or size mismatch");
    EXPECT_EQ(files.appendAtomicWriteChunk(id, 0, standardBase64(bytesOf("abcdefg")))["error"].toString(),
              "Atomic write chunk offset or size mismatch");
    EXPECT_EQ(files.appendAtomicWriteChunk(id, 0, "not base64!")["error"].toString(),
              "Invalid or oversized atomic write chunk");
    EXPECT_EQ(files.appendAtomicWriteChunk(id, 0, standardBase64(randomBytes(8193, 2)))["error"].toString(),
              "Invalid or oversized atomic write chunk");
    EXPECT_EQ(files.appendAtomicWriteChunk("0123", 0, standardBase64(bytesOf("abc")))["error"].toString(),
              "Atomic write transaction not found");

    EXPECT_EQ((juce::int64) files.appendAtomicWriteChunk(id, 0, standardBase64(bytesOf("abc")))["nextOffset"], 3);
    EXPECT_EQ((juce::int64) files.appendAtomicWriteChunk(id, 3, standardBase64(bytesOf("def")))["nextOffset"], 6);
    EXPECT_TRUE((bool) files.commitAtomicWrite(id)["success"]);
    EXPECT_EQ(file.loadFileAsString(), "abcdef");
}

TEST_F(AtomicWriteTest, AnEarlyOrWrongCommitLeavesTheTargetUntouched)
{
    const auto file = target("doc.json");
    file.replaceWithText("previous");

    const auto early = begin(file, 6, sha256Of("abcdef"));
    files.appendAtomicWriteChunk(early, 0, standardBase64(bytesOf("abc")));
    EXPECT_EQ(files.commitAtomicWrite(early)["error"].toString(), "Atomic write size or SHA-256 verification failed");
    EXPECT_EQ(files.commitAtomicWrite(early)["error"].toString(), "Atomic write transaction not found");

    const auto wrong = begin(file, 3, sha256Of("xyz"));
    files.appendAtomicWriteChunk(wrong, 0, standardBase64(bytesOf("abc")));
    EXPECT_EQ(files.commitAtomicWrite(wrong)["error"].toString(), "Atomic write size or SHA-256 verification failed");

    EXPECT_EQ(file.loadFileAsString(), "previous");
    EXPECT_EQ(file.getParentDirectory().findChildFiles(juce::File::findFiles, false, "doc*").size(), 1);

    const auto aborted = begin(file, 3, sha256Of("abc"));
    EXPECT_TRUE((bool) files.abortAtomicWrite(aborted)["success"]);
    EXPECT_FALSE((bool) files.abortAtomicWrite(aborted)["success"]);
}

TEST_F(AtomicWriteTest, AnEmptyWriteCommitsAnEmptyFile)
{
    const auto file = target("empty.json");
    file.replaceWithText("not empty");
    auto result = files.commitAtomicWrite(begin(file, 0, emptyDigest));
    EXPECT_TRUE((bool) result["success"]);
    EXPECT_TRUE(file.existsAsFile());
    EXPECT_EQ(file.getSize(), 0);
}

TEST_F(AtomicWriteTest, OneShotWritesAreVerifiedBeforeAnythingIsWritten)
{
    const auto file = target("one/shot.json");
    const auto data = bytesOf("{\"tracks\":[]}");
    EXPECT_EQ(files.writeFileAtomic(file.getFullPathName(), data, sha256Of("other"))["error"].toString(),
              "Atomic write SHA-256 verification failed");
    EXPECT_FALSE(file.exists());

    auto result = files.writeFileAtomic(file.getFullPathName(), data, sha256Of(data));
    EXPECT_TRUE((bool) result["success"]);
    EXPECT_EQ((juce::int64) result["size"], (juce::int64) data.getSize());
    EXPECT_EQ(file.loadFileAsString(), "{\"tracks\":[]}");
    EXPECT_EQ(file.getParentDirectory().getNumberOfChildFiles(juce::File::findFiles), 1);
}

TEST_F(AtomicWriteTest, TheDestructorRemovesTemporaryFilesOfOpenTransactions)
{
    const auto file = target("open.json");
    {
        FileSystemManager other;
        other.beginAtomicWrite(file.getFullPathName(), 3, sha256Of("abc"));
        EXPECT_EQ(file.getParentDirectory().findChildFiles(juce::File::findFiles, false, "open_temp*").size(), 1);
    }
    EXPECT_EQ(file.getParentDirectory().findChildFiles(juce::File::findFiles, false, "open_temp*").size(), 0);
}

// A writer killed at any moment leaves the old or the new document, never a
// mixture or a cut-off file.
TEST_F(AtomicWriteTest, AWriterKilledAtRandomPointsNeverLeavesAPartialDocument)
{
    // On a memory file system when there is one: rename behaves the same
    // everywhere, and the 200 flushes of 5 MB to a busy disk would only make
    // the test slow.
    juce::File folder("/dev/shm");
    char name[] = "/dev/shm/tv-crash-XXXXXX";
    const bool onMemory = folder.isDirectory() && ::mkdtemp(name) != nullptr;
    folder = onMemory ? juce::File(name) : files.documentsAppFolder().getChildFile("crash-test");
    struct Cleanup { juce::File f; bool remove; ~Cleanup() { if (remove) f.deleteRecursively(); } } cleanup { folder, onMemory };

    FileSystemManager crashFiles({ folder.getChildFile("docs"), folder.getChildFile("config") });
    const auto file = crashFiles.sessionsFolder().getChildFile("crash/session.json");
    auto writeChunked = [&](const juce::File& target, const juce::MemoryBlock& data)
    {
        const auto id = crashFiles.beginAtomicWrite(target.getFullPathName(), (juce::int64) data.getSize(), sha256Of(data))["writeId"].toString();
        for (size_t offset = 0; offset < data.getSize(); offset += 8192)
        {
            juce::MemoryBlock chunk(static_cast<const char*>(data.getData()) + offset, std::min<size_t>(8192, data.getSize() - offset));
            if (! (bool) crashFiles.appendAtomicWriteChunk(id, (juce::int64) offset, standardBase64(chunk))["success"])
                return juce::var();
        }
        return crashFiles.commitAtomicWrite(id);
    };

    const juce::MemoryBlock versions[] = { randomBytes(5 * 1024 * 1024, 10), randomBytes(5 * 1024 * 1024, 11) };
    const juce::String digests[] = { sha256Of(versions[0]), sha256Of(versions[1]) };
    ASSERT_TRUE((bool) crashFiles.writeFileAtomic(file.getFullPathName(), versions[0], digests[0])["success"]);

    // How long each kind of write takes here, so kills land all through them.
    auto timed = [](const std::function<bool()>& write)
    {
        const auto started = juce::Time::getMillisecondCounterHiRes();
        const bool ok = write();
        EXPECT_TRUE(ok);
        return std::max(2.0, juce::Time::getMillisecondCounterHiRes() - started);
    };
    const double chunkedMs = timed([&] { return (bool) writeChunked(file, versions[1])["success"]; });
    const double oneShotMs = timed([&] { return (bool) crashFiles.writeFileAtomic(file.getFullPathName(), versions[0], digests[0])["success"]; });

    std::mt19937 random(42);
    std::uniform_real_distribution<double> fraction(0.0, 1.3);
    int killedMidWrite = 0;

    for (int round = 0; round < 200; ++round)
    {
        const int next = round % 2;
        const bool chunked = round % 8 == 0;
        const pid_t child = ::fork();
        if (child == 0)
        {
            const bool ok = chunked ? (bool) writeChunked(file, versions[next])["success"]
                                    : (bool) crashFiles.writeFileAtomic(file.getFullPathName(), versions[next], digests[next])["success"];
            ::_exit(ok ? 0 : 1);
        }
        ::usleep((useconds_t) (fraction(random) * (chunked ? chunkedMs : oneShotMs) * 1000.0));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (WIFSIGNALED(status))
            ++killedMidWrite;

        juce::MemoryBlock stored;
        ASSERT_TRUE(file.loadFileAsData(stored)) << "round " << round;
        const auto digest = sha256Of(stored);
        ASSERT_TRUE(digest == digests[0] || digest == digests[1]) << "round " << round << ": " << stored.getSize() << " bytes";

        // Temporary files of killed writers stay behind until a write of a
        // later run; cleared here so the disk does not fill, except those of
        // the last rounds.
        if (round < 195)
            for (auto& leftover : file.getParentDirectory().findChildFiles(juce::File::findFiles, false, "session_temp*"))
                leftover.deleteFile();
    }
    EXPECT_GT(killedMidWrite, 50);

    // The next run's first write to the document removes what they left.
    const auto leftovers = file.getParentDirectory().findChildFiles(juce::File::findFiles, false, "session_temp*");
    for (const auto& leftover : leftovers)
        age(leftover, 10.0);
    FileSystemManager nextRun({ folder.getChildFile("docs"), folder.getChildFile("config") });
    ASSERT_TRUE((bool) nextRun.writeFileAtomic(file.getFullPathName(), versions[0], digests[0])["success"]);
    EXPECT_TRUE(file.getParentDirectory().findChildFiles(juce::File::findFiles, false, "session_temp*").isEmpty())
        << leftovers.size() << " left before";
}

TEST_F(AtomicWriteTest, AReplacedFileKeepsItsPermissions)
{
    const auto file = target("private.json");
    file.replaceWithText("old");
    ::chmod(file.getFullPathName().toRawUTF8(), 0600);

    ASSERT_TRUE((bool) files.writeFileAtomic(file.getFullPathName(), bytesOf("new"), sha256Of("new"))["success"]);
    struct stat info {};
    ASSERT_EQ(::stat(file.getFullPathName().toRawUTF8(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(file.loadFileAsString(), "new");
}


// Temporary files left by writers of an earlier run are removed by the next
// write to their target; files that only look like them, and what this run
// writes, stay.
TEST_F(AtomicWriteTest, TheNextWriteToATargetRemovesTheTemporariesEarlierRunsLeftForIt)
{
    const auto outside = files.documentsAppFolder().getSiblingFile("outside.json");
    outside.replaceWithText("outside");
    struct Case
    {
        const char* name;
        bool earlier;   // last changed before this run started
        bool removed;
    };
    const Case cases[] = {
        { "_temp1a2b3c4d.json", true, true },
        { "_temp0.json", true, true },
        { "_temp99.json", false, false },         // written in this run
        { "_tempABCD.json", true, false },        // the framework writes lower case
        { "_temp1a2b3c4d2.json", true, true },    // a count appended to a name left over
        { "_temp1a2b3c45_2.json", true, true },   // the same after a decimal digit
        { "_temp1a2b3c4d123456.json", true, false }, // too long for either
        { "_temp1a2b3c4d_x.json", true, false },
        { "_temp.json", true, false },
        { "_temp1234.txt", true, false },         // another extension
        { "x_temp1234.json", true, false },       // another target's
    };
    const std::pair<const char*, std::function<bool(const juce::File&)>> writes[] = {
        { "one-shot", [&](const juce::File& file) {
              return (bool) files.writeFileAtomic(file.getFullPathName(), bytesOf("new"), sha256Of("new"))["success"]; } },
        { "chunked", [&](const juce::File& file) {
              const auto id = begin(file, 3, sha256Of("new"));
              return (bool) files.appendAtomicWriteChunk(id, 0, standardBase64(bytesOf("new")))["success"]
                  && (bool) files.commitAtomicWrite(id)["success"]; } },
    };
    for (const auto& [kind, write] : writes)
    {
        const auto file = target(juce::String("left/") + kind + ".json");
        file.getParentDirectory().createDirectory();
        const auto leftover = [&](const char* suffix) { return file.getSiblingFile(juce::String(kind) + suffix); };
        for (const auto& c : cases)
        {
            leftover(c.name).replaceWithText("left");
            if (c.earlier)
                age(leftover(c.name), 3600.0);
        }
        // A link named like a temporary file is not one: it stays, and so does what it points to.
        const auto link = leftover("_tempbeef.json");
        ASSERT_EQ(::symlink(outside.getFullPathName().toRawUTF8(), link.getFullPathName().toRawUTF8()), 0);
        age(link, 3600.0);

        ASSERT_TRUE(write(file)) << kind;
        EXPECT_EQ(file.loadFileAsString(), "new") << kind;
        for (const auto& c : cases)
            EXPECT_EQ(leftover(c.name).exists(), ! c.removed) << kind << c.name;
        EXPECT_TRUE(link.isSymbolicLink()) << kind;
    }
    EXPECT_EQ(outside.loadFileAsString(), "outside");
    outside.deleteFile();
}

// The start-up pass removes temporary files over a day old that lie beside
// their target anywhere in the two folders, without following links.
TEST_F(AtomicWriteTest, TheStartUpPassRemovesDayOldTemporariesBesideTheirTargets)
{
    tarnvelle::test::TempFolder root, elsewhere;
    const FileSystemManager::Folders folders { root / "docs", root / "config" };
    struct Case
    {
        juce::String path;   // below the root
        double ageSeconds;
        bool removed;
    };
    const Case cases[] = {
        { "docs/Sessions/song/session_temp1a2b.json", 2 * 86400.0, true },
        { "docs/Sessions/song/session_temp3c4d.json", 3600.0, false },      // under a day old
        { "docs/Sessions/song/take_temp1a2b.wav", 2 * 86400.0, false },     // no "take.wav" beside it
        { "config/Settings_tempfe.json", 2 * 86400.0, true },
        { "docs/Sessions/song/session_tempxyz.json", 2 * 86400.0, false },
    };
    (root / "docs/Sessions/song").createDirectory();
    (root / "docs/Sessions/song/session.json").replaceWithText("{}");
    (root / "config").createDirectory();
    (root / "config/Settings.json").replaceWithText("{}");
    for (const auto& c : cases)
    {
        (root / c.path).replaceWithText("left");
        age(root / c.path, c.ageSeconds);
    }
    // A linked folder is not walked into.
    elsewhere.write("doc.json", "{}");
    const auto linkedLeftover = elsewhere.write("doc_temp1.json", "left");
    age(linkedLeftover, 2 * 86400.0);
    ASSERT_EQ(::symlink(elsewhere.file().getFullPathName().toRawUTF8(), (root / "docs/linked").getFullPathName().toRawUTF8()), 0);

    FileSystemManager service(folders);
    EXPECT_EQ(service.removeAbandonedTemporaries(juce::Time::currentTimeMillis() - 86400000), 2);
    for (const auto& c : cases)
        EXPECT_EQ((root / c.path).exists(), ! c.removed) << c.path;
    EXPECT_TRUE(linkedLeftover.existsAsFile());
}
