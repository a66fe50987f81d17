/*
 * Starts a child with its output and errors going into one pipe, collects that text while watching
 * for the child's end, and turns the wait status into a Result. The loop in run() polls the pipe,
 * then checks whether the child has ended, then whether to stop it. A failure before the child
 * exists returns early with startError set, so started has to be looked at before the other fields
 * mean anything.
 */
#include "platform/ProcessRunner.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tarnvelle
{
// The order matters: a child killed for a time-out usually carries signal 9 as well, and must be
// reported as timed out.
juce::String ProcessRunner::Result::describe() const
{
    if (! started)
        return "not started: " + startError;
    if (timedOut)
        return "timed out";
    if (signal != 0)
        return "killed by signal " + juce::String(signal);
    return "exited with " + juce::String(exitCode);
}

ProcessRunner::Result ProcessRunner::run(const juce::StringArray& arguments, const Options& options)
{
    Result result;
    if (arguments.isEmpty() || arguments[0].isEmpty())
    {
        result.startError = "no program";
        return result;
    }

    int pipeFds[2];
    // Both ends close on exec; the copies that dup2 makes for the child lack that flag and stay
    // open as its stdout and stderr.
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
    {
        result.startError = std::strerror(errno);
        return result;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    // All strings are stored before pointers to them are taken, since a growing vector may move
    // them. storage must stay unchanged while argv is in use.
    std::vector<std::string> storage;
    for (const auto& a : arguments)
        storage.push_back(a.toStdString());
    std::vector<char*> argv;
    for (auto& s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int spawnError = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's copy of the write end still open, read() would never report the end of the
    // output.
    close(pipeFds[1]);

    if (spawnError != 0)
    {
        close(pipeFds[0]);
        result.startError = std::strerror(spawnError);
        return result;
    }
    result.started = true;

    juce::MemoryOutputStream collected;
    const auto start = juce::Time::getMillisecondCounterHiRes();
    bool pipeOpen = true;
    int status = 0;
    bool reaped = false;

    for (;;)
    {
        if (pipeOpen)
        {
            pollfd pfd { pipeFds[0], POLLIN, 0 };
            if (poll(&pfd, 1, options.pollIntervalMs) > 0)
            {
                char buffer[2048];
                const auto n = read(pipeFds[0], buffer, sizeof(buffer));
                if (n > 0)
                {
                    collected.write(buffer, (size_t) n);
                    continue;
                }
                if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
                    pipeOpen = false;
            }
        }

        // A child that keeps its output open without writing is still bound
        // by the time-out, so the exit is checked on every pass.
        const auto waited = waitpid(pid, &status, WNOHANG);
        // A process the child started may still hold the write end, so after the exit only what is
        // already in the pipe is read, without waiting for its end.
        if (waited == pid)
        {
            reaped = true;
            if (! pipeOpen)
                break;
            // Drain what is left without blocking.
            fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
            char buffer[2048];
            ssize_t n;
            while ((n = read(pipeFds[0], buffer, sizeof(buffer))) > 0)
                collected.write(buffer, (size_t) n);
            break;
        }

        const bool stopAsked = options.shouldStop && options.shouldStop();
        if (stopAsked || juce::Time::getMillisecondCounterHiRes() - start > options.timeoutMs)
        {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            reaped = true;
            result.timedOut = true;
            break;
        }

        // Without a pipe to poll, this sleep sets the pace of the exit checks.
        if (! pipeOpen)
            usleep((useconds_t) options.pollIntervalMs * 1000);
    }

    close(pipeFds[0]);
    if (! reaped)
        waitpid(pid, &status, 0);

    if (WIFEXITED(status))
    {
        // A child may exit by itself just before the kill; the run still counts as timed out, not
        // as exited.
        result.exited = ! result.timedOut;
        result.exitCode = WEXITSTATUS(status);
    }
    else if (WIFSIGNALED(status))
    {
        result.signal = WTERMSIG(status);
    }

    result.output = juce::String::fromUTF8((const char*) collected.getData(), (int) collected.getDataSize());
    return result;
}
} // namespace tarnvelle
