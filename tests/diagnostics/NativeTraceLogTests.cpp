/*
 * Checks how the end of the trace is read back across two files, how a full ring accounts for the
 * lines it drops and how a log that reaches its size goes on in a new file. Lines enter the ring
 * through pushLine, and drainLocked, called with getLock() held, moves them towards the file;
 * close() writes out whatever is left. Two of the tests use the one shared
 * NativeTraceLog::instance(), so each opens it on a temporary folder of its own and closes it
 * before looking at the files.
 */
#include "diagnostics/NativeTraceLog.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

using tarnvelle::test::TempFolder;

TEST(NativeTraceLog, TheTailContinuesIntoThePreviousFileFromAWholeLine)
{
    TempFolder dir;
    juce::MemoryOutputStream lines;
    for (int i = 0; lines.getDataSize() < 100000; ++i)
        lines << "previous line " << i << "\n";
    // Cut to exactly 100000 characters, far more than the tail can take from it.
    const auto previous = lines.toString().substring(0, 100000);
    const auto current = juce::String::repeatedString("c", 9999) + "\n";
    const auto currentFile = dir.write("native-trace.log", current);
    const auto previousFile = dir.write("native-trace.previous.log", previous);

    const auto tail = NativeTraceLog::readTail(currentFile, previousFile);
    EXPECT_TRUE(tail.endsWith(current));
    const auto fromPrevious = tail.dropLastCharacters(current.length());
    EXPECT_TRUE(previous.endsWith(fromPrevious));
    EXPECT_TRUE(fromPrevious.startsWith("previous line ")); // starts at a whole line
    // The current file takes 10000 characters, which leaves 32768 - 10000 = 22768 for the previous
    // one. Dropping the cut line at the front loses less than 40, since no line here is longer
    // than 20 characters.
    EXPECT_LE(fromPrevious.length(), 22768);
    EXPECT_GT(fromPrevious.length(), 22768 - 40);
}

TEST(NativeTraceLog, AFullRingDropsWholeLinesAndSaysSoOnce)
{
    TempFolder dir;
    auto& log = NativeTraceLog::instance();
    log.open(dir.file(), 1048576, false);
    const std::string prefix = "[thread t] 00:00.000 - ";
    const std::string line(4000, 'x');
    int fitted = 0;
    // The push that ends this loop was refused as well and is the first dropped line; the four
    // below make it five.
    while (log.traceChannel().pushLine(prefix.data(), prefix.size(), line.data(), line.size()))
        ++fitted;
    for (int i = 0; i < 4; ++i)
        log.traceChannel().pushLine(prefix.data(), prefix.size(), line.data(), line.size());
    log.close();

    const auto text = dir.file().getChildFile("native-trace.log").loadFileAsString();
    // All lines that fitted, plus the single notice about the dropped ones.
    EXPECT_EQ(juce::StringArray::fromLines(text.trimEnd()).size(), fitted + 1);
    EXPECT_TRUE(text.endsWith("[native-trace] 5 trace line(s) dropped: trace buffer full\n"));
}

TEST(NativeTraceLog, ALogPastItsSizeContinuesInAFreshFile)
{
    TempFolder dir;
    auto& log = NativeTraceLog::instance();
    log.open(dir.file(), 10000, false);
    const std::string prefix = "p ";
    const std::string line(3000, 'y');
    // Each line takes 2 + 3000 + 1 = 3003 bytes. Three make 9009, still under the limit of 10000;
    // a fourth would make 12012, so it goes to the fresh file.
    for (int i = 0; i < 4; ++i)
    {
        log.traceChannel().pushLine(prefix.data(), prefix.size(), line.data(), line.size());
        const juce::ScopedLock guard(log.getLock());
        log.drainLocked(log.traceChannel(), "trace");
        log.flushLocked();
    }
    log.close();
    EXPECT_EQ(dir.file().getChildFile("native-trace.previous.log").getSize(), 3 * 3003);
    EXPECT_EQ(dir.file().getChildFile("native-trace.log").getSize(), 3003);
}
