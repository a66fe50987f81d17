// Bad input through the "fs." methods: things that are not regular files,
// addresses that are not web addresses, paths that cannot be made and paths
// with "." or ".." components. Each refusal answers a sentence and leaves
// the files as they were.
#include "services/FileServiceCommands.h"
#include "tests/services/FifoWithWriter.h"
#include "tests/services/ServicesTestSupport.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace tarnvelle::test;
using tarnvelle::FileServiceCommands;

namespace
{
// The returned var holds a counted reference to the new DynamicObject, so the object lives as long
// as some var refers to it and must not be deleted by hand.
juce::var object(std::initializer_list<std::pair<const char*, juce::var>> members)
{
    auto* o = new juce::DynamicObject();
    for (auto& [name, value] : members)
        o->setProperty(name, value);
    return juce::var(o);
}

// Lists files and folders directly below the folder, not deeper. A directory left behind by a
// refused call therefore shows up by name. The names are sorted, with case significant, because
// the order of a directory scan is not defined and the tests compare whole lists.
juce::StringArray namesIn(const juce::File& folder)
{
    juce::StringArray names;
    for (auto& child : folder.findChildFiles(juce::File::findFilesAndDirectories, false, "*"))
        names.add(child.getFileName());
    names.sort(false);
    return names;
}

// lstat does not follow symbolic links, so a link to a pipe does not count as one. A path that
// does not exist answers false as well.
bool isPipe(const juce::File& file)
{
    struct stat info {};
    return ::lstat(file.getFullPathName().toRawUTF8(), &info) == 0 && S_ISFIFO(info.st_mode);
}

// One call through the command table. The error is compared in the pipe and device test; the test
// of failed writes leaves it empty and looks at "success" alone.
struct Case
{
    const char* method;
    juce::var params;
    juce::String error;
};

// The members depend on their order: files is built before commands, which is constructed from it,
// and both are destroyed before temp removes the folder they worked in.
class RefusedInput : public ::testing::Test
{
protected:
    juce::var call(const Case& c) const { return commands.call(c.method, c.params); }

    TempFolder temp;
    FileSystemManager files;
    FileServiceCommands commands { files };
};
} // namespace

TEST_F(RefusedInput, NamedPipesAndDevicesAreNeverOpenedForReading)
{
    FifoWithWriter pipe(temp / "in.wav");
    ASSERT_TRUE(pipe.ok());
    const auto kept = temp.write("kept.txt", "kept");
    const auto pipePath = pipe.path().getFullPathName();
    const auto keptPath = kept.getFullPathName();
    // The parent folder "fresh" does not exist. A copy that made folders before looking at its
    // source would leave it behind, and the listing at the end would show a third name.
    const auto fresh = (temp / "fresh/out.wav").getFullPathName();
    const auto isAPipe = "\"" + pipePath + "\" is a named pipe, not a regular file.";
    const juce::String isADevice = "\"/dev/null\" is a device, not a regular file.";

    // The pipe is tried against an existing destination and against a new one, since either could
    // take its own path through the copy. The upload names a port where a connection should fail,
    // so getting the pipe message instead shows that the source is examined first. /dev/null can
    // be opened and reads as empty: without the check, reading it would succeed and copying it
    // would empty kept.txt.
    const Case cases[] = {
        { "fs.readFile", object({ { "path", pipePath } }), isAPipe },
        { "fs.readFileBase64", object({ { "path", pipePath } }), isAPipe },
        { "fs.copyFile", object({ { "sourcePath", pipePath }, { "destPath", keptPath } }), isAPipe },
        { "fs.copyFile", object({ { "sourcePath", pipePath }, { "destPath", fresh } }), isAPipe },
        { "fs.copyFileIfDifferent", object({ { "sourcePath", pipePath }, { "destPath", keptPath } }), isAPipe },
        { "fs.uploadFile", object({ { "localPath", pipePath }, { "url", "http://127.0.0.1:1/x" } }), isAPipe },
        { "fs.readFile", object({ { "path", "/dev/null" } }), isADevice },
        { "fs.copyFile", object({ { "sourcePath", "/dev/null" }, { "destPath", keptPath } }), isADevice },
    };

    for (auto& c : cases)
    {
        const auto result = call(c);
        EXPECT_FALSE((bool) result["success"]) << c.method;
        EXPECT_EQ(result["error"].toString(), c.error) << c.method;
    }

    EXPECT_EQ(kept.loadFileAsString(), "kept");
    EXPECT_TRUE(isPipe(pipe.path()));
    EXPECT_EQ(namesIn(temp.file()), juce::StringArray({ "in.wav", "kept.txt" }));
}

