/*
 * Exercises the WebKit installer without touching the system's packages: a folder of fake shell
 * programs becomes the whole PATH, and each fake records its arguments for the test to read back.
 * The tests follow the installer's own path, from choosing a plan out of os-release text, through
 * finding and running commands, to the dialog that joins these steps. webkit::environment() hands
 * out shared settings, such as the libraries to verify and the quit and relaunch callbacks, which
 * must be set before the call that reads them. PATH and APPIMAGE belong to the process as well, so
 * the tests change them around the calls concerned.
 */
#include "app/boot/LinuxWebKitInstaller.h"
#include "platform/MessageBoxSlot.h"
#include "tests/app/IgnoreXErrors.h"
#include "tests/support/MessageLoop.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace webkit = tarnvelle::linux_webkit::detail;
using tarnvelle::test::TempFolder;

namespace
{
// A folder of fake programs placed alone on PATH. Each fake appends its
// arguments, one per line, to <name>.log and exits with the given status.
struct FakePrograms
{
    TempFolder dir;
    // Read by the member initialiser, before the constructor body replaces PATH. An unset PATH is
    // saved as an empty string, because getenv then returns null.
    juce::String savedPath = juce::String::fromUTF8(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "");

    FakePrograms() { setenv("PATH", dir.file().getFullPathName().toRawUTF8(), 1); }
    // The body runs before the members are destroyed, so PATH no longer names the folder when dir
    // goes.
    ~FakePrograms() { setenv("PATH", savedPath.toRawUTF8(), 1); }

    // Arguments are logged before the body runs, so a fake that fails, hangs or kills itself still
    // leaves its record. The interpreter is given by full path because PATH holds nothing but the
    // fakes.
    void add(const juce::String& name, const juce::String& body = "exit 0")
    {
        const auto log = dir.file().getChildFile(name + ".log").getFullPathName();
        const auto script = dir.write(name, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log + "'; done\n" + body + "\n");
        script.setExecutePermission(true);
    }

    // A missing log reads as an empty string, so a program that was never started gives an empty
    // list. One started without arguments gives the same.
    juce::StringArray argumentsOf(const juce::String& name) const
    {
        juce::StringArray lines;
        lines.addLines(dir.file().getChildFile(name + ".log").loadFileAsString());
        lines.removeEmptyStrings(false);
        return lines;
    }
};

// Handed straight to installAndVerify, which keeps those tests independent of os-release parsing.
// It is also the command expected for a Debian-like system.
const webkit::DistroPlan aptPlan { "libwebkit2gtk-4.1-0", { "apt-get", "install", "-y", "libwebkit2gtk-4.1-0" } };
} // namespace

TEST(WebKitInstallPlan, ChosenByTheFirstKnownTokenOfIdAndIdLike)
{
    struct Case
    {
        const char* osRelease;
        const char* firstCommand; // nullptr: no plan
    };
    // Covers derivatives that name their family in ID_LIKE, quoted and padded values, and input
    // without a plan. Matching respects case, so "Ubuntu" finds nothing, and ID_LIKE_NOT is not
    // mistaken for ID_LIKE.
    const Case cases[] = {
        { "NAME=\"Linux Mint\"\nID=linuxmint\nID_LIKE=\"ubuntu debian\"\n", "apt-get" },
        { "ID=manjaro\nID_LIKE=arch\n", "pacman" },
        { "ID=\"opensuse-tumbleweed\"\nID_LIKE=\"opensuse suse\"\n", "zypper" },
        { "ID=opensuse-tumbleweed\n", "zypper" },
        { "ID=rocky\nID_LIKE=\"rhel centos fedora\"\n", "dnf" },
        { "  ID=debian  \n", "apt-get" },
        { "ID=Ubuntu\n", nullptr },
        { "ID_LIKE_NOT=debian\nID=\n", nullptr },
        { "", nullptr },
        { "\x01\x02garbage", nullptr },
    };
    for (const auto& c : cases)
    {
        const auto plan = webkit::planForOsRelease(c.osRelease);
        if (c.firstCommand == nullptr)
            EXPECT_FALSE(plan.has_value()) << c.osRelease;
        else
        {
            // Stops the test before an empty optional would be dereferenced.
            ASSERT_TRUE(plan.has_value()) << c.osRelease;
            EXPECT_EQ(plan->installCommand[0], c.firstCommand) << c.osRelease;
        }
    }

    const auto apt = webkit::planForOsRelease("ID=linuxmint\nID_LIKE=\"ubuntu debian\"");
    ASSERT_TRUE(apt.has_value());
    EXPECT_EQ(apt->package, "libwebkit2gtk-4.1-0");
    EXPECT_EQ(apt->installCommand, aptPlan.installCommand);
}

