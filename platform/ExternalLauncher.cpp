/*
 * Hands a link or path to the desktop through xdg-open and logs what was opened in shortened form.
 * open() starts the program without waiting for it and leaves a detached thread to collect its
 * exit status. isOpenableLink() is a separate test for callers, accepting web and mail links only.
 */
#include "platform/ExternalLauncher.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace tarnvelle
{
namespace
{
bool hasControlCharacters(const juce::String& text)
{
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
        if (*p < 0x20 || *p == 0x7f)
            return true;
    return false;
}
} // namespace

juce::String ExternalLauncher::describeForLog(const juce::String& argument)
{
    if (argument.startsWithChar('/'))
        return "a local path";
    // Without a colon the whole text comes back, so equality means that there is no scheme.
    const auto scheme = argument.upToFirstOccurrenceOf(":", false, false).toLowerCase();
    if (scheme == argument.toLowerCase() || ! scheme.containsOnly("abcdefghijklmnopqrstuvwxyz0123456789+-."))
        return "an address without a scheme";
    auto rest = argument.fromFirstOccurrenceOf(":", false, false);
    // For mail links only the scheme is logged, which keeps the recipient out of the log.
    if (! rest.startsWith("//"))
        return scheme + ":";
    // The host ends at the path, query or fragment; user information is dropped.
    auto authority = rest.substring(2).upToFirstOccurrenceOf("/", false, false)
                         .upToFirstOccurrenceOf("?", false, false)
                         .upToFirstOccurrenceOf("#", false, false);
    // "user@host:80" becomes "host:80"; text without an @ stays whole.
    authority = authority.fromLastOccurrenceOf("@", false, false);
    return scheme + "://" + authority.retainCharacters("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-:[]");
}

bool ExternalLauncher::isOpenableLink(const juce::String& url)
{
    if (url.isEmpty() || hasControlCharacters(url))
        return false;
    for (auto* scheme : { "http://", "https://" })
        if (url.startsWithIgnoreCase(scheme))
        {
            // A slash straight after the scheme means that the host is empty.
            const auto rest = url.substring((int) std::strlen(scheme));
            return rest.isNotEmpty() && ! rest.startsWithChar('/');
        }
    return url.startsWithIgnoreCase("mailto:") && url.length() > 7;
}

bool ExternalLauncher::open(const juce::String& argument)
{
    if (argument.isEmpty())
        return false;

    std::string program = "xdg-open";
    std::string text = argument.toStdString();
    // The argument is passed as a single argv entry with no shell in between, so spaces and quotes
    // need no escaping. Both strings must outlive the spawn call.
    char* argv[] = { program.data(), text.data(), nullptr };

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The desktop's helpers may talk; their output is not ours to mix in.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    pid_t pid = 0;
    // Returns the error number itself instead of setting errno, hence strerror(error) below.
    const int error = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);

    if (error != 0)
    {
        std::cout << "[launcher] could not start xdg-open for " << describeForLog(argument) << ": "
                  << std::strerror(error) << std::endl;
        return false;
    }

    std::cout << "[launcher] opening " << describeForLog(argument) << std::endl;
    // Waiting for the child keeps it from staying behind as a zombie. The pid is captured by value
    // because open() returns first; true therefore means that xdg-open started, not that it
    // succeeded.
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }).detach();
    return true;
}
} // namespace tarnvelle
