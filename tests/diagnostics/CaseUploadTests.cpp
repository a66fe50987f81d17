/*
 * Checks how a project file is packed as a gzip archive beside a breadcrumbs file for upload, and
 * how such files are deleted again. Each packing test writes a project into its own temporary
 * folder, calls prepare, and compares the returned status or error with what is on disk. Calls go
 * through a helper thread because prepare refuses the message thread. The last test covers the
 * checks on ids and project paths, including a symbolic link into the configuration folder.
 */
#include "bridge/commands/DiagnosticCommands.h"
#include "diagnostics/CaseUpload.h"
#include "platform/AppFolders.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <thread>

using tarnvelle::test::TempFolder;
namespace caseupload = tarnvelle::caseupload;

namespace
{
// prepare refuses the message thread, as the bridge's lanes never are.
juce::var prepareOffThread(const juce::File& project, const juce::File& out, const juce::String& stem, juce::int64 maxBytes)
{
    juce::var result;
    // The lambda captures everything by reference. Joining before the return keeps those
    // references valid and makes the result complete when it is read.
    std::thread([&] { result = caseupload::prepare(project, out, stem, maxBytes, juce::JSON::parse("{\"schema\": 2}")); }).join();
    return result;
}

juce::MemoryBlock sessionBytes(size_t size)
{
    // Compressible but not trivially: numbered lines.
    juce::MemoryOutputStream out;
    // The loop stops at the first line that reaches the size, so the text may run slightly over.
    // Track names repeat every 97 lines, which gives the compressor something to work with.
    for (int i = 0; out.getDataSize() < size; ++i)
        out << "{\"track\": " << i << ", \"name\": \"Track " << (i % 97) << "\"}\n";
    // Cuts off the overshoot, so the block has exactly the requested size, even in the middle of a
    // line.
    juce::MemoryBlock block(out.getData(), size);
    return block;
}
} // namespace

TEST(CaseUpload, ASessionIsPreparedAsAGzipThatUnpacksToItsBytes)
{
    TempFolder dir;
    const auto project = dir.file().getChildFile("session.json");
    // 5 MiB is 5242880 bytes, well below the limit of 10000000 passed to prepare, so size cannot
    // be the cause of a failure.
    const auto bytes = sessionBytes(5 * 1024 * 1024);
    ASSERT_TRUE(project.replaceWithData(bytes.getData(), bytes.getSize()));
    const auto out = dir.file().getChildFile("case-uploads");

    // Called straight from the test, on the thread that counts as the message thread, so it must
    // be refused.
    EXPECT_EQ(caseupload::prepare(project, out, "case-a", 10000000, {})["error"].toString(), "message_thread");
    const auto result = prepareOffThread(project, out, "case-a", 10000000);
    ASSERT_EQ(result["status"].toString(), "ready") << juce::JSON::toString(result);
    const juce::File archive(result["tvsPath"].toString());
    EXPECT_EQ(archive, out.getChildFile("case-a.tvs.gz"));
    EXPECT_EQ(juce::File(result["breadcrumbsPath"].toString()), out.getChildFile("case-a.breadcrumbs.json"));
    // The reported size is that of the compressed archive, not of the session.
    EXPECT_EQ((juce::int64) result["tvsBytes"], archive.getSize());
    EXPECT_FALSE(out.getChildFile("case-a.breadcrumbs.json").loadFileAsString().containsChar('\r'));

    juce::FileInputStream compressed(archive);
    // The false means the decompressor does not own its source, which is a local object and must
    // not be deleted by it.
    juce::GZIPDecompressorInputStream gunzip(&compressed, false, juce::GZIPDecompressorInputStream::gzipFormat);
    juce::MemoryBlock unpacked;
    gunzip.readIntoMemoryBlock(unpacked);
    EXPECT_EQ(unpacked, bytes);
}

