#pragma once

#include "platform/SerialLane.h"

namespace tarnvelle
{
// The three lanes of offloaded bridge methods. Each lane has one thread, so
// requests of one kind never overtake each other while kinds run side by side.
class BridgeWorkerPools
{
public:
    enum Lane
    {
        localIo = 0,
        network = 1,
        longJobs = 2
    };

    BridgeWorkerPools();
    ~BridgeWorkerPools(); // destroys the long-jobs, network and local-IO lanes, in that order

    // 1 for the network lane, 2 for the long-jobs lane, 0 (local IO) for anything else.
    static int laneFor(const juce::String& method);

    // The lane's name in the in-flight registry: "network", "longJobs" or "localIo".
    static juce::String laneNameOf(const juce::String& method);

    SerialLane& lane(int laneIndex);
    void addJob(int laneIndex, SerialLane::Job job) { lane(laneIndex).addJob(std::move(job)); }

    SerialLane localIoPool { "Tarnvelle IO" };
    SerialLane networkPool { "TV Network" };
    SerialLane longJobsPool { "TV Long Jobs" };

private:
    JUCE_DECLARE_NON_COPYABLE(BridgeWorkerPools)
};
} // namespace tarnvelle
