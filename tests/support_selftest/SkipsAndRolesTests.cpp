// How the harness reports what did not run: a missing package is a skip, or a
// failure where the run says the listed packages are installed; skip reasons
// reach the skip log and its summary; child roles run only when named and are
// never listed as tests.
#include "tests/support/ChildRole.h"
#include "tests/support/HangReport.h"
#include "tests/support/RequiredPackage.h"
#include "tests/support/SkipReport.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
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
        // Copies the old value before setenv() replaces it, as the pointer from getenv() may not
        // outlive the change.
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
    // Only the pointer is kept, so the name must outlive the object; the uses here pass string
    // literals.
    const char* name;
    // Without a value the variable was unset before, and the destructor removes it again instead
    // of leaving it set but empty.
    std::optional<juce::String> previous;
};

// FAIL and GTEST_SKIP return from the function they stand in. In a function of its own the macro
// ends only this call, and the test can go on to look at what was reported.
void requireFluteTool(bool available)
{
    TARNVELLE_REQUIRE_PACKAGE(available, "flute-tools", "flute is not installed");
}

// Starts this same test binary again and waits for all its output. A failed start gives an empty
// string, which a caller notices because it looks for text that must be there.
juce::String runSelf(const juce::StringArray& arguments)
{
    juce::ChildProcess child;
    juce::StringArray command { juce::File::getSpecialLocation(juce::File::currentExecutableFile).getFullPathName() };
    command.addArray(arguments);
    if (! child.start(command))
        return {};
    return child.readAllProcessOutput();
}

// The path travels through the environment, so a role running in a child process finds the file
// its test chose.
juce::File roleMark() { return juce::File(juce::SystemStats::getEnvironmentVariable("TARNVELLE_SELFTEST_MARK", {})); }

juce::String outputOf(const juce::StringArray& command)
{
    juce::ChildProcess child;
    return child.start(command) ? child.readAllProcessOutput() : juce::String();
}

// CTest's tests of a build folder with their properties.
juce::var ctestListing(const juce::File& folder)
{
    return juce::JSON::parse(outputOf({ "ctest", "--test-dir", folder.getFullPathName(), "--show-only=json-v1" }));
}

// Answers a pointer into the listing, which must therefore outlive it. It is nullptr when no test
// has that name, and also when the listing could not be read, since then there is no "tests"
// array.
const juce::var* listed(const juce::var& listing, const juce::String& name)
{
    if (const auto* tests = listing["tests"].getArray())
        for (const auto& test : *tests)
            if (test["name"].toString() == name)
                return &test;
    return nullptr;
}

// A property's value is either a list or a single value. A list is joined with ';', CMake's own
// list separator, so the text can be written back into a test file. A property the test lacks
// gives an empty string.
juce::String propertyOf(const juce::var& test, const juce::String& name)
{
    if (const auto* properties = test["properties"].getArray())
        for (const auto& property : *properties)
            if (property["name"].toString() == name)
            {
                juce::StringArray values;
                if (const auto* list = property["value"].getArray())
                    for (const auto& v : *list)
                        values.add(v.toString());
                else
                    values.add(property["value"].toString());
                return values.joinIntoString(";");
            }
    return {};
}

// Wraps the text as a CMake bracket argument, which CMake takes literally: quotes, semicolons,
// backslashes and '$' in a command need no escaping. The text itself must not contain "]==]".
juce::String bracketed(const juce::String& text) { return "[==[" + text + "]==]"; }

// The properties by which CTest decides whether a test passed, failed or
// skipped, as the registration gave them to a test, for a test file of CTest's.
juce::String decidingProperties(const juce::var& test)
{
    // Each entry starts with a space, so the result can follow another property directly; a return
    // code of 77 gives " SKIP_RETURN_CODE [==[77]==]". Properties the test lacks are left out
    // rather than written with an empty value.
    juce::String text;
    for (const auto* name : { "SKIP_RETURN_CODE", "SKIP_REGULAR_EXPRESSION", "PASS_REGULAR_EXPRESSION",
                              "FAIL_REGULAR_EXPRESSION", "WILL_FAIL" })
        if (const auto value = propertyOf(test, name); value.isNotEmpty())
            text << " " << name << " " << bracketed(value);
    return text;
}
} // namespace

// The mark shows that the role's body really ran, which an exit code of 0 alone would not.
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
    // The line break is deliberate: the skip log holds one line per skip, so the reason must
    // arrive there as "flute is not installed (second line)".
    GTEST_SKIP() << "flute is not installed\n(second line)";
}

