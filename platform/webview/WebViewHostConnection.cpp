/*
 * Starts the web-view host process, frames the traffic on its two pipes and routes it to the
 * registered views. A reader thread takes frames off the pipe; resource requests go to a resource
 * thread that calls the providers, and the rest are posted to the message thread. Both the message
 * thread and the resource thread send, so writes share one lock. Each host start gets a new epoch
 * number, carried by its frames and jobs, so that work left over from an ended host is dropped.
 * The views map has no lock and belongs to the message thread.
 */
#include "platform/webview/WebViewHostConnection.h"

#include "platform/JsonReader.h"
#include "platform/webview/WebViewHopTrace.h"
#include "platform/webview/WebViewJson.h"
#include "platform/webview/WebViewProtocol.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tarnvelle::webview
{
using namespace protocol;

namespace
{
HostConnection* theInstance = nullptr;

constexpr int pipeBytes = 1 << 20;

// Gives the descriptor a new number of at least minimum and closes the old one, so the caller must
// go on with the returned value.
int moveAbove(int fd, int minimum)
{
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, minimum);
    ::close(fd);
    return moved;
}

// The call id of an invoke frame, read without taking the frame apart.
std::int64_t invokeCallId(const std::string& frame)
{
    FrameReader r(frame.data(), frame.size());
    if (const auto type = static_cast<ToParent>(r.type()); type != ToParent::invoke && type != ToParent::invokeText)
        return -1;
    // View id, generation and name come before the call id in both invoke and invokeText, so one
    // skip sequence serves the two.
    r.u32();
    r.u32();
    r.text();
    const auto id = r.i64();
    return r.ok() ? id : -1;
}
} // namespace

juce::File& HostConnection::hostExecutable()
{
    static juce::File file;
    return file;
}

// Takes effect at the next start of a host; one that already runs is kept.
void HostConnection::setHostExecutable(const juce::File& executable) { hostExecutable() = executable; }

HostConnection& HostConnection::instance()
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (theInstance == nullptr)
        theInstance = new HostConnection();
    return *theInstance;
}

// Callbacks posted from the reader thread use this instead of instance(), so one that arrives
// after destruction finds null and does not create a new connection.
HostConnection* HostConnection::instanceIfCreated() { return theInstance; }

HostConnection::~HostConnection()
{
    // The reader is joined in here, so no new resource job can be queued once the resource thread
    // is told to stop.
    stopChild();
    {
        // Setting the flag under the queue lock keeps the resource thread from missing it between
        // testing its wait condition and falling asleep.
        std::lock_guard<std::mutex> lock(resourceQueueLock);
        resourceThreadStop = true;
    }
    resourceQueueSignal.notify_all();
    if (resourceThread.joinable())
        resourceThread.join();
    if (theInstance == this)
        theInstance = nullptr;
}

