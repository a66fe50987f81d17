#pragma once

#include "instruments/SampleInstrumentData.h"
#include "instruments/SampleInstrumentStore.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace tarnvelle::instruments
{
// Two "TV Sample Load" threads over one first-in first-out job queue.
struct StoreWorkers
{
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    int running = 0;
    bool stopping = false;
    std::thread threads[2];

    StoreWorkers();
    ~StoreWorkers(); // drops queued jobs, lets running ones finish, joins

    int pendingOrRunning();
    void dropQueued();

private:
    void run();
};

struct SampleInstrumentStore::Impl : public std::enable_shared_from_this<Impl>
{
    struct Entry
    {
        ContentStatus status;
        std::shared_ptr<const SampleInstrumentData> data;
        bool busy = false;
    };

    ~Impl();

    mutable juce::CriticalSection lock;
    juce::File contentRoot;
    Downloader downloader;
    StatusCallback statusCallback;
    std::map<juce::String, Entry> entries;
    std::unique_ptr<StoreWorkers> pool;
    std::atomic<bool> closing { false };
    juce::ListenerList<Listener, juce::Array<Listener*, juce::CriticalSection>> listeners;
    std::mutex reaperLock;
    std::thread reaper;
    std::atomic<bool> reaperRunning { false };

    bool addJob(std::function<void()>);
    void notify(const juce::String& id);
    void setStatus(const juce::String& id, ContentStatus, std::shared_ptr<const SampleInstrumentData>, bool busy);
    void startLoad(const juce::String& id, const juce::File& folder);
    void retirePool(std::unique_ptr<StoreWorkers>);
    void deliver(const juce::String& id);
};

struct ZonePlan
{
    int note = 60;
    juce::String url;
    juce::String fileName;
};

// The worker's side of an install: downloads, verifies, writes the manifest,
// removes stale zones and loads the result.
void runInstallJob(const std::weak_ptr<SampleInstrumentStore::Impl>&, const juce::File& folder, const juce::String& id,
                   const std::vector<ZonePlan>&, const juce::String& revision, const juce::var& defaultADSR,
                   const SampleInstrumentStore::Downloader&);

// The install's checks and plan; an error text when the definition is refused.
juce::String planInstall(const juce::var& definition, std::vector<ZonePlan>& plan, juce::String& revision);
} // namespace tarnvelle::instruments