TEST(WebKitInstallPlan, OsReleaseFieldsAreTrimmedAndUnquoted)
{
    // ID must not match the ID_LIKE line that stands ahead of it, and a value runs from the first
    // equals sign to the end of the line, so VERSION gives "1=2".
    const juce::String text = "ID_LIKE=\"a b\"\n  ID='x'  \nVERSION=1=2\n";
    EXPECT_EQ(webkit::osReleaseField(text, "ID"), "x");
    EXPECT_EQ(webkit::osReleaseField(text, "ID_LIKE"), "a b");
    EXPECT_EQ(webkit::osReleaseField(text, "VERSION"), "1=2");
    EXPECT_EQ(webkit::osReleaseField(text, "MISSING"), "");
}

TEST(WebKitInstaller, SearchPathDefaultsToUsrBinAndBinWhenPathIsUnset)
{
    EXPECT_EQ(webkit::commandSearchFolders(nullptr), juce::StringArray({ "/usr/bin", "/bin" }));
    // Empty elements are dropped: "/a::/b:" splits into "/a", "", "/b" and "", and two folders
    // remain.
    EXPECT_EQ(webkit::commandSearchFolders("/a::/b:"), juce::StringArray({ "/a", "/b" }));

    FakePrograms fakes;
    fakes.add("tarnvelle-fake-tool");
    EXPECT_TRUE(webkit::commandExists("tarnvelle-fake-tool"));
    // The fake is out of reach once the search falls back to the default folders, while sh is
    // found there. The destructor of fakes puts PATH back.
    unsetenv("PATH");
    EXPECT_FALSE(webkit::commandExists("tarnvelle-fake-tool"));
    EXPECT_TRUE(webkit::commandExists("sh"));
    EXPECT_FALSE(webkit::commandExists("../sh"));
}

TEST(WebKitInstaller, FailingPackageKitFallsBackToPkexecWithThePlanCommand)
{
    FakePrograms fakes;
    fakes.add("gdbus", "exit 1");
    fakes.add("pkexec");
    // Never run, since the fake pkexec only logs, but it has to exist: pkexec is not started when
    // the package manager is missing from PATH.
    fakes.add("apt-get");
    // The C library can be opened on any glibc system, so the result depends on the commands
    // alone.
    webkit::environment().verifyLibraries = { "libc.so.6" };

    EXPECT_TRUE(webkit::installAndVerify(aptPlan));

    const auto gdbusArgs = fakes.argumentsOf("gdbus");
    // Guards the indexing below. The last three arguments are the method's own parameters, with
    // the package name written as a one-element array.
    ASSERT_EQ(gdbusArgs.size(), 11);
    EXPECT_EQ(gdbusArgs[0], "call");
    EXPECT_EQ(gdbusArgs[7], "org.freedesktop.PackageKit.Modify.InstallPackageNames");
    EXPECT_EQ(gdbusArgs[8], "0");
    EXPECT_EQ(gdbusArgs[9], "['libwebkit2gtk-4.1-0']");
    EXPECT_EQ(gdbusArgs[10], "show-confirm-search,hide-finished");
    EXPECT_EQ(fakes.argumentsOf("pkexec"), juce::StringArray({ "apt-get", "install", "-y", "libwebkit2gtk-4.1-0" }));
}

TEST(WebKitInstaller, FailureRoutes)
{
    // Holds for the first three blocks; the last one replaces it. Each block has its own
    // FakePrograms, so no log carries over.
    webkit::environment().verifyLibraries = { "libc.so.6" };
    {
        FakePrograms fakes; // PackageKit succeeds: pkexec is not needed
        fakes.add("gdbus");
        fakes.add("pkexec");
        EXPECT_TRUE(webkit::installAndVerify(aptPlan));
        EXPECT_TRUE(fakes.argumentsOf("pkexec").isEmpty());
    }
    {
        FakePrograms fakes; // no gdbus, pkexec present but the package manager is not
        fakes.add("pkexec");
        EXPECT_FALSE(webkit::installAndVerify(aptPlan));
        EXPECT_TRUE(fakes.argumentsOf("pkexec").isEmpty());
    }
    {
        FakePrograms fakes; // pkexec fails
        fakes.add("pkexec", "exit 126");
        fakes.add("apt-get");
        testing::internal::CaptureStderr();
        EXPECT_FALSE(webkit::installAndVerify(aptPlan));
        EXPECT_NE(testing::internal::GetCapturedStderr().find("[Tarnvelle][webview] install command exited 126: pkexec apt-get install -y libwebkit2gtk-4.1-0"), std::string::npos);
    }
    {
        FakePrograms fakes; // installed, but no library opens afterwards
        fakes.add("gdbus");
        // gdbus exits with 0 here, so the failure has to come from the library check: a successful
        // command is not enough.
        webkit::environment().verifyLibraries = { "libtarnvelle-does-not-exist.so.9" };
        EXPECT_FALSE(webkit::installAndVerify(aptPlan));
    }
}

