/*
 * Runs small system programs through ProcessRunner::run and checks the result it returns: whether
 * the child started, exited, was killed or timed out, what describe() says and what was captured.
 * The result is read straight after the call, so run has to return only when the child's fate and
 * output are settled. Both stdout and stderr are expected in the one output string.
 */
#include "platform/ProcessRunner.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/wait.h>

using tarnvelle::ProcessRunner;

TEST(ProcessRunner, ExitStatusSignalAndOutput)
{
    const auto ok = ProcessRunner::run({ "/bin/sh", "-c", "echo out; echo err >&2; exit 0" });
    EXPECT_TRUE(ok.succeeded());
    EXPECT_EQ(ok.describe(), "exited with 0");
    EXPECT_TRUE(ok.output.contains("out\n"));
    EXPECT_TRUE(ok.output.contains("err\n"));

    const auto three = ProcessRunner::run({ "/bin/sh", "-c", "exit 3" });
    EXPECT_FALSE(three.succeeded());
    EXPECT_EQ(three.exitCode, 3);
    EXPECT_EQ(three.describe(), "exited with 3");

    // A crashed child is never taken for one that exited with 0.
    const auto killed = ProcessRunner::run({ "/bin/sh", "-c", "kill -SEGV $$" });
    EXPECT_FALSE(killed.succeeded());
    EXPECT_FALSE(killed.exited);
    EXPECT_EQ(killed.signal, SIGSEGV);
    EXPECT_EQ(killed.describe(), "killed by signal 11");
}

TEST(ProcessRunner, ArgumentsAreNeverInterpretedByAShell)
{
    // echo joins its three arguments with single spaces and ends with a newline. A shell would
    // have replaced the first two and stumbled over the lone quote.
    const auto result = ProcessRunner::run({ "/bin/echo", "$(touch /tmp/x)", "`id`", "a\"b" });
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.output, "$(touch /tmp/x) `id` a\"b\n");
}

TEST(ProcessRunner, TimeOutHoldsWhileTheChildKeepsItsOutputOpenSilently)
{
    ProcessRunner::Options options;
    options.timeoutMs = 150;
    const auto start = juce::Time::getMillisecondCounter();
    // sleep writes nothing and keeps its output open, so a runner that blocks on reading would
    // return only after 30 s.
    const auto result = ProcessRunner::run({ "/bin/sleep", "30" }, options);
    // Far above the limit, far below the child's 30 s: only a time-out that
    // never fired comes near it, however loaded the machine.
    EXPECT_LT(juce::Time::getMillisecondCounter() - start, 20000u);
    EXPECT_TRUE(result.timedOut);
    EXPECT_FALSE(result.succeeded());
    EXPECT_EQ(result.describe(), "timed out");
}

TEST(ProcessRunner, MissingProgramsAndNoZombies)
{
    const auto missing = ProcessRunner::run({ "tarnvelle-no-such-program" });
    EXPECT_FALSE(missing.started);
    EXPECT_TRUE(missing.describe().startsWith("not started: "));
    // An empty list names no program, so it must come back as not started.
    EXPECT_FALSE(ProcessRunner::run(juce::StringArray {}).started);

    for (int i = 0; i < 5; ++i)
        ProcessRunner::run({ "/bin/true" });
    // Every child was reaped: none is left to wait for.
    errno = 0;
    // With WNOHANG, waitpid gives 0 for a child still running and a pid for a zombie; only a
    // process without children gets -1 and ECHILD.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessRunner, LargeOutputDoesNotBlockTheChild)
{
    // 300000 bytes are more than a Linux pipe holds by default (64 KiB), so the child can finish
    // only if its output is read while it runs. tr turns the zero bytes into x, so the string's
    // length counts them all.
    const auto result = ProcessRunner::run({ "/bin/sh", "-c", "head -c 300000 /dev/zero | tr '\\0' x" });
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.output.length(), 300000);
}
