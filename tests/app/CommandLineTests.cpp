/*
 * Follows a command line from its raw text to the session file it names. Arguments are split into
 * tokens, searched for the first existing session file, and, for a second launch, joined again
 * into one line for the running instance. Real files in a temporary folder are needed, because a
 * path that does not exist is passed over.
 */
#include "app/boot/CommandLineArguments.h"
#include "app/boot/SecondLaunch.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

using tarnvelle::test::TempFolder;

TEST(ProjectPathFromArguments, TakesTheFirstSessionFileAndSkipsOthers)
{
    TempFolder dir;
    const auto notes = dir.write("notes.txt", "x");
    // The capital extension must count as well, and this file must win over the later one.
    const auto a = dir.write("a.TVS", "x");
    const auto b = dir.write("b.tvs", "x");
    // A folder with a session's extension is not a session, so the search must go on to the next
    // argument.
    const auto folderNamedTvs = dir / "x.tvs";
    folderNamedTvs.createDirectory();
    const auto sessionJson = dir.write("p/SESSION.JSON", "{}");

    struct Case
    {
        juce::StringArray arguments;
        juce::String expected;
    };
    // A path still wrapped in quotes is accepted and returned without them. Missing files, blanks
    // and flags give an empty result.
    const Case cases[] = {
        { { notes.getFullPathName(), a.getFullPathName(), b.getFullPathName() }, a.getFullPathName() },
        { { folderNamedTvs.getFullPathName(), b.getFullPathName() }, b.getFullPathName() },
        { { sessionJson.getFullPathName() }, sessionJson.getFullPathName() },
        { { "\"" + b.getFullPathName() + "\"" }, b.getFullPathName() },
        { { (dir / "missing.tvs").getFullPathName(), notes.getFullPathName() }, {} },
        { { "", "   ", "--flag" }, {} },
        { {}, {} },
    };

    for (const auto& c : cases)
        EXPECT_EQ(projectPathFromArguments(c.arguments), c.expected) << c.arguments.joinIntoString(" | ");
}

TEST(ProjectPathFromArguments, ResolvesRelativePathsAgainstTheWorkingFolder)
{
    TempFolder dir;
    const auto song = dir.write("song.tvs", "x");
    // The working folder belongs to the whole process, so it is put back for later tests. The
    // check between uses EXPECT, which lets the test go on to that line even when it fails.
    const auto previous = juce::File::getCurrentWorkingDirectory();
    dir.file().setAsCurrentWorkingDirectory();
    EXPECT_EQ(projectPathFromArguments({ "song.tvs" }), song.getFullPathName());
    previous.setAsCurrentWorkingDirectory();
}

// The flag counts only at the start of the line; after a session name it is an ordinary argument.
TEST(CommandLine, ScanWorkerLinesMayStartWithBlanks)
{
    EXPECT_TRUE(tarnvelle::isPluginScanCommandLine("--PluginScan:pipe"));
    EXPECT_TRUE(tarnvelle::isPluginScanCommandLine("   --PluginScan:pipe"));
    EXPECT_FALSE(tarnvelle::isPluginScanCommandLine("song.tvs --PluginScan:pipe"));
    EXPECT_FALSE(tarnvelle::isPluginScanCommandLine(""));
}

TEST(SecondLaunch, ForwardedLineSurvivesSpacesAndRelativePaths)
{
    TempFolder dir;
    const auto song = dir.write("My Songs/first take.tvs", "x");

    // The relative path is resolved against the folder passed in, while the flag is forwarded as
    // it is. The path contains spaces, so it must come back from the tokeniser as one token.
    const auto line = tarnvelle::commandLineForForwarding({ "--verbose", "My Songs/first take.tvs" }, dir.file());
    EXPECT_TRUE(line.startsWith("--verbose "));

    // The running instance has another working folder: the path must already be absolute.
    const auto tokens = tarnvelle::tokeniseCommandLine(line);
    ASSERT_EQ(tokens.size(), 2);
    EXPECT_EQ(projectPathFromArguments(tokens), song.getFullPathName());
}

TEST(SecondLaunch, TokensDropEmptiesAndKeepQuotedText)
{
    const auto tokens = tarnvelle::tokeniseCommandLine("  a   \"b c\"  d ");
    ASSERT_EQ(tokens.size(), 3);
    EXPECT_EQ(tokens[0], "a");
    EXPECT_EQ(tokens[1].unquoted(), "b c");
    EXPECT_EQ(tokens[2], "d");
}
