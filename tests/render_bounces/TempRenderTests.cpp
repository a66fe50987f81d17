// The temporary renders folder: own names, safe deletion, the in-use marks,
// deferred deletes and the private folder in the shared temporary folder.
#include "render/BounceCommands.h"
#include "render/TempRender.h"
#include "tests/support/JsonValues.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace tarnvelle;
using namespace tarnvelle::test;

// Each numbered slot must hold at least one digit and nothing but digits: one slot after "mix_",
// exactly two after "region_". So "region_3" fails for having one number, "region_1_2_3" for
// having three, and "region_5_" for an empty second slot. Case counts, down to the extension, and
// nothing may follow ".wav".
TEST(RenderNames, OnlyTheTwoExactPatternsAreOwn)
{
    struct Case { const char* name; bool own; };
    const Case cases[] = {
        { "tarnvelle_bounce_mix_1702461234567.wav", true },
        { "tarnvelle_bounce_mix_0.wav", true },
        { "tarnvelle_bounce_mix_.wav", false },
        { "tarnvelle_bounce_mix_12a4.wav", false },
        { "tarnvelle_bounce_region_3_1702461234567.wav", true },
        { "tarnvelle_bounce_region_3.wav", false },
        { "tarnvelle_bounce_region_1_2_3.wav", false },
        { "tarnvelle_bounce_region__5.wav", false },
        { "tarnvelle_bounce_region_5_.wav", false },
        { "TARNVELLE_BOUNCE_MIX_1.wav", false },
        { "tarnvelle_bounce_mix_1.WAV", false },
        { "tarnvelle_bounce_mix_1.wav.partial", false },
        { "notes.txt", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(temprender::isOwnRenderName(c.name), c.own) << c.name;
}

struct RendersFolder : ::testing::Test
{
    juce::File folder = temprender::ensureDirectory();
    juce::File render = folder.getChildFile("tarnvelle_bounce_mix_1.wav");

    void SetUp() override
    {
        ASSERT_NE(folder, juce::File());
        ASSERT_EQ(folder, temprender::directory());
        ASSERT_TRUE(render.replaceWithText("x"));
    }
    // Removes the parent as well, because some tests put files beside the renders folder.
    void TearDown() override { folder.getParentDirectory().deleteRecursively(); }

    // Goes through the command with a JSON request, so the tests see the bridge's answer and not
    // the result code of temprender.
    static juce::var deleteRequest(const juce::String& path)
    {
        return BounceCommands::deleteRender(jsonObject({ { "filePath", path } }));
    }
};

// The order of the table matters. The roundabout paths to the first render are tried while that
// file still exists, so a refusal can't be mistaken for a missing file; the plain path comes last
// and removes it.
TEST_F(RendersFolder, DeletesOnlyOwnPlainFilesDirectlyInside)
{
    const auto base = folder.getFullPathName();
    const auto outside = folder.getParentDirectory().getChildFile("tarnvelle_bounce_mix_2.wav");
    outside.replaceWithText("x");
    folder.getChildFile("sub").createDirectory();
    // A folder and a link that carry valid render names: the name test lets both through, so only
    // a look at what the entry is can refuse them.
    folder.getChildFile("tarnvelle_bounce_mix_3.wav").createDirectory();
    const auto target = folder.getChildFile("tarnvelle_bounce_mix_9.wav");
    target.replaceWithText("keep");
    // JUCE creates the link at the path in the argument, pointing to the object it is called on:
    // number 4 becomes a link to number 9.
    target.createSymbolicLink(folder.getChildFile("tarnvelle_bounce_mix_4.wav"), true);
    folder.getChildFile("foreign.wav").replaceWithText("x");

    struct Case { juce::String path; int result; };
    const Case cases[] = {
        { "", temprender::refused },
        { "tarnvelle_bounce_mix_1.wav", temprender::refused },
        { base + "/sub/../tarnvelle_bounce_mix_1.wav", temprender::refused },
        { base + "\\sub\\..\\tarnvelle_bounce_mix_1.wav", temprender::refused },
        { base + "/./tarnvelle_bounce_mix_1.wav", temprender::refused },
        { outside.getFullPathName(), temprender::refused },
        { base, temprender::refused },
        { base + "/foreign.wav", temprender::refused },
        { base + "/tarnvelle_bounce_mix_3.wav", temprender::refused }, // a folder
        { base + "/tarnvelle_bounce_mix_4.wav", temprender::refused }, // a link
        { base + "/tarnvelle_bounce_mix_5.wav", temprender::alreadyMissing },
        { render.getFullPathName(), temprender::deleted },
    };
    for (const auto& c : cases)
        EXPECT_EQ(temprender::deleteRender(folder, c.path), c.result) << c.path;

    EXPECT_FALSE(render.exists());
    EXPECT_TRUE(outside.existsAsFile());
    EXPECT_TRUE(folder.getChildFile("tarnvelle_bounce_mix_3.wav").isDirectory());
    EXPECT_TRUE(folder.getChildFile("tarnvelle_bounce_mix_4.wav").isSymbolicLink());
    // The link's target still has its text, so the refused request did not reach through the link.
    EXPECT_EQ(target.loadFileAsString(), "keep");
}

// Follows one path through refusal, deferral, retry and plain deletion. The steps build on each
// other: the pending entry left by the marked file is what the later request clears.
TEST_F(RendersFolder, TheBridgeMethodAnswersEachOutcome)
{
    const auto path = render.getFullPathName();
    const auto refusedPath = folder.getFullPathName() + "/sub/../tarnvelle_bounce_mix_1.wav";
    const auto refusal = deleteRequest(refusedPath);
    EXPECT_EQ(errorCode(refusal), "INVALID_ARGUMENT");
    EXPECT_EQ(errorMessage(refusal), "Not a Tarnvelle temporary render: " + refusedPath);
    EXPECT_EQ(errorCode(deleteRequest("relative.wav")), "INVALID_ARGUMENT");
    EXPECT_TRUE(render.exists());

    {
        // Marks on one path are counted. With two held here and a third that comes and goes
        // inside, the file stays in use until the outer block ends.
        const temprender::ScopedInUse reading(path);
        const temprender::ScopedInUse again(path);
        // A file in use is a success with "deferred" set, not an error, and the file stays on
        // disk.
        EXPECT_EQ(juce::JSON::toString(deleteRequest(path), true), R"({"success": true, "deleted": false, "deferred": true})");
        EXPECT_TRUE(render.exists());
        {
            const temprender::ScopedInUse third(path);
        }
        EXPECT_TRUE(temprender::isInUse(path)); // one mark gone, two left
    }
    EXPECT_FALSE(temprender::isInUse(path));
    // Releasing the last mark doesn't take the path off the pending list; that takes a retry.
    EXPECT_TRUE(temprender::pendingDeletes().snapshot().contains(path));

    // A later request retries the pending deletion once the mark is gone.
    EXPECT_EQ(juce::JSON::toString(deleteRequest(folder.getFullPathName() + "/tarnvelle_bounce_mix_7.wav"), true),
              R"({"success": true, "deleted": false})");
    // The request named number 7, which was never made, and so answered "deleted": false. The file
    // that went is the pending one.
    EXPECT_FALSE(render.exists());
    EXPECT_FALSE(temprender::pendingDeletes().snapshot().contains(path));

    render.replaceWithText("x");
    EXPECT_EQ(juce::JSON::toString(deleteRequest(path), true), R"({"success": true, "deleted": true})");
}

// Between the deferral and the retry another entry can take the path, so the retry has to look at
// the entry again and not rely on the check made when the path was added.
TEST_F(RendersFolder, APendingPathThatBecameALinkIsDroppedUntouched)
{
    const auto target = folder.getParentDirectory().getChildFile("precious.wav");
    target.replaceWithText("keep");
    // Added to the list directly, which gives a pending entry without a mark or a first request.
    temprender::pendingDeletes().add(render.getFullPathName());
    render.deleteFile();
    target.createSymbolicLink(render, true);
    temprender::pendingDeletes().retry(folder);
    EXPECT_FALSE(temprender::pendingDeletes().snapshot().contains(render.getFullPathName()));
    EXPECT_EQ(target.loadFileAsString(), "keep");
}

TEST(PrivateTempFolder, AForeignOrPlantedFolderIsPassedOverForTheUsersOwn)
{
    const auto temp = juce::File::getSpecialLocation(juce::File::tempDirectory);
    const auto shared = temp.getChildFile("Tarnvelle Pro");
    const auto own = temp.getChildFile("Tarnvelle Pro-" + juce::String((int) ::geteuid()));

    // Expects the shared name to be taken by something unacceptable. The lambda returns void
    // because the fatal assertions need that, and a failed one leaves only the lambda, not the
    // test.
    auto check = [&](const char* what) {
        // Asked before the folder is made, so directory() and ensureDirectory() must choose the
        // same place.
        EXPECT_EQ(temprender::directory(), own.getChildFile("Renders")) << what;
        const auto made = temprender::ensureDirectory();
        ASSERT_EQ(made, own.getChildFile("Renders")) << what;
        struct stat info {};
        // lstat describes the entry itself; stat would follow a link and report its target's mode.
        ASSERT_EQ(::lstat(own.getFullPathName().toRawUTF8(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u) << what;
        EXPECT_EQ(temprender::ensurePrivateFolder("Stems"), own.getChildFile("Stems")) << what;
        // Leaves nothing of the fallback folder behind for the next case.
        own.deleteRecursively();
    };

    // A link planted under the shared name.
    const auto elsewhere = temp.getChildFile("elsewhere");
    elsewhere.createDirectory();
    ASSERT_TRUE(elsewhere.createSymbolicLink(shared, true));
    check("link");
    // Had the link been followed, the renders folder would have appeared inside its target.
    EXPECT_FALSE(elsewhere.getChildFile("Renders").exists());
    shared.deleteFile();

    // A folder of another user (only root can make one here).
    if (::geteuid() == 0)
    {
        ASSERT_TRUE(shared.createDirectory());
        // The folder is ordinary apart from its owner, so the owner alone must cause the fallback.
        ASSERT_EQ(::chown(shared.getFullPathName().toRawUTF8(), 65534, 65534), 0);
        check("foreign owner");
        shared.deleteRecursively();
    }

    // Nothing there: the shared name is used, created private.
    EXPECT_EQ(temprender::ensureDirectory(), shared.getChildFile("Renders"));
    struct stat info {};
    ASSERT_EQ(::lstat(shared.getFullPathName().toRawUTF8(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    shared.deleteRecursively();
}

TEST(ExclusiveCreation, NeverTakesAnExistingNameNorFollowsALink)
{
    TempFolder temp;
    const auto target = temp / "target.wav";
    target.replaceWithText("keep");
    const auto link = temp / "link.wav";
    target.createSymbolicLink(link, true);
    EXPECT_FALSE(temprender::createExclusively(link));
    EXPECT_FALSE(temprender::createExclusively(target));
    // Neither refused call emptied the target, whether it was named directly or through the link.
    EXPECT_EQ(target.loadFileAsString(), "keep");
    EXPECT_TRUE(temprender::createExclusively(temp / "new.wav"));
    EXPECT_TRUE((temp / "new.wav").existsAsFile());
}
