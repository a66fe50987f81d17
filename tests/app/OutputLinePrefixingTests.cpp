/*
 * Checks the stream buffer that puts the thread's name and the time before each line of output.
 * Text collects per thread until its newline arrives, and only then goes to the target as one
 * piece, so threads do not mix their lines. Whole lines also go to two process-wide sinks, one for
 * tracing and one for the log. Tests that set process-wide state clear it again or work in a
 * forked child.
 */
#include "app/boot/OutputLinePrefixing.h"
#include "diagnostics/OutputSinkSlots.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <regex>
#include <sstream>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

using tarnvelle::PrefixingStreamBuf;

namespace
{
// Splits at newlines and drops empty lines, but keeps lines made of blanks. Text after the last
// newline would count as a line too, so a wrong number of lines also reveals output written too
// early.
juce::StringArray linesOf(const std::stringbuf& buffer)
{
    juce::StringArray lines;
    lines.addTokens(juce::String(buffer.str()), "\n", "");
    lines.removeEmptyStrings(false);
    return lines;
}

// The first group is the thread's name or id, the second the text of the line.
const std::regex prefixPattern(R"(^\[thread ([^\]]+)\] \d\d:\d\d\.\d\d\d - (.*)$)");

// The sinks are lambdas without captures, so the lines they collect have to be reachable without
// one.
std::vector<std::string>& sinkLines()
{
    static std::vector<std::string> lines;
    return lines;
}
} // namespace

TEST(OutputLinePrefixing, MessageThreadLineCarriesNameAndTime)
{
    std::stringbuf target;
    PrefixingStreamBuf buffer(&target);
    std::ostream out(&buffer);

    out << "hello " << 42 << "\n";
    const auto text = target.str();
    const auto withoutNewline = text.substr(0, text.size() - 1);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(withoutNewline, match, prefixPattern)) << text;
    EXPECT_EQ(match[1], "message");
    EXPECT_EQ(match[2], "hello 42");
    EXPECT_EQ(text.back(), '\n');
}

TEST(OutputLinePrefixing, TimeTextIsMinuteSecondMillisecond)
{
    // The long factor makes the product 64-bit; 365 days in milliseconds do not fit in 32 bits.
    // The 61 s and 7 ms on top must show as second 01 and .007, while any two digits are accepted
    // for the minute.
    const auto text = PrefixingStreamBuf::formatTime(3600LL * 1000 * 24 * 365 + 61 * 1000 + 7);
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d\d:01\.007)"))) << text;
}

TEST(OutputLinePrefixing, TwoThreadsWritingLongLinesGiveWholeSeparateLines)
{
    std::stringbuf target;
    PrefixingStreamBuf buffer(&target);
    constexpr int linesPerThread = 200;
    const std::string longA(4000, 'a'), longB(4000, 'b');

    // Each thread has its own ostream but shares the buffer. A line of 4,000 characters takes 42
    // writes, which gives the other thread many chances to get in between.
    auto writer = [&](const std::string& text) {
        std::ostream out(&buffer);
        for (int i = 0; i < linesPerThread; ++i)
        {
            // Written in small pieces, so a shared buffer would interleave them.
            for (size_t pos = 0; pos < text.size(); pos += 97)
                out << text.substr(pos, 97);
            out << '\n';
        }
    };
    std::thread first(writer, longA), second(writer, longB);
    // Both writers must have ended before the target is read, since the string buffer has no lock
    // of its own.
    first.join();
    second.join();

    int countA = 0, countB = 0;
    for (const auto& line : linesOf(target))
    {
        std::smatch match;
        const auto s = line.toStdString();
        ASSERT_TRUE(std::regex_match(s, match, prefixPattern));
        // Threads that JUCE does not know by name are shown by a hexadecimal id.
        EXPECT_TRUE(match[1].str().rfind("0x", 0) == 0) << match[1];
        if (match[2] == longA)
            ++countA;
        else if (match[2] == longB)
            ++countB;
        else
            FAIL() << "mixed line";
    }
    EXPECT_EQ(countA, linesPerThread);
    EXPECT_EQ(countB, linesPerThread);
}

