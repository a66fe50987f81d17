/*
 * Reads CPU, I/O, memory and age figures from getrusage and /proc and turns their text into
 * numbers. Files needed at each reading go through readKeptFile, which holds descriptors open; the
 * others go through readSmallFile, and both end in readOpenFile. The parsers work on plain text,
 * so they can be tried without a real /proc. The test root and the kept descriptors have a lock
 * each, and the two are not held together. A figure that cannot be read stays at its "unknown"
 * value and does not stop the others.
 */
#include "monitoring/ProcessCounters.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

namespace tarnvelle::launchprobe
{
namespace
{
std::mutex& rootLock()
{
    static std::mutex lock;
    return lock;
}

// The reference is only to be used while rootLock() is held, as the three functions that call this
// do.
juce::String& rootText()
{
    static juce::String root;
    return root;
}

// Signs, decimal points and inner spaces fail too, so text that passes needs only a length check
// before conversion.
bool onlyDigits(const juce::String& text)
{
    return text.isNotEmpty() && text.containsOnly("0123456789");
}

juce::StringArray tokens(const juce::String& text, const char* separators)
{
    juce::StringArray parts;
    parts.addTokens(text, separators, "");
    // The "cpu" line of /proc/stat has two spaces after its label; the empty string between them
    // would shift each later field by one.
    parts.removeEmptyStrings();
    return parts;
}

// Checks nothing itself: the caller passes digits only and at most 19 of them, as
// 9999999999999999999 still fits in 64 bits and 20 digits may not.
std::uint64_t toUnsigned(const juce::String& digits)
{
    std::uint64_t value = 0;
    for (auto c : digits)
        value = value * 10 + (std::uint64_t) (c - '0');
    return value;
}
} // namespace

juce::String systemPath(const juce::String& absolutePath)
{
    std::lock_guard<std::mutex> guard(rootLock());
    // With the root "/tmp/tree", "/proc/stat" becomes "/tmp/tree/proc/stat". The string is built
    // before the guard is released.
    return rootText().isEmpty() ? absolutePath : rootText() + absolutePath;
}

void setSystemRootForTesting(const juce::String& root)
{
    std::lock_guard<std::mutex> guard(rootLock());
    // The paths bring their own leading slash. A root of "/" becomes empty and so selects the real
    // files again.
    rootText() = root.trimCharactersAtEnd("/");
}

namespace
{
// At most maxBytes of an open file from where it stands, or from its start
// with positioned reads (a descriptor kept open, read again each time).
juce::String readOpenFile(int fd, int maxBytes, bool positioned)
{
    char small[4096];
    std::vector<char> large;
    char* buffer = small;
    if ((size_t) maxBytes > sizeof(small))
    {
        large.resize((size_t) maxBytes);
        buffer = large.data();
    }
    size_t n = 0;
    // A read may return less than was asked for, so it goes on until the limit, the end of the
    // file or an error. Bytes read before an error are kept.
    while (n < (size_t) maxBytes)
    {
        // pread takes n as the offset and leaves the descriptor's own position alone, so threads
        // can share a kept descriptor and each reading starts at 0.
        const auto got = positioned ? ::pread(fd, buffer + n, (size_t) maxBytes - n, (off_t) n)
                                    : ::read(fd, buffer + n, (size_t) maxBytes - n);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        n += (size_t) got;
    }
    if (n == 0)
        return {};
    // A NUL would end the string early.
    for (size_t i = 0; i < n; ++i)
        if (buffer[i] == '\0')
            buffer[i] = ' ';
    return juce::String::fromUTF8(buffer, (int) n);
}

bool readersUseTheRealRoot()
{
    std::lock_guard<std::mutex> guard(rootLock());
    return rootText().isEmpty();
}

// The /proc files read on every profile's begin and end are opened once and
// kept, as opening walks the path each time (a good part of the reading's
// cost on a cold cache). A file of this process is opened again in a forked
// child, whose own file it then is. Under a fixture root each file is opened
// afresh, so that a test may replace it.
struct KeptFile
{
    const char* path;
    bool ofThisProcess;
    int fd = -2; // -2 not opened yet, -1 could not be opened
    // The process that opened fd; stays 0 for system-wide files.
    pid_t owner = 0;
};

// Guards fd and owner of the kept files, not the reading that follows.
std::mutex& keptLock()
{
    static std::mutex lock;
    return lock;
}

KeptFile keptIo { "/proc/self/io", true }, keptStat { "/proc/stat", false }, keptMeminfo { "/proc/meminfo", false };

juce::String readKeptFile(KeptFile& kept, int maxBytes)
{
    // A negative limit would become a huge size_t in readOpenFile.
    if (maxBytes <= 0)
        return {};
    if (! readersUseTheRealRoot())
        return readSmallFile(systemPath(kept.path), maxBytes);
    int fd = -1;
    {
        std::lock_guard<std::mutex> guard(keptLock());
        const pid_t owner = kept.ofThisProcess ? ::getpid() : 0;
        // For a system-wide file both owners are 0, so it is opened once. A failed open (-1) is
        // not tried again here; those readings take the path-based fallback below.
        if (kept.fd == -2 || (kept.fd >= 0 && kept.owner != owner))
        {
            // In a forked child this closes only the child's copy of the descriptor; the parent's
            // stays open.
            if (kept.fd >= 0)
                ::close(kept.fd);
            kept.fd = ::open(kept.path, O_RDONLY | O_CLOEXEC);
            kept.owner = owner;
        }
        fd = kept.fd;
    }
    if (fd < 0)
        return readSmallFile(kept.path, maxBytes);
    return readOpenFile(fd, maxBytes, true);
}
} // namespace

juce::String readSmallFile(const juce::String& path, int maxBytes)
{
    if (maxBytes <= 0)
        return {};
    // A plain descriptor and, for the usual small file, a buffer on the stack:
    // the launch probes read many of these.
    const int fd = ::open(path.toRawUTF8(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    auto text = readOpenFile(fd, maxBytes, false);
    ::close(fd);
    return text;
}

// For "MemTotal:   16384 kB" and "MemTotal" the result is 16384: the blanks after the colon are
// trimmed and the unit is cut at the next space.
juce::int64 valueAfterKey(const juce::String& text, const juce::String& key)
{
    if (key.isEmpty())
        return -1;
    // Line breaks as StringArray::fromLines takes them ("\n", "\r\n", "\r");
    // only a line that begins with the key becomes a string of its own.
    const auto keyText = key.getCharPointer();
    const auto keyLength = key.length();
    auto p = text.getCharPointer();
    for (;;)
    {
        const auto start = p;
        while (! p.isEmpty() && *p != '\n' && *p != '\r')
            ++p;
        const auto end = p;

        auto first = start;
        while (first != end && first.isWhitespace())
            ++first;
        // Only a prefix match so far: "MemTotalX: 5" passes it for "MemTotal", then fails the
        // colon test, and the search goes on.
        if (first.compareUpTo(keyText, keyLength) == 0)
        {
            const auto line = juce::String(first, end);
            const auto rest = line.substring(keyLength).trimStart();
            if (rest.startsWithChar(':'))
            {
                // The first line with key and colon decides, even when its value is unreadable.
                const auto value = rest.substring(1).trim().upToFirstOccurrenceOf(" ", false, false);
                // Longer than int64 digits would overflow: treat as unreadable.
                return onlyDigits(value) && value.length() <= 18 ? value.getLargeIntValue() : -1;
            }
        }

        // Tested after the line is examined, so a last line without a line break counts too.
        if (p.isEmpty())
            return -1;
        if (p.getAndAdvance() == '\r' && *p == '\n')
            ++p;
    }
}

// With an uptime of 1000 s, a start at tick 90000 and 100 ticks per second, the process began at
// 900 s and is 100 s old.
double ageSecondsFromStat(const juce::String& statText, double uptimeSeconds)
{
    // The process name stands in parentheses and may itself hold spaces or ")", so the fields are
    // counted from the last one.
    const auto close = statText.lastIndexOfChar(')');
    if (close < 0 || uptimeSeconds < 0)
        return -1;
    // The first field after the name is number 3 of the stat line, so the start time, number 22,
    // is at index 19.
    const auto fields = tokens(statText.substring(close + 1), " \n\t");
    if (fields.size() < 20 || ! onlyDigits(fields[19]) || fields[19].length() > 18)
        return -1;
    const auto ticks = sysconf(_SC_CLK_TCK);
    if (ticks <= 0)
        return -1;
    const auto age = uptimeSeconds - (double) fields[19].getLargeIntValue() / (double) ticks;
    // Uptime and start time are rounded and read separately, so a new process can come out
    // slightly negative; that becomes 0, as negative means unknown.
    return age > 0 ? age : 0.0;
}

// Gives -1 when unreadable, which ageSecondsFromStat passes on as unknown.
static double readUptimeSeconds()
{
    const auto first = readSmallFile(systemPath("/proc/uptime"), 128).trim().upToFirstOccurrenceOf(" ", false, false);
    return first.isEmpty() ? -1.0 : first.getDoubleValue();
}

Counters readCheapCounters(bool includeProcessAge)
{
    Counters c;
    rusage usage {};
    if (getrusage(RUSAGE_SELF, &usage) == 0)
    {
        // 2 s and 500000 us give 2500 ms.
        c.userCpuMs = (double) usage.ru_utime.tv_sec * 1000.0 + (double) usage.ru_utime.tv_usec / 1000.0;
        c.kernelCpuMs = (double) usage.ru_stime.tv_sec * 1000.0 + (double) usage.ru_stime.tv_usec / 1000.0;
        c.pageFaults = (juce::int64) usage.ru_minflt + (juce::int64) usage.ru_majflt;
    }

    const auto io = readKeptFile(keptIo, 1024);
    c.bytesRead = valueAfterKey(io, "read_bytes");
    c.bytesWritten = valueAfterKey(io, "write_bytes");

    if (includeProcessAge)
    {
        const auto age = ageSecondsFromStat(readSmallFile(systemPath("/proc/self/stat"), 4096), readUptimeSeconds());
        c.processAgeMs = age < 0 ? -1.0 : age * 1000.0;
    }

    const auto stat = readKeptFile(keptStat, 512);
    const auto fields = tokens(stat.upToFirstOccurrenceOf("\n", false, false), " \t");
    // More than four fields guarantees that values[3], the idle time, is present.
    if (fields.size() > 4 && fields[0] == "cpu")
    {
        // The later guest columns are left out because the kernel already counts them in user and
        // nice time.
        const int numbers = juce::jmin(8, fields.size() - 1);
        bool digits = true;
        std::uint64_t values[8] {};
        for (int i = 0; i < numbers; ++i)
        {
            // More than 19 digits cannot be a tick count of this machine.
            digits = digits && onlyDigits(fields[i + 1]) && fields[i + 1].length() <= 19;
            if (digits)
                values[i] = toUnsigned(fields[i + 1]);
        }
        if (digits)
        {
            std::uint64_t total = 0;
            for (int i = 0; i < numbers; ++i)
                total += values[i];
            // Waiting for I/O counts as idle. "cpu 100 0 50 800 50 0 0 0" gives a total of 1000,
            // idle 850 and busy 150.
            const auto idle = values[3] + (numbers > 4 ? values[4] : 0);
            c.totalTicks = total;
            c.busyTicks = total >= idle ? total - idle : 0;
            c.systemSampleValid = total != 0;
        }
        if (! c.systemSampleValid)
            c.totalTicks = c.busyTicks = 0;
    }

    const auto meminfo = readKeptFile(keptMeminfo, 4096);
    const auto total = valueAfterKey(meminfo, "MemTotal");
    const auto available = valueAfterKey(meminfo, "MemAvailable");
    // /proc/meminfo counts in units of 1024 bytes; -1 must not be scaled.
    c.memoryTotalBytes = total < 0 ? -1 : total * 1024;
    c.memoryAvailableBytes = available < 0 ? -1 : available * 1024;
    return c;
}
} // namespace tarnvelle::launchprobe

namespace tarnvelle
{
namespace
{
// Compares the whole trimmed text before the colon, so "model name" is not mistaken for "model".
// With several processors the first one's value is returned.
juce::String cpuInfoValue(const juce::String& cpuinfo, const juce::String& key)
{
    for (const auto& line : juce::StringArray::fromLines(cpuinfo))
        if (line.upToFirstOccurrenceOf(":", false, false).trim() == key && line.containsChar(':'))
            return line.fromFirstOccurrenceOf(":", false, false).trim();
    return {};
}
} // namespace

juce::var machineEnvironment()
{
    const auto cpuinfo = launchprobe::readSmallFile(launchprobe::systemPath("/proc/cpuinfo"), 4096);
    struct sysinfo info {};
    // totalram counts units of mem_unit bytes, not bytes. A failed call gives 0.
    const auto memoryMB = sysinfo(&info) == 0 ? (juce::int64) ((double) info.totalram * (double) info.mem_unit / 1048576.0) : 0;

    auto* o = new juce::DynamicObject();
    // Takes the reference that keeps the object alive; o stays valid for as long as result holds
    // it.
    juce::var result(o);
    o->setProperty("appVersion", "1.1.3");
    o->setProperty("developmentBuild", false);
    o->setProperty("operatingSystem", "Linux");
    o->setProperty("is64Bit", true);
    o->setProperty("cpuVendor", juce::SystemStats::getCpuVendor());
    o->setProperty("cpuModel", cpuInfoValue(cpuinfo, "model name"));
    // "2400.000" gives 2400; a missing key gives 0.
    o->setProperty("cpuSpeedMHz", juce::roundToInt(cpuInfoValue(cpuinfo, "cpu MHz").getDoubleValue()));
    o->setProperty("logicalCpuCount", juce::SystemStats::getNumCpus());
    o->setProperty("physicalCpuCount", juce::SystemStats::getNumPhysicalCpus());
    o->setProperty("memoryMB", memoryMB);
    o->setProperty("deviceDescription", cpuInfoValue(cpuinfo, "Hardware"));
    o->setProperty("userLanguage", juce::SystemStats::getUserLanguage());
    o->setProperty("displayLanguage", juce::SystemStats::getDisplayLanguage());
    return result;
}
} // namespace tarnvelle
