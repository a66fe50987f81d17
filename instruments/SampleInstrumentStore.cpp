/*
 * Keeps a status and the decoded audio for each instrument id, and does the slow loading and
 * installing on worker threads. acquire and install mark an entry busy under the state's lock,
 * then queue a job that holds only a weak reference to the state. Results come back through
 * setStatus, which stores them and has deliver tell the listeners and the callback. The state's
 * lock guards the entries, the settings and the pool pointer, and is taken before the pool's own
 * mutex, which a worker releases while it runs a job. Shutdown raises the closing flag, takes the
 * pool away so no job can be added, then joins the workers.
 */
#include "instruments/SampleInstrumentStoreImpl.h"

#include "platform/AppFolders.h"
#include "platform/MessageThreadPost.h"

#include <juce_events/juce_events.h>

#include <pthread.h>
#include <cwctype>

namespace tarnvelle::instruments
{
namespace
{
std::mutex testHooksMutex;
SampleInstrumentStore::TestHooks testHooks;

// Copies the chosen hook under the mutex but calls it after release, so a hook that blocks, or
// itself calls setTestHooks, can't deadlock on this non-recursive mutex.
void runTestHook(bool beforeDecode)
{
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> guard(testHooksMutex);
        hook = beforeDecode ? testHooks.beforeDecode : testHooks.afterPoolRetired;
    }
    if (hook)
        hook();
}

// Linux allows 16 bytes for a thread name with its terminator; a longer one is refused, and the
// result is ignored here. The names used have 14 characters.
void nameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

} // namespace

void runBeforeDecodeHook() { runTestHook(true); }

void SampleInstrumentStore::setTestHooks(TestHooks hooks)
{
    std::lock_guard<std::mutex> guard(testHooksMutex);
    testHooks = std::move(hooks);
}

//==============================================================================
StoreWorkers::StoreWorkers()
{
    for (auto& t : threads)
        t = std::thread([this] { run(); });
}

// Must not run on one of the pool's own threads, as a thread can't join itself. It waits for as
// long as the running jobs take.
StoreWorkers::~StoreWorkers()
{
    {
        std::lock_guard<std::mutex> guard(mutex);
        stopping = true;
        // Clearing in the same locked step as the flag means a woken worker finds the queue empty
        // and returns instead of starting another job.
        queue.clear();
    }
    wake.notify_all();
    for (auto& t : threads)
        if (t.joinable())
            t.join();
}

int StoreWorkers::pendingOrRunning()
{
    std::lock_guard<std::mutex> guard(mutex);
    return (int) queue.size() + running;
}

// The swap moves the jobs into a local that dies after the guard, so whatever their captures
// release is released without the pool's mutex held.
void StoreWorkers::dropQueued()
{
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> guard(mutex);
        dropped.swap(queue);
    }
}

void StoreWorkers::run()
{
    nameThisThread("TV Sample Load");
    std::unique_lock<std::mutex> guard(mutex);

    for (;;)
    {
        // The predicate covers spurious wake-ups and a notification sent before this thread began
        // waiting. An empty queue past this point can only mean stopping.
        wake.wait(guard, [this] { return stopping || ! queue.empty(); });
        if (queue.empty())
            return;

        auto job = std::move(queue.front());
        queue.pop_front();
        // Counted before the mutex is released, so a job is always seen by pendingOrRunning,
        // either in the queue or as running.
        ++running;
        guard.unlock();

        try
        {
            job();
        }
        catch (...)
        {
            // Each job reports its own failure; nothing may leave the worker.
        }

        // Destroys the job's captures while the mutex is free and before the count drops, so a
        // count of zero also means that no finished job still holds anything.
        job = nullptr;
        guard.lock();
        --running;
    }
}

//==============================================================================
SampleInstrumentStore::Impl::~Impl()
{
    {
        // Destroying a std::thread that is still joinable ends the program, and the reaper uses
        // this object through a raw pointer, so it has to finish first.
        std::lock_guard<std::mutex> guard(reaperLock);
        if (reaper.joinable())
            reaper.join();
    }
    listeners.clear();
    pool.reset();
}

