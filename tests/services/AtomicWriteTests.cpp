/*
 * Drives the atomic writes of FileSystemManager, both the chunked sequence of begin, append and
 * commit and the one-shot write, and checks the returned fields as well as the real files on disk.
 * The fixture's helpers begin a write and send a block in order; another helper lists what lies
 * beside a target, to catch leftover temporaries. Later tests fork writers and kill them, or write
 * a journal of recorded temporaries by hand, to pin down which files a start-up may delete. Error
 * texts are compared word for word, so a changed message fails here.
 */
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
// Tests that only begin a write use this as a well-formed digest whatever size they declare; it
// has to match the content only at commit, as in the test of the empty write.
const juce::String emptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Sets a file's (or a link's own) modification time to `secondsAgo` before now.
void age(const juce::File& file, double secondsAgo)
{
    const auto when = juce::Time::getCurrentTime() - juce::RelativeTime::seconds(secondsAgo);
    // The first element is the access time, the second the modification time. The division drops
    // the milliseconds, so 1999 ms becomes second 1.
    const timespec times[2] = { { (time_t) (when.toMilliseconds() / 1000), 0 }, { (time_t) (when.toMilliseconds() / 1000), 0 } };
    ASSERT_EQ(::utimensat(AT_FDCWD, file.getFullPathName().toRawUTF8(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// The files beside `file` that are neither it nor in `others`: the
// temporaries of writes to it.
juce::Array<juce::File> temporariesBeside(const juce::File& file, const juce::StringArray& others = {})
{
    // Looks in the one folder only, not below it. Hidden files are listed too, since
    // ignoreHiddenFiles is not among the flags, so a temporary whose name starts with a dot is
    // still found.
    juce::Array<juce::File> found;
    for (const auto& child : file.getParentDirectory().findChildFiles(juce::File::findFiles, false, "*"))
        if (child != file && ! others.contains(child.getFileName()))
            found.add(child);
    return found;
}

class AtomicWriteTest : public ::testing::Test
{
protected:
    juce::File target(const juce::String& name) const { return files.sessionsFolder().getChildFile(name); }

    // A refusal comes back as text starting with "error: ", so a test can compare the whole
    // message, check the prefix alone or print the id to see why a begin failed.
    juce::String begin(const juce::File& file, juce::int64 size, const juce::String& digest)
    {
        auto result = files.beginAtomicWrite(file.getFullPathName(), size, digest);
        return (bool) result["success"] ? result["writeId"].toString() : "error: " + result["error"].toString();
    }

    // Sends the block in chunks and commits; answers the commit result.
    juce::var writeChunked(const juce::File& file, const juce::MemoryBlock& data)
    {
        // Size and digest of the whole block are declared before the first chunk goes out; the
        // commit is checked against them.
        const auto id = begin(file, (juce::int64) data.getSize(), sha256Of(data));
        for (size_t offset = 0; offset < data.getSize(); offset += 8192)
        {
            // The last chunk is whatever remains: 20000 bytes go out as 8192, 8192 and 3616.
            const auto n = std::min<size_t>(8192, data.getSize() - offset);
            juce::MemoryBlock chunk(static_cast<const char*>(data.getData()) + offset, n);
            auto appended = files.appendAtomicWriteChunk(id, (juce::int64) offset, standardBase64(chunk));
            // Stops at the first refused chunk and hands back its result, so the test prints the
            // reason for that refusal and not a later commit error.
            if (! (bool) appended["success"])
                return appended;
        }
        return files.commitAtomicWrite(id);
    }

    // googletest builds a new fixture for each test, so each one has its own manager, and the
    // temporaries of writes it leaves open go when that manager is destroyed.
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
    // Two kinds of leftover are ruled out: a second file in the folder would be the temporary, and
    // a count above zero would be a transaction that the commit did not let go.
    EXPECT_EQ(file.getParentDirectory().getNumberOfChildFiles(juce::File::findFiles), 1) << "temporary file left";
    EXPECT_EQ(files.openAtomicWriteCountForTesting(), 0);
}

TEST_F(AtomicWriteTest, DeclaredSizesAndDigestsAreChecked)
{
    const auto file = target("limits.json");
    struct Case { juce::int64 size; juce::String digest; bool accepted; };
    // The rows stand on both sides of each limit. 268435456 bytes (256 MiB) may be declared, one
    // byte more may not. A digest may have spaces around it and capital letters, but needs exactly
    // 64 hex digits: 63, 65, a leading "g" and an empty text are refused.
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
            // Ends the write so that the next row starts with none open.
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
    // These are an absolute path elsewhere, the app folder itself, a relative path, and a path
    // that starts in the sessions folder but climbs out of it. The last would end up in the home
    // folder, which is why escape.json is looked for there afterwards.
    for (auto path : { juce::String("/srv/outside-tarnvelle/doc.json"), files.documentsAppFolder().getFullPathName(),
                       juce::String("relative/doc.json"),
                       files.sessionsFolder().getFullPathName() + "/../../../escape.json" })
    {
        // Both ways of writing must refuse with the same text, so the check on the path cannot
        // differ between them.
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
    // Ten bytes each declare only 160 in total, so the refusal of the seventeenth write comes from
    // the number of open writes and not from their size.
    for (int i = 0; i < 16; ++i)
        ASSERT_FALSE(begin(target("f" + juce::String(i)), 10, emptyDigest).startsWith("error"));
    EXPECT_EQ(begin(target("f16"), 10, emptyDigest), "error: Atomic write capacity is busy");
    EXPECT_FALSE(target("f16").getParentDirectory().findChildFiles(juce::File::findFiles, false, "f16*").size() > 0);
}

TEST_F(AtomicWriteTest, DeclaredTotalMayNotExceedTheBudget)
{
    // Two writes of 268435456 bytes use up the budget of 536870912 exactly, so a third is refused
    // for a single byte. No chunk is sent, which shows that declared bytes count and not received
    // ones.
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
    // The dropped id is answered with the reason and not with "not found", and asking once does
    // not use the reason up: the commit gets it again. Neither call disturbs the second write,
    // which goes on to store its content.
    EXPECT_EQ(files.appendAtomicWriteChunk(first, 0, standardBase64(bytesOf("abc")))["error"].toString(), replaced);
    EXPECT_EQ(files.commitAtomicWrite(first)["error"].toString(), replaced);
    EXPECT_TRUE((bool) files.appendAtomicWriteChunk(second, 0, standardBase64(bytesOf("abc")))["success"]);
    EXPECT_TRUE((bool) files.commitAtomicWrite(second)["success"]);
    EXPECT_EQ(file.loadFileAsString(), "abc");
}

TEST_F(AtomicWriteTest, IdleTransactionsExpireOnlyWhenALaterBeginRuns)
{
    juce::int64 now = 1000000;
    // The clock reads the local variable by reference, so adding to it moves the manager's time
    // without any sleeping.
    files.setClockForTesting([&] { return now; });
    const auto id = begin(target("idle.json"), 6, sha256Of("abcdef"));

    // 121000 ms is one second past the limit of 120 s, yet the append still succeeds, because no
    // begin has run since then to look for idle writes.
    now += 121000;
    EXPECT_TRUE((bool) files.appendAtomicWriteChunk(id, 0, standardBase64(bytesOf("abc")))["success"]);

    // Another 121 s have passed since the last chunk. Beginning a write to an unrelated target is
    // enough to expire the idle one, and its writer is told the reason.
    now += 121000;
    begin(target("other.json"), 0, emptyDigest);
    EXPECT_EQ(files.appendAtomicWriteChunk(id, 3, standardBase64(bytesOf("def")))["error"].toString(),
              "Atomic write expired after 120 s without a chunk");
}

TEST_F(AtomicWriteTest, BadChunksLeaveTheTransactionUsable)
{
    const auto file = target("chunks.json");
    const auto id = begin(file, 6, sha256Of("abcdef"));

    // The offset must equal the number of bytes received so far, which is 0 here, so both 1 and -1
    // are refused.
    EXPECT_EQ(files.appendAtomicWriteChunk(id, 1, standardBase64(bytesOf("abc")))["error"].toString(),
              "Atomic write chunk offset or size mismatch");
    EXPECT_EQ(files.appendAtomicWriteChunk(id, -1, standardBase64(bytesOf("abc")))["error"].toString(),
              "Atomic write chunk offset or size mismatch");
    // Seven bytes at offset 0 would run past the six declared.
    EXPECT_EQ(files.appendAtomicWriteChunk(id, 0, standardBase64(bytesOf("abcdefg")))["error"].toString(),
              "Atomic write chunk offset or size mismatch");
    EXPECT_EQ(files.appendAtomicWriteChunk(id, 0, "not base64!")["error"].toString(),
              "Invalid or oversized atomic write chunk");
    // This is valid base64, but it decodes to one byte more than the 8192 a chunk may hold.
    EXPECT_EQ(files.appendAtomicWriteChunk(id, 0, standardBase64(randomBytes(8193, 2)))["error"].toString(),
              "Invalid or oversized atomic write chunk");
    EXPECT_EQ(files.appendAtomicWriteChunk("0123", 0, standardBase64(bytesOf("abc")))["error"].toString(),
              "Atomic write transaction not found");

    // None of the refusals above moved the offset or touched the content: the first good chunk
    // still starts at 0, the next offset goes from 3 to 6, and the digest matches at commit.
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
    // Only 3 of the 6 declared bytes have arrived. A failed commit also ends the transaction, so
    // the second attempt finds nothing; a writer has to begin again and cannot send the rest
    // later.
    EXPECT_EQ(files.commitAtomicWrite(early)["error"].toString(), "Atomic write size or SHA-256 verification failed");
    EXPECT_EQ(files.commitAtomicWrite(early)["error"].toString(), "Atomic write transaction not found");

    // The size is right this time, 3 of 3 bytes, so only the digest can make the commit fail.
    const auto wrong = begin(file, 3, sha256Of("xyz"));
    files.appendAtomicWriteChunk(wrong, 0, standardBase64(bytesOf("abc")));
    EXPECT_EQ(files.commitAtomicWrite(wrong)["error"].toString(), "Atomic write size or SHA-256 verification failed");

    EXPECT_EQ(file.loadFileAsString(), "previous");
    EXPECT_EQ(file.getParentDirectory().findChildFiles(juce::File::findFiles, false, "doc*").size(), 1);

    const auto aborted = begin(file, 3, sha256Of("abc"));
    EXPECT_TRUE((bool) files.abortAtomicWrite(aborted)["success"]);
    // An abort is answered with success once; after that the id is gone.
    EXPECT_FALSE((bool) files.abortAtomicWrite(aborted)["success"]);
}

TEST_F(AtomicWriteTest, AnEmptyWriteCommitsAnEmptyFile)
{
    const auto file = target("empty.json");
    file.replaceWithText("not empty");
    // With a declared size of 0 no chunk is needed, and the commit may follow the begin directly.
    // The earlier text has to vanish, so leaving the target alone would not pass.
    auto result = files.commitAtomicWrite(begin(file, 0, emptyDigest));
    EXPECT_TRUE((bool) result["success"]);
    EXPECT_TRUE(file.existsAsFile());
    EXPECT_EQ(file.getSize(), 0);
}

TEST_F(AtomicWriteTest, OneShotWritesAreVerifiedBeforeAnythingIsWritten)
{
    const auto file = target("one/shot.json");
    const auto data = bytesOf("{\"tracks\":[]}");
    // The digest belongs to other bytes, so the write is refused and the target does not come into
    // being.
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
    const auto file = target("destructor/open.json");
    {
        // The inner scope destroys this manager before the last check. No chunk is sent, so the
        // one temporary found shows that begin itself creates it.
        FileSystemManager other;
        other.beginAtomicWrite(file.getFullPathName(), 3, sha256Of("abc"));
        EXPECT_EQ(temporariesBeside(file).size(), 1);
    }
    EXPECT_EQ(temporariesBeside(file).size(), 0);
}

// A writer killed at any moment leaves the old or the new document, never a
// mixture or a cut-off file.
TEST_F(AtomicWriteTest, AWriterKilledAtRandomPointsNeverLeavesAPartialDocument)
{
    // On a memory file system when there is one: rename behaves the same
    // everywhere, and the 200 flushes of 5 MB to a busy disk would only make
    // the test slow.
    juce::File folder("/dev/shm");
    // mkdtemp writes the chosen name over the six X, so this has to be a writable array and is
    // read only after the call succeeded.
    char name[] = "/dev/shm/tv-crash-XXXXXX";
    const bool onMemory = folder.isDirectory() && ::mkdtemp(name) != nullptr;
    folder = onMemory ? juce::File(name) : files.documentsAppFolder().getChildFile("crash-test");
    // Deletes only a folder that mkdtemp made. It is declared before the manager, so it is
    // destroyed after it and the folder goes last.
    struct Cleanup { juce::File f; bool remove; ~Cleanup() { if (remove) f.deleteRecursively(); } } cleanup { folder, onMemory };

    // Documents and journal both lie under the chosen folder, so these writers do not touch the
    // folders of the fixture's own manager.
    FileSystemManager crashFiles({ folder.getChildFile("docs"), folder.getChildFile("config") });
    const auto file = crashFiles.sessionsFolder().getChildFile("crash/session.json");
    // Hides the fixture's helper of the same name, which would write through the other manager. A
    // refused chunk returns a void var, whose "success" reads as false.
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

    // Both versions have the same length but different bytes, so a mixture of them would have the
    // right size and still match neither digest.
    const juce::MemoryBlock versions[] = { randomBytes(5 * 1024 * 1024, 10), randomBytes(5 * 1024 * 1024, 11) };
    const juce::String digests[] = { sha256Of(versions[0]), sha256Of(versions[1]) };
    // A document is in place before the first kill, so each round must find a complete one.
    ASSERT_TRUE((bool) crashFiles.writeFileAtomic(file.getFullPathName(), versions[0], digests[0])["success"]);

    // How long each kind of write takes here, so kills land all through them.
    auto timed = [](const std::function<bool()>& write)
    {
        const auto started = juce::Time::getMillisecondCounterHiRes();
        const bool ok = write();
        EXPECT_TRUE(ok);
        // At least 2 ms, so that a very fast write does not shrink the range of delays to almost
        // nothing.
        return std::max(2.0, juce::Time::getMillisecondCounterHiRes() - started);
    };
    // This stores version 1 and the one-shot write after it puts version 0 back, so both timings
    // cover a real change of content.
    const double chunkedMs = timed([&] { return (bool) writeChunked(file, versions[1])["success"]; });
    const double oneShotMs = timed([&] { return (bool) crashFiles.writeFileAtomic(file.getFullPathName(), versions[0], digests[0])["success"]; });

    std::mt19937 random(42);
    // Delays reach past the expected end of the write: with 10 ms expected they run from 0 to 13
    // ms, so the moments just before and after the replacement are hit too. The fixed seed gives
    // the same fractions in each run.
    std::uniform_real_distribution<double> fraction(0.0, 1.3);
    int killedMidWrite = 0;
    // The machine's load changes while the rounds run: a writer that finished
    // before its kill makes the next kills of its kind come earlier, one
    // killed lets them drift later, so kills keep landing inside the writes.
    double writeMs[2] = { oneShotMs, chunkedMs };

    for (int round = 0; round < 200; ++round)
    {
        // Versions alternate from round to round. Rounds 0, 8, 16 and so on up to 192 are chunked,
        // 25 of the 200; as these numbers are even, chunked rounds write version 0.
        const int next = round % 2;
        const bool chunked = round % 8 == 0;
        const pid_t child = ::fork();
        if (child == 0)
        {
            // The child works on its own copy of the manager. It leaves through _exit, which skips
            // the exit handlers and the buffered output it inherited from the test process.
            const bool ok = chunked ? (bool) writeChunked(file, versions[next])["success"]
                                    : (bool) crashFiles.writeFileAtomic(file.getFullPathName(), versions[next], digests[next])["success"];
            ::_exit(ok ? 0 : 1);
        }
        auto& expectedMs = writeMs[chunked ? 1 : 0];
        ::usleep((useconds_t) (fraction(random) * expectedMs * 1000.0));
        ::kill(child, SIGKILL);
        // The child is reaped only here, so its pid could not have passed to another process when
        // the kill was sent, even if the child had already finished.
        int status = 0;
        ::waitpid(child, &status, 0);
        if (WIFSIGNALED(status))
        {
            ++killedMidWrite;
            // An expected 10 ms becomes 10.5 after a kill and 8 after a write that finished in
            // time. The larger step down brings the delays back inside the write quickly, and the
            // floor of 1 ms keeps them from dwindling to zero.
            expectedMs *= 1.05;
        }
        else
        {
            expectedMs = std::max(1.0, expectedMs * 0.8);
        }

        juce::MemoryBlock stored;
        ASSERT_TRUE(file.loadFileAsData(stored)) << "round " << round;
        const auto digest = sha256Of(stored);
        // Either version is right, as the kill may fall before or after the replacement. The size
        // is printed because it shows a cut-off file at once.
        ASSERT_TRUE(digest == digests[0] || digest == digests[1]) << "round " << round << ": " << stored.getSize() << " bytes";

        // Temporary files of killed writers stay behind until a write of a
        // later run; cleared here so the disk does not fill, except those of
        // the last rounds.
        if (round < 195)
            for (auto& leftover : temporariesBeside(file))
                leftover.deleteFile();
    }
    // If nearly all writers finished before their kill, the rounds would pass without having
    // tested anything, so more than 50 must have been caught at work.
    EXPECT_GT(killedMidWrite, 50);

    // The next run's first write to the document removes what they left.
    const auto leftovers = temporariesBeside(file);
    // A new manager over the same folders plays the next run. removeAbandonedTemporaries is not
    // called, so the write alone has to clear the leftovers.
    FileSystemManager nextRun({ folder.getChildFile("docs"), folder.getChildFile("config") });
    ASSERT_TRUE((bool) nextRun.writeFileAtomic(file.getFullPathName(), versions[0], digests[0])["success"]);
    EXPECT_TRUE(temporariesBeside(file).isEmpty()) << leftovers.size() << " left before";
}

TEST_F(AtomicWriteTest, AReplacedFileKeepsItsPermissions)
{
    // A file put in place of another brings its own mode with it, so the write has to carry the
    // old one over; otherwise a private document could become readable to others.
    const auto file = target("private.json");
    file.replaceWithText("old");
    ::chmod(file.getFullPathName().toRawUTF8(), 0600);

    ASSERT_TRUE((bool) files.writeFileAtomic(file.getFullPathName(), bytesOf("new"), sha256Of("new"))["success"]);
    struct stat info {};
    ASSERT_EQ(::stat(file.getFullPathName().toRawUTF8(), &info), 0);
    // The mask keeps the nine permission bits and drops the file type, which st_mode also holds.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(file.loadFileAsString(), "new");
}


namespace
{
// The user's own files that the name of an old kind of temporary file
// matched: "<name>_temp<1 to 8 hex digits>" with the counts a framework
// appended, in the forms people give their takes.
const char* const userNamesLikeTemporaries[] = {
    "Vocals_temp2.wav",       "Vocals_tempa1.wav",        "Vocals_tempbeef.wav", "Vocals_tempcafe01.wav",
    "Vocals_temp1a2b3c4d.wav", "Vocals_temp1a2b3c4d2.wav", "Vocals_temp1a2b3c45_2.wav", "Vocals_temp0.wav",
    ".Vocals_temp1234.wav",   ".abcdefghij",
};

// A pid that no process holds: a child that has ended and been reaped.
int pidOfAnEndedProcess()
{
    // Reaping matters: an ended child that nobody has waited for still holds its pid.
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return (int) child;
}

juce::String journalLine(const juce::File& temporary, const juce::File& target, int pid, juce::int64 start,
                         const juce::String& identity = {})
{
    // The identity goes in just before the closing brace, so it must be empty or start with a
    // comma, as the text from identityOf does. JSON::toString adds the quotes and escapes of the
    // paths.
    return "{\"temporary\": " + juce::JSON::toString(temporary.getFullPathName()) + ", \"target\": "
           + juce::JSON::toString(target.getFullPathName()) + ", \"pid\": " + juce::String(pid) + ", \"start\": "
           + juce::String(start) + identity + "}";
}

juce::String identityOf(const juce::File& file)
{
    // lstat describes a link itself and not what it points to. The file must exist when this is
    // called, as device and inode are read from it.
    struct stat info {};
    ::lstat(file.getFullPathName().toRawUTF8(), &info);
    return ", \"device\": " + juce::String((juce::int64) info.st_dev) + ", \"inode\": " + juce::String((juce::int64) info.st_ino);
}
} // namespace

// A name alone never decides: files of the user that look like temporaries
// of the old kind survive a start-up and writes of both kinds beside them,
// however old they are.
TEST_F(AtomicWriteTest, TheUsersFilesNamedLikeTemporariesSurviveAStartUpAndWritesBesideThem)
{
    tarnvelle::test::TempFolder root;
    const FileSystemManager::Folders folders { root / "docs", root / "config" };
    const auto vocals = root / "docs/Sessions/Song/Vocals.wav";
    vocals.getParentDirectory().createDirectory();
    vocals.replaceWithText("take one");
    for (const auto* name : userNamesLikeTemporaries)
    {
        // Each file holds its own name as content, so the check at the end notices one that was
        // overwritten as well as one that was deleted.
        vocals.getSiblingFile(name).replaceWithText(name);
        age(vocals.getSiblingFile(name), 2 * 86400.0);
    }
    age(vocals, 2 * 86400.0);

    FileSystemManager startUp(folders);
    // The config folder is new and no write has been recorded in it, so there is nothing to
    // remove.
    EXPECT_EQ(startUp.removeAbandonedTemporaries(), 0);
    // The three ways of writing follow one another on the same target: one-shot, chunked, then the
    // plain writeFile. Each gets the chance to clear files beside it.
    ASSERT_TRUE((bool) startUp.writeFileAtomic(vocals.getFullPathName(), bytesOf("take two"), sha256Of("take two"))["success"]);
    const auto id = startUp.beginAtomicWrite(vocals.getFullPathName(), 10, sha256Of("take three"))["writeId"].toString();
    ASSERT_TRUE((bool) startUp.appendAtomicWriteChunk(id, 0, standardBase64(bytesOf("take three")))["success"]);
    ASSERT_TRUE((bool) startUp.commitAtomicWrite(id)["success"]);
    ASSERT_TRUE((bool) startUp.writeFile(vocals.getFullPathName(), "take four")["success"]);

    EXPECT_EQ(vocals.loadFileAsString(), "take four");
    for (const auto* name : userNamesLikeTemporaries)
        EXPECT_EQ(vocals.getSiblingFile(name).loadFileAsString(), name) << name;
    // The user's files are left out by name, so anything still listed would be a temporary of one
    // of the writes above.
    EXPECT_EQ(temporariesBeside(vocals, juce::StringArray(userNamesLikeTemporaries, (int) std::size(userNamesLikeTemporaries))).size(), 0);
}

// A writer killed mid-write leaves its recorded temporary, which the next
// start removes; while the writer still runs, a second instance starting
// beside it leaves that temporary alone.
TEST_F(AtomicWriteTest, TheStartUpRemovesTheTemporaryOfAKilledWriterButNotOfARunningOne)
{
    tarnvelle::test::TempFolder root;
    const FileSystemManager::Folders folders { root / "docs", root / "config" };
    const auto document = root / "docs/Sessions/Song/session.json";
    FileSystemManager writerFiles(folders);

    // The child reports through `ready` once it is mid-write. Nothing is ever written to `hold`,
    // and its write end stays open, so the child's read blocks until the kill.
    int ready[2], hold[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(hold), 0);
    const pid_t writer = ::fork();
    if (writer == 0)
    {
        const auto data = randomBytes(20000, 3);
        const auto id = writerFiles.beginAtomicWrite(document.getFullPathName(), (juce::int64) data.getSize(), sha256Of(data))["writeId"].toString();
        juce::MemoryBlock chunk(data.getData(), 8192);
        const bool ok = (bool) writerFiles.appendAtomicWriteChunk(id, 0, standardBase64(chunk))["success"];
        // A failed append is reported as well, so the parent stops at the check of the letter and
        // does not go on with a writer in the wrong state.
        const char word = ok ? 'y' : 'n';
        (void) ::write(ready[1], &word, 1);
        char never = 0;
        (void) ::read(hold[0], &never, 1); // held mid-write until killed
        ::_exit(0);
    }
    char word = 0;
    ASSERT_EQ(::read(ready[0], &word, 1), 1);
    ASSERT_EQ(word, 'y');
    const auto left = temporariesBeside(document);
    ASSERT_EQ(left.size(), 1);
    // The first 8192 of 20000 bytes can be seen from another process, so a chunk has reached the
    // file by the time its append returns.
    EXPECT_EQ(left[0].getSize(), 8192);

    {
        FileSystemManager secondInstance(folders);
        EXPECT_EQ(secondInstance.removeAbandonedTemporaries(), 0);
        EXPECT_TRUE(left[0].existsAsFile());
    }

    ::kill(writer, SIGKILL);
    // The writer has to be reaped before the next start is tried; until then its pid would still
    // be taken.
    int status = 0;
    ::waitpid(writer, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    for (int fd : { ready[0], ready[1], hold[0], hold[1] })
        ::close(fd);

    FileSystemManager nextStart(folders);
    // Exactly one file is removed, which also shows that the second instance left it in place when
    // it was destroyed. The document never appears, as no commit ran, and a repeated call finds
    // nothing more to do.
    EXPECT_EQ(nextStart.removeAbandonedTemporaries(), 1);
    EXPECT_FALSE(left[0].exists());
    EXPECT_FALSE(document.exists());
    EXPECT_EQ(nextStart.removeAbandonedTemporaries(), 0);
}

// A damaged journal is trusted only up to its first damaged line, and a line
// is acted on only when its file is still the regular file it recorded.
TEST_F(AtomicWriteTest, ADamagedJournalRemovesNothingItShouldNotAndSaysSo)
{
    tarnvelle::test::TempFolder root, outside;
    const FileSystemManager::Folders folders { root / "docs", root / "config" };
    const auto song = root / "docs/Sessions/Song";
    song.createDirectory();
    const auto target = song.getChildFile("session.json");
    const int gone = pidOfAnEndedProcess();
    // The row of the running writer pairs this with getpid(), so its line names the live test
    // process. The other rows pair it with a pid that has ended.
    const auto start = tarnvelle::TemporaryFileJournal::startOfThisProcess();
    const auto journal = (root / "config").getChildFile(FileSystemManager::temporaryFileJournalName);
    (root / "config").createDirectory();

    struct Case
    {
        const char* what;
        std::function<juce::String(const juce::File& file)> lines; // the journal's text naming `file`
        bool removed;
        // The number of lines the printed message must name; 0 also means that no ".damaged" file
        // may appear beside the journal.
        int setAside;
    };
    // Runs inside the loop and not while the table is built, because the file must already exist
    // for its device and inode to be read.
    const auto sound = [&](const juce::File& file) { return journalLine(file, target, gone, start, identityOf(file)) + "\n"; };
    // Only the first row may delete its file. Garbage followed by a sound line counts as 2 lines
    // set aside: the good line after the damage is not acted on either, and its file stays.
    const Case cases[] = {
        { "a sound line", sound, true, 0 },
        { "a truncated line", [&](const juce::File& file) { return sound(file).substring(0, 60); }, false, 1 },
        { "garbage, then a sound line", [&](const juce::File& file) { return "\x01\xff garbage\n" + sound(file); }, false, 2 },
        { "a line of a writer that runs", [&](const juce::File& file) {
              return journalLine(file, target, (int) ::getpid(), start, identityOf(file)) + "\n"; }, false, 0 },
        { "another file now at the name", [&](const juce::File& file) {
              // Device and inode are made up here, as if the recorded file had gone and the user
              // had saved another under its name.
              return journalLine(file, target, gone, start, ", \"device\": 1, \"inode\": 2") + "\n"; }, false, 0 },
        { "no identity, and content", [&](const juce::File& file) { return journalLine(file, target, gone, start) + "\n"; }, false, 0 },
        { "a path outside the folders", [&](const juce::File&) {
              // This file exists and its identity matches, so only its place outside the manager's
              // folders keeps it from being removed.
              const auto far = outside.file().getChildFile(".abcdefghij");
              return journalLine(far, outside.file().getChildFile("x.json"), gone, start, identityOf(far)) + "\n"; }, false, 0 },
        { "a path with dots", [&](const juce::File& file) {
              // The path leads to the same file by way of "/../Song/", and the identity matches.
              // The line still counts as damaged because of how the path is spelled.
              const auto dotted = song.getFullPathName() + "/../Song/" + file.getFileName();
              return journalLine(file, target, gone, start, identityOf(file)).replace(
                         juce::JSON::toString(file.getFullPathName()), juce::JSON::toString(dotted)) + "\n"; }, false, 1 },
    };
    for (const auto& c : cases)
    {
        const auto file = song.getChildFile(".tvtestfile");
        file.replaceWithText("the user's");
        const auto far = outside.file().getChildFile(".abcdefghij");
        far.replaceWithText("elsewhere");
        journal.replaceWithText(c.lines(file), false, false, "\n");
        // A file set aside in an earlier row would otherwise pass for one of this row.
        journal.getSiblingFile(journal.getFileName() + ".damaged").deleteFile();

        FileSystemManager startUp(folders);
        // Capturing starts after the manager is built, so the text holds only what the removal
        // prints.
        testing::internal::CaptureStdout();
        startUp.removeAbandonedTemporaries();
        const auto said = juce::String(testing::internal::GetCapturedStdout());
        EXPECT_EQ(! file.exists(), c.removed) << c.what;
        EXPECT_EQ(far.loadFileAsString(), "elsewhere") << c.what;
        EXPECT_EQ(journal.getSiblingFile(journal.getFileName() + ".damaged").existsAsFile(), c.setAside > 0) << c.what;
        if (c.setAside > 0)
        {
            EXPECT_TRUE(said.contains(juce::String(c.setAside) + " lines were set aside")) << c.what << ": " << said;
        }
        // This leaves the rows with another file's identity and with none at all. For these the
        // message must name the file that was kept.
        if (! c.removed && c.setAside == 0 && juce::String(c.what) != "a line of a writer that runs"
            && juce::String(c.what) != "a path outside the folders")
        {
            EXPECT_TRUE(said.contains("left \"" + file.getFullPathName() + "\" alone")) << c.what << ": " << said;
        }
        file.deleteFile();
    }

    // A link where the temporary was recorded stays a link, and what it
    // points to stays as it was.
    const auto pointedTo = outside.file().getChildFile("precious.wav");
    pointedTo.replaceWithText("precious");
    const auto link = song.getChildFile(".tvlinkfile");
    // The order matters: the identity is taken while the name is still a regular file, and only
    // then does a link take its place.
    link.replaceWithText("");
    journal.replaceWithText(journalLine(link, target, gone, start, identityOf(link)) + "\n", false, false, "\n");
    link.deleteFile();
    ASSERT_EQ(::symlink(pointedTo.getFullPathName().toRawUTF8(), link.getFullPathName().toRawUTF8()), 0);
    FileSystemManager startUp(folders);
    EXPECT_EQ(startUp.removeAbandonedTemporaries(), 0);
    EXPECT_TRUE(link.isSymbolicLink());
    EXPECT_EQ(pointedTo.loadFileAsString(), "precious");
}

// Any name the file system takes can be written (the temporary's name is
// short whatever the target's); a longer name or path is refused as what it
// is, and so is a folder that cannot be made.
TEST_F(AtomicWriteTest, LongNamesAreWrittenUpToWhatTheFileSystemTakesAndRefusedAsTooLongPastIt)
{
    const auto folder = target("long");
    folder.createDirectory();
    for (const int length : { 243, 255 })
    {
        // Five characters go to ".json", so the whole name has 243 or 255 bytes. At 255 nothing
        // could be added to it, so a temporary named by extending the target's name would not fit.
        const auto file = folder.getChildFile(juce::String::repeatedString("n", length - 5) + ".json");
        ASSERT_TRUE((bool) files.writeFileAtomic(file.getFullPathName(), bytesOf("one"), sha256Of("one"))["success"]) << length;
        const auto id = begin(file, 3, sha256Of("two"));
        ASSERT_TRUE((bool) files.appendAtomicWriteChunk(id, 0, standardBase64(bytesOf("two")))["success"]) << id;
        ASSERT_TRUE((bool) files.commitAtomicWrite(id)["success"]) << length;
        EXPECT_EQ(file.loadFileAsString(), "two");
    }

    // 251 and 5 make 256 bytes, one more than a name may have.
    const auto tooLongName = folder.getChildFile(juce::String::repeatedString("n", 251) + ".json").getFullPathName();
    juce::String tooLongPath = folder.getFullPathName();
    // Each step adds a slash and 200 letters, so every folder name is short enough by itself and
    // only the length of the whole path, over 4095, is wrong.
    while (tooLongPath.length() < 4100)
        tooLongPath << "/" << juce::String::repeatedString("p", 200);
    tooLongPath << "/x.json";
    const std::pair<juce::String, juce::String> refused[] = {
        { tooLongName, "Atomic write target name is too long: \"nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn...\" has 256 bytes, at most 255" },
        { tooLongPath, "Atomic write target path is too long: " + juce::String(tooLongPath.length()) + " bytes, at most 4095" },
    };
    for (const auto& [path, error] : refused)
    {
        EXPECT_EQ(files.writeFileAtomic(path, bytesOf("x"), sha256Of("x"))["error"].toString(), error);
        EXPECT_EQ(files.beginAtomicWrite(path, 1, sha256Of("x"))["error"].toString(), error);
    }

    const auto made = files.ensureDir(tooLongPath);
    EXPECT_FALSE((bool) made["success"]);
    // Only the two ends of the message are compared: the folder where the path begins, and the
    // system's own text for the error.
    EXPECT_TRUE(made["error"].toString().startsWith("Cannot create folder " + folder.getFullPathName())) << made["error"].toString();
    EXPECT_TRUE(made["error"].toString().endsWith("File name too long")) << made["error"].toString();
}

// A commit never replaces a target that another writer changed after the
// write began: it answers that, and the other writer's content stays.
TEST_F(AtomicWriteTest, ACommitLeavesATargetThatAnotherWriterChangedSinceTheBeginAndSaysSo)
{
    const auto file = target("shared/session.json");
    file.getParentDirectory().createDirectory();
    // The first pass has the other writer replace a file that was there at begin; the second has
    // it create one where there was none. Both count as a change.
    for (const bool existedBefore : { true, false })
    {
        file.deleteFile();
        if (existedBefore)
            file.replaceWithText("before");
        const auto id = begin(file, 4, sha256Of("mine"));
        ASSERT_TRUE((bool) files.appendAtomicWriteChunk(id, 0, standardBase64(bytesOf("mine")))["success"]);

        // A manager of its own plays the other process; a second begin on the same manager would
        // drop the first write instead.
        FileSystemManager otherProcess;
        ASSERT_TRUE((bool) otherProcess.writeFileAtomic(file.getFullPathName(), bytesOf("theirs"), sha256Of("theirs"))["success"]);

        const auto committed = files.commitAtomicWrite(id);
        EXPECT_FALSE((bool) committed["success"]) << existedBefore;
        EXPECT_EQ(committed["error"].toString(),
                  "Atomic write target was changed by another writer since this write began; it was not replaced");
        EXPECT_EQ(file.loadFileAsString(), "theirs");
        // The refused commit has to clear away its own temporary too.
        EXPECT_TRUE(temporariesBeside(file).isEmpty());
    }
}
