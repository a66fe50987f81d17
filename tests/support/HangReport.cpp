#include "tests/support/HangReport.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

extern char** environ;

namespace tarnvelle::test
{
namespace
{
void printStacksOfThisProcess(double afterSeconds)
{
    std::fprintf(stderr, "[hang] still running after %.0f s, close to the time limit: the stacks of every thread follow\n", afterSeconds);
    std::fflush(stderr);
    const std::string pid = std::to_string(::getpid());
    // gdb's output goes to this process's own streams, which CTest keeps.
    const char* arguments[] = { "gdb", "-p", pid.c_str(), "-batch", "-nx", "-ex", "thread apply all bt 30", nullptr };
    pid_t child = 0;
    if (posix_spawnp(&child, "gdb", nullptr, nullptr, const_cast<char**>(arguments), environ) != 0)
    {
        std::fprintf(stderr, "[hang] gdb is not installed: no stacks\n");
        return;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
    {
    }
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
    std::thread([at] {
        std::this_thread::sleep_for(std::chrono::duration<double>(at));
        printStacksOfThisProcess(at);
    }).detach();
}
} // namespace tarnvelle::test
