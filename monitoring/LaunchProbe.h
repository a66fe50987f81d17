#pragma once

#include "monitoring/BackgroundCollection.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace tarnvelle::launchprobe
{
using LabelledFolders = std::vector<std::pair<juce::String, juce::File>>;
using FolderProvider = std::function<LabelledFolders()>;

struct Probe
{
    juce::String name;
    bool expensive = false;          // run only after the start delay
    std::function<juce::var()> run;  // may block in system calls
};

struct Probes
{
    std::vector<Probe> probes;
    int timeoutMs = 15000;           // the whole collection gives up after this
};

// The real bundle: the volumes of the labelled folders (cheap) and a bounded
// listing of each folder (expensive, after the delay).
Probes realProbes(FolderProvider folderProvider, int timeoutMs);

// Runs a probe bundle on its own low-priority thread. The thread co-owns the
// shared state, so stopping never waits on a probe stuck in a system call and
// the collection may be destroyed while one is; results arriving after that
// are dropped.
class LaunchCollection : public tarnvelle::BackgroundCollection
{
public:
    static std::shared_ptr<LaunchCollection> start(Probes probes, double delayMs);

    ~LaunchCollection() override;

    // Asks the thread to stop and waits at most waitMs; false when it is
    // still inside a probe (it is then left running on its own).
    bool stop(int waitMs);

    juce::var summary() const override;
    void profileEnded() override;

    struct State;

private:
    explicit LaunchCollection(std::shared_ptr<State>);
    std::shared_ptr<State> state;
};
} // namespace tarnvelle::launchprobe
