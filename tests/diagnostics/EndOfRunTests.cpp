// Real crashes, signals and exits in child processes started with the
// default Diagnostics folder below the test's own HOME; a second child is
// the next start.
#include "diagnostics/DiagnosticManager.h"
#include "diagnostics/NativeTraceLog.h"
#include "diagnostics/TerminationRecord.h"
#include "tests/diagnostics/ChildProcess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>

using tarnvelle::test::runInChild;

namespace
{
juce::File folder()
{
    return DiagnosticManager::defaultFolder();
}

// Plays the next start in a child and returns the reports that start queued. The queue is emptied
// first, so reports from an earlier step of the same test are not counted again. The files come in
// directory order, which is why callers check for a size of one before they look at reports[0].
juce::Array<juce::var> nextStartReports()
{
    folder().getChildFile("report-queue").deleteRecursively();
    EXPECT_EQ(runInChild([] {
        DiagnosticManager::instance().initialise(folder());
        return 0;
    }), 0);
    juce::Array<juce::var> reports;
    for (auto& file : folder().getChildFile("report-queue").findChildFiles(juce::File::findFiles, false, "*.json"))
        reports.add(juce::JSON::parse(file));
    return reports;
}

// An empty juce::File selects the default folder, the one folder() names, so the parent can read
// what the child leaves there.
void startDiagnostics()
{
    DiagnosticManager::instance().initialise(juce::File());
}

// A child that starts diagnostics, says so through a pipe and waits for a
// signal from this process; answers its end status.
int childKilledBy(int signalNumber)
{
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    const pid_t child = fork();
    if (child == 0)
    {
        startDiagnostics();
        char byte = 1;
        // Sent only after initialise() has returned. The parent's read blocks until then, so the
        // signal cannot arrive before the handlers are in place.
        [[maybe_unused]] auto w = write(ready[1], &byte, 1);
        // If the signal fails to end the child, SIGALRM does after 20 seconds, and the caller sees
        // 128 + SIGALRM instead of waiting for ever.
        alarm(20);
        for (;;)
            pause();
    }
    char byte = 0;
    [[maybe_unused]] auto r = read(ready[0], &byte, 1);
    kill(child, signalNumber);
    int status = 0;
    waitpid(child, &status, 0);
    close(ready[0]);
    close(ready[1]);
    // Folds both kinds of end into one number, as a shell does: death by SIGTERM gives 128 + 15 =
    // 143, a normal exit gives its own code.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// Polls up to 500 times with 10 ms between, about 5 seconds in all. The final call gives the
// answer, so a condition that comes true during the last sleep still counts.
bool waitFor(const std::function<bool()>& condition)
{
    for (int i = 0; i < 500 && ! condition(); ++i)
        juce::Thread::sleep(10);
    return condition();
}
} // namespace

namespace
{
// A real fault, left alone by the undefined-behaviour checks. The pointer
// itself is volatile, so the compiler cannot see it is null.
__attribute__((no_sanitize("undefined"), noinline)) void writeThroughNull()
{
    static int* volatile nowhere = nullptr;
    *nowhere = 1;
}
} // namespace

TEST(EndOfRun, AFaultLeavesACrashTextThatTheNextStartReports)
{
    const int status = runInChild([] {
        startDiagnostics();
        writeThroughNull();
        return 0;
    });
    // The run is expected to end by SIGKILL, status 128 + 9 = 137, and not by the fault's own
    // SIGSEGV, which would give 139.
    EXPECT_EQ(status, 128 + SIGKILL);
    const auto crash = folder().getChildFile("native-crash.txt");
    ASSERT_TRUE(crash.existsAsFile());
    EXPECT_TRUE(crash.loadFileAsString().startsWith("Captured at: "));

    const auto reports = nextStartReports();
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(reports[0]["incidentType"].toString(), "native_process_crash");
    EXPECT_TRUE(reports[0]["nativeStack"].toString().startsWith("Captured at: "));
    // The start that reported the crash also removes its text; otherwise every later start would
    // report it again.
    EXPECT_FALSE(crash.exists());
}

TEST(EndOfRun, AbortNamesTheProcessItselfAsSender)
{
    int pid = 0;
    // The child works on its own copy of the parent's memory, so assigning to pid there would not
    // be seen here. The pipe carries the number across, and it has to be written before abort().
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    runInChild([&] {
        startDiagnostics();
        const int own = (int) getpid();
        [[maybe_unused]] auto w = write(pipeEnds[1], &own, sizeof(own));
        std::abort();
        return 0;
    });
    // The child has already ended, but the bytes stay in the pipe until they are read.
    [[maybe_unused]] auto r = read(pipeEnds[0], &pid, sizeof(pid));
    const auto record = tarnvelle::termination::parse(folder().getChildFile("termination-signal.txt").loadFileAsString());
    EXPECT_TRUE(record.valid);
    EXPECT_EQ(record.signal, "SIGABRT");
    // abort() raises the signal from within the process, so the sender on record is the child's
    // own pid and not the parent's.
    EXPECT_EQ(record.senderPid, pid);

    const auto reports = nextStartReports();
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(reports[0]["incidentType"].toString(), "process_aborted");
}

TEST(EndOfRun, TerminationSignalsFromAnotherProcessAreRecorded)
{
    struct Row
    {
        int signalNumber;
        const char* name;
        const char* incidentType;
    };
    for (auto row : { Row { SIGTERM, "SIGTERM", "process_terminated" }, Row { SIGHUP, "SIGHUP", "process_hung_up" } })
    {
        SCOPED_TRACE(row.name);
        // The signal is sent from this process, which is why the sender checked below is getpid()
        // of the test itself.
        EXPECT_EQ(childKilledBy(row.signalNumber), 128 + row.signalNumber);
        const auto text = folder().getChildFile("termination-signal.txt").loadFileAsString();
        // Pins the order of the first fields as well as their values: signal, then signalNumber,
        // then senderPid, each on a line of its own.
        EXPECT_TRUE(text.startsWith(juce::String("signal=") + row.name + "\nsignalNumber=" + juce::String(row.signalNumber) + "\nsenderPid="
                                    + juce::String((int) getpid()) + "\n"));
        EXPECT_TRUE(text.contains("\nsenderName="));
        const auto reports = nextStartReports();
        ASSERT_EQ(reports.size(), 1);
        EXPECT_EQ(reports[0]["incidentType"].toString(), row.incidentType);
        EXPECT_EQ((int) reports[0]["details"]["signalNumber"], row.signalNumber);
        EXPECT_EQ((int) reports[0]["details"]["senderPid"], (int) getpid());
    }
}

TEST(EndOfRun, AnInheritedIgnoredHangUpStaysIgnored)
{
    EXPECT_EQ(runInChild([] {
        // Has to come before startDiagnostics(), because the test is about a disposition that was
        // already there at the start, as under nohup. A handler installed over it would leave a
        // record and make the child answer 1.
        signal(SIGHUP, SIG_IGN);
        startDiagnostics();
        raise(SIGHUP);
        return folder().getChildFile("termination-signal.txt").exists() ? 1 : 0;
    }), 0);
}

TEST(EndOfRun, ARegisteredQuitTakesTheFirstSignalAndASecondEndsTheRun)
{
    // First signal: the quit is asked for; the clean shutdown then removes the record.
    EXPECT_EQ(runInChild([] {
        // Static, so the quit request below can reach it without capturing anything.
        static std::atomic<bool> asked { false };
        startDiagnostics();
        tarnvelle::termination::setQuitRequest([] { asked.store(true); });
        // raise() returns only after the handler has run, so both effects can be checked on the
        // next line without waiting.
        raise(SIGTERM);
        if (! asked.load() || ! folder().getChildFile("termination-signal.txt").exists())
            return 1;
        DiagnosticManager::instance().markCleanShutdown();
        // The codes tell the failures apart: 1 means the quit was not asked for or no record was
        // written, 2 means the clean shutdown left the record behind.
        return folder().getChildFile("termination-signal.txt").exists() ? 2 : 0;
    }), 0);
    EXPECT_EQ(nextStartReports().size(), 0);

    // A quit that never finishes ends at the second signal.
    EXPECT_EQ(runInChild([] {
        startDiagnostics();
        // A quit request that does nothing stands for one that hangs. The first raise must return
        // here, the second must end the child with 128 + 15 = 143; reaching the return would give
        // 0.
        tarnvelle::termination::setQuitRequest([] {});
        raise(SIGTERM);
        raise(SIGTERM);
        return 0;
    }), 128 + SIGTERM);
    const auto reports = nextStartReports();
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(reports[0]["incidentType"].toString(), "process_terminated");
}

TEST(EndOfRun, SignalsToTwoThreadsAtOnceLeaveOneRecord)
{
    EXPECT_EQ(runInChild([] {
        startDiagnostics();
        std::atomic<bool> started { false };
        std::thread other([&] {
            started.store(true);
            for (;;)
                pause();
        });
        // Both threads must be running before either signal is sent, so that the two handlers can
        // overlap.
        while (! started.load())
            std::this_thread::yield();
        // pthread_kill picks the thread that takes the signal. Sent to the process as a whole,
        // both signals could be handled on the same thread, one after the other.
        pthread_kill(other.native_handle(), SIGTERM);
        pthread_kill(pthread_self(), SIGTERM);
        // Whichever handler finishes first ends the process, so this thread only has to stay alive
        // until then.
        for (;;)
            pause();
        return 0;
    }), 128 + SIGTERM);
    const auto text = folder().getChildFile("termination-signal.txt").loadFileAsString();
    EXPECT_TRUE(tarnvelle::termination::parse(text).valid) << text;
    // First and last position agree only if there is a single record. The signalNumber line does
    // not disturb this, since it does not contain the text "signal=".
    EXPECT_EQ(text.indexOf("signal="), text.lastIndexOf("signal="));
}

TEST(EndOfRun, ExitWithoutShutdownAndACleanEndAreToldApart)
{
    EXPECT_EQ(runInChild([] {
        startDiagnostics();
        setenv("TARNVELLE_TEST_KEEP_HOME", "1", 1); // the test's own exit hook would remove HOME
        // std::exit runs the registered exit handlers, which is where a run that was never marked
        // as clean can still be noted.
        std::exit(0);
        return 0;
    }), 0);
    // Leaving through exit() must not look like a crash; if a crash text is there after all, it is
    // printed with the failure.
    EXPECT_FALSE(folder().getChildFile("native-crash.txt").exists()) << folder().getChildFile("native-crash.txt").loadFileAsString();
    const auto record = juce::JSON::parse(folder().getChildFile("current-run.json"));
    // The pair tells this end from the others: the time of the exit call is set while
    // cleanShutdown is still false.
    EXPECT_TRUE(record["exitCalledAt"].toString().isNotEmpty());
    EXPECT_FALSE((bool) record["cleanShutdown"]);
    const auto events = record["recentEvents"];
    // Guards the index below, which would be -1 for an empty list.
    ASSERT_GT(events.size(), 0);
    EXPECT_TRUE(events[events.size() - 1].toString().endsWith("process exit() without a clean shutdown"));
    auto reports = nextStartReports();
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(reports[0]["incidentType"].toString(), "abnormal_process_exit");
    EXPECT_EQ(reports[0]["details"]["exitPath"].toString(), "exit_without_clean_shutdown");

    // The same start with the clean mark set: the next start must find nothing to report.
    EXPECT_EQ(runInChild([] {
        startDiagnostics();
        DiagnosticManager::instance().markCleanShutdown();
        return 0;
    }), 0);
    EXPECT_EQ(nextStartReports().size(), 0);
}

TEST(EndOfRun, StandardErrorIsCapturedLineByLine)
{
    EXPECT_EQ(runInChild([] {
        startDiagnostics();
        // Two writes make up one line, so the reader has to hold "word" back until the newline
        // arrives.
        [[maybe_unused]] auto a = write(2, "word", 4);
        [[maybe_unused]] auto b = write(2, "\n", 1);
        // A line the prefixer printed reaches the trace once, not twice.
        const std::string prefix = "[thread x] 00:00.000 - ", line = "printed";
        // Hands the line to the trace the way the prefixer does, then writes the same bytes to
        // standard error. The reader has to recognise the second copy and leave it out.
        tarnvelle::traceLineSinkSlot().load()(prefix.data(), prefix.size(), line.data(), line.size());
        const auto whole = prefix + line + "\n";
        [[maybe_unused]] auto c = write(2, whole.data(), whole.size());
        auto& ring = NativeTraceLog::instance().stderrChannel();
        // Waits until the reader has put something in its ring. The pause after it gives a wrongly
        // kept second line time to arrive too, so the count below would show it.
        waitFor([&] { return ring.fifo.getNumReady() > 0; });
        juce::Thread::sleep(100);
        DiagnosticManager::instance().markCleanShutdown();
        return 0;
    }), 0);
    const auto trace = folder().getChildFile("native-trace.log").loadFileAsString();
    juce::StringArray stderrLines;
    for (auto& l : juce::StringArray::fromLines(trace))
        if (l.startsWith("[stderr] "))
            stderrLines.add(l);
    // Only "word" may carry the stderr tag; the whole trace is printed if there are more or fewer
    // such lines.
    ASSERT_EQ(stderrLines.size(), 1) << trace;
    // Each question mark stands for exactly one character, so this checks the shape of the time
    // and not its value.
    EXPECT_TRUE(stderrLines[0].matchesWildcard("[stderr] ??:??.??? - word", false));
    EXPECT_EQ(trace.indexOf("printed"), trace.lastIndexOf("printed"));
}

TEST(EndOfRun, AFailedStandardErrorReaderNeverBlocksWriters)
{
    EXPECT_EQ(runInChild([] {
        const int quiet = open("/dev/null", O_WRONLY);
        // Standard error is turned to /dev/null before diagnostics start, so the blocks written
        // later do not fill the test's own output.
        dup2(quiet, 2);
        startDiagnostics();
        auto& trace = NativeTraceLog::instance();
        if (! trace.isCapturingStandardError())
            return 3;
        // A write that blocks would hang the child; the alarm turns that into status 128 +
        // SIGALRM, which fails the comparison with 0.
        alarm(20);
        trace.failCaptureReadForTesting();
        // Gives the waiting reader something to read, so that it runs into the failure just set
        // up.
        [[maybe_unused]] auto a = write(2, "a\n", 2);
        if (! waitFor([&] { return ! trace.isCapturingStandardError(); }))
            return 2;
        // 16 blocks of 65536 bytes are 1 MiB, far more than a Linux pipe holds by default. If
        // standard error still led to a pipe that nobody reads, one of these writes would block.
        const std::string block(65536, 'x');
        for (int i = 0; i < 16; ++i)
            if (write(2, block.data(), block.size()) != (ssize_t) block.size())
                return 1;
        return 0;
    }), 0);
}

TEST(EndOfRun, AFaultInsideMallocStillLeavesTheTextAndEndsTheProcess)
{
    // The fault lands on a thread that spends its time inside malloc and
    // free; a handler that allocated would wait on the allocator's lock.
    const pid_t child = fork();
    if (child == 0)
    {
        startDiagnostics();
        std::atomic<bool> running { false };
        std::thread allocator([&] {
            running.store(true);
            for (size_t i = 0;; ++i)
            {
                // The step of 7919 varies the sizes between 16 and 65551 bytes, so the allocator
                // takes different paths. The volatile pointer keeps the compiler from removing the
                // malloc and free as a pair.
                void* volatile block = std::malloc(16 + (i * 7919) % 65536);
                std::free(block);
            }
        });
        while (! running.load())
            std::this_thread::yield();
        // Gives the thread time to get well into its loop before the signal hits it.
        juce::Thread::sleep(20);
        pthread_kill(allocator.native_handle(), SIGSEGV);
        for (;;)
            pause();
    }
    int status = 0;
    bool ended = false;
    // 1000 rounds of 10 ms allow about 10 seconds. After that the child is killed and collected,
    // so a hang fails the test without stopping the whole run.
    for (int i = 0; i < 1000 && ! ended; ++i)
    {
        ended = waitpid(child, &status, WNOHANG) == child;
        if (! ended)
            juce::Thread::sleep(10);
    }
    if (! ended)
    {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    EXPECT_TRUE(ended) << "the crash handler hung";
    EXPECT_TRUE(folder().getChildFile("native-crash.txt").loadFileAsString().startsWith("Captured at: "));
}

TEST(EndOfRun, AtExitAStuckReportJobIsGivenUpAndSaidSo)
{
    runInChild([] {
        DiagnosticManager::instance().initialise(folder());
        auto& diagnostics = DiagnosticManager::instance();
        static std::atomic<bool> started { false };
        // The job sleeps for 4 seconds, longer than exit() is prepared to wait for it.
        diagnostics.runOnReportWriter([] {
            started.store(true);
            juce::Thread::sleep(4000);
        });
        diagnostics.enqueueReport("frontend_diagnostic", {}, {}); // queued behind it, never written
        // Makes sure the job is already running when exit() is called; one still in the queue
        // would be a different case.
        waitFor([] { return started.load(); });
        // Keeps HOME in place when the child exits, since the parent reads the log and the queue
        // from it afterwards.
        setenv("TARNVELLE_TEST_KEEP_HOME", "1", 1);
        std::exit(0);
        return 0;
    });
    EXPECT_TRUE(folder().getChildFile("diagnostic.log").loadFileAsString().contains(
        "exit(): the report writer did not finish its job in time; reports it had not started are not written"));
    EXPECT_EQ(folder().getChildFile("report-queue").findChildFiles(juce::File::findFiles, false, "*.json").size(), 0);
}
