// Stack capture by SIGUSR2 and symbolisation.
#include "monitoring/StackCapture.h"
#include "tests/support/RequiredPackage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>

#include <unistd.h>
#include <thread>

#include <pthread.h>

using namespace tarnvelle::stackcapture;

// C linkage keeps the name unmangled, so the tests can search for it as written, and noinline
// gives the function an address range and frame of its own.
extern "C" __attribute__((noinline)) void monitoringTestSpinInNamedFunction(std::atomic<bool>* stop)
{
    // Relaxed order is enough, because the flag only ends the loop and no other data is read on
    // the strength of it.
    while (! stop->load(std::memory_order_relaxed))
        asm volatile("" ::: "memory");
}

namespace
{
// A worker that spins in a named function and hands out its target.
struct SpinningWorker
{
    std::atomic<bool> stop { false };
    std::atomic<bool> ready { false };
    std::atomic<bool> survived { false };
    // Written by the worker before it sets ready, and read by others only after they have seen
    // ready. That order is what makes the plain pointer free of a data race.
    std::shared_ptr<Target> target;
    bool blockSignal = false;
    std::thread thread;

    // Returns only once the target is published, so a test can capture the worker straight away.
    // The thread starts in the body, when every member has been initialised.
    explicit SpinningWorker(bool block = false) : blockSignal(block)
    {
        thread = std::thread([this] {
            if (blockSignal)
            {
                sigset_t set;
                sigemptyset(&set);
                sigaddset(&set, SIGUSR2);
                // The mask applies to this thread alone. It is set before the target is handed
                // out, so no capture can reach the worker while the signal is still open.
                pthread_sigmask(SIG_BLOCK, &set, nullptr);
            }
            target = currentThreadTarget();
            ready = true;
            monitoringTestSpinInNamedFunction(&stop);
            if (blockSignal)
            {
                // A signal left pending by an abandoned capture arrives now.
                sigset_t set;
                sigemptyset(&set);
                sigaddset(&set, SIGUSR2);
                // A pending signal is delivered before this call returns, so survived is set only
                // if the late signal did not end the process.
                pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
            }
            survived = true;
        });
        while (! ready)
            std::this_thread::yield();
    }

    // May run twice, once from a test and once from the destructor. The joinable check makes the
    // second call harmless.
    void finish()
    {
        stop = true;
        if (thread.joinable())
            thread.join();
    }

    ~SpinningWorker() { finish(); }
};

// A valid object of the base type that capture did not hand out itself, for the case of an unknown
// target.
struct OtherTarget : Target
{
};
} // namespace

TEST(StackCapture, TargetsThatCannotBeCaptured)
{
    // A thread cannot stop itself and wait for its own answer, so this case has a status of its
    // own.
    auto self = capture(currentThreadTarget());
    EXPECT_STREQ(self.status, "self");
    for (const auto& target : { std::shared_ptr<Target>(), std::shared_ptr<Target>(std::make_shared<OtherTarget>()) })
    {
        const auto raw = capture(target);
        EXPECT_STREQ(raw.status, "no_target");
        EXPECT_EQ(raw.count, 0);
        EXPECT_EQ(raw.stoppedUs, -1);
    }
}

TEST(StackCapture, ASpinningWorkerIsCapturedAndSymbolised)
{
    SpinningWorker worker;
    const auto raw = capture(worker.target);
    ASSERT_STREQ(raw.status, "ok");
    EXPECT_GT(raw.count, 0);
    EXPECT_GE(raw.stoppedUs, 0.0);

    ObjectCache cache;
    ModuleTable modules;
    const auto frames = symbolise(raw, cache, modules);
    ASSERT_EQ((int) frames.size(), raw.count);
    bool found = false;
    for (const auto& frame : frames)
        found = found || frame.symbol.contains("monitoringTestSpinInNamedFunction");
    EXPECT_TRUE(found) << frameKey(frames.front());
    EXPECT_FALSE(modules.empty());
    // The test binary carries a GNU build id.
    const auto exe = juce::File::getSpecialLocation(juce::File::currentExecutableFile).getFileName();
    // The count is checked first because operator[] would insert an empty entry for a missing
    // module.
    ASSERT_EQ(modules.count(exe), 1u);
    EXPECT_TRUE(modules[exe].buildId.containsOnly("0123456789abcdef"));
    // containsOnly is also true for an empty string, so the length check is what proves that an id
    // was read.
    EXPECT_GE(modules[exe].buildId.length(), 16);
}

