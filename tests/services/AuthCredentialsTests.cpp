/*
 * Runs AuthManager against real files in temporary folders and checks both what it leaves on disk
 * and what it reads back. The fixture tests share one pattern: put files in place, directly or
 * through saveAuth and clearAuth, then compare the reply of getStoredAuth with the files that
 * remain. The last test instead builds its manager with default folders, runs a whole sign-in
 * against the fake programs, and then searches the captured output and the home folder for marker
 * values.
 */
#include "services/AuthManager.h"

#include "tests/services/AccountTestSupport.h"
#include "tests/support/MessageLoop.h"
#include "tests/support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace tarnvelle::test;

namespace
{
// lstat describes the entry itself, so a symbolic link reports its own mode and not its target's.
// If the call fails, the zeroed struct gives 0, which equals none of the expected modes, so a
// missing file fails the check.
int modeOf(const juce::File& file)
{
    struct stat info {};
    ::lstat(file.getFullPathName().toRawUTF8(), &info);
    // The mask drops the file type bits: a regular file with st_mode 0100600 gives 0600.
    return (int) (info.st_mode & 0777);
}

juce::var object(const juce::String& json)
{
    return juce::JSON::parse(json);
}

struct CredentialsFixture : ::testing::Test
{
    // Order matters: the two paths are built from folders and auth from the paths. Destruction
    // runs in reverse, so the manager goes before its folders.
    TempFolder folders;
    juce::File config = folders / "config/Tarnvelle Pro";
    juce::File docs = folders / "docs/Tarnvelle Pro";
    AuthManager auth { config, docs };
};
} // namespace

TEST_F(CredentialsFixture, SavedCredentialsAreWrittenPrivatelyAndReadBack)
{
    ASSERT_TRUE((bool) auth.saveAuth(object(R"({"userId": "u1", "email": "a@b.c", "extra": 1})"))["success"]);

    const auto file = auth.credentialsFile();
    EXPECT_EQ(modeOf(file), 0600);
    EXPECT_EQ(modeOf(config), 0700);
    const auto text = file.loadFileAsString();
    EXPECT_TRUE(text.contains("\r\n"));
    const auto stored = juce::JSON::parse(text);
    auto* members = stored.getDynamicObject();
    ASSERT_NE(members, nullptr);
    juce::StringArray keys;
    for (const auto& p : members->getProperties())
        keys.add(p.name.toString());
    // StringArray compares in order, so this pins the layout of the file too. The unknown "extra"
    // is dropped, and the members the caller left out are still written, tokenExpiresAt as 0.
    EXPECT_EQ(keys, juce::StringArray({ "userId", "email", "displayName", "refreshToken", "idToken", "tokenExpiresAt" }));
    EXPECT_EQ((int) stored["tokenExpiresAt"], 0);

    const auto read = auth.getStoredAuth();
    EXPECT_TRUE((bool) read["authenticated"]);
    EXPECT_EQ(read["userId"].toString(), "u1");
    EXPECT_EQ(read["email"].toString(), "a@b.c");
    EXPECT_EQ(read["displayName"].toString(), "");
    EXPECT_FALSE(read.hasProperty("canChangePassword"));

    // An explicit false has to survive the round trip, while the first save, which never gave the
    // member, must not produce one. Readers can therefore tell "no" from "not known".
    auth.saveAuth(object(R"({"userId": "u1", "canChangePassword": false})"));
    const auto again = auth.getStoredAuth();
    ASSERT_TRUE(again.hasProperty("canChangePassword"));
    EXPECT_FALSE((bool) again["canChangePassword"]);
    // No temporary file is left beside it.
    EXPECT_EQ(config.findChildFiles(juce::File::findFiles, false, "*", juce::File::FollowSymlinks::no).size(), 1);
}