TEST(WebKitInstaller, CommandsThatHangOrDieBySignalFail)
{
    FakePrograms fakes;
    // exec puts sleep in the shell's own process, so ending that process ends the sleep too and
    // leaves no child behind.
    fakes.add("hangs", "exec /bin/sleep 30");
    fakes.add("dies", "kill -9 $$");
    webkit::environment().commandTimeoutMs = 200;

    testing::internal::CaptureStderr();
    const auto start = juce::Time::getMillisecondCounter();
    EXPECT_FALSE(webkit::runCommand({ "hangs", "x" }));
    // Far above the limit, far below the command's 30 s: only a time-out that
    // never fired comes near it, however loaded the machine.
    EXPECT_LT(juce::Time::getMillisecondCounter() - start, 20000u);
    EXPECT_FALSE(webkit::runCommand({ "dies" }));
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[Tarnvelle][webview] install command timed out: hangs x"), std::string::npos);
    EXPECT_NE(err.find("install command exited signal 9: dies"), std::string::npos);
    EXPECT_FALSE(webkit::runCommand({ "no-such-program-anywhere" }));
}

TEST(WebKitInstaller, RelaunchesTheAppImageWhenThereIsOne)
{
    unsetenv("APPIMAGE");
    EXPECT_EQ(webkit::relaunchExecutable(), juce::File::getSpecialLocation(juce::File::currentExecutableFile));
    // An empty APPIMAGE counts as unset, so the running executable is chosen in both cases.
    setenv("APPIMAGE", "", 1);
    EXPECT_EQ(webkit::relaunchExecutable(), juce::File::getSpecialLocation(juce::File::currentExecutableFile));
    setenv("APPIMAGE", "/opt/Tarnvelle.AppImage", 1);
    EXPECT_EQ(webkit::relaunchExecutable(), juce::File("/opt/Tarnvelle.AppImage"));
    unsetenv("APPIMAGE");
}

TEST(WebKitMissingDialog, NoPlanShowsManualInstructionsAndAnyAnswerQuits)
{
    ignoreXErrorsLikeTheApplication();
    TempFolder dir;
    int quits = 0;
    // The file is never created, so no plan can be found and the dialog has one button instead of
    // two.
    webkit::environment().osReleaseFile = dir / "no-os-release";
    webkit::environment().quit = [&quits] { ++quits; };

    tarnvelle::linux_webkit::showMissingWebKitDialog();
    auto* alert = webkit::dialogSlot().current();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->getName(), "Tarnvelle Pro could not start");
    EXPECT_EQ(alert->getNumButtons(), 1);

    // Called through the base class, where keyPressed is public; virtual dispatch still reaches
    // the alert's own handler.
    static_cast<juce::Component*>(alert)->keyPressed(juce::KeyPress(juce::KeyPress::returnKey));
    tarnvelle::test::runMessageLoopUntil([&] { return quits > 0; }, 2000);
    EXPECT_EQ(quits, 1);
}

TEST(WebKitMissingDialog, EscapeQuitsAndReturnInstallsThenRelaunchesWithoutArguments)
{
    ignoreXErrorsLikeTheApplication();
    TempFolder dir;
    int quits = 0;
    juce::File relaunched;
    auto& env = webkit::environment();
    env.osReleaseFile = dir.write("os-release", "ID=debian\n");
    env.quit = [&quits] { ++quits; };
    // Takes the place of the real launch and reports success. The callback receives a file and
    // nothing else, so no arguments can be passed on.
    env.relaunch = [&relaunched](const juce::File& f) {
        relaunched = f;
        return true;
    };
    env.verifyLibraries = { "libc.so.6" };

    tarnvelle::linux_webkit::showMissingWebKitDialog();
    ASSERT_NE(webkit::dialogSlot().current(), nullptr);
    EXPECT_EQ(webkit::dialogSlot().current()->getNumButtons(), 2);
    static_cast<juce::Component*>(webkit::dialogSlot().current())->keyPressed(juce::KeyPress(juce::KeyPress::escapeKey));
    tarnvelle::test::runMessageLoopUntil([&] { return quits > 0; }, 2000);
    EXPECT_EQ(quits, 1);

    // Without a fake gdbus the PackageKit route is closed, and the install has to go through
    // pkexec.
    FakePrograms fakes;
    fakes.add("pkexec");
    fakes.add("apt-get");
    const auto appImage = dir.write("Tarnvelle.AppImage", "#!/bin/sh\n");
    setenv("APPIMAGE", appImage.getFullPathName().toRawUTF8(), 1);

    tarnvelle::linux_webkit::showMissingWebKitDialog();
    static_cast<juce::Component*>(webkit::dialogSlot().current())->keyPressed(juce::KeyPress(juce::KeyPress::returnKey));
    // The count already stands at 1 from the Escape answer, so the second quit is the one to wait
    // for. The limit is longer because commands run in between.
    tarnvelle::test::runMessageLoopUntil([&] { return quits > 1; }, 10000);
    unsetenv("APPIMAGE");

    EXPECT_EQ(quits, 2);
    EXPECT_EQ(relaunched, appImage);
    EXPECT_EQ(fakes.argumentsOf("pkexec"), juce::StringArray({ "apt-get", "install", "-y", "libwebkit2gtk-4.1-0" }));
}
