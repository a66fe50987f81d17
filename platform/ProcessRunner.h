#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace tarnvelle
{
// Runs a child process with posix_spawn and reaps it with waitpid, so a child
// killed by a signal is never mistaken for one that exited with status 0 and
// no zombie is left behind. Standard output and standard error are collected
// into one text.
class ProcessRunner
{
public:
    struct Result
    {
        bool started = false;
        bool timedOut = false;
        bool exited = false;      // ended by exit(); exitCode is valid
        int exitCode = -1;
        int signal = 0;           // the signal that ended it, else 0
        juce::String output;      // stdout and stderr together, as UTF-8
        juce::String startError;  // why it could not be started

        bool succeeded() const { return started && exited && exitCode == 0 && ! timedOut; }

        // "exited with N", "killed by signal S", "timed out" or "not started: ...".
        juce::String describe() const;
    };

    struct Options
    {
        int timeoutMs = 600000;
        int pollIntervalMs = 50;
        // Asked between reads; true stops the child (it counts as timed out).
        std::function<bool()> shouldStop;
    };

    // The program is looked up on PATH when it holds no "/" (posix_spawnp).
    static Result run(const juce::StringArray& arguments, const Options& options);
    static Result run(const juce::StringArray& arguments) { return run(arguments, Options {}); }
};
} // namespace tarnvelle
