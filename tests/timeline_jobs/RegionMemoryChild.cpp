// Runs the peaks, waveform and export of one long region with the process's
// address space limited to its current size plus the megabytes given, far
// less than the region's samples as floats. Prints one line per job; the exit
// code is 0 only when all three finished.
#include "platform/RecordedTemporaryFile.h"
#include "timeline/RegionManager.h"

#include <cmath>

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/resource.h>

namespace
{
rlim_t currentVirtualBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0)
            return (rlim_t) std::stoull(line.substr(7)) * 1024;
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 5)
        return 2;
    const juce::File source(argv[1]);
    const juce::File folder(argv[2]);
    const double seconds = std::atof(argv[3]);
    const rlim_t headroom = (rlim_t) std::atoll(argv[4]) * 1024 * 1024;

    const rlimit limit { currentVirtualBytes() + headroom, currentVirtualBytes() + headroom };
    if (setrlimit(RLIMIT_AS, &limit) != 0)
        return 3;

    int failures = 0;
    const auto peaks = RegionManager::generatePeaksForFileStatic(source, 20.0, nullptr);
    const auto peakCount = peaks["waveformPeakMins"].size();
    std::printf("peaks %d\n", peakCount);
    failures += peakCount == (int) std::ceil(seconds * 50.0) ? 0 : 1;

    RegionManager::RegionReadRequest request;
    request.audio.sourceFile = source;
    request.audio.length = seconds;
    request.waveform = true;
    request.intervalMs = 50.0;
    request.channel = "mono";
    request.outputFile = folder.getChildFile("waveform.json");
    request.partial = std::make_shared<tarnvelle::RecordedTemporaryFile>(request.outputFile);
    auto result = RegionManager::runRegionRead(request, {});
    std::printf("waveform %s\n", juce::JSON::toString(result, true).toRawUTF8());
    failures += result.isObject() ? 0 : 1;

    request.waveform = false;
    request.outputFile = folder.getChildFile("export.wav");
    request.partial = std::make_shared<tarnvelle::RecordedTemporaryFile>(request.outputFile);
    result = RegionManager::runRegionRead(request, {});
    std::printf("export %s\n", juce::JSON::toString(result, true).toRawUTF8());
    // What the export wrote before it would be delivered.
    std::printf("exported bytes %lld\n", (long long) request.partial->getFile().getSize());
    failures += result.isObject() ? 0 : 1;
    return failures == 0 ? 0 : 1;
}