// A case that waits past its time limit, which is 20 s here.
__attribute__((noinline)) void selfTestWaitsPastItsLimit()
{
    // With the limit of 20 s the report is expected after 10 s. Sleeping 16 s leaves it 6 s to
    // print while this function is still on the stack, and the role still ends by itself before
    // the limit.
    juce::Thread::sleep(16000);
    // Work after the sleep keeps the compiler from turning that call into a tail call, which would
    // drop this function's frame. Together with noinline it keeps the function's name in the
    // printed stack, where the test looks for it.
    asm volatile("");
}

TARNVELLE_CHILD_ROLE(SelfTestHangs)
{
    // The shared main starts no hang report for a child role, so this role sets a limit and starts
    // the report itself.
    setenv("TARNVELLE_TEST_TIME_LIMIT", "20", 1);
    startHangReport();
    selfTestWaitsPastItsLimit();
}

// A failing test whose output holds a skipped child process's lines.
TARNVELLE_CHILD_ROLE(SelfTestFailsBesideASkipLine)
{
    // Passes the inner process's output on as its own, so that "[  SKIPPED ]" stands in the output
    // of a test that then fails.
    std::fputs(runSelf({ "--tarnvelle-child-role=SelfTestSkips" }).toRawUTF8(), stdout);
    ADD_FAILURE() << "this role fails after its child skipped";
}

TEST(RequiredPackage, MissingIsASkipUnlessTheRunRequiresAListedPackage)
{
    TempFolder folder;
    // The list holds a comment line, a bare name and a name followed by a comment, so finding
    // flute-tools needs the parser to cope with all three.
    const auto list = folder.write("packages.txt", "# tools\nsox\nflute-tools   # the comparison\n");
    const auto unlisted = folder.write("other.txt", "sox\n");
    struct Case
    {
        bool available;
        juce::File listFile; // none: the run declares nothing
        // The number of results the macro reports: none when the package is available, otherwise
        // one skip or one failure.
        int parts;
        ::testing::TestPartResult::Type type;
    };
    // Availability wins even when the package is listed. Of the three missing cases only the last,
    // where the named list contains flute-tools, is a failure; no list and a list without the
    // package both give a skip.
    const Case cases[] = {
        { true, list, 0, {} },
        { false, {}, 1, ::testing::TestPartResult::kSkip },
        { false, unlisted, 1, ::testing::TestPartResult::kSkip },
        { false, list, 1, ::testing::TestPartResult::kFatalFailure },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.listFile.getFullPathName() + (c.available ? " available" : " missing"));
        // A default File has an empty path, so the case without a list sets the variable to an
        // empty string, which check() treats as no declaration.
        ScopedVariable listed("TARNVELLE_TEST_LISTED_PACKAGES", c.listFile.getFullPathName());
        ::testing::TestPartResultArray results;
        {
            ::testing::ScopedFakeTestPartResultReporter reporter(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
            // While the reporter is in scope, results go into the array instead of to this test,
            // so the expected fatal failure does not fail it.
            requireFluteTool(c.available);
        }
        // Must stop the test on a mismatch, because the checks below read the first result.
        ASSERT_EQ(results.size(), c.parts);
        if (c.parts == 0)
            continue;
        EXPECT_EQ(results.GetTestPartResult(0).type(), c.type);
        const juce::String message(results.GetTestPartResult(0).message());
        EXPECT_TRUE(message.contains("flute is not installed (Debian package flute-tools)")) << message;
        // Only the failure explains that the list names the package; a skip must not claim it.
        EXPECT_EQ(message.contains("lists it"), c.type == ::testing::TestPartResult::kFatalFailure) << message;
    }
}

TEST(RequiredPackage, ProbesFindProgramsFilesAndLibraries)
{
    EXPECT_TRUE(hasProgram("sh"));
    EXPECT_FALSE(hasProgram("tarnvelle-no-such-program"));
    EXPECT_TRUE(hasReadableFile("/etc/passwd"));
    EXPECT_FALSE(hasReadableFile("/etc/tarnvelle-no-such-file"));
    // This is glibc's own library name, which a process on a glibc system already has loaded.
    EXPECT_TRUE(hasLoadableLibrary("libc.so.6"));
    EXPECT_FALSE(hasLoadableLibrary("libtarnvelle-no-such-library.so"));
}

