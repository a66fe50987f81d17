#pragma once

#include "plugins/scan/FailureMemory.h"

#include <memory>

namespace tarnvelle::pluginscan
{
// Whether remembered failures still name the build that failed, checked on
// a background thread so that readers on the message thread never touch the
// disk. A file never checked counts as unchanged.
class FailureCheckSnapshot
{
public:
    static juce::String versionOf(const FailedFile&);

    bool unchangedAsLastChecked(const FailedFile&) const;

    // Checks every remembered failure; answers those still standing (unchanged
    // since they failed), which the plug-in manager lists.
    std::vector<FailedFile> refreshNow(const FailureMemory&);

    // Starts a refresh job, or asks the running one for one more round.
    static void refreshInBackground(std::shared_ptr<FailureCheckSnapshot>, std::shared_ptr<const FailureMemory>);

    bool isRefreshing() const;

private:
    struct Check
    {
        juce::String version;
        bool unchanged = true;
        juce::int64 generation = 0;
    };

    mutable juce::CriticalSection lock;
    std::map<juce::String, Check> checks;
    juce::int64 generationCounter = 0;
    bool running = false, rerunRequested = false;
};
} // namespace tarnvelle::pluginscan
