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
struct LaunchCollection::State
{
    std::mutex lock;
    std::condition_variable wake;
    bool stopRequested = false;
    bool finished = false;
    juce::Array<juce::var> results;
    Probes probes;
    double delayMs = 0;
};

namespace
{
juce::var describeVolume(const juce::String& label, const juce::File& folder)
{
    auto* object = new juce::DynamicObject();
    object->setProperty("label", label);
    object->setProperty("path", folder.getFullPathName());
    object->setProperty("exists", folder.exists());

    // The nearest existing ancestor tells which volume the folder will live on.
    auto probe = folder;
    while (! probe.exists() && probe.getParentDirectory() != probe)
        probe = probe.getParentDirectory();

    struct statvfs info {};
    if (statvfs(probe.getFullPathName().toRawUTF8(), &info) == 0)
    {
        object->setProperty("totalBytes", (juce::int64) info.f_blocks * (juce::int64) info.f_frsize);
        object->setProperty("freeBytes", (juce::int64) info.f_bavail * (juce::int64) info.f_frsize);
        object->setProperty("readOnly", (info.f_flag & ST_RDONLY) != 0);
    }
    return juce::var(object);
}

juce::var listFolder(const juce::String& label, const juce::File& folder)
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
    object->setProperty("label", label);
    object->setProperty("entries", count);
    object->setProperty("listMs", juce::Time::getMillisecondCounterHiRes() - start);
    return juce::var(object);
}
} // namespace

Probes realProbes(FolderProvider folderProvider, int timeoutMs)
{
    Probes probes;
    probes.timeoutMs = timeoutMs;
    probes.probes.push_back({ "volumes", false, [folderProvider] {
                                 juce::Array<juce::var> volumes;
                                 if (folderProvider)
                                     for (const auto& [label, folder] : folderProvider())
                                         volumes.add(describeVolume(label, folder));
                                 return juce::var(volumes);
                             } });
    probes.probes.push_back({ "folderListing", true, [folderProvider] {
                                 juce::Array<juce::var> listings;
                                 if (folderProvider)
                                     for (const auto& [label, folder] : folderProvider())
                                         listings.add(listFolder(label, folder));
                                 return juce::var(listings);
                             } });
    return probes;
}

LaunchCollection::LaunchCollection(std::shared_ptr<State> s) : state(std::move(s)) {}

LaunchCollection::~LaunchCollection()
{
    std::lock_guard<std::mutex> guard(state->lock);
    state->stopRequested = true;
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
                auto* object = new juce::DynamicObject();
                object->setProperty("name", probe.name);
                object->setProperty("ms", juce::Time::getMillisecondCounterHiRes() - probeStart);
                object->setProperty("value", value);
                std::lock_guard<std::mutex> guard(state->lock);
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