TEST(ChildRole, RunsOnlyWhenNamedAndIsNeverListedAsATest)
{
    const auto listed = runSelf({ "--gtest_list_tests" });
    // Proves that the listing worked at all. Without it, empty output from a failed start would
    // satisfy the next check too.
    EXPECT_TRUE(listed.contains("RunsOnlyWhenNamedAndIsNeverListedAsATest")) << listed;
    EXPECT_FALSE(listed.contains("SelfTest")) << listed;

    TempFolder folder;
    ScopedVariable mark("TARNVELLE_SELFTEST_MARK", folder.file().getChildFile("mark").getFullPathName());
    EXPECT_EQ(ChildRole::run("SelfTestLeavesAMark"), 0);
    EXPECT_EQ(roleMark().loadFileAsString(), "played");
    // The three codes are distinct: 0 for a role that passed, 1 for one that failed and 2 for a
    // name that no role has. A mistyped role name is thus not taken for a failing role.
    EXPECT_EQ(ChildRole::run("SelfTestFails"), 1);
    EXPECT_EQ(ChildRole::run("NoSuchRole"), 2);
}

TEST(HangReport, ACaseCloseToItsTimeLimitPrintsTheStacksOfItsThreads)
{
    // Reading the output lasts until the role ends, so this test takes at least the role's 16 s.
    const auto output = runSelf({ "--tarnvelle-child-role=SelfTestHangs" });
    EXPECT_TRUE(output.contains("[hang] still running after 10 s, close to the time limit")) << output;
    // Looks for a stack frame, a '#' with its number, that has the waiting function's name on the
    // same line. The report's heading alone would not show that the stacks were readable.
    EXPECT_TRUE(std::regex_search(output.toStdString(), std::regex("#[0-9]+ .*selfTestWaitsPastItsLimit"))) << output;
}

TEST(SkipReport, ASkipShowsWithItsReasonInTheLogAndTheSummary)
{
    TempFolder folder;
    const auto log = folder.file().getChildFile("skips");
    {
        ScopedVariable skipLog("TARNVELLE_TEST_SKIP_LOG", log.getFullPathName());
        const auto output = runSelf({ "--tarnvelle-child-role=SelfTestSkips" });
        EXPECT_TRUE(output.contains("[  SKIPPED ] ChildRole.SelfTestSkips")) << output;
        // The code CTest reads as a skip.
        EXPECT_EQ(ChildRole::run("SelfTestSkips"), SkipReport::exitCode);
    }
    // Two lines are expected because the role ran twice under the variable, once through runSelf()
    // and once through ChildRole::run(), and each process appends its own.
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
    // The count comes from ctest's list, not from the log, which holds the same skip twice.
    // Other.Case has no line in the log, so ctest's own word stands in for its reason, and
    // Failing.Case is left out because it stands under the failures.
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
                                                     "    Start  6: BridgeDriver.Scenario\n"
                                                     " 4/4 Test  #6: BridgeDriver.Scenario .......***Failed    9.00 sec\n"
                                                     "ok   the first check\n"
                                                     "FAIL a long measurement reports growing fractions: [1.0]\n"
                                                     "ok   a later check\n"
                                                     "ok   another\n"
                                                     "ok   and the last\n"
                                                     "1 check(s) failed\n"
                                                     "\n"
                                                     "50% tests passed, 2 tests failed out of 4\n");
    // The made-up results mix a skip, a GoogleTest failure, a disabled test and a scenario whose
    // FAIL line sits between checks that passed. Only the two failures may appear in the digest.
    juce::ChildProcess digest;
    ASSERT_TRUE(digest.start(juce::StringArray { "python3", TARNVELLE_SOURCE_DIR "/tools/failed-test-digest.py",
                                                 results.getFullPathName() }));
    // A scenario's failed check comes first, not the checks that passed after it.
    EXPECT_EQ(digest.readAllProcessOutput(), "why Failing.Case failed:\n"
                                             "  Case.cpp:7: Failure\n"
                                             "  Expected equality of these values:\n"
                                             "why BridgeDriver.Scenario failed:\n"
                                             "  FAIL a long measurement reports growing fractions: [1.0]\n");

    const auto passed = folder.write("passed.log", "100% tests passed, 0 tests failed out of 9\n");
    juce::ChildProcess none;
    ASSERT_TRUE(none.start(juce::StringArray { "bash", TARNVELLE_SOURCE_DIR "/tools/list-skipped-tests.sh",
                                               passed.getFullPathName(), folder.file().getChildFile("absent").getFullPathName() }));
    // Neither a list of skipped tests nor a log file is there, as after a run without skips; the
    // script must still answer with a count of zero.
    EXPECT_EQ(none.readAllProcessOutput(), "0 tests skipped\n");
}