TEST(CaseUpload, RefusalsLeaveNoArchive)
{
    TempFolder dir;
    const auto project = dir.file().getChildFile("big.tvs");
    // Random bytes hardly compress, so the 3 MiB of noise stay far above the cap of 100000. The
    // fixed seed gives the same bytes on every run.
    juce::Random random(7);
    juce::MemoryBlock noise(3 * 1024 * 1024);
    random.fillBitsRandomly(noise.getData(), noise.getSize());
    ASSERT_TRUE(project.replaceWithData(noise.getData(), noise.getSize()));
    const auto out = dir.file().getChildFile("case-uploads");

    const auto tooLarge = prepareOffThread(project, out, "case-b", 100000);
    EXPECT_EQ(tooLarge["status"].toString(), "too_large");
    EXPECT_GT((juce::int64) tooLarge["tvsBytes"], 100000);
    EXPECT_LT((juce::int64) tooLarge["tvsBytes"], 1000000); // stopped soon after the cap
    // The output had already grown past the cap when packing stopped, so the partial archive has
    // to be gone.
    EXPECT_FALSE(out.getChildFile("case-b.tvs.gz").exists());

    struct Case
    {
        juce::File project;
        juce::String stem;
        juce::int64 maxBytes;
        const char* error;
    };
    // Each row has a single fault to report. The limit of 10 bytes is also far too small for the
    // noise file, so getting invalid_stem shows that the name is checked before any packing.
    for (const auto& c : { Case { project, "case-b", 0, "invalid_max_bytes" }, Case { project, "case/b", 10, "invalid_stem" },
                           Case { dir.file().getChildFile("missing.tvs"), "case-b", 10, "project_not_found" } })
        EXPECT_EQ(prepareOffThread(c.project, out, c.stem, c.maxBytes)["error"].toString(), c.error);

    // A session that shrinks while it is copied is not a copy of it.
    caseupload::setPieceHookForTesting([&](juce::int64 bytesRead) {
        // After 64 KiB have been read, the file is cut to 70000 bytes. Only 4464 more bytes can
        // follow, far short of the 3145728 it had at the start.
        if (bytesRead == 65536)
            ::truncate(project.getFullPathName().toRawUTF8(), 70000);
    });
    // The limit is far above the file's size, so too_large cannot hide the read failure.
    EXPECT_EQ(prepareOffThread(project, out, "case-c", 100000000)["error"].toString(), "project_unreadable");
    // The hook refers to locals of this test, so it must be removed before they go out of scope.
    caseupload::setPieceHookForTesting({});
    EXPECT_FALSE(out.getChildFile("case-c.tvs.gz").exists());
}

TEST(CaseUpload, DiscardDeletesOnlyFilesDirectlyInTheFolder)
{
    TempFolder dir;
    const auto out = dir.file().getChildFile("case-uploads");
    out.createDirectory();
    const auto a = out.getChildFile("case-x.tvs.gz"), b = out.getChildFile("case-x.breadcrumbs.json");
    a.replaceWithText("a");
    b.replaceWithText("b");
    const auto outside = dir.file().getChildFile("keep.txt");
    outside.replaceWithText("keep");
    out.getChildFile("sub").createDirectory();
    out.getChildFile("sub/inner.txt").replaceWithText("inner");

    // The first five paths must be left alone: an absolute path elsewhere, a bare name, a file
    // beside the folder, one in a subfolder, and one that climbs out with "..". Only the last two
    // lie directly in the folder, hence the count of 2.
    juce::StringArray paths { "/etc/passwd", "x", outside.getFullPathName(), out.getChildFile("sub/inner.txt").getFullPathName(),
                              out.getFullPathName() + "/../keep.txt", a.getFullPathName(), b.getFullPathName() };
    EXPECT_EQ(caseupload::discard(out, paths), 2);
    EXPECT_FALSE(a.exists());
    EXPECT_FALSE(b.exists());
    EXPECT_TRUE(outside.existsAsFile());
    EXPECT_TRUE(out.getChildFile("sub/inner.txt").existsAsFile());
    EXPECT_TRUE(juce::File("/etc/passwd").existsAsFile());
}

TEST(CaseUpload, IdsAndProjectPathsAreChecked)
{
    EXPECT_TRUE(caseupload::isSafeId("case_1-A"));
    // An empty id, a slash, a dot and a space are each refused; the dot matters because the id
    // becomes part of a file name.
    for (auto* bad : { "", "a/b", "a.b", "a b" })
        EXPECT_FALSE(caseupload::isSafeId(bad)) << bad;
    EXPECT_TRUE(caseupload::isSafeId(juce::String::repeatedString("a", 128)));
    // 128 characters is the longest accepted id, and one more is refused.
    EXPECT_FALSE(caseupload::isSafeId(juce::String::repeatedString("a", 129)));

    TempFolder dir;
    const auto config = tarnvelle::appfolders::configurationFolder();
    config.createDirectory();
    const auto link = dir.file().getChildFile("linked");
    // Makes a link in the temporary folder that leads to the configuration folder, for the last
    // check.
    config.createSymbolicLink(link, true);
    using tarnvelle::commands::DiagnosticCommands;
    // The .tvs extension counts in any letter case, while a JSON file must be named session.json.
    EXPECT_TRUE(DiagnosticCommands::isCaseProjectFile(dir.file().getChildFile("song.TVS")));
    EXPECT_TRUE(DiagnosticCommands::isCaseProjectFile(dir.file().getChildFile("SESSION.JSON")));
    EXPECT_FALSE(DiagnosticCommands::isCaseProjectFile(dir.file().getChildFile("notes.json")));
    EXPECT_FALSE(DiagnosticCommands::isCaseProjectFile(config.getChildFile(".auth.json")));
    EXPECT_FALSE(DiagnosticCommands::isCaseProjectFile(config.getChildFile("Sessions/a.tvs")));
    // The path looks harmless as text, so the check has to follow the link. The test never creates
    // a.tvs, so the folder part must resolve even when the file itself is absent.
    EXPECT_FALSE(DiagnosticCommands::isCaseProjectFile(link.getChildFile("a.tvs")));
}