// Answers the epoch of the running host, starting one if needed, or 0 when the pipes or the
// process could not be made. A child that has exited still counts as running until hostEnded()
// clears childPid.
std::uint64_t HostConnection::ensureRunning()
{
    if (childPid.load() != 0)
        return epoch.load();

    if (! resourceThread.joinable())
        resourceThread = std::thread([this] { resourceLoop(); });

    // With no executable set, the application starts itself again in the child role.
    auto exe = hostExecutable();
    if (exe == juce::File())
        exe = juce::File::getSpecialLocation(juce::File::currentExecutableFile);

    int down[2], up[2];
    if (::pipe2(down, O_CLOEXEC) != 0)
        return 0;
    if (::pipe2(up, O_CLOEXEC) != 0)
    {
        ::close(down[0]);
        ::close(down[1]);
        return 0;
    }
    // Room for a large body in one go: fewer wake-ups of each reader per
    // megabyte. A refusal (the system's limit) keeps the default size.
    ::fcntl(down[1], F_SETPIPE_SZ, pipeBytes);
    ::fcntl(up[1], F_SETPIPE_SZ, pipeBytes);
    // Keep the child's ends away from 3 and 4, so dup2 onto them clears close-on-exec.
    down[0] = moveAbove(down[0], 10);
    up[1] = moveAbove(up[1], 10);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The order matters together with the move above 10: if the write end were still number 3,
    // this first dup2 would overwrite it before the second could copy it.
    posix_spawn_file_actions_adddup2(&actions, down[0], 3);
    posix_spawn_file_actions_adddup2(&actions, up[1], 4);
    // Nothing else goes along: a descriptor another library opened without
    // close-on-exec at this moment (a plug-in's pipe to a child of its own,
    // say) would otherwise stay open in the host, and its reader wait for an
    // end that never comes.
    posix_spawn_file_actions_addclosefrom_np(&actions, 5);

    const auto path = exe.getFullPathName().toStdString();
    // The role is argv[1] in the child, which puts the descriptor numbers at argv[2] and argv[3],
    // where runWebViewHostChild() reads them.
    std::string role = "--juce-gtkwebkitfork-child";
    std::string inArg = "3", outArg = "4";
    char* argv[] = { path.data() == nullptr ? nullptr : const_cast<char*>(path.c_str()), role.data(), inArg.data(), outArg.data(), nullptr };

    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
    // From here the parent keeps only its own two ends. If it held on to up[1], the reader would
    // never see the end of the stream when the child exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(down[0]);
    ::close(up[1]);

    if (rc != 0)
    {
        ::close(down[1]);
        ::close(up[0]);
        std::fprintf(stdout, "[Tarnvelle][webview] cannot start the web-view host: %s\n", std::strerror(rc));
        return 0;
    }

    // The reader of an earlier host may have finished without being joined, and assigning to a
    // std::thread that is still joinable ends the program.
    if (reader.joinable())
        reader.join();

    {
        std::lock_guard<std::mutex> lock(writeLock);
        toChild = down[1];
    }
    // Pid and epoch are set before the reader starts, so its first frame already matches the
    // current epoch. The counter only goes up: after host 1 ends, the next is 2, even though epoch
    // was 0 in between.
    childPid = pid;
    epoch = ++epochCounter;
    reader = std::thread([this, fd = up[0], e = epoch.load()] { readerLoop(fd, e); });
    return epoch.load();
}

// Adds the view to two tables: views for the message thread, and providers, under its own lock,
// for the resource thread. The latter reaches the provider through the entry and never through the
// view.
std::uint32_t HostConnection::registerView(WebView& view)
{
    const auto id = nextViewId++;
    views[id] = &view;
    auto entry = std::make_shared<ProviderEntry>();
    entry->provider = view.options.resourceProvider;
    entry->allowedOrigin = view.options.allowedOrigin;
    std::lock_guard<std::mutex> lock(providersLock);
    providers[id] = std::move(entry);
    return id;
}

// Must run before anything the provider uses is destroyed. After it returns, no provider call for
// this view is running or can begin. Because it waits for a running call, a provider that itself
// waits for the thread calling this would deadlock.
void HostConnection::unregisterView(std::uint32_t viewId)
{
    views.erase(viewId);
    std::shared_ptr<ProviderEntry> entry;
    {
        std::lock_guard<std::mutex> lock(providersLock);
        auto it = providers.find(viewId);
        if (it != providers.end())
        {
            entry = it->second;
            providers.erase(it);
        }
    }
    if (entry != nullptr)
    {
        // Waits for a provider call of this view that is running now: the
        // provider may refer to objects that die with the view's owner.
        std::lock_guard<std::mutex> lock(entry->callLock);
        entry->alive = false;
    }
}

// Null for an unknown id and also for a view that was deleted while still listed, since the map
// holds weak references.
WebView* HostConnection::findView(std::uint32_t viewId) const
{
    auto it = views.find(viewId);
    return it == views.end() ? nullptr : it->second.get();
}

// Writes one whole frame under the lock, so frames from different threads cannot mix. Without a
// host the frame is dropped silently, and callers get no report of a failed write either.
void HostConnection::send(std::string frame)
{
    std::lock_guard<std::mutex> lock(writeLock);
    if (toChild < 0)
        return;
    if (! writeAll(toChild, frame.data(), frame.size()))
    {
        ::close(toChild);
        toChild = -1;
    }
}

// Only asks: the records come back later as a hopTrace frame, which handleOnMessageThread() adds
// to the store.
void HostConnection::requestHopTrace()
{
    send(FrameWriter(static_cast<std::uint8_t>(ToChild::hopTraceDump)).finish());
}

bool HostConnection::hostRunning() const
{
    const auto pid = childPid.load();
    if (pid == 0)
        return false;
    siginfo_t info {};
    // WNOWAIT: looked at, left for hostEnded() or stopChild() to reap.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return false;
    // With WNOHANG, waitid also succeeds when the child has not exited, and then leaves si_pid at
    // 0. A non-zero value means it has exited and waits to be reaped.
    return info.si_pid == 0;
}