// CTest's own verdict on tests registered as this suite registers them (the
// properties are read from this folder's registration): a test that fails is
// reported failed whatever it printed, here the lines of a child that
// skipped; a test that only skipped is reported skipped; and the summary
// after a run lists the skips with their reasons and digests the failures
// alone. For GoogleTest cases, scenarios and page suites alike.
TEST(SkipReport, CTestReportsAFailureFailedWhateverItPrintedAndATestThatOnlySkippedSkipped)
{
    const auto self = juce::File::getSpecialLocation(juce::File::currentExecutableFile);
    // Asks CTest about the folder that holds this executable, so the test relies on its
    // registration being in that same folder.
    const auto listing = ctestListing(self.getParentDirectory());
    const auto* testCase = listed(listing, "SkipReport.CTestReportsAFailureFailedWhateverItPrintedAndATestThatOnlySkippedSkipped");
    const auto* scenario = listed(listing, "SupportSelfTest.ScenarioSkips");
    // Both pointers are dereferenced further down, so the test cannot go on without them.
    ASSERT_NE(testCase, nullptr);
    ASSERT_NE(scenario, nullptr);
    EXPECT_TRUE(propertyOf(*scenario, "ENVIRONMENT").contains("TARNVELLE_TEST_NAME=SupportSelfTest.ScenarioSkips"))
        << "a scenario learns its CTest name to write its skip under";
    // The first word of the registered command is the interpreter, so the fake scenarios run under
    // the same Python as the real one.
    const auto python = (*scenario)["command"][0].toString();

    TempFolder folder;
    const auto bridgeDriverFolder = juce::String(TARNVELLE_SOURCE_DIR "/tests/bridge_driver");
    const auto skips = folder.write("skips.test.mjs", "import { it } from 'node:test';\n"
                                                      "it('needs a driver', { skip: 'no bridge driver given' }, () => {});\n");
    // Combines a real skip, a printed line that looks like a GoogleTest skip and a failing case,
    // so the suite has every reason to be mistaken for skipped while it must count as failed.
    const auto fails = folder.write("fails.test.mjs", "import { it } from 'node:test';\n"
                                                      "it('needs a driver', { skip: 'no bridge driver given' }, () => {});\n"
                                                      "it('fails', () => { console.log('[  SKIPPED ] Other.Case'); throw new Error('boom'); });\n");
    // The command arrives as one string with '|' between its words, so a word with spaces stays
    // whole.
    const auto nodeTest = juce::StringArray::fromTokens(TARNVELLE_NODE_TEST, "|", "");

    struct Fake
    {
        juce::String name;
        juce::StringArray command;
        // The registered test whose deciding properties this fake borrows. GoogleTest fakes take
        // them from this very test; the Python scenarios and the node suites take them from the
        // registered scenario.
        const juce::var* registeredAs;
        juce::String verdict;
    };
    // For each kind of test one fake fails beside a skip line and one only skips, so the two
    // verdicts are checked against the same properties. The one passing fake shows that the
    // borrowed properties do not turn an ordinary pass into something else.
    const Fake fakes[] = {
        { "ChildRole.SelfTestFailsBesideASkipLine", { self.getFullPathName(), "--tarnvelle-child-role=SelfTestFailsBesideASkipLine" }, testCase, "Failed" },
        { "ChildRole.SelfTestSkips", { self.getFullPathName(), "--tarnvelle-child-role=SelfTestSkips" }, testCase, "Skipped" },
        { "RequiredPackage.ProbesFindProgramsFilesAndLibraries",
          { self.getFullPathName(), "--gtest_filter=RequiredPackage.ProbesFindProgramsFilesAndLibraries" }, testCase, "Passed" },
        { "Scenario.FailsBesideASkipLine",
          { python, "-c", "print('[  SKIPPED ] Other.Case'); print('skipped: flute is not installed'); raise SystemExit(1)" },
          scenario, "Failed" },
        { "Scenario.OnlySkips",
          { python, "-c", "import sys; sys.path.insert(0, '" + bridgeDriverFolder + "'); import driver_process; "
                          "sys.exit(driver_process.skip('flute is not installed'))" },
          scenario, "Skipped" },
        { "Suite.FailsBesideASkip", [&] { auto c = nodeTest; c.add(fails.getFullPathName()); return c; }(), scenario, "Failed" },
        { "Suite.OnlySkips", [&] { auto c = nodeTest; c.add(skips.getFullPathName()); return c; }(), scenario, "Skipped" },
    };

    juce::String testFile;
    for (const auto& fake : fakes)
    {
        juce::StringArray words;
        for (const auto& word : fake.command)
            words.add(bracketed(word));
        // Writes two commands for each fake, for instance add_test([==[Suite.OnlySkips]==] ...)
        // and then its properties. TARNVELLE_TEST_NAME carries the fake's name, under which a
        // scenario or suite writes its skip.
        testFile << "add_test(" << bracketed(fake.name) << " " << words.joinIntoString(" ") << ")\n"
                 << "set_tests_properties(" << bracketed(fake.name) << " PROPERTIES TIMEOUT 120"
                 << decidingProperties(*fake.registeredAs) << " ENVIRONMENT " << bracketed("TARNVELLE_TEST_NAME=" + fake.name)
                 << ")\n";
    }
    const auto build = folder.file().getChildFile("build");
    ASSERT_TRUE(build.createDirectory());
    // ctest reads this file directly from the folder it is pointed at, so the fakes need no CMake
    // configure step and no build.
    ASSERT_TRUE(build.getChildFile("CTestTestfile.cmake").replaceWithText(testFile));

    const auto skipLog = folder.file().getChildFile("skips");
    juce::String output;
    {
        // Set only around the inner ctest run, whose tests inherit it. The lines they write go to
        // this folder's log and not to the one the outer run may be collecting.
        ScopedVariable log("TARNVELLE_TEST_SKIP_LOG", skipLog.getFullPathName());
        output = outputOf({ "ctest", "--test-dir", build.getFullPathName(), "--output-on-failure" });
    }
    const auto ctestLog = folder.write("ctest.log", output);

    for (const auto& fake : fakes)
    {
        SCOPED_TRACE(fake.name);
        // Escapes the dots in the name, then steps over ctest's filler to the verdict: "Test #2:
        // ChildRole.SelfTestSkips ....***Skipped" captures "Skipped". Spaces and asterisks are
        // both allowed, as a pass is printed without asterisks.
        const std::regex line("Test +#[0-9]+: " + std::regex_replace(fake.name.toStdString(), std::regex("\\."), "\\.")
                              + " \\.*[ *]*([A-Za-z]+)");
        std::smatch found;
        const auto text = output.toStdString();
        ASSERT_TRUE(std::regex_search(text, found, line)) << output;
        EXPECT_EQ(found[1].str(), fake.verdict.toStdString()) << output;
    }

    // Three names are expected although the log holds more lines: the inner process of the failing
    // role also logs ChildRole.SelfTestSkips, which must still be listed once. The skip inside
    // Suite.FailsBesideASkip must not show, because ctest counts that suite as failed. For a node
    // suite the reason starts with the case's title.
    EXPECT_EQ(outputOf({ "bash", TARNVELLE_SOURCE_DIR "/tools/list-skipped-tests.sh", ctestLog.getFullPathName(),
                         skipLog.getFullPathName() }),
              "3 tests skipped\n"
              "  ChildRole.SelfTestSkips: flute is not installed (second line)\n"
              "  Scenario.OnlySkips: flute is not installed\n"
              "  Suite.OnlySkips: needs a driver: no bridge driver given\n")
        << skipLog.loadFileAsString();

    // The digest names failures only (it stops after a few lines).
    const auto digest = juce::StringArray::fromLines(
        outputOf({ "python3", TARNVELLE_SOURCE_DIR "/tools/failed-test-digest.py", ctestLog.getFullPathName() }));
    // Only the first failure is required by name, since the digest may stop before it reaches the
    // others.
    EXPECT_TRUE(digest.contains("why ChildRole.SelfTestFailsBesideASkipLine failed:")) << digest.joinIntoString("\n");
    for (const auto& line : digest)
    {
        if (line.startsWith("why "))
        {
            // The three fakes that must fail are the ones with "Fails" in their names, so a
            // heading without it would name a skipped or passed test.
            EXPECT_TRUE(line.contains("Fails")) << line;
        }
    }
}