TEST(OutputLinePrefixing, NamedFrameworkThreadAndUnfinishedLines)
{
    std::stringbuf target;
    PrefixingStreamBuf buffer(&target);

    struct Named : juce::Thread
    {
        std::streambuf* buf;
        explicit Named(std::streambuf* b) : juce::Thread("PluginScan"), buf(b) {}
        void run() override
        {
            std::ostream out(buf);
            out << "scanning\n";
            out << "no newline yet";
        }
    } thread(&buffer);
    thread.startThread();
    // Waits up to 5 s for the thread to end, so that its output is complete before it is read.
    thread.stopThread(5000);

    const auto lines = linesOf(target);
    // The text without a newline must not have reached the target; only the finished line has.
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].startsWith("[thread PluginScan] "));
    EXPECT_TRUE(lines[0].endsWith(" - scanning"));
}

TEST(OutputLinePrefixing, LineBegunOnStdoutAndEndedOnStderrAppearsOnceOnStderr)
{
    std::stringbuf outTarget, errTarget;
    PrefixingStreamBuf outBuffer(&outTarget), errBuffer(&errTarget);
    std::ostream out(&outBuffer), err(&errBuffer);

    // Unfinished text belongs to the thread and not to one buffer. The buffer that receives the
    // newline writes the whole line, and the other target stays empty.
    out << "begun on stdout, ";
    err << "ended on stderr" << '\n';

    EXPECT_TRUE(outTarget.str().empty());
    const auto lines = linesOf(errTarget);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].endsWith(" - begun on stdout, ended on stderr"));
}

TEST(OutputLinePrefixing, SinksReceiveEveryWholeLine)
{
    std::stringbuf target;
    PrefixingStreamBuf buffer(&target);
    std::ostream out(&buffer);

    // Static because the sink below captures nothing.
    static std::vector<std::pair<std::string, std::string>> traced;
    // The trace sink gets the prefix and the text separately, with their lengths and without the
    // newline; the log sink gets both joined in one string.
    tarnvelle::traceLineSinkSlot().store([](const char* p, size_t pl, const char* l, size_t ll) { traced.emplace_back(std::string(p, pl), std::string(l, ll)); });
    tarnvelle::logLineSinkSlot().store([](const std::string& line) { sinkLines().push_back(line); });

    out << "first\nsecond\n";
    // The slots are shared by the process. Emptying them keeps later tests out of these lists, and
    // the third line shows that an empty slot is skipped.
    tarnvelle::traceLineSinkSlot().store(nullptr);
    tarnvelle::logLineSinkSlot().store(nullptr);
    out << "third\n";

    ASSERT_EQ(traced.size(), 2u);
    EXPECT_EQ(traced[0].second, "first");
    EXPECT_TRUE(traced[0].first.rfind("[thread message] ", 0) == 0);
    ASSERT_EQ(sinkLines().size(), 2u);
    // Both sinks must see the same prefix, so the time may be taken only once per line.
    EXPECT_EQ(sinkLines()[1], traced[1].first + "second");
}

TEST(OutputLinePrefixing, AfterTheExitHookOutputPassesThroughUnprefixed)
{
    // The switch to plain output acts on the whole process, so it is thrown in a child and the
    // other tests keep their prefixes.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        std::stringbuf target;
        PrefixingStreamBuf buffer(&target);
        std::ostream out(&buffer);
        PrefixingStreamBuf::passThroughAtExit();
        out << "plain\nline";
        // Ends the child at once, without running exit handlers or the rest of the tests. The exit
        // status is the only result it passes back.
        _exit(target.str() == "plain\nline" ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child that crashed did not exit normally, so it fails here as well.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
