// How the harness reports what did not run: a missing package is a skip, or a
// failure where the run says the listed packages are installed; skip reasons
// reach the skip log and its summary; child roles run only when named and are
// never listed as tests.
#include "tests/support/ChildRole.h"
#include "tests/support/RequiredPackage.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

using namespace tarnvelle::test;

namespace
{
// Sets an environment variable for the scope (children started then inherit it).
struct ScopedVariable
{
    ScopedVariable(const char* n, const juce::String& value) : name(n)
    {
        if (const char* old = std::getenv(n))
            previous = juce::String(old);
        setenv(n, value.toRawUTF8(), 1);
    }
    ~ScopedVariable()
    {
        if (previous.has_value())
            setenv(name, previous->toRawUTF8(), 1);
        else
            unsetenv(name);
    }
    const char* name;
    std::optional<juce::String> previous;
};

void requireFluteTool(bool available)
{
    TARNVELLE_REQUIRE_PACKAGE(available, "flute-tools", "flute is not installed");
}

juce::String runSelf(const juce::StringArray& arguments)
{
    juce::ChildProcess child;
    juce::StringArray command { juce::File::getSpecialLocation(juce::File::currentExecutableFile).getFullPathName() };
    command.addArray(arguments);
    if (! child.start(command))
        return {};
    return child.readAllProcessOutput();
}

juce::File roleMark() { return juce::File(juce::SystemStats::getEnvironmentVariable("TARNVELLE_SELFTEST_MARK", {})); }
} // namespace

TARNVELLE_CHILD_ROLE(SelfTestLeavesAMark)
{
    ASSERT_TRUE(roleMark().replaceWithText("played"));
}

TARNVELLE_CHILD_ROLE(SelfTestFails)
{
    ADD_FAILURE() << "this role fails";
}

TARNVELLE_CHILD_ROLE(SelfTestSkips)
{
    GTEST_SKIP() << "flute is not installed\n(second line)";
}

TEST(RequiredPackage, MissingIsASkipUnlessTheRunRequiresAListedPackage)
{
    TempFolder folder;
    const auto list = folder.write("packages.txt", "# tools\nsox\nflute-tools   # the comparison\n");
    const auto unlisted = folder.write("other.txt", "sox\n");
    struct Case
    {
        bool available;
        juce::File listFile; // none: the run declares nothing
        int parts;
        ::testing::TestPartResult::Type type;
    };
    const Case cases[] = {
        { true, list, 0, {} },
        { false, {}, 1, ::testing::TestPartResult::kSkip },
        { false, unlisted, 1, ::testing::TestPartResult::kSkip },
        { false, list, 1, ::testing::TestPartResult::kFatalFailure },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.listFile.getFullPathName() + (c.available ? " available" : " missing"));
        ScopedVariable listed("TARNVELLE_TEST_LISTED_PACKAGES", c.listFile.getFullPathName());
        ::testing::TestPartResultArray results;
        {
            ::testing::ScopedFakeTestPartResultReporter reporter(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
            requireFluteTool(c.available);
        }
        ASSERT_EQ(results.size(), c.parts);
        if (c.parts == 0)
            continue;
        EXPECT_EQ(results.GetTestPartResult(0).type(), c.type);
        const juce::String message(results.GetTestPartResult(0).message());
        EXPECT_TRUE(message.contains("flute is not installed (Debian package flute-tools)")) << message;
        EXPECT_EQ(message.contains("lists it"), c.type == ::testing::TestPartResult::kFatalFailure) << message;
    }
}

TEST(RequiredPackage, ProbesFindProgramsFilesAndLibraries)
{
    EXPECT_TRUE(hasProgram("sh"));
    EXPECT_FALSE(hasProgram("tarnvelle-no-such-program"));
    EXPECT_TRUE(hasReadableFile("/etc/passwd"));
    EXPECT_FALSE(hasReadableFile("/etc/tarnvelle-no-such-file"));
    EXPECT_TRUE(hasLoadableLibrary("libc.so.6"));
    EXPECT_FALSE(hasLoadableLibrary("libtarnvelle-no-such-library.so"));
}

TEST(ChildRole, RunsOnlyWhenNamedAndIsNeverListedAsATest)
{
    const auto listed = runSelf({ "--gtest_list_tests" });
    EXPECT_TRUE(listed.contains("RunsOnlyWhenNamedAndIsNeverListedAsATest")) << listed;
    EXPECT_FALSE(listed.contains("SelfTest")) << listed;

    TempFolder folder;
    ScopedVariable mark("TARNVELLE_SELFTEST_MARK", folder.file().getChildFile("mark").getFullPathName());
    EXPECT_EQ(ChildRole::run("SelfTestLeavesAMark"), 0);
    EXPECT_EQ(roleMark().loadFileAsString(), "played");
    EXPECT_EQ(ChildRole::run("SelfTestFails"), 1);
    EXPECT_EQ(ChildRole::run("NoSuchRole"), 2);
}