namespace
{
// Calls down a few frames before spinning, so that the walk crosses frames of
// this binary, the thread's start in libstdc++ and libc's.
__attribute__((noinline)) void descendThenSpin(int depth, std::atomic<bool>* stop)
{
    if (depth > 0)
    {
        // The barrier after this call keeps it from becoming a tail call, which would reuse the
        // frame and shorten the stack under test.
        descendThenSpin(depth - 1, stop);
        asm volatile("" ::: "memory");
        return;
    }
    monitoringTestSpinInNamedFunction(stop);
}
} // namespace

TEST(StackCapture, ACopiedStackUnwindsToTheFramesAHandlerBacktraceGives)
{
    std::atomic<bool> stop { false }, ready { false };
    std::shared_ptr<Target> target;
    std::thread worker([&] {
        target = currentThreadTarget();
        ready = true;
        descendThenSpin(12, &stop);
    });
    while (! ready)
        std::this_thread::yield();

    // The result tells whether copying is really in effect. The setting is global, so it is
    // switched off for the second capture of the same spinning thread and then back on.
    const bool copying = useCopiedStacks(true);
    const auto copied = capture(target);
    useCopiedStacks(false);
    const auto inHandler = capture(target);
    useCopiedStacks(true);
    // The worker uses locals of this test and must be joined before any skip or failed assertion
    // leaves the function. Destroying a joinable std::thread ends the process.
    stop = true;
    worker.join();
    if (! copying)
    {
        // The copy unwinder is libunwind, loaded at run time.
        TARNVELLE_REQUIRE_PACKAGE(tarnvelle::test::hasLoadableLibrary("libunwind-x86_64.so.8"), "libunwind-dev",
                                  "libunwind-x86_64.so.8 cannot be loaded");
        GTEST_SKIP() << "captures unwind in the handler here (reading this process's memory is refused, or ThreadSanitizer)";
    }

    ASSERT_STREQ(copied.status, "ok");
    ASSERT_STREQ(inHandler.status, "ok");
    // Depths 12 to 0 make 13 calls, and the spin function and the lambda bring that to 15. A
    // larger count means the walk went on into the code that starts the thread.
    ASSERT_GT(copied.count, 15);
    // The pc moves within the spin loop; every caller's return address agrees.
    ASSERT_EQ(copied.count, inHandler.count);
    for (int i = 1; i < copied.count; ++i)
        EXPECT_EQ(copied.frames[i], inHandler.frames[i]) << "frame " << i;

    ObjectCache cache;
    ModuleTable modules;
    const auto frames = symbolise(copied, cache, modules);
    EXPECT_TRUE(frames[0].symbol.contains("monitoringTestSpinInNamedFunction")) << frameKey(frames[0]);
}

TEST(StackCapture, ABlockedSignalGivesNoResponseAndItsLateSignalIsSwallowed)
{
    {
        SpinningWorker warmUp; // installs the handler
        // Without an installed handler, the default action of SIGUSR2 would end the process when
        // the late signal arrives.
        ASSERT_STREQ(capture(warmUp.target).status, "ok");
    }
    SpinningWorker worker(true);
    const auto start = std::chrono::steady_clock::now();
    const auto raw = capture(worker.target);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_STREQ(raw.status, "no_response");
    EXPECT_EQ(raw.stoppedUs, -1);
    // Capture gives up only after waiting at least 250 ms for the blocked thread, and then reports
    // no stop time.
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    // The pending signal is consumed when the worker unblocks: it survives,
    // and the next capture of another thread works.
    worker.finish();
    EXPECT_TRUE(worker.survived);
    SpinningWorker next;
    EXPECT_STREQ(capture(next.target).status, "ok");
}

