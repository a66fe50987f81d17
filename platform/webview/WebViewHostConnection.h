#pragma once

#include "platform/webview/WebView.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>

namespace tarnvelle::webview
{
// The application's side of the web-view host child: starts the child (the
// same executable with "--juce-gtkwebkitfork-child"), writes frames to it and
// reads its frames on a thread of its own. The reader never waits for the
// message thread: it posts every event with the view id and the host epoch,
// and the message thread drops it when the view is gone or the host was
// replaced. Resource requests are answered on a resource thread.
class HostConnection : private juce::DeletedAtShutdown
{
public:
    static HostConnection& instance();
    static HostConnection* instanceIfCreated();

    // The executable started as the host child; default: this process's own.
    static void setHostExecutable(const juce::File& executable);

    // Message thread. Starts the child when none runs; answers its epoch
    // (0 when it cannot be started).
    std::uint64_t ensureRunning();
    std::uint64_t currentEpoch() const { return epoch.load(); }

    std::uint32_t registerView(WebView& view);
    void unregisterView(std::uint32_t viewId);
    WebView* findView(std::uint32_t viewId) const;

    // Any thread; one write lock keeps frames whole.
    void send(std::string frame);

    // Whether the host child still runs: until then its windows' ids are its
    // own. A child that exited but was not reaped yet counts as gone.
    bool hostRunning() const;

    // Any thread. Has the host child ask the window manager to move or size
    // the top-level X window `window` in the _NET_WM_MOVERESIZE `direction`,
    // after letting go of the pointer grab that a press on one of its views
    // holds; false (nothing sent) when no host runs.
    bool beginWindowMoveResize(unsigned long window, int direction);

    // Test hooks: the child's process id and a hard kill of it.
    pid_t hostPid() const { return childPid.load(); }
    void killHostForTesting();
    // Benchmarks: asks the host child for its hop timestamps (see WebViewHopTrace.h).
    void requestHopTrace();
    // Test hook: handles a whole frame as though the host child had sent it.
    void receiveFrameForTesting(const std::string& frame);

    ~HostConnection() override;

private:
    HostConnection() = default;

    struct ProviderEntry
    {
        std::mutex callLock;
        bool alive = true;
        WebView::ResourceProvider provider;
        std::optional<juce::String> allowedOrigin;
    };

    struct ResourceJob
    {
        std::uint32_t viewId = 0;
        std::uint32_t requestId = 0;
        std::string path;
        std::uint64_t epoch = 0;
    };

    void readerLoop(int fd, std::uint64_t readerEpoch);
    void dispatchFrame(std::string frame, std::uint64_t frameEpoch);
    void handleOnMessageThread(const std::string& frame, std::uint64_t frameEpoch);
    void hostEnded(std::uint64_t endedEpoch);
    void resourceLoop();
    void serveResource(const ResourceJob& job);
    void stopChild();

    mutable std::mutex writeLock;
    int toChild = -1;
    std::atomic<pid_t> childPid { 0 };
    std::atomic<std::uint64_t> epoch { 0 };
    std::uint64_t epochCounter = 0;
    std::thread reader;

    std::map<std::uint32_t, juce::WeakReference<WebView>> views; // message thread
    std::uint32_t nextViewId = 1;

    std::mutex providersLock;
    std::map<std::uint32_t, std::shared_ptr<ProviderEntry>> providers;

    std::mutex resourceQueueLock;
    std::condition_variable resourceQueueSignal;
    std::deque<ResourceJob> resourceQueue;
    bool resourceThreadStop = false;
    std::thread resourceThread;

    static juce::File& hostExecutable();

    friend class WebView;
    JUCE_DECLARE_NON_COPYABLE(HostConnection)
};
} // namespace tarnvelle::webview
