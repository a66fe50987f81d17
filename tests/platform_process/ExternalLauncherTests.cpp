#include "platform/ExternalLauncher.h"

#include "tests/support/MessageLoop.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>

using tarnvelle::ExternalLauncher;

TEST(ExternalLauncher, OnlyWebAndMailLinksAreOpened)
{
    const std::pair<const char*, bool> cases[] = {
        { "https://example.org/a?b=c", true },
        { "HTTP://example.org", true },
        { "mailto:someone@example.org", true },
        { "https://", false },
        { "https:///etc/passwd", false },
        { "mailto:", false },
        { "file:///etc/passwd", false },
        { "javascript:1", false },
        { "ftp://example.org", false },
        { "/home/user", false },
        { "https://a\nb", false },
        { "", false },
    };
    for (const auto& [url, openable] : cases)
        EXPECT_EQ(ExternalLauncher::isOpenableLink(url), openable) << url;
}

TEST(ExternalLauncher, LogsNameOnlySchemeAndHost)
{
    EXPECT_EQ(ExternalLauncher::describeForLog("https://user:secret@host.example:8443/path?state=s#f"),
              "https://host.example:8443");
    EXPECT_EQ(ExternalLauncher::describeForLog("mailto:someone@example.org"), "mailto:");
    EXPECT_EQ(ExternalLauncher::describeForLog("/home/user/Music"), "a local path");
}

// The argument reaches the program as one argument, with no shell between.
TEST(ExternalLauncher, TheArgumentArrivesWhole)
{
    tarnvelle::test::TempFolder folder;
    const auto log = folder / "args.txt";
    const auto fake = folder.write("bin/xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"" + log.getFullPathName() + "\"; done\n");
    fake.setExecutePermission(true);
    const auto oldPath = juce::SystemStats::getEnvironmentVariable("PATH", "/usr/bin:/bin");
    ::setenv("PATH", (fake.getParentDirectory().getFullPathName() + ":" + oldPath).toRawUTF8(), 1);

    const juce::String hostile = "https://a/\"$(touch p)\"`touch q`;touch r";
    const bool launched = ExternalLauncher::open(hostile);
    ::setenv("PATH", oldPath.toRawUTF8(), 1);
    ASSERT_TRUE(launched);
    tarnvelle::test::runMessageLoopUntil([&] { return log.loadFileAsString().endsWithChar('\n'); }, 10000);
    EXPECT_EQ(log.loadFileAsString(), hostile + "\n");
    for (auto* name : { "p", "q", "r" })
        EXPECT_FALSE(juce::File::getCurrentWorkingDirectory().getChildFile(name).exists()) << name;
}
