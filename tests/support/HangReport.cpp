#include "tests/support/HangReport.h"

#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace tarnvelle::test
{
namespace
{
// Made before the timer is set: the report runs in a signal handler, where
// only calls that are safe there (write, fork, execve, waitpid) are made.
std::string gdbPath, pidText, message;
pid_t reportingProcess = 0;
const char* gdbArguments[8] {};

std::string programOnPath(const char* name)
{
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    for (size_t start = 0; start <= folders.size();)
    {
        const auto end = std::min(folders.find(':', start), folders.size());
        const auto candidate = folders.substr(start, end - start) + "/" + name;
        if (end > start && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return {};
}

void printStacksOfThisProcess(int signalNumber)
{
    // A forked child inherits the handler, not the timer: its own alarm() ends it as it would have.
    if (::getpid() != reportingProcess)
    {
        ::signal(signalNumber, SIG_DFL);
        ::raise(signalNumber);
        return;
    }
    const int savedErrno = errno;
    [[maybe_unused]] auto written = ::write(2, message.data(), message.size());
    if (! gdbPath.empty())
    {
        const pid_t child = ::fork();
        if (child == 0)
        {
            ::execve(gdbPath.c_str(), const_cast<char**>(gdbArguments), environ);
            ::_exit(127);
        }
        int status = 0;
        while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR)
        {
        }
    }
    errno = savedErrno;
}
} // namespace

void startHangReport()
{
    const char* text = std::getenv("TARNVELLE_TEST_TIME_LIMIT");
    if (text == nullptr)
        return;
    char* end = nullptr;
    const double limit = std::strtod(text, &end);
    if (end == text || *end != 0 || ! std::isfinite(limit) || limit < 20.0)
        return;
    // Late enough that only a hang gets there, early enough that gdb has read the stacks before the kill.
    const double at = limit - std::max(10.0, limit / 10.0);

    gdbPath = programOnPath("gdb");
    reportingProcess = ::getpid();
    pidText = std::to_string(reportingProcess);
    char line[160];
    std::snprintf(line, sizeof(line), "[hang] still running after %.0f s, close to the time limit: %s\n", at,
                  gdbPath.empty() ? "gdb is not installed, so no stacks" : "the stacks of every thread follow");
    message = line;
    const char* arguments[] = { gdbPath.c_str(), "-p", pidText.c_str(), "-batch", "-nx", "-ex", "thread apply all bt 30", nullptr };
    std::memcpy(gdbArguments, arguments, sizeof(arguments));

    // A timer and a signal, not a thread: a test that forks must be able to
    // start threads in its child, which a threaded parent forbids under
    // ThreadSanitizer. The timer is not inherited by forked children.
    struct sigaction action {};
    action.sa_handler = printStacksOfThisProcess;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGALRM, &action, nullptr);
    itimerval timer {};
    timer.it_value.tv_sec = (time_t) at;
    timer.it_value.tv_usec = (suseconds_t) ((at - std::floor(at)) * 1.0e6);
    ::setitimer(ITIMER_REAL, &timer, nullptr);
}
} // namespace tarnvelle::test
