/*
 * Calls FileServiceCommands by method name with JSON parameters and checks both the reply and the
 * files left on disk. Chunked writes run begin, append, commit, tied together by the writeId that
 * begin returns. Failures come in three forms that the tests keep apart: a plain string starting
 * with "error:", an object whose "error" is a text, and an object whose "error" holds a code and a
 * message for parameters of the wrong type.
 */
#include "services/FileServiceCommands.h"
#include "tests/services/ServicesTestSupport.h"

#include <gtest/gtest.h>

using namespace tarnvelle::test;
using tarnvelle::FileServiceCommands;

namespace
{
// Tests often start from "{}" and add members through getDynamicObject. Text that does not parse
// gives a void var, whose getDynamicObject is null, so the literal has to be a valid object.
juce::var params(const juce::String& json)
{
    return juce::JSON::parse(json);
}

class CommandsTest : public ::testing::Test
{
protected:
    juce::String sessionPath(const juce::String& name) const
    {
        return files.sessionsFolder().getChildFile(name).getFullPathName();
    }

    // Must stay ahead of commands, which is constructed from it.
    FileSystemManager files;
    FileServiceCommands commands { files };
};
} // namespace

TEST_F(CommandsTest, WriteFileAtomicTakesBase64WhenPresentAndContentsOtherwise)
{
    const auto target = sessionPath("doc.json");
    auto both = params("{}");
    both.getDynamicObject()->setProperty("path", target);
    both.getDynamicObject()->setProperty("base64", standardBase64(bytesOf("from base64")));
    both.getDynamicObject()->setProperty("contents", "from contents");
    // The hash fits only the base64 payload, so a write that took "contents" would fail the checks
    // as well as leave the wrong text.
    both.getDynamicObject()->setProperty("sha256", sha256Of("from base64"));
    EXPECT_TRUE((bool) commands.call("fs.writeFileAtomic", both)["success"]);
    EXPECT_EQ(juce::File(target).loadFileAsString(), "from base64");

    both.getDynamicObject()->setProperty("base64", "%%%");
    // Undecodable base64 is an error even though usable "contents" are present; there is no
    // falling back. The reply is a bare string, not an object.
    EXPECT_EQ(commands.call("fs.writeFileAtomic", both), juce::var("error: invalid base64 payload for fs.writeFileAtomic"));

    // One parameter object serves all three calls, so both the payload member and the hash have to
    // change before the last one.
    both.getDynamicObject()->removeProperty("base64");
    both.getDynamicObject()->setProperty("sha256", sha256Of("from contents"));
    EXPECT_TRUE((bool) commands.call("fs.writeFileAtomic", both)["success"]);
    EXPECT_EQ(juce::File(target).loadFileAsString(), "from contents");
}

TEST_F(CommandsTest, MissingNumbersReadAsMinusOne)
{
    auto begin = params("{}");
    begin.getDynamicObject()->setProperty("path", sessionPath("x.json"));
    begin.getDynamicObject()->setProperty("sha256", sha256Of("abc"));
    // With expectedBytes absent the size reads as -1 and is refused. Read as 0 it would have
    // looked like a legitimate empty file.
    EXPECT_EQ(commands.call("fs.beginAtomicWrite", begin)["error"].toString(), "Invalid atomic write size or SHA-256");

    begin.getDynamicObject()->setProperty("expectedBytes", 3);
    const auto id = commands.call("fs.beginAtomicWrite", begin)["writeId"].toString();
    auto append = params("{}");
    append.getDynamicObject()->setProperty("writeId", id);
    append.getDynamicObject()->setProperty("base64", standardBase64(bytesOf("abc")));
    // The offset is left out while the chunk has exactly the three bytes announced. Had the
    // missing offset read as 0, this would be a correct first chunk, so the mismatch shows that it
    // reads as -1.
    EXPECT_EQ(commands.call("fs.appendAtomicWriteChunk", append)["error"].toString(),
              "Atomic write chunk offset or size mismatch");
}