TEST_F(RefusedInput, APipeAsTheDestinationIsReplacedNeverHashed)
{
    // Same size as the empty source, so an unchecked comparison would hash
    // (open and read) the pipe.
    FifoWithWriter pipe(temp / "out.bin");
    ASSERT_TRUE(pipe.ok());
    const auto empty = temp.write("empty.bin", "");

    const auto result = files.copyFileIfDifferent(empty.getFullPathName(), pipe.path().getFullPathName());
    EXPECT_TRUE((bool) result["success"]);
    EXPECT_TRUE((bool) result["copied"]);
    // existsAsFile() is true for whatever exists and is not a directory, a pipe included. The
    // isPipe() check that follows is what proves the replacement.
    EXPECT_TRUE(pipe.path().existsAsFile());
    EXPECT_FALSE(isPipe(pipe.path()));
}

TEST_F(RefusedInput, TransfersTakeOnlyWebAddresses)
{
    const auto victim = temp.write("victim.txt", "precious");
    const auto upload = temp.write("upload.bin", "upload bytes");
    const auto victimUrl = "file://" + victim.getFullPathName();
    const auto destination = (temp / "fresh/down.bin").getFullPathName();

    // Covers another scheme in two letter cases, a bare number, nothing at all, a missing host, a
    // missing scheme and a space inside the address. The address is quoted in the error exactly as
    // given, so the empty one must end in a pair of quotes with nothing between them.
    const juce::String refused[] = { victimUrl, "FILE://" + victim.getFullPathName(), "100", "", "ftp://127.0.0.1:1/x",
                                     "http://", "http:///etc/passwd", "//127.0.0.1:1/x", "127.0.0.1:1/x",
                                     "javascript:1", "http://127.0.0.1:1/a b" };
    for (auto& url : refused)
    {
        const auto expected = "Only http and https addresses can be transferred: \"" + url + "\"";
        const auto down = commands.call("fs.downloadFile", object({ { "url", url }, { "destPath", destination } }));
        EXPECT_FALSE((bool) down["success"]) << url;
        EXPECT_EQ(down["error"].toString(), expected) << url;
        const auto up = commands.call("fs.uploadFile", object({ { "localPath", upload.getFullPathName() }, { "url", url } }));
        EXPECT_FALSE((bool) up["success"]) << url;
        EXPECT_EQ(up["error"].toString(), expected) << url;
    }

    // A local file is neither copied into the destination nor overwritten by an upload.
    const auto copied = files.downloadFile("file://" + upload.getFullPathName(), victim.getFullPathName());
    EXPECT_FALSE((bool) copied["success"]);
    EXPECT_EQ(victim.loadFileAsString(), "precious");
    EXPECT_EQ(upload.loadFileAsString(), "upload bytes");
    EXPECT_EQ(namesIn(temp.file()), juce::StringArray({ "upload.bin", "victim.txt" }));

    // Both schemes in any letter case get as far as connecting.
    for (auto* url : { "https://127.0.0.1:1/x", "HTTP://127.0.0.1:1/x" })
    {
        // Nothing is expected to listen on port 1, so the connection error is the sign that the
        // address passed the scheme check. A refused scheme would give the other sentence.
        EXPECT_EQ(files.downloadFile(url, destination)["error"].toString(), "Failed to connect to URL") << url;
        EXPECT_EQ(files.uploadFile(upload.getFullPathName(), url, "x")["error"].toString(), "Failed to connect to upload URL") << url;
    }
    // The downloads just above were aimed at fresh/down.bin and got past the address check, so
    // this also covers a folder made for a transfer that then failed.
    EXPECT_FALSE((temp / "fresh").exists());
}

TEST_F(RefusedInput, AnUploadRedirectedToALocalFileWritesNothing)
{
    const auto victim = temp.write("victim.txt", "precious");
    const auto upload = temp.write("upload.bin", "upload bytes");
    // Status 307 asks the client to repeat the same method and body at the new location. Following
    // it blindly would send the upload to the victim's path, which a 302 would not test as
    // directly.
    LoopbackHttpServer server([&](const HttpRequest&, juce::StreamingSocket& client)
    {
        const juce::String answer = "HTTP/1.1 307 Temporary Redirect\r\nLocation: file://" + victim.getFullPathName()
                                    + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        client.write(answer.toRawUTF8(), (int) answer.getNumBytesAsUTF8());
    });

    const auto result = files.uploadFile(upload.getFullPathName(), server.baseUrl() + "/u", "text/plain");
    EXPECT_FALSE((bool) result["success"]);
    // The redirect itself is reported as the final answer, which shows that it was not followed.
    EXPECT_EQ((int) result["statusCode"], 307);
    EXPECT_EQ(victim.loadFileAsString(), "precious");
}

