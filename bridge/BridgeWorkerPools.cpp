/*
 * Maps a bridge method to its serial lane from its name alone. laneFor picks the number;
 * laneNameOf and lane turn a number into the registry's name or the pool that runs the job, so a
 * new lane needs a case in both switches.
 */
#include "bridge/BridgeWorkerPools.h"

#include <set>
#include <string_view>

namespace tarnvelle
{
BridgeWorkerPools::BridgeWorkerPools() = default;
BridgeWorkerPools::~BridgeWorkerPools() = default;

int BridgeWorkerPools::laneFor(const juce::String& method)
{
    static const std::set<std::string_view> longJobMethods {
        "regions.generateAllWaveformPeaks", "regions.getWaveformPeaks", "recording.generateFinalPeaks",
        "fs.saveFileDialog.write", "audio.writePeaksFile", "audio.analyzeFile", "inserts.probeAuParameterText",
        "diagnostics.prepareCaseUpload", "diagnostics.discardCaseUpload", "regions.timeStretch"
    };

    if (method == "fs.uploadFile" || method == "fs.downloadFile")
        return network;
    if (method.startsWith("bridge.") && method.endsWith("RequestResource"))
        return requestFiles;
    // The view borrows the method's UTF-8 bytes for the length of the lookup, which avoids
    // building a std::string per call.
    if (longJobMethods.count(std::string_view(method.toRawUTF8(), method.getNumBytesAsUTF8())) > 0)
        return longJobs;
    return localIo;
}

juce::String BridgeWorkerPools::laneNameOf(const juce::String& method)
{
    switch (laneFor(method))
    {
        case network: return "network";
        case longJobs: return "longJobs";
        case requestFiles: return "requestFiles";
        default: return "localIo";
    }
}

SerialLane& BridgeWorkerPools::lane(int laneIndex)
{
    switch (laneIndex)
    {
        case network: return networkPool;
        case longJobs: return longJobsPool;
        case requestFiles: return requestFilesPool;
        // An unknown index, such as 7, lands on local IO instead of failing.
        default: return localIoPool;
    }
}
} // namespace tarnvelle