TEST_F(CredentialsFixture, DocumentsCopyMovesToTheConfigurationFolder)
{
    docs.createDirectory();
    auth.legacyCredentialsFile().replaceWithText("{\n  \"userId\": \"old\",\n  \"email\": \"e\"\n}");

    // This read is what triggers the move; nothing else in the test asks for it.
    const auto read = auth.getStoredAuth();
    EXPECT_TRUE((bool) read["authenticated"]);
    EXPECT_EQ(read["userId"].toString(), "old");
    EXPECT_FALSE(auth.legacyCredentialsFile().exists());
    // Only the two original members are present, so the move does not fill in defaults as a save
    // does. The line ends are \r\n because replaceWithText converts \n that way by default.
    EXPECT_EQ(auth.credentialsFile().loadFileAsString(), "{\r\n  \"userId\": \"old\",\r\n  \"email\": \"e\"\r\n}");
    EXPECT_EQ(modeOf(auth.credentialsFile()), 0600);
    EXPECT_TRUE((bool) auth.getStoredAuth()["authenticated"]);
}

TEST_F(CredentialsFixture, ALinkAtTheTargetIsReplacedNotWrittenThrough)
{
    const auto outside = folders.write("outside.txt", "keep");
    config.createDirectory();
    // The folder has to exist before the link can be made in it; the second argument lets the link
    // replace an existing entry.
    outside.createSymbolicLink(auth.credentialsFile(), true);

    // A link is not read as credentials either.
    EXPECT_FALSE((bool) auth.getStoredAuth()["authenticated"]);
    ASSERT_TRUE((bool) auth.saveAuth(object(R"({"userId": "u"})"))["success"]);
    EXPECT_EQ(outside.loadFileAsString(), "keep");
    // The save must replace the directory entry itself. Writing through the link would have
    // changed "keep" in the outside file and left the link standing.
    EXPECT_FALSE(auth.credentialsFile().isSymbolicLink());
    EXPECT_TRUE((bool) auth.getStoredAuth()["authenticated"]);
}

TEST_F(CredentialsFixture, SignOutStatesAndMalformedFiles)
{
    auth.saveAuth(object(R"({"userId": "u"})"));
    docs.createDirectory();
    // Both copies exist before the sign-out, so clearAuth has to remove each. A documents copy
    // that outlived it could be picked up by a later read, as the move test shows.
    auth.legacyCredentialsFile().replaceWithText("{}");

    ASSERT_TRUE((bool) auth.clearAuth(object(R"({"reason": "expired", "email": "x@y.z"})"))["success"]);
    EXPECT_FALSE(auth.credentialsFile().exists());
    EXPECT_FALSE(auth.legacyCredentialsFile().exists());
    EXPECT_EQ(modeOf(auth.signOutFile()), 0600);
    const auto out = auth.getStoredAuth();
    EXPECT_FALSE((bool) out["authenticated"]);
    const auto reason = out["lastSignOutReason"];
    EXPECT_EQ(reason["code"].toString(), "expired");
    EXPECT_EQ(reason["email"].toString(), "x@y.z");
    // A current time in milliseconds exceeds 32 bits, so the parser delivers it as int64; a string
    // or a floating-point value fails here.
    EXPECT_TRUE(reason["at"].isInt64() || reason["at"].isInt());
    // The bound also catches a wrong unit: a current time in seconds has ten digits and falls far
    // short of it.
    EXPECT_GT((juce::int64) reason["at"], 1600000000000LL);

    ASSERT_TRUE((bool) auth.clearAuth(object("{}"))["success"]);
    // Comparing the whole reply as text proves that the earlier "expired" reason is gone, not
    // merely that the user is signed out.
    EXPECT_EQ(juce::JSON::toString(auth.getStoredAuth(), true), "{\"authenticated\": false}");

    // Malformed files read as signed out and stay until replaced.
    auth.credentialsFile().replaceWithText("{\"userId\": ");
    auth.signOutFile().replaceWithText("[1]");
    EXPECT_EQ(juce::JSON::toString(auth.getStoredAuth(), true), "{\"authenticated\": false}");
    EXPECT_TRUE(auth.credentialsFile().exists());
    // Valid JSON of the wrong shape: the object inside the array must not be taken for the
    // credentials.
    auth.credentialsFile().replaceWithText("[{\"userId\": \"u\"}]");
    EXPECT_FALSE((bool) auth.getStoredAuth()["authenticated"]);
}

