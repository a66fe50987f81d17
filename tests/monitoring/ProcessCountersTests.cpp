// Process counters and machine facts read from fixture /proc trees.
#include "MonitoringSupport.h"
#include "monitoring/ProcessCounters.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tarnvelle::launchprobe;

namespace
{
// Points the readers at a fixture tree for the length of a scope. The reset sits in the destructor
// because a failing ASSERT returns from the test early, and later tests would otherwise go on
// reading the fixture.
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
    // Unknown is reported as -1, which stays distinct from a real count of 0.
    EXPECT_EQ(c.memoryAvailableBytes, -1);
    EXPECT_EQ(c.bytesRead, 4096);
    EXPECT_EQ(c.bytesWritten, 8192);
    // The command name "a) x" holds ") " itself: the split is after the last ")".
    EXPECT_DOUBLE_EQ(c.processAgeMs, (150.25 - 5000.0 / (double) sysconf(_SC_CLK_TCK)) * 1000.0);
    EXPECT_GE(c.userCpuMs, 0.0);
    EXPECT_GE(c.pageFaults, 0);

    // Without the flag the age stays at -1, although the fixture holds what is needed to work it
    // out.
    EXPECT_DOUBLE_EQ(readCheapCounters(false).processAgeMs, -1.0);

    const auto environment = tarnvelle::machineEnvironment();
    EXPECT_EQ(environment["cpuModel"].toString(), "Fixture CPU @ 2.00GHz");
    EXPECT_EQ((int) environment["cpuSpeedMHz"], 2000);
    EXPECT_EQ(environment["operatingSystem"].toString(), "Linux");
    // Index 12 is the thirteenth property, so this pins the order as well: adding, removing or
    // moving a property ahead of it fails here.
    EXPECT_EQ(environment.getDynamicObject()->getProperties().getName(12).toString(), "displayLanguage");
}

TEST(ProcessCounters, ValueAfterKeyAndAgeFromStat)
{
    struct Case
    {
        const char* text;
        juce::int64 expected;
    };
    // The key must start its line after optional blanks and be followed by a colon, which may have
    // blanks before it. A line without the colon is passed over, so the fourth case goes on to 7.
    // A sign or too many digits give -1, and a unit behind the number is ignored.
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

    // Too few fields, or no parenthesis to split at, means an unknown age of -1 and not an age of
    // 0.
    EXPECT_DOUBLE_EQ(ageSecondsFromStat("1 (x) S 1 2 3", 100.0), -1.0);
    EXPECT_DOUBLE_EQ(ageSecondsFromStat("no parenthesis at all", 100.0), -1.0);
    // The start time is field 22 of the stat line, the twentieth after the last ")", here
    // 999999999 clock ticks. At the usual 100 ticks per second that is about ten million seconds,
    // far beyond an uptime of 1, so the difference is negative and is raised to 0. An unknown
    // uptime of -1 makes the age unknown instead.
    const juce::String stat = "9 (a) b) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 999999999 1";
    EXPECT_DOUBLE_EQ(ageSecondsFromStat(stat, 1.0), 0.0); // started "after" the uptime: never negative
    EXPECT_DOUBLE_EQ(ageSecondsFromStat(stat, -1.0), -1.0);
}

