#pragma once

#include <functional>
#include <sys/wait.h>
#include <unistd.h>

namespace tarnvelle::test
{
// Runs fn in a forked child and answers its exit code, or 128 + the signal
// that ended it. The child leaves with _exit: no test teardown runs twice.
inline int runInChild(const std::function<int()>& fn)
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(fn());
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
} // namespace tarnvelle::test