TEST_F(CommandsTest, RequestResourcesAreWrittenIntoTheRequestFolder)
{
    auto begin = params("{\"expectedBytes\": 2}");
    begin.getDynamicObject()->setProperty("sha256", sha256Of("{}"));
    auto begun = commands.call("bridge.beginRequestResource", begin);
    ASSERT_TRUE((bool) begun["success"]);
    const juce::File resource(begun["resourceFile"].toString());
    EXPECT_EQ(resource.getParentDirectory(), files.configurationAppFolder().getChildFile("BridgeRequests"));
    // Each question mark stands for exactly one character, which fixes the length of the generated
    // part but not its alphabet.
    EXPECT_TRUE(resource.getFileName().matchesWildcard("request-????????????????????????????????.json", false));
    // Begin only hands out the name; the file appears under it with the commit.
    EXPECT_FALSE(resource.exists());

    auto append = params("{\"offset\": 0}");
    append.getDynamicObject()->setProperty("writeId", begun["writeId"]);
    append.getDynamicObject()->setProperty("base64", standardBase64(bytesOf("{}")));
    EXPECT_TRUE((bool) commands.call("bridge.appendRequestResourceChunk", append)["success"]);
    // The append parameters are reused: commit needs the writeId, and the extra members do not
    // disturb it.
    EXPECT_TRUE((bool) commands.call("bridge.commitRequestResource", append)["success"]);
    EXPECT_EQ(resource.loadFileAsString(), "{}");

    // A refused begin must not hand out a path that the caller might go on to use.
    EXPECT_FALSE(commands.call("bridge.beginRequestResource", params("{}")).hasProperty("resourceFile"));

    // Two levels of escaping: after the C++ literal and the JSON parser, contents is
    // {"method":"x"}. The hash is taken over that decoded text, not over the escaped form.
    auto write = params("{\"contents\": \"{\\\"method\\\":\\\"x\\\"}\"}");
    write.getDynamicObject()->setProperty("sha256", sha256Of("{\"method\":\"x\"}"));
    auto written = commands.call("bridge.writeRequestResource", write);
    ASSERT_TRUE((bool) written["success"]);
    // Each request gets a file of its own, so a later one cannot overwrite an earlier one.
    EXPECT_NE(written["resourceFile"].toString(), resource.getFullPathName());
    EXPECT_EQ(juce::File(written["resourceFile"].toString()).loadFileAsString(), "{\"method\":\"x\"}");
}

TEST_F(CommandsTest, TheFileMethodsAndTheRequestResourceWritesAreAnsweredHere)
{
    EXPECT_EQ(commands.call("fs.getSessionsDir", {})["path"].toString(), files.sessionsFolder().getFullPathName());
    EXPECT_EQ(commands.call("fs.frobnicate", {}), juce::var("error: unknown fs method: fs.frobnicate"));
    for (const char* method : { "fs.readFile", "fs.downloadFile", "bridge.writeRequestResource", "bridge.abortRequestResource" })
        EXPECT_TRUE(FileServiceCommands::handles(method)) << method;
    // The prefix alone does not decide: some "fs." and "bridge." names are not handled, and
    // neither is an unknown one.
    for (const char* method : { "fs.chooseDirectory", "fs.revealInFinder", "fs.frobnicate", "bridge.dispatchResource" })
        EXPECT_FALSE(FileServiceCommands::handles(method)) << method;
}

// A NUL byte never reaches the service: the framework's JSON parser refuses
// the whole request text, so no truncated path can stand in for the real one.
TEST(FileServiceRequests, ARequestWithANulByteDoesNotParse)
{
    EXPECT_TRUE(juce::JSON::parse("{\"path\": \"/tmp/a\\u0000b\"}").isVoid());
    EXPECT_TRUE(juce::JSON::parse("{\"path\": \"/tmp/a\\u0041b\"}").isObject());
}

TEST_F(CommandsTest, WrongTypedParametersAreRefusedByNameBeforeAnythingRuns)
{
    const auto target = sessionPath("typed.txt");
    struct Case
    {
        const char* method;
        juce::String json;
        // Compared as a prefix, so the last two rows pin only the name of the parameter and leave
        // the rest of the wording open.
        const char* message;
    };
    // "3 bytes" must not be read as 3. An explicit negative offset is refused here as a validation
    // error, whereas a missing one reads as -1 and is left to the service. The target path is
    // pasted into the JSON unescaped, so it must hold no quotes or backslashes.
    const Case cases[] = {
        { "fs.writeFile", R"({"path": {"a": 1}, "contents": "x"})", "path must be a string" },
        { "fs.writeFile", R"({"path": ")" + target + R"(", "contents": [1, 2]})", "contents must be a string" },
        { "fs.copyFile", R"({"sourcePath": [], "destPath": ")" + target + R"("})", "sourcePath must be a string" },
        { "fs.beginAtomicWrite", R"({"path": ")" + target + R"(", "expectedBytes": "3 bytes"})", "expectedBytes" },
        { "fs.appendAtomicWriteChunk", R"({"writeId": "w", "offset": -7, "base64": ""})", "offset" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.json);
        const auto reply = commands.call(c.method, params(c.json));
        EXPECT_EQ(reply["error"]["code"].toString(), "VALIDATION");
        EXPECT_TRUE(reply["error"]["message"].toString().startsWith(c.message)) << reply["error"]["message"].toString();
        // Checked for each row, so a refusal that came only after the file had been created would
        // still fail.
        EXPECT_FALSE(juce::File(target).exists());
    }
}