TEST(ProcessCounters, HostileFilesGiveUnknownValuesWithoutCrashing)
{
    tarnvelle::test::TempFolder tree;
    // A number of 20000 digits fits no integer type. The sample must come out as invalid with a
    // total of 0, not as a wrapped number.
    juce::String huge;
    for (int i = 0; i < 20000; ++i)
        huge << "9";
    tree.write("proc/stat", "cpu " + huge + " 1 2 3 4\n");
    // An octal escape takes at most three digits, so \0002 is a NUL followed by the digit 2. The
    // size comes from sizeof less the literal's own final NUL, because strlen would stop at the
    // first NUL inside.
    static const char nulText[] = "MemTotal:\0 12\0 kB\nMemAvailable: x\0002 kB\n";
    juce::MemoryBlock withNuls(nulText, sizeof(nulText) - 1);
    (tree / "proc/meminfo").replaceWithData(withNuls.getData(), withNuls.getSize());
    tree.write("proc/self/io", "read_bytes:\n");
    // Ends inside the command name, with no closing parenthesis to split at; together with the
    // blank uptime file this leaves the process age unknown.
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

namespace
{
// The readers as first written (stdio and one string per line), kept as the
// reference that the in-place readers must match.
juce::String referenceReadSmallFile(const juce::String& path, int maxBytes)
{
    if (maxBytes <= 0)
        return {};
    auto* file = std::fopen(path.toRawUTF8(), "r");
    if (file == nullptr)
        return {};
    std::vector<char> buffer((size_t) maxBytes);
    // A folder can be opened for reading, but reading from it fails. n is then 0 and the result is
    // empty, as for a missing file.
    const auto n = std::fread(buffer.data(), 1, buffer.size(), file);
    std::fclose(file);
    // Done before the conversion, because a juce::String ends at its first NUL and the rest of the
    // file would be lost.
    for (size_t i = 0; i < n; ++i)
        if (buffer[i] == '\0')
            buffer[i] = ' ';
    return juce::String::fromUTF8(buffer.data(), (int) n);
}

// Looks for the first line that starts with the key and has a colon after it, and that line
// decides: for "MemAvailable: x" followed by "MemAvailable: 8" the answer is -1, not 8.
juce::int64 referenceValueAfterKey(const juce::String& text, const juce::String& key)
{
    if (key.isEmpty())
        return -1;
    for (const auto& rawLine : juce::StringArray::fromLines(text))
    {
        const auto line = rawLine.trimStart();
        if (! line.startsWith(key))
            continue;
        const auto rest = line.substring(key.length()).trimStart();
        // Also turns away longer names that begin with the key: for "MemAvailableX: 5" the rest is
        // "X: 5", and the search goes on.
        if (! rest.startsWithChar(':'))
            continue;
        const auto value = rest.substring(1).trim().upToFirstOccurrenceOf(" ", false, false);
        // Digits alone are accepted, which rules out signs. Eighteen of them stay below 10^18,
        // well inside a signed 64-bit integer, so the conversion cannot overflow.
        return value.isNotEmpty() && value.containsOnly("0123456789") && value.length() <= 18 ? value.getLargeIntValue() : -1;
    }
    return -1;
}
} // namespace

TEST(ProcessCounters, InPlaceReadersEqualTheLineByLineReaders)
{
    // Mixes line ends (\n, \r\n, a lone \r), a missing final line end, names split over two lines,
    // and bytes outside ASCII: the places where a scan over the raw text could part from one that
    // splits lines first.
    const juce::String texts[] = {
        "",
        "\n",
        "MemTotal: 1\nMemAvailable: 2\n",
        "MemTotal: 1\r\nMemAvailable: 2\r\n",
        "MemTotal: 1\rMemAvailable: 2\r",
        "MemTotal: 1\r\r\nMemAvailable:   2 kB",
        "  \tMemAvailable :\t 77 kB\n",
        "MemAvailableX: 5\nMemAvailable: 6\n",
        "MemAvailable 5\nMemAvailable: x\nMemAvailable: 8\n",
        "MemAvailable\n: 5\n",
        "MemAvail\nable: 5\n",
        "MemAvailable:",
        "MemAvailable: 12345678901234567890\n",
        "MemAvailable: -4\n",
        "MemAvailable:\n",
        "   \n\n  MemTotal: 9",
        juce::String::fromUTF8("MemAvailable: 3 \xc3\xa9\nMemTotal: \xc3\xa9 4\n"),
        "read_bytes: 4096\nwrite_bytes: 8192\ncancelled_write_bytes: 0\n",
    };
    // The second row holds keys that can find nothing in these texts: an empty one, one with a
    // leading blank that trimming removes from the lines, one that would need a second colon, and
    // two that contain a line break.
    const juce::String keys[] = { "MemTotal", "MemAvailable", "Mem", "read_bytes", "write_bytes", "cancelled_write_bytes",
                                  "", " MemTotal", "MemTotal:", "Avail\nable", "MemAvail\nable" };
    for (const auto& text : texts)
        for (const auto& key : keys)
            EXPECT_EQ(valueAfterKey(text, key), referenceValueAfterKey(text, key)) << "text \"" << text << "\" key \"" << key << "\"";

    // The live files as well as fixtures, including NULs and cuts mid-file.
    tarnvelle::test::TempFolder tree;
    static const char nulText[] = "MemTotal:\0 12\0 kB\nMemAvailable: x\0002 kB\n";
    (tree / "nuls").replaceWithData(nulText, sizeof(nulText) - 1);
    // Comes to over 13000 bytes, so that limits of 4096 and 4097 cut the file in the middle while
    // 20000 takes in all of it.
    juce::String big;
    for (int i = 0; i < 900; ++i)
        big << "line " << i << ": " << i * 7 << "\n";
    tree.write("big", big);
    const juce::String paths[] = { (tree / "nuls").getFullPathName(), (tree / "big").getFullPathName(), (tree / "missing").getFullPathName(),
                                   tree.file().getFullPathName(), "/proc/self/io", "/proc/meminfo", "/proc/self/status" };
    for (const auto& path : paths)
        for (const int maxBytes : { -1, 0, 1, 12, 512, 4096, 4097, 20000 })
        {
            // Live /proc files change between two reads: compare what does not.
            const auto ours = readSmallFile(path, maxBytes), reference = referenceReadSmallFile(path, maxBytes);
            if (path.startsWith("/proc"))
            {
                EXPECT_EQ(ours.isEmpty(), reference.isEmpty()) << path << " " << maxBytes;
                // Compares the text up to the first colon, such as MemTotal in /proc/meminfo: a
                // name that stays the same while the numbers after it change.
                EXPECT_EQ(ours.upToFirstOccurrenceOf(":", false, false), reference.upToFirstOccurrenceOf(":", false, false));
            }
            else
            {
                EXPECT_EQ(ours, reference) << path << " " << maxBytes;
            }
        }
}

// The /proc files stay open between readings: each reading must still be a
// fresh one from the file's start, a forked child must read its own process
// file, and a fixture root must still take the place of the real files.
TEST(ProcessCounters, KeptFilesAreReadAfreshEachTimeByTheirOwnProcessAndGiveWayToAFixtureRoot)
{
    auto freshTotalTicks = [] {
        auto fields = juce::StringArray::fromTokens(readSmallFile("/proc/stat", 512).upToFirstOccurrenceOf("\n", false, false), " ", "");
        fields.removeEmptyStrings();
        std::uint64_t total = 0;
        // Field 0 is the "cpu" label, and the sum stops after field 8. The guest times that follow
        // are already contained in the user and nice times on Linux and would be counted twice.
        for (int i = 1; i < juce::jmin(9, fields.size()); ++i)
            total += (std::uint64_t) fields[i].getLargeIntValue();
        return total;
    };
    const auto memTotal = valueAfterKey(readSmallFile("/proc/meminfo", 4096), "MemTotal");
    ASSERT_GT(memTotal, 0);

    std::uint64_t first = 0;
    for (int reading = 0; reading < 400; ++reading)
    {
        // The tick total grows, so a true reading lies between one taken before it and one taken
        // after it. A stale reading would fall below the first as soon as the counter had moved.
        const auto before = freshTotalTicks();
        const auto c = readCheapCounters(false);
        const auto after = freshTotalTicks();
        ASSERT_TRUE(c.systemSampleValid) << "reading " << reading;
        EXPECT_GE(c.totalTicks, before);
        EXPECT_LE(c.totalTicks, after);
        EXPECT_EQ(c.memoryTotalBytes, memTotal * 1024);
        EXPECT_GT(c.memoryAvailableBytes, 0);
        if (reading == 0)
            first = c.totalTicks;
        else if (c.totalTicks > first)
            break; // a later reading saw the counter move on
        // Gives the counter time to move. The loop ends at the first later reading above the first
        // one, or after 400 rounds, about 2 s of waiting.
        usleep(5000);
    }
    EXPECT_GT(readCheapCounters(false).totalTicks, first);

    {
        FixtureRoot root(tarnvelle::test::fixturePath("short-proc"));
        const auto c = readCheapCounters(false);
        EXPECT_EQ(c.totalTicks, 100u);
        EXPECT_EQ(c.memoryTotalBytes, 16384 * 1024);
        EXPECT_EQ(c.memoryAvailableBytes, -1);
    }
    // The guard's scope has ended, so the real total must be back, not the fixture's 16384 kB.
    EXPECT_EQ(readCheapCounters(false).memoryTotalBytes, memTotal * 1024);

    // Written and synced, a file counts in this process's write_bytes (the
    // test folder is on a disk file system); a new child starts from none.
    auto ownWrittenBytes = [] { return valueAfterKey(readSmallFile("/proc/self/io", 1024), "write_bytes"); };
    tarnvelle::test::TempFolder folder;
    {
        const auto file = folder / "written";
        const int fd = ::open(file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        const std::vector<char> bytes(65536, 'x');
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), (ssize_t) bytes.size());
        ::fsync(fd);
        ::close(fd);
    }
    const auto parentWritten = ownWrittenBytes();
    // Zero or unknown leaves nothing to tell parent and child apart by, since the child's count
    // must be the smaller one.
    if (parentWritten <= 0)
        GTEST_SKIP() << "this file system does not count written bytes";
    EXPECT_EQ(readCheapCounters(false).bytesWritten, parentWritten);
    // The reading just before matters: it leaves this process's files open for the child to
    // inherit. /proc/self is resolved when a file is opened, so an inherited descriptor still
    // shows the parent's counters, and the child has to open its own.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // The child reports by its exit code, as a failed expectation in it would not reach the
        // parent's results. _exit skips the exit handlers and the flush of output buffers copied
        // by the fork.
        const auto childWritten = ownWrittenBytes();
        ::_exit(childWritten < parentWritten && readCheapCounters(false).bytesWritten == childWritten ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // WIFEXITED comes first because the exit status has a meaning only after a normal exit; a
    // child killed by a signal counts as a failure.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child read another process's counters";
}
