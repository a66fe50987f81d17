#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace tarnvelle
{
// One running instance per user. The first process holds a lock file and
// listens on a Unix-domain socket in a private folder (0700, socket 0600);
// a later launch sends its command line as one length-prefixed UTF-8 frame
// and ends. The listener accepts only peers of the same user (SO_PEERCRED).
class SingleInstance
{
public:
    enum class Role
    {
        primary,     // this process is the instance; forwarded lines arrive here
        forwarded,   // another instance got the command line; exit now
        unavailable  // the folder or socket could not be set up
    };

    using Receiver = std::function<void(const juce::String& commandLine)>;

    // The private folder: $XDG_RUNTIME_DIR/tarnvelle-pro when usable, else
    // "<temporary folder>/tarnvelle-pro-<uid>".
    static juce::File defaultFolder();

    explicit SingleInstance(juce::File folder = defaultFolder());
    ~SingleInstance();

    // Claims the instance or forwards the command line to the one that has it.
    // The receiver is called on the listener thread.
    Role claimOrForward(const juce::String& commandLine, Receiver receiver);

    // Stops listening and frees the lock (before a relaunch, so the new
    // process does not forward to this one while it quits).
    void release();

    static constexpr juce::uint32 maxFrameBytes = 1 << 20;

private:
    bool prepareFolder();
    bool forward(const juce::String& commandLine);
    void listen();

    juce::File folder;
    int lockFd = -1;
    int listenFd = -1;
    int wakeFds[2] { -1, -1 };
    Receiver receiver;
    std::thread listener;
};

// The process's own instance, kept by the entry point, so the installer can
// release it before a relaunch.
std::unique_ptr<SingleInstance>& processSingleInstance();
} // namespace tarnvelle