TEST_F(CredentialsFixture, FailedWriteKeepsTheOldFileAndStillEndsTheSignOut)
{
    auth.clearAuth(object(R"({"reason": "expired"})"));
    ASSERT_TRUE(auth.signOutFile().existsAsFile());
    // A folder in the file's place makes the rename fail.
    auth.credentialsFile().getChildFile("inside").create();

    EXPECT_FALSE((bool) auth.saveAuth(object(R"({"userId": "u"})"))["success"]);
    // The failed save still removes the sign-out record, so a later read cannot report the old
    // "expired" reason.
    EXPECT_FALSE(auth.signOutFile().exists());
    EXPECT_TRUE(auth.credentialsFile().getChildFile("inside").existsAsFile());
    // Folders are not counted, so zero means that the temporary file of the failed write was
    // cleaned up as well.
    EXPECT_EQ(config.findChildFiles(juce::File::findFiles, false).size(), 0);
}

// Marker tokens go through save, read and a sign-in: only ".auth.json"
// holds them, and nothing printed does.
TEST(CredentialsSecrets, NoSecretReachesOtherFilesOrTheOutput)
{
    FakePrograms fakes;
    FakePrograms::setEnv("FAKE_OAUTH_STEPS", "redirect");
    FakePrograms::setEnv("FAKE_OAUTH_CODE", "CODEMARKER42");
    const auto home = juce::File::getSpecialLocation(juce::File::userHomeDirectory);

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Declared outside the block because the callback fills it while the manager lives and the
    // checks read it afterwards. The manager is destroyed before the capture ends, so anything its
    // destructor prints is searched too.
    juce::var signIn;
    {
        AuthManager auth;
        auth.saveAuth(object(R"({"userId": "u", "refreshToken": "REFRESHMARKER42", "idToken": "IDMARKER42"})"));
        auth.getStoredAuth();
        auth.startGoogleOAuth("client", [&signIn](const juce::var& r) { signIn = r; });
        runMessageLoopUntil([&] { return ! signIn.isVoid(); }, 10000);
    }
    const auto printed = juce::String(testing::internal::GetCapturedStdout()) + testing::internal::GetCapturedStderr();
    // Without a completed sign-in, the searches below would find nothing and prove nothing.
    ASSERT_EQ(signIn["code"].toString(), "CODEMARKER42");
    const auto verifier = signIn["codeVerifier"].toString();
    juce::String state;
    // Only launch entries carry "args"; the state is cut out of the launched address, between
    // "&state=" and the next "&".
    for (const auto& line : fakes.xdgOpenLog())
        if (line.hasProperty("args"))
            state = line["args"][0].toString().fromFirstOccurrenceOf("&state=", false, false).upToFirstOccurrenceOf("&", false, false);
    ASSERT_EQ(state.length(), 22);

    for (const auto& secret : { juce::String("REFRESHMARKER42"), juce::String("IDMARKER42"), juce::String("CODEMARKER42"), verifier, state })
        EXPECT_FALSE(printed.contains(secret)) << secret;

    for (const auto& file : home.findChildFiles(juce::File::findFiles, true, "*", juce::File::FollowSymlinks::no))
    {
        // The credentials file is meant to hold the tokens, and the fakes' folder holds the log
        // with the launched address.
        if (file.getFileName() == ".auth.json" || file.isAChildOf(fakes.folder()))
            continue;
        const auto text = file.loadFileAsString();
        for (const auto& secret : { juce::String("REFRESHMARKER42"), juce::String("IDMARKER42"), juce::String("CODEMARKER42"), verifier })
            EXPECT_FALSE(text.contains(secret)) << file.getFullPathName();
    }
}