// False means the job was not taken and will never run; the caller must then clear the busy mark
// it set. The closing flag and the pool are checked under the lock that shutdown holds to take the
// pool, so no job can slip into a retired one.
bool SampleInstrumentStore::Impl::addJob(std::function<void()> job)
{
    const juce::ScopedLock sl(lock);
    if (closing.load() || pool == nullptr)
        return false;
    {
        std::lock_guard<std::mutex> guard(pool->mutex);
        pool->queue.push_back(std::move(job));
    }
    pool->wake.notify_one();
    return true;
}

// Reads the status at delivery time instead of carrying it along, so two quick changes may report
// the newer status twice but never an outdated one after it. The callback is copied and called
// without the lock, which lets it and the listeners call back into the store.
void SampleInstrumentStore::Impl::deliver(const juce::String& id)
{
    StatusCallback callback;
    ContentStatus status;
    {
        const juce::ScopedLock sl(lock);
        callback = statusCallback;
        auto it = entries.find(id);
        if (it != entries.end())
            status = it->second.status;
    }

    listeners.call([&id](Listener& l) { l.sampleInstrumentContentChanged(id); });
    if (callback)
        callback(id, status);
}

void SampleInstrumentStore::Impl::notify(const juce::String& id)
{
    // A posted task must not keep the state alive: if the store is gone by the time it runs, it
    // does nothing.
    std::weak_ptr<Impl> weak = weak_from_this();
    auto task = [weak, id]
    {
        if (auto self = weak.lock())
            self->deliver(id);
    };

    // Workers may outlive JUCE's message queue: once it closes, news is dropped.
    messagethread::runOrPost(std::move(task));
}

void SampleInstrumentStore::Impl::setStatus(const juce::String& id, ContentStatus status,
                                            std::shared_ptr<const SampleInstrumentData> data, bool busy)
{
    {
        const juce::ScopedLock sl(lock);
        auto& entry = entries[id];
        entry.status = status;
        // Null data replaces the old audio only when the content is missing. After a failed
        // install the entry says failed, yet get still returns the previously loaded instrument.
        if (status.state == ContentStatus::missing || data != nullptr)
            entry.data = std::move(data);
        entry.busy = busy;
    }
    notify(id);
}

// Expects the entry to be marked busy already. Each way out of a job that starts while the store
// is open ends in setStatus with busy false, which is what lets a later install of the id go
// ahead.
void SampleInstrumentStore::Impl::startLoad(const juce::String& id, const juce::File& folder)
{
    std::weak_ptr<Impl> weak = weak_from_this();
    auto job = [weak, id, folder]
    {
        auto self = weak.lock();
        if (self == nullptr || self->closing.load())
            return;

        try
        {
            // The closing flag is passed by reference as the cancel signal; self keeps the state,
            // and so the flag, alive for the whole load.
            auto result = loadFromFolder(folder, id, self->closing);
            self->setStatus(id, { result.state, result.state == ContentStatus::ready ? 1.0 : 0.0, result.error },
                            result.data, false);
        }
        catch (...)
        {
            // A job that throws still ends: failed, not busy, so an install can run.
            self->setStatus(id, { ContentStatus::failed, 0.0, "The download failed" }, nullptr, false);
        }
    };

    // The job may already have finished when notify runs; that does no harm, since delivery looks
    // up the current status.
    if (addJob(std::move(job)))
        notify(id);
    else
        setStatus(id, { ContentStatus::missing, 0.0, {} }, nullptr, false);
}

void SampleInstrumentStore::Impl::retirePool(std::unique_ptr<StoreWorkers> retired)
{
    std::lock_guard<std::mutex> guard(reaperLock);
    // Assigning to a std::thread that is still joinable ends the program, so an earlier reaper is
    // joined first.
    if (reaper.joinable())
        reaper.join();
    // Set before the thread starts, so isBusy can't see a false flag while the reaper is still
    // getting under way.
    reaperRunning = true;
    // Only the reaper owns the pool: were a copy left here, a reaper that
    // finished first would leave the joining to this (the message) thread.
    reaper = std::thread([this, owned = std::shared_ptr<StoreWorkers>(std::move(retired))]() mutable
    {
        nameThisThread("TV Sample Reap");
        // Runs the pool's destructor, which joins the workers on this thread. The flag falls only
        // after the hook, so the store counts as busy until both are done.
        owned.reset();
        runTestHook(false);
        reaperRunning = false;
    });
}