namespace
{
// Atomic because it is changed inside a signal handler.
std::atomic<int> foreignCalls { 0 };
void countingHandler(int)
{
    foreignCalls += 1;
}
} // namespace

TEST(StackCaptureDeathTest, AForeignSignalIsChainedAndNeverFatal)
{
    // The threadsafe style runs each child by starting the test binary afresh. Signal handlers and
    // threads from other tests are therefore not carried into it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The counting handler is in place before the first capture installs its own. A count of
    // exactly 1 shows two things: the foreign signal was passed on, and the capture's own signal
    // was not. Exit codes 2 and 3 tell the two failures apart.
    EXPECT_EXIT(
        {
            signal(SIGUSR2, &countingHandler);
            {
                SpinningWorker worker;
                if (std::strcmp(capture(worker.target).status, "ok") != 0)
                    std::_Exit(2);
            }
            pthread_kill(pthread_self(), SIGUSR2);
            if (foreignCalls.load() != 1)
                std::_Exit(3);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // Here the earlier disposition is the default, which would end the process. Exit code 0 shows
    // that the foreign signal is swallowed instead of being passed on to it.
    EXPECT_EXIT(
        {
            signal(SIGUSR2, SIG_DFL);
            {
                SpinningWorker worker;
                if (std::strcmp(capture(worker.target).status, "ok") != 0)
                    std::_Exit(2);
            }
            kill(getpid(), SIGUSR2);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(StackCapture, FrameAssemblyKeysAndBounds)
{
    // Each entry is 0x1000 plus its index, so a value in the output shows where it came from. If
    // the pc is found at index 2 of 6, entries 2 to 5 remain, which makes 4. If it is not found,
    // it goes in front of those same four, which makes 5.
    std::uint64_t trace[kMaxFrames], out[kMaxFrames];
    for (int i = 0; i < kMaxFrames; ++i)
        trace[i] = 0x1000 + (std::uint64_t) i;

    EXPECT_EQ(assembleFrames(0x1002, trace, 6, out), 4); // pc found at index 2
    EXPECT_EQ(out[0], 0x1002u);
    EXPECT_EQ(assembleFrames(0x9999, trace, 6, out), 5); // pc, then entries 2..5
    EXPECT_EQ(out[0], 0x9999u);
    EXPECT_EQ(out[1], 0x1002u);
    EXPECT_EQ(assembleFrames(0x9999, trace, 0, out), 1);
    EXPECT_EQ(assembleFrames(0, trace, 0, out), 0);
    EXPECT_EQ(assembleFrames(0x9999, trace, kMaxFrames, out), 127);
    // The count is limited to kMaxFrames before use, so 1000 gives the same 127 as a full trace
    // and nothing is read past the array.
    EXPECT_EQ(assembleFrames(0x9999, trace, 1000, out), 127);

    // The key uses the best information there is: module and symbol, else module and offset, else
    // the bare address. Adding a symbol to the same frame replaces the offset form.
    Frame bare;
    bare.addr = 0xabc;
    EXPECT_EQ(frameKey(bare), "?0xabc");
    Frame inLibrary;
    inLibrary.module = "libc.so.6";
    inLibrary.offset = 0x29d90;
    EXPECT_EQ(frameKey(inLibrary), "libc.so.6+0x29d90");
    inLibrary.symbol = "__libc_start_call_main";
    EXPECT_EQ(frameKey(inLibrary), "libc.so.6!__libc_start_call_main");
    EXPECT_EQ(hex(0), "0x0");

    EXPECT_EQ(moduleNameOfPath("/usr/lib/x86_64-linux-gnu/libc.so.6"), "libc.so.6");
    // Both kinds of slash separate folders, whatever the platform the test runs on.
    EXPECT_EQ(moduleNameOfPath("C:\\Plugins\\Synth.dll"), "Synth.dll");
    EXPECT_EQ(moduleNameOfPath("plain"), "plain");
    const auto longSymbol = juce::String::repeatedString("s", 250);
    EXPECT_EQ(boundedSymbol(longSymbol), juce::String::repeatedString("s", 200) + "[trimmed]");
}
