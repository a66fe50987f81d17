/*
 * Several SingleInstance objects on one folder play the part of separate launches within a single
 * process. The first to call claimOrForward becomes primary and gets later command lines through
 * its receiver; the others report forwarded until the primary releases. Further tests put a
 * leftover file, a foreign folder, a symlink or an overlong path in the way and check the role
 * that comes back.
 */
#include "platform/SingleInstance.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

using tarnvelle::SingleInstance;
using tarnvelle::test::TempFolder;

namespace
{
// Collects forwarded lines under a lock, as the receiver may run on another thread than the test.
// The receiver holds a pointer to this object, so declare it before the SingleInstance that uses
// it.
struct Received
{
    std::mutex lock;
    juce::StringArray lines;

    SingleInstance::Receiver receiver()
    {
        return [this](const juce::String& line) {
            std::lock_guard<std::mutex> guard(lock);
            lines.add(line);
        };
    }

    juce::StringArray snapshot()
    {
        std::lock_guard<std::mutex> guard(lock);
        return lines;
    }
};

mode_t modeOf(const juce::File& f)
{
    struct stat info {};
    stat(f.getFullPathName().toRawUTF8(), &info);
    return info.st_mode & 0777;
}
} // namespace

TEST(SingleInstance, SecondLaunchForwardsItsCommandLineToTheFirst)
{
    TempFolder dir;
    const auto folder = dir / "instance";
    Received received;

    SingleInstance first(folder);
    ASSERT_EQ(first.claimOrForward("", received.receiver()), SingleInstance::Role::primary);
    EXPECT_EQ(modeOf(folder), 0700u);
    // Only the bits of group and others are tested; the owner's may be whatever the socket was
    // made with.
    EXPECT_EQ(modeOf(folder.getChildFile("instance.sock")) & 0077, 0u);

    const juce::String line = "\"/home/u/My Songs/a.tvs\" --flag \xc3\xa9t\xc3\xa9";
    SingleInstance second(folder);
    EXPECT_EQ(second.claimOrForward(juce::String::fromUTF8(line.toRawUTF8()), {}), SingleInstance::Role::forwarded);
    SingleInstance third(folder);
    EXPECT_EQ(third.claimOrForward("", {}), SingleInstance::Role::forwarded);

    // Read without waiting, so claimOrForward must not return forwarded before the receiver has
    // had the line. The empty command line counts as a line too.
    const auto lines = received.snapshot();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0], juce::String::fromUTF8(line.toRawUTF8()));
    EXPECT_EQ(lines[1], "");

    // After release a new launch becomes the instance itself.
    first.release();
    SingleInstance fourth(folder);
    EXPECT_EQ(fourth.claimOrForward("", {}), SingleInstance::Role::primary);
}

TEST(SingleInstance, StaleSocketAndLooseFolderModes)
{
    TempFolder dir;
    const auto folder = dir / "instance";
    folder.createDirectory();
    // chmod sets the mode exactly, whereas a mode given at creation is cut by the umask.
    chmod(folder.getFullPathName().toRawUTF8(), 0777);
    folder.getChildFile("instance.sock").replaceWithText("left by a crashed run");

    SingleInstance instance(folder);
    EXPECT_EQ(instance.claimOrForward("", {}), SingleInstance::Role::primary);
    EXPECT_EQ(modeOf(folder), 0700u);
}

TEST(SingleInstance, RefusesAFolderOfAnotherUserOrASymlink)
{
    TempFolder dir;
    const auto foreign = dir / "foreign";
    foreign.createDirectory();
    // Giving a folder to another user takes root's rights; without them the test fails here,
    // before any claim.
    ASSERT_EQ(chown(foreign.getFullPathName().toRawUTF8(), 65534, 65534), 0); // nobody
    SingleInstance a(foreign);
    EXPECT_EQ(a.claimOrForward("", {}), SingleInstance::Role::unavailable);

    const auto target = dir / "target";
    // The target belongs to the current user, so the link alone is the ground for refusal.
    target.createDirectory();
    const auto link = dir / "link";
    ASSERT_EQ(symlink(target.getFullPathName().toRawUTF8(), link.getFullPathName().toRawUTF8()), 0);
    SingleInstance b(link);
    EXPECT_EQ(b.claimOrForward("", {}), SingleInstance::Role::unavailable);
}

TEST(SingleInstance, SocketPathTooLongIsUnavailableNotACrash)
{
    TempFolder dir;
    // A Unix socket path has room for 108 bytes on Linux, so 120 characters are too many wherever
    // the temporary folder lies.
    SingleInstance instance(dir / juce::String::repeatedString("x", 120));
    EXPECT_EQ(instance.claimOrForward("", {}), SingleInstance::Role::unavailable);
}
