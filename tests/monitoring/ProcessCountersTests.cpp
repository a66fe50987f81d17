// Process counters and machine facts read from fixture /proc trees.
#include "MonitoringSupport.h"
#include "monitoring/ProcessCounters.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace tarnvelle::launchprobe;

namespace
{
struct FixtureRoot
{
    explicit FixtureRoot(const juce::String& root) { setSystemRootForTesting(root); }
    ~FixtureRoot() { setSystemRootForTesting({}); }
};
} // namespace

TEST(ProcessCounters, ReadTheFixtureTree)
{
    FixtureRoot root(tarnvelle::test::fixturePath("short-proc"));
    const auto c = readCheapCounters(true);

    // A "cpu" line of only four numbers: busy is everything but idle.
    EXPECT_TRUE(c.systemSampleValid);
    EXPECT_EQ(c.totalTicks, 100u);
    EXPECT_EQ(c.busyTicks, 60u);
    // No MemAvailable line leaves it unknown.
    EXPECT_EQ(c.memoryTotalBytes, 16384 * 1024);
    EXPECT_EQ(c.memoryAvailableBytes, -1);
    EXPECT_EQ(c.bytesRead, 4096);
    EXPECT_EQ(c.bytesWritten, 8192);
    // The command name "a) x" holds ") " itself: the split is after the last ")".
    EXPECT_DOUBLE_EQ(c.processAgeMs, (150.25 - 5000.0 / (double) sysconf(_SC_CLK_TCK)) * 1000.0);
    EXPECT_GE(c.userCpuMs, 0.0);
    EXPECT_GE(c.pageFaults, 0);

    EXPECT_DOUBLE_EQ(readCheapCounters(false).processAgeMs, -1.0);

    const auto environment = tarnvelle::machineEnvironment();
    EXPECT_EQ(environment["cpuModel"].toString(), "Fixture CPU @ 2.00GHz");
    EXPECT_EQ((int) environment["cpuSpeedMHz"], 2000);
    EXPECT_EQ(environment["operatingSystem"].toString(), "Linux");
    EXPECT_EQ(environment.getDynamicObject()->getProperties().getName(12).toString(), "displayLanguage");
}

TEST(ProcessCounters, ValueAfterKeyAndAgeFromStat)
{
    struct Case
    {
        const char* text;
        juce::int64 expected;
    };
    const Case cases[] = {
        { "read_bytes: 4096\n", 4096 },
        { "  read_bytes :   12 kB\n", 12 },
        { "read_bytesX: 5\n", -1 },
        { "read_bytes 5\nread_bytes: 7\n", 7 },
        { "read_bytes: -3\n", -1 },
        { "read_bytes: 99999999999999999999999\n", -1 },
        { "", -1 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(valueAfterKey(c.text, "read_bytes"), c.expected) << c.text;

    EXPECT_DOUBLE_EQ(ageSecondsFromStat("1 (x) S 1 2 3", 100.0), -1.0);
    EXPECT_DOUBLE_EQ(ageSecondsFromStat("no parenthesis at all", 100.0), -1.0);
    const juce::String stat = "9 (a) b) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 999999999 1";
    EXPECT_DOUBLE_EQ(ageSecondsFromStat(stat, 1.0), 0.0); // started "after" the uptime: never negative
    EXPECT_DOUBLE_EQ(ageSecondsFromStat(stat, -1.0), -1.0);
}

TEST(ProcessCounters, HostileFilesGiveUnknownValuesWithoutCrashing)
{
    tarnvelle::test::TempFolder tree;
    juce::String huge;
    for (int i = 0; i < 20000; ++i)
        huge << "9";
    tree.write("proc/stat", "cpu " + huge + " 1 2 3 4\n");
    static const char nulText[] = "MemTotal:\0 12\0 kB\nMemAvailable: x\0002 kB\n";
    juce::MemoryBlock withNuls(nulText, sizeof(nulText) - 1);
    (tree / "proc/meminfo").replaceWithData(withNuls.getData(), withNuls.getSize());
    tree.write("proc/self/io", "read_bytes:\n");
    tree.write("proc/self/stat", "12 (x");
    tree.write("proc/uptime", "\n");

    setSystemRootForTesting(tree.file().getFullPathName());
    const auto c = readCheapCounters(true);
    setSystemRootForTesting({});

    EXPECT_FALSE(c.systemSampleValid);
    EXPECT_EQ(c.totalTicks, 0u);
    // NULs read as blanks, so the total still parses; the available value does not.
    EXPECT_EQ(c.memoryTotalBytes, 12 * 1024);
    EXPECT_EQ(c.memoryAvailableBytes, -1);
    EXPECT_EQ(c.bytesRead, -1);
    EXPECT_EQ(c.bytesWritten, -1);
    EXPECT_DOUBLE_EQ(c.processAgeMs, -1.0);

    // A NUL inside a file reads as a blank.
    EXPECT_EQ(readSmallFile((tree / "proc/meminfo").getFullPathName(), 12), "MemTotal:  1");
    EXPECT_EQ(readSmallFile((tree / "missing").getFullPathName(), 64), "");
}