TEST_F(RefusedInput, FailedWritesTakeAwayTheFoldersTheyMade)
{
    // "made" and "deeper" can be created, the 300-byte name cannot.
    const auto deep = (temp / "made/deeper").getFullPathName() + "/" + juce::String::repeatedString("x", 300) + "/file.txt";
    const auto source = temp.write("source.txt", "source");
    // The digest, and the size of 3 given to the staged write, fit the contents "abc". The atomic
    // cases therefore cannot fail over a mismatch and have to fail over the path.
    const auto sha = sha256Of("abc");

    const Case cases[] = {
        { "fs.writeFile", object({ { "path", deep }, { "contents", "x" } }), {} },
        { "fs.writeFileBase64", object({ { "path", deep }, { "base64", "YWJj" } }), {} },
        { "fs.ensureDir", object({ { "path", deep } }), {} },
        { "fs.copyFile", object({ { "sourcePath", source.getFullPathName() }, { "destPath", deep } }), {} },
        { "fs.copyFileIfDifferent", object({ { "sourcePath", source.getFullPathName() }, { "destPath", deep } }), {} },
        { "fs.renameFile", object({ { "sourcePath", source.getFullPathName() }, { "destPath", deep } }), {} },
        { "fs.writeFileAtomic", object({ { "path", deep }, { "contents", "abc" }, { "sha256", sha } }), {} },
        { "fs.beginAtomicWrite", object({ { "path", deep }, { "expectedBytes", 3 }, { "sha256", sha } }), {} },
        { "fs.downloadFile", object({ { "url", "http://127.0.0.1:1/x" }, { "destPath", deep } }), {} },
    };

    for (auto& c : cases)
    {
        EXPECT_FALSE((bool) call(c)["success"]) << c.method;
        // The folder is deleted after the check, so leftovers of one method are not blamed on the
        // next.
        EXPECT_FALSE((temp / "made").exists()) << c.method << " left the folders it made";
        (temp / "made").deleteRecursively();
    }
    // Matters most for the rename: when the destination cannot be made, the source has to stay
    // where it was with its contents.
    EXPECT_EQ(source.loadFileAsString(), "source");

    // A write that succeeds keeps the folders it made.
    EXPECT_TRUE((bool) files.writeFile((temp / "made/deeper/ok.txt").getFullPathName(), "ok")["success"]);
    EXPECT_TRUE((temp / "made/deeper/ok.txt").existsAsFile());
}

TEST_F(RefusedInput, AtomicWritesRefuseDotComponentsAsWritten)
{
    const auto root = temp.file().getFullPathName();
    // Digest and length are correct for the block, which leaves the path as the one reason to
    // refuse.
    const auto sha = sha256Of("abc");
    const auto block = bytesOf("abc");

    // The framework would fold each of these into a path inside the allowed folder.
    for (auto path : { root + "/./doc.json", root + "/sub/../doc.json", root + "/sub/.." })
    {
        EXPECT_EQ(files.writeFileAtomic(path, block, sha)["error"].toString(),
                  "Atomic write target is outside Tarnvelle data directories") << path;
        EXPECT_EQ(files.beginAtomicWrite(path, 3, sha)["error"].toString(),
                  "Atomic write target is outside Tarnvelle data directories") << path;
    }
    // Not even "sub" may have been created on the way to the refusal, and the refused
    // beginAtomicWrite() calls must not leave a write counted as open.
    EXPECT_TRUE(namesIn(temp.file()).isEmpty());
    EXPECT_EQ(files.openAtomicWriteCountForTesting(), 0);

    // Registration follows the same rule as writing: a root with a "." or ".." component is not
    // added, whether it is absolute or starts at the home folder.
    files.registerAllowedWriteRoot("/srv/tarnvelle-test/./project");
    files.registerAllowedWriteRoot("~/Music/../Documents");
    EXPECT_TRUE(files.allowedWriteRoots().isEmpty());
}