// True means that the request was passed to send(), not that a move or resize has begun.
bool HostConnection::beginWindowMoveResize(unsigned long window, int direction)
{
    if (! hostRunning() || window == 0 || direction < 0)
        return false;
    FrameWriter w(static_cast<std::uint8_t>(ToChild::beginMoveResize));
    w.i64(static_cast<std::int64_t>(window)).u32(static_cast<std::uint32_t>(direction));
    send(w.finish());
    return true;
}

void HostConnection::killHostForTesting()
{
    // childPid stays set, so the loss goes through the usual path: the pipe closes, the reader
    // ends and hostEnded() reaps the child.
    if (const auto pid = childPid.load(); pid != 0)
        ::kill(pid, SIGKILL);
}

void HostConnection::receiveFrameForTesting(const std::string& frame)
{
    // Drops the four length bytes, as readerLoop() does, and handles the rest at once under the
    // current epoch. The resource queue is bypassed, so a resourceRequest given here is ignored.
    if (frame.size() >= 4)
        handleOnMessageThread(frame.substr(4), epoch.load());
}

void HostConnection::stopChild()
{
    // Taking the pid out in one step leaves the reaping to this call; a later hostEnded() finds 0
    // and does not wait for the same process.
    const auto pid = childPid.exchange(0);
    {
        std::lock_guard<std::mutex> lock(writeLock);
        if (toChild >= 0)
        {
            auto quit = FrameWriter(static_cast<std::uint8_t>(ToChild::quit)).finish();
            writeAll(toChild, quit.data(), quit.size());
            ::close(toChild);
            toChild = -1;
        }
    }
    if (pid != 0)
    {
        // A moment for a clean exit, then the hard way; the child is always reaped.
        for (int i = 0; i < 100; ++i)
        {
            // Returns 0 while the child still runs. 100 rounds of 10 ms give it about one second
            // before SIGKILL.
            if (::waitpid(pid, nullptr, WNOHANG) == pid)
            {
                if (reader.joinable())
                    reader.join();
                return;
            }
            ::usleep(10 * 1000);
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    if (reader.joinable())
        reader.join();
}

// Reads frames of a four-byte length followed by that many bytes, until the stream ends, a read
// fails or a length is over the limit. It owns fd and closes it.
void HostConnection::readerLoop(int fd, std::uint64_t readerEpoch)
{
    for (;;)
    {
        unsigned char header[4];
        if (! readExactly(fd, reinterpret_cast<char*>(header), 4))
            break;
        const auto length = readLength(header);
        if (length > maxFrameBytes)
            break; // a corrupt stream cannot be resynchronised
        std::string frame(length, '\0');
        if (! readExactly(fd, frame.data(), length))
            break;
        if (hoptrace::enabled())
            if (const auto callId = invokeCallId(frame); callId >= 0)
                hoptrace::record(callId, hoptrace::Hop::readerWoke);
        dispatchFrame(std::move(frame), readerEpoch);
    }
    ::close(fd);

    // Posted after the frames of this host, so those already queued for the message thread are
    // handled before the views are told of the loss.
    juce::MessageManager::callAsync([readerEpoch] {
        if (auto* connection = HostConnection::instanceIfCreated())
            connection->hostEnded(readerEpoch);
    });
}

void HostConnection::dispatchFrame(std::string frame, std::uint64_t frameEpoch)
{
    if (frame.empty())
        return;

    // Resource requests skip the message thread, so a page can load its files while that thread is
    // busy.
    if (static_cast<ToParent>(static_cast<std::uint8_t>(frame[0])) == ToParent::resourceRequest)
    {
        FrameReader r(frame.data(), frame.size());
        r.type();
        ResourceJob job;
        job.viewId = r.u32();
        job.requestId = r.u32();
        job.path = r.text();
        job.epoch = frameEpoch;
        // A truncated request is dropped without an answer.
        if (! r.ok())
            return;
        {
            std::lock_guard<std::mutex> lock(resourceQueueLock);
            resourceQueue.push_back(std::move(job));
        }
        resourceQueueSignal.notify_one();
        return;
    }

    juce::MessageManager::callAsync([f = std::move(frame), frameEpoch] {
        if (auto* connection = HostConnection::instanceIfCreated())
            connection->handleOnMessageThread(f, frameEpoch);
    });
}

void HostConnection::resourceLoop()
{
    for (;;)
    {
        ResourceJob job;
        {
            std::unique_lock<std::mutex> lock(resourceQueueLock);
            resourceQueueSignal.wait(lock, [this] { return resourceThreadStop || ! resourceQueue.empty(); });
            // Stop is tested before the queue, so jobs still waiting at shutdown are abandoned.
            if (resourceThreadStop)
                return;
            job = std::move(resourceQueue.front());
            resourceQueue.pop_front();
        }
        serveResource(job);
    }
}

void HostConnection::serveResource(const ResourceJob& job)
{
    // The shared pointer keeps the entry valid if unregisterView() removes it meanwhile, and
    // providersLock is free again before the provider runs, however long that takes.
    std::shared_ptr<ProviderEntry> entry;
    {
        std::lock_guard<std::mutex> lock(providersLock);
        auto it = providers.find(job.viewId);
        if (it != providers.end())
            entry = it->second;
    }

    std::optional<Resource> resource;
    std::string origin;
    if (entry != nullptr)
    {
        std::lock_guard<std::mutex> lock(entry->callLock);
        // Tested under callLock, the lock under which unregisterView() clears alive: either the
        // call finishes first or it does not start.
        if (entry->alive && entry->provider)
        {
            try
            {
                resource = entry->provider(juce::String::fromUTF8(job.path.data(), static_cast<int>(job.path.size())));
            }
            catch (...)
            {
                resource.reset(); // a failing provider is a missing resource, never a dead reader
            }
        }
        if (entry->allowedOrigin.has_value())
            origin = entry->allowedOrigin->toStdString();
    }

    // Request ids belong to the host that sent them, so an answer must not reach its successor.
    if (job.epoch != epoch.load())
        return; // that host is gone

    FrameWriter w(static_cast<std::uint8_t>(ToChild::resourceAnswer));
    w.u32(job.requestId);
    if (resource.has_value())
    {
        w.u32(200).text(resource->mimeType.toStdString()).text(origin);
        w.text(std::string_view(reinterpret_cast<const char*>(resource->data.data()), resource->data.size()));
    }
    else
    {
        // Same field order as the 200 answer: status, type, origin, body. An unregistered view, an
        // absent provider and one that threw or found nothing all end here.
        w.u32(404).text("").text(origin).text("");
    }
    send(w.finish());
}

void HostConnection::handleOnMessageThread(const std::string& frame, std::uint64_t frameEpoch)
{
    // Frames can still be queued when their host is replaced. View ids outlast a host, so without
    // this test an old frame could reach a view that now lives in the new one.
    if (frameEpoch != epoch.load())
        return;

    FrameReader r(frame.data(), frame.size());
    const auto type = static_cast<ToParent>(r.type());
    auto str = [](const std::string& s) { return juce::String::fromUTF8(s.data(), static_cast<int>(s.size())); };

    switch (type)
    {
        case ToParent::hello: break;
        case ToParent::viewCreated:
        {
            // Here and in the cases below, the fields are read in the order they were written and
            // r.ok() is asked once after the last, so a truncated frame calls no handler.
            const auto id = r.u32();
            const auto plug = r.i64();
            if (auto* view = r.ok() ? findView(id) : nullptr)
                if (view->hostEpoch == frameEpoch)
                    view->hostViewCreated(static_cast<unsigned long>(plug));
            break;
        }
        case ToParent::loadFinished:
        {
            const auto id = r.u32();
            const auto url = r.text();
            if (auto* view = r.ok() ? findView(id) : nullptr)
                view->pageFinishedLoading(str(url));
            break;
        }
        case ToParent::loadFailed:
        {
            const auto id = r.u32();
            const auto url = r.text();
            const auto error = r.text();
            if (auto* view = r.ok() ? findView(id) : nullptr)
                view->handleLoadFailed(str(url), str(error));
            break;
        }
        case ToParent::viewLost:
        {
            const auto id = r.u32();
            if (auto* view = r.ok() ? findView(id) : nullptr)
                if (view->hostEpoch == frameEpoch)
                    view->hostDied(); // for this view only: its next load makes it again
            break;
        }
        case ToParent::webProcessTerminated:
        {
            const auto id = r.u32();
            const auto reason = r.text();
            if (auto* view = r.ok() ? findView(id) : nullptr)
                view->webProcessTerminated(str(reason));
            break;
        }
        case ToParent::invoke:
        {
            const auto id = r.u32();
            const auto generation = r.u32();
            const auto name = r.text();
            const auto resultId = r.i64();
            const auto params = r.text();
            if (auto* view = r.ok() ? findView(id) : nullptr)
                view->handleInvoke(generation, str(name), resultId, str(params));
            break;
        }
        case ToParent::invokeText:
        {
            const auto id = r.u32();
            const auto generation = r.u32();
            const auto name = r.text();
            const auto resultId = r.i64();
            const auto text = r.text();
            // The single text becomes a one-element argument list, which spares a JSON round trip.
            if (auto* view = r.ok() ? findView(id) : nullptr)
                view->handleInvokeArguments(generation, str(name), resultId, juce::Array<juce::var> { str(text) });
            break;
        }
        case ToParent::pageEvent:
        {
            const auto id = r.u32();
            const auto eventId = r.text();
            const auto payload = r.text();
            if (auto* view = r.ok() ? findView(id) : nullptr)
            {
                const auto read = JsonReader::read(str(payload));
                if (read.failed())
                    std::fprintf(stdout, "[Tarnvelle][webview] the payload of page event %s is not JSON (%s)\n",
                                 eventId.c_str(), read.error.toRawUTF8());
                // The event is delivered even when its payload could not be read; the failure is
                // only printed.
                view->pageEventReceived(str(eventId), read.value);
            }
            break;
        }
        case ToParent::evaluateResult:
        {
            const auto id = r.u32();
            const auto callbackId = r.u32();
            const auto ok = r.u32();
            const auto text = r.text();
            if (auto* view = r.ok() ? findView(id) : nullptr)
                view->handleEvaluateResult(callbackId, ok != 0, str(text));
            break;
        }
        case ToParent::fileDrop:
        {
            const auto id = r.u32();
            const auto paths = r.texts();
            const auto x = r.i64();
            const auto y = r.i64();
            if (auto* view = r.ok() ? findView(id) : nullptr)
            {
                juce::StringArray list;
                for (auto& p : paths)
                    list.add(str(p));
                view->handleFileDrop(list, static_cast<int>(x), static_cast<int>(y));
            }
            break;
        }
        case ToParent::hopTrace:
        {
            // A record takes 8 + 8 + 4 = 20 bytes, so the frame's size caps the count before
            // memory is reserved: a 205-byte frame yields at most 10 records, whatever count it
            // states.
            std::vector<hoptrace::Record> records(std::min<std::uint32_t>(r.u32(), static_cast<std::uint32_t>(frame.size() / 20)));
            for (auto& record : records)
            {
                record.callId = r.i64();
                record.nanoseconds = r.i64();
                record.hop = static_cast<std::uint8_t>(r.u32());
            }
            if (r.ok())
                hoptrace::add(records, true);
            break;
        }
        case ToParent::log:
        {
            const auto text = r.text();
            if (r.ok())
                std::fprintf(stdout, "%s\n", text.c_str());
            break;
        }
        default: break; // malformed or unknown: ignored
    }
}

void HostConnection::hostEnded(std::uint64_t endedEpoch)
{
    // Only the current host may be ended here. A late report from host 1 while host 2 runs would
    // otherwise kill host 2.
    if (endedEpoch != epoch.load())
        return;

    const auto pid = childPid.exchange(0);
    {
        std::lock_guard<std::mutex> lock(writeLock);
        if (toChild >= 0)
        {
            ::close(toChild);
            toChild = -1;
        }
    }
    if (pid != 0)
    {
        // The pipe closed: the child is exiting or stuck; make sure and reap it.
        if (::waitpid(pid, nullptr, WNOHANG) != pid)
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // Cleared before the views are told: a handler that starts a new host sets a new epoch, which
    // clearing afterwards would wipe out.
    epoch = 0;

    // Every view of that host lost its page. Copy first: handlers may delete views.
    std::vector<juce::WeakReference<WebView>> affected;
    // A view whose hostEpoch differs had no page in this host and is left alone.
    for (auto& [id, view] : views)
        if (view != nullptr && view->hostEpoch == endedEpoch)
            affected.push_back(view);
    for (auto& view : affected)
        if (auto* v = view.get())
            v->hostDied();
}
} // namespace tarnvelle::webview
