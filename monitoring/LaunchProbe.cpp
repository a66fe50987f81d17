#include "monitoring/LaunchProbe.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tarnvelle::launchprobe
{
// The worker may outlive the collection and even the process's static objects
// (a probe stuck in a system call can return while the process exits), so all
// it touches after start() lives here. That includes the property names: each
// juce::Identifier made from text goes through JUCE's global string pool.
struct LaunchCollection::State
{
    std::mutex lock;
    std::condition_variable wake;
    bool stopRequested = false;
    bool collectionGone = false; // results arriving later are dropped
    bool finished = false;
    juce::Array<juce::var> results;
    Probes probes;
    double delayMs = 0;
    const juce::Identifier nameKey { "name" }, msKey { "ms" }, valueKey { "value" };
};

namespace
{
// Made by realProbes() on the caller's thread and co-owned by the probes, for
// the reason given at LaunchCollection::State.
struct ProbeKeys
{
    const juce::Identifier label { "label" }, path { "path" }, exists { "exists" }, totalBytes { "totalBytes" },
        freeBytes { "freeBytes" }, readOnly { "readOnly" }, entries { "entries" }, listMs { "listMs" };
};

juce::var describeVolume(const ProbeKeys& keys, const juce::String& label, const juce::File& folder)
{
    auto* object = new juce::DynamicObject();
    object->setProperty(keys.label, label);
    object->setProperty(keys.path, folder.getFullPathName());
    object->setProperty(keys.exists, folder.exists());

    // The nearest existing ancestor tells which volume the folder will live on.
    auto probe = folder;
    while (! probe.exists() && probe.getParentDirectory() != probe)
        probe = probe.getParentDirectory();

    struct statvfs info {};
    if (statvfs(probe.getFullPathName().toRawUTF8(), &info) == 0)
    {
        object->setProperty(keys.totalBytes, (juce::int64) info.f_blocks * (juce::int64) info.f_frsize);
        object->setProperty(keys.freeBytes, (juce::int64) info.f_bavail * (juce::int64) info.f_frsize);
        object->setProperty(keys.readOnly, (info.f_flag & ST_RDONLY) != 0);
    }
    return juce::var(object);
}

juce::var listFolder(const ProbeKeys& keys, const juce::String& label, const juce::File& folder)
{
    constexpr int maxEntries = 1000;
    const auto start = juce::Time::getMillisecondCounterHiRes();
    int count = 0;
    if (folder.isDirectory())
        for (const auto& entry : juce::RangedDirectoryIterator(folder, false, "*", juce::File::findFilesAndDirectories))
        {
            juce::ignoreUnused(entry);
            if (++count >= maxEntries)
                break;
        }

    auto* object = new juce::DynamicObject();
    object->setProperty(keys.label, label);
    object->setProperty(keys.entries, count);
    object->setProperty(keys.listMs, juce::Time::getMillisecondCounterHiRes() - start);
    return juce::var(object);
}
} // namespace

Probes realProbes(FolderProvider folderProvider, int timeoutMs)
{
    Probes probes;
    probes.timeoutMs = timeoutMs;
    auto keys = std::make_shared<const ProbeKeys>();
    probes.probes.push_back({ "volumes", false, [folderProvider, keys] {
                                 juce::Array<juce::var> volumes;
                                 if (folderProvider)
                                     for (const auto& [label, folder] : folderProvider())
                                         volumes.add(describeVolume(*keys, label, folder));
                                 return juce::var(volumes);
                             } });
    probes.probes.push_back({ "folderListing", true, [folderProvider, keys] {
                                 juce::Array<juce::var> listings;
                                 if (folderProvider)
                                     for (const auto& [label, folder] : folderProvider())
                                         listings.add(listFolder(*keys, label, folder));
                                 return juce::var(listings);
                             } });
    return probes;
}

LaunchCollection::LaunchCollection(std::shared_ptr<State> s) : state(std::move(s)) {}

LaunchCollection::~LaunchCollection()
{
    std::lock_guard<std::mutex> guard(state->lock);
    state->stopRequested = true;
    state->collectionGone = true;
    state->wake.notify_all();
}

std::shared_ptr<LaunchCollection> LaunchCollection::start(Probes probes, double delayMs)
{
    auto state = std::make_shared<State>();
    state->probes = std::move(probes);
    state->delayMs = juce::jmax(0.0, delayMs);

    std::thread([state] {
        // Probes must never compete with the boot for the CPU.
        setpriority(PRIO_PROCESS, (id_t) syscall(SYS_gettid), 19);
        const auto started = juce::Time::getMillisecondCounterHiRes();

        auto runProbes = [&](bool expensive) {
            for (const auto& probe : state->probes.probes)
            {
                if (probe.expensive != expensive)
                    continue;
                {
                    std::lock_guard<std::mutex> guard(state->lock);
                    if (state->stopRequested
                        || juce::Time::getMillisecondCounterHiRes() - started > state->probes.timeoutMs)
                        return;
                }
                const auto probeStart = juce::Time::getMillisecondCounterHiRes();
                auto value = probe.run ? probe.run() : juce::var();
                const auto probeMs = juce::Time::getMillisecondCounterHiRes() - probeStart;
                std::lock_guard<std::mutex> guard(state->lock);
                if (state->collectionGone)
                    return; // nobody is left to read it
                auto* object = new juce::DynamicObject();
                object->setProperty(state->nameKey, probe.name);
                object->setProperty(state->msKey, probeMs);
                object->setProperty(state->valueKey, value);
                state->results.add(juce::var(object));
            }
        };

        runProbes(false);
        {
            std::unique_lock<std::mutex> guard(state->lock);
            state->wake.wait_for(guard, std::chrono::duration<double, std::milli>(state->delayMs),
                                 [&] { return state->stopRequested; });
        }
        runProbes(true);

        std::lock_guard<std::mutex> guard(state->lock);
        state->finished = true;
        state->wake.notify_all();
    }).detach();

    return std::shared_ptr<LaunchCollection>(new LaunchCollection(state));
}

bool LaunchCollection::stop(int waitMs)
{
    std::unique_lock<std::mutex> guard(state->lock);
    state->stopRequested = true;
    state->wake.notify_all();
    return state->wake.wait_for(guard, std::chrono::milliseconds(juce::jmax(0, waitMs)), [&] { return state->finished; });
}

juce::var LaunchCollection::summary() const
{
    std::lock_guard<std::mutex> guard(state->lock);
    auto* object = new juce::DynamicObject();
    object->setProperty("finished", state->finished);
    object->setProperty("delayMs", state->delayMs);
    object->setProperty("probes", state->results);
    return juce::var(object);
}

void LaunchCollection::profileEnded() {}
} // namespace tarnvelle::launchprobe