TEST(SkipReport, ASkipShowsWithItsReasonInTheLogAndTheSummary)
{
    TempFolder folder;
    const auto log = folder.file().getChildFile("skips");
    {
        ScopedVariable skipLog("TARNVELLE_TEST_SKIP_LOG", log.getFullPathName());
        const auto output = runSelf({ "--tarnvelle-child-role=SelfTestSkips" });
        // CTest's SKIP_REGULAR_EXPRESSION (set by gtest_discover_tests) matches this marker.
        EXPECT_TRUE(output.contains("[  SKIPPED ] ChildRole.SelfTestSkips")) << output;
        EXPECT_EQ(ChildRole::run("SelfTestSkips"), 0);
    }
    EXPECT_EQ(log.loadFileAsString(), juce::String::repeatedString("ChildRole.SelfTestSkips\tflute is not installed (second line)\n", 2));

    // The summary after a run: ctest's list of what did not run, with the reasons of the skip log.
    const auto ctestLog = folder.write("ctest.log", "100% tests passed, 0 tests failed out of 9\n\n"
                                                    "The following tests did not run:\n"
                                                    "\t  3 - ChildRole.SelfTestSkips (Skipped)\n"
                                                    "\t 12 - Other.Case (Skipped)\n"
                                                    "\n"
                                                    "The following tests FAILED:\n"
                                                    "\t  4 - Failing.Case (Failed)\n");
    juce::ChildProcess summary;
    ASSERT_TRUE(summary.start(juce::StringArray { "bash", TARNVELLE_SOURCE_DIR "/tools/list-skipped-tests.sh",
                                                  ctestLog.getFullPathName(), log.getFullPathName() }));
    EXPECT_EQ(summary.readAllProcessOutput(), "2 tests skipped\n"
                                              "  ChildRole.SelfTestSkips: flute is not installed (second line)\n"
                                              "  Other.Case: Skipped\n");

    // The failure digest beside it names failures only: a skip or a disabled test is no failure.
    const auto results = folder.write("results.log", "    Start  3: ChildRole.SelfTestSkips\n"
                                                     " 1/3 Test  #3: ChildRole.SelfTestSkips ......***Skipped   0.01 sec\n"
                                                     "[  SKIPPED ] ChildRole.SelfTestSkips\n"
                                                     "flute is not installed\n"
                                                     "    Start  4: Failing.Case\n"
                                                     " 2/3 Test  #4: Failing.Case ................***Failed    0.02 sec\n"
                                                     "Case.cpp:7: Failure\n"
                                                     "Expected equality of these values:\n"
                                                     "    Start  5: Off.Case\n"
                                                     " 3/3 Test  #5: Off.Case ....................***Not Run (Disabled)   0 sec\n"
                                                     "\n"
                                                     "67% tests passed, 1 tests failed out of 3\n");
    juce::ChildProcess digest;
    ASSERT_TRUE(digest.start(juce::StringArray { "python3", TARNVELLE_SOURCE_DIR "/tools/failed-test-digest.py",
                                                 results.getFullPathName() }));
    EXPECT_EQ(digest.readAllProcessOutput(), "why Failing.Case failed:\n"
                                             "  Case.cpp:7: Failure\n"
                                             "  Expected equality of these values:\n");

    const auto passed = folder.write("passed.log", "100% tests passed, 0 tests failed out of 9\n");
    juce::ChildProcess none;
    ASSERT_TRUE(none.start(juce::StringArray { "bash", TARNVELLE_SOURCE_DIR "/tools/list-skipped-tests.sh",
                                               passed.getFullPathName(), folder.file().getChildFile("absent").getFullPathName() }));
    EXPECT_EQ(none.readAllProcessOutput(), "0 tests skipped\n");
}

// CTest, not only GoogleTest, must call a skip a skip: every case of this binary
// CTest holds carries a skip expression, and it matches what a skipping case prints.
TEST(SkipReport, CTestHoldsEveryCaseWithAnExpressionThatMatchesAGoogleTestSkip)
{
    const auto here = juce::File::getSpecialLocation(juce::File::currentExecutableFile).getParentDirectory();
    juce::ChildProcess ctest;
    ASSERT_TRUE(ctest.start(juce::StringArray { "ctest", "--test-dir", here.getFullPathName(), "--show-only=json-v1" }));
    const auto listing = juce::JSON::parse(ctest.readAllProcessOutput());
    const auto* tests = listing["tests"].getArray();
    ASSERT_NE(tests, nullptr);

    const auto skipping = runSelf({ "--tarnvelle-child-role=SelfTestSkips" }).toStdString();
    const auto passing = runSelf({ "--gtest_filter=RequiredPackage.ProbesFindProgramsFilesAndLibraries" }).toStdString();
    ASSERT_NE(passing.find("[  PASSED  ]"), std::string::npos) << passing;

    int held = 0;
    for (const auto& test : *tests)
    {
        const auto name = test["name"].toString();
        if (! name.startsWith("RequiredPackage.") && ! name.startsWith("ChildRole.") && ! name.startsWith("SkipReport."))
            continue;
        ++held;
        juce::String expression;
        if (const auto* properties = test["properties"].getArray())
            for (const auto& property : *properties)
                if (property["name"].toString() == "SKIP_REGULAR_EXPRESSION")
                    expression = property["value"].isArray() ? property["value"][0].toString() : property["value"].toString();
        SCOPED_TRACE(name);
        ASSERT_TRUE(expression.isNotEmpty());
        const std::regex skip(expression.toStdString());
        EXPECT_TRUE(std::regex_search(skipping, skip)) << skipping;
        EXPECT_FALSE(std::regex_search(passing, skip)) << passing;
    }
    EXPECT_GE(held, 4);
}