//==============================================================================
SampleInstrumentStore& SampleInstrumentStore::shared()
{
    static SampleInstrumentStore store;
    return store;
}

SampleInstrumentStore::SampleInstrumentStore() : impl(std::make_shared<Impl>())
{
    impl->contentRoot = defaultContentRoot();
    impl->pool = std::make_unique<StoreWorkers>();
    messagethread::watchShutdown();
}

SampleInstrumentStore::~SampleInstrumentStore()
{
    // A running job holds the store's state; were this the last owner, the
    // state would be released on that worker, which would then have to join
    // itself (the shared store ends at exit, jobs may still run). The workers
    // and the reaper are ended here, so the state ends on this thread.
    impl->closing = true;
    std::unique_ptr<StoreWorkers> workers;
    {
        const juce::ScopedLock sl(impl->lock);
        workers = std::move(impl->pool);
    }
    // Joined with the lock released: a running job needs that lock in setStatus, so waiting under
    // it would deadlock.
    workers.reset();
    std::lock_guard<std::mutex> guard(impl->reaperLock);
    if (impl->reaper.joinable())
        impl->reaper.join();
}

// Starts a check only for an id that is still unknown. Later calls return at once, also after
// missing or failed; install is the way on from those.
void SampleInstrumentStore::acquire(const juce::String& id)
{
    if (id.isEmpty())
        return;

    juce::File folder;
    {
        const juce::ScopedLock sl(impl->lock);
        auto it = impl->entries.find(id);
        if (it != impl->entries.end() && (it->second.busy || it->second.status.state != ContentStatus::unknown))
            return;

        folder = impl->contentRoot.getChildFile(safeFolderName(id));
        auto& entry = impl->entries[id];
        // Status and busy mark are set in the same locked step as the test above, so two threads
        // acquiring one id can't both start a load.
        entry.status = { ContentStatus::checking, 0.0, {} };
        entry.busy = true;
    }

    impl->startLoad(id, folder);
}

// The caller shares ownership, so the audio it got stays valid when an install replaces the
// entry's data. Null for an unknown id or one with nothing loaded.
std::shared_ptr<const SampleInstrumentData> SampleInstrumentStore::get(const juce::String& id) const
{
    const juce::ScopedLock sl(impl->lock);
    auto it = impl->entries.find(id);
    return it != impl->entries.end() ? it->second.data : nullptr;
}

ContentStatus SampleInstrumentStore::getStatus(const juce::String& id) const
{
    const juce::ScopedLock sl(impl->lock);
    auto it = impl->entries.find(id);
    return it != impl->entries.end() ? it->second.status : ContentStatus {};
}

void SampleInstrumentStore::addListener(Listener* l)
{
    if (l != nullptr)
        impl->listeners.add(l);
}

void SampleInstrumentStore::removeListener(Listener* l) { impl->listeners.remove(l); }

// Each install copies the downloader when it is queued, so a change here doesn't affect installs
// already waiting or running.
void SampleInstrumentStore::setDownloader(Downloader d)
{
    const juce::ScopedLock sl(impl->lock);
    impl->downloader = std::move(d);
}

void SampleInstrumentStore::setStatusCallback(StatusCallback c)
{
    const juce::ScopedLock sl(impl->lock);
    impl->statusCallback = std::move(c);
}

// Applies to folders worked out from now on; entries already checked keep their status and data.
void SampleInstrumentStore::setContentRoot(const juce::File& root)
{
    const juce::ScopedLock sl(impl->lock);
    impl->contentRoot = root;
}

juce::File SampleInstrumentStore::getContentRoot() const
{
    const juce::ScopedLock sl(impl->lock);
    return impl->contentRoot;
}

