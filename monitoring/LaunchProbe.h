#pragma once

#include "monitoring/BackgroundCollection.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

// Facts about the machine that bear on a slow start (power, other instances,
// volumes of the application's folders, antivirus), gathered on one
// low-priority thread beside the boot and attached to its profile.
namespace tarnvelle::launchprobe
{
using LabelledFolders = std::vector<std::pair<juce::String, juce::File>>;
using FolderProvider = std::function<LabelledFolders()>;

struct Probes
{
    std::function<juce::var()> otherProcesses;
    std::function<juce::var()> power;
    std::function<juce::var(const std::atomic<bool>& cancel)> disks;
    std::function<juce::var(const std::atomic<bool>& cancel)> antivirus;
    std::function<void()> threadSetup;
};

struct ProcessRecord
{
    juce::String name, cmdline;
    bool hasCmdline = false;
    int pid = 0, ppid = 0;
    double ageSeconds = -1;
};

struct VolumeInfo
{
    bool ok = false;
    juce::String error, deviceId, volumeName;
    bool startupVolume = false;
    juce::String solidState { "unknown" }, model, busType;
    juce::int64 freeBytes = -1, totalBytes = -1;
};

// The real probes; limitMs is kept for platforms whose probes use it.
Probes realProbes(FolderProvider folderProvider, int limitMs);

std::vector<ProcessRecord> listProcesses(const std::function<bool(const juce::String&)>& filter);
juce::String classifyTarnvelleProcess(const juce::String& name, const juce::String& ownName, const juce::String& cmdline,
                                      bool hasCmdline, bool isChildOfApp);
juce::var shapeOtherProcesses(std::vector<std::pair<juce::String, double>> roleAndAge);
juce::var otherProcessesProbe();
juce::var powerProbe();
juce::var disksProbe(const FolderProvider& folderProvider, const std::atomic<bool>& cancel);
VolumeInfo describeVolumeOf(const juce::File& folder);

class LaunchCollection : public tarnvelle::BackgroundCollection
{
public:
    static std::shared_ptr<LaunchCollection> start(Probes probes, double delayMs);

    ~LaunchCollection() override;

    // True when the thread finished within timeoutMs (then joined); else it is
    // detached and ends by itself.
    bool stop(int timeoutMs);

    void profileEnded() override;
    juce::var results() const override;

    struct Shared;

private:
    explicit LaunchCollection(std::shared_ptr<Shared>);
    std::shared_ptr<Shared> shared;
    std::unique_ptr<std::thread> thread;
    std::mutex stopMutex;
};
} // namespace tarnvelle::launchprobe
