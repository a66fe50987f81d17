#pragma once

#include "platform/SerialLane.h"

namespace tarnvelle
{
// The four lanes of offloaded bridge methods. Each lane has one thread, so
// requests of one kind never overtake each other while kinds run side by side.
// Request files have a lane of their own: an edit handed over as a file never
// waits behind a big session's recovery copy being written and synced.
class BridgeWorkerPools
{
public:
    enum Lane
    {
        localIo = 0,
        network = 1,
        longJobs = 2,
        requestFiles = 3
    };

    BridgeWorkerPools();
    ~BridgeWorkerPools(); // destroys the request-file, long-jobs, network and local-IO lanes, in that order

    // 1 for the network lane, 2 for the long-jobs lane, 3 for the request-file
    // lane, 0 (local IO) for anything else.
    static int laneFor(const juce::String& method);

    // The lane's name in the in-flight registry: "network", "longJobs", "requestFiles" or "localIo".
    static juce::String laneNameOf(const juce::String& method);

    SerialLane& lane(int laneIndex);
    void addJob(int laneIndex, SerialLane::Job job) { lane(laneIndex).addJob(std::move(job)); }

    SerialLane localIoPool { "Tarnvelle IO" };
    SerialLane networkPool { "TV Network" };
    SerialLane longJobsPool { "TV Long Jobs" };
    SerialLane requestFilesPool { "TV Requests" };

private:
    JUCE_DECLARE_NON_COPYABLE(BridgeWorkerPools)
};
} // namespace tarnvelle