// A refused definition returns before the entry is touched, so its status stays as it was. A busy
// id gives an empty result without a second job, which keeps two jobs from writing to one folder
// for the same id.
juce::String SampleInstrumentStore::install(const juce::String& id, const juce::var& definition)
{
    if (id.isEmpty())
        return "No instrument id";

    std::vector<ZonePlan> plan;
    juce::String revision;
    if (auto error = planInstall(definition, plan, revision); error.isNotEmpty())
        return error;

    const auto defaultADSR = definition.getProperty("defaultADSR", {});
    juce::File folder;
    Downloader downloader;
    {
        const juce::ScopedLock sl(impl->lock);
        auto& entry = impl->entries[id];
        if (entry.busy || (entry.status.state == ContentStatus::ready && entry.data != nullptr && entry.data->revision == revision))
            return {};
        if (impl->closing.load())
            return "Tarnvelle is closing";

        folder = impl->contentRoot.getChildFile(safeFolderName(id));
        downloader = impl->downloader;
        entry.status = { ContentStatus::downloading, 0.0, {} };
        entry.busy = true;
    }

    std::weak_ptr<Impl> weak = impl;
    auto job = [weak, folder, id, plan, revision, defaultADSR, downloader]
    {
        try
        {
            runInstallJob(weak, folder, id, plan, revision, defaultADSR, downloader);
        }
        catch (...)
        {
            if (auto self = weak.lock())
                self->setStatus(id, { ContentStatus::failed, 0.0, "The download failed" }, nullptr, false);
        }
    };

    if (impl->addJob(std::move(job)))
    {
        impl->notify(id);
        return {};
    }

    // The store can close between the check above and addJob, as the lock is released in between.
    // The entry was already marked busy and must be freed again.
    impl->setStatus(id, { ContentStatus::failed, 0.0, "Tarnvelle is closing" }, nullptr, false);
    return "Tarnvelle is closing";
}

// Later calls find no pool and return. The flag is raised before the lock is taken, so running
// jobs can notice it as early as possible.
void SampleInstrumentStore::beginShutdown()
{
    impl->closing = true;
    std::unique_ptr<StoreWorkers> retired;
    {
        const juce::ScopedLock sl(impl->lock);
        if (impl->pool != nullptr)
        {
            impl->pool->dropQueued();
            retired = std::move(impl->pool);
        }
    }
    if (retired == nullptr)
        return;

    // Idle workers stop at once, so a shutdown with nothing running waits for
    // nothing; running jobs are waited for on the reaper thread.
    if (retired->pendingOrRunning() == 0)
    {
        retired.reset();
        runTestHook(false);
        return;
    }
    impl->retirePool(std::move(retired));
}

bool SampleInstrumentStore::isBusy() const
{
    {
        const juce::ScopedLock sl(impl->lock);
        if (impl->pool != nullptr && impl->pool->pendingOrRunning() > 0)
            return true;
    }
    if (impl->reaperRunning.load())
        return true;

    // The reaper clears its flag as its last step, so once that is seen this join waits only for
    // the thread itself to end.
    std::lock_guard<std::mutex> guard(impl->reaperLock);
    if (impl->reaper.joinable())
        impl->reaper.join();
    return false;
}

// Keeps letters, digits, hyphens and underscores of the first 96 characters and turns the rest
// into underscores: "../x" becomes "___x", a single folder name with no path in it. Which
// non-ASCII letters count as letters depends on the C locale.
juce::String SampleInstrumentStore::safeFolderName(const juce::String& id)
{
    juce::String result;
    auto text = id.substring(0, 96);
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;
        result += (std::iswalnum((wint_t) c) || c == '-' || c == '_') ? c : (juce::juce_wchar) '_';
    }
    return result.isEmpty() ? juce::String("instrument") : result;
}

juce::File SampleInstrumentStore::defaultContentRoot()
{
    return appfolders::configurationFolder().getChildFile("Content").getChildFile("Instruments");
}
} // namespace tarnvelle::instruments
