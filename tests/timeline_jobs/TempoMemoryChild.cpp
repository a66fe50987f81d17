// Runs the beat or the key analysis of one file and prints how far it raised
// the process's peak resident memory, in MB, and the reply; the exit code is
// 0 only when the analysis answered a result.
#include "timeline/RegionAudioIO.h"
#include "timeline/TempoJobs.h"

#include <cstdio>
#include <fstream>
#include <string>

namespace
{
long peakResidentKb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    auto formats = tarnvelle::regionaudio::makeFormatManager();
    auto* params = new juce::DynamicObject();
    params->setProperty("filePath", juce::String(argv[1]));
    const juce::var request(params);
    const bool key = std::string(argv[2]) == "key";

    const auto before = peakResidentKb();
    const auto reply = key ? tarnvelle::tempojobs::analyzeKey(request, *formats, {})
                           : tarnvelle::tempojobs::analyzeBeats(request, *formats, {});
    const auto after = peakResidentKb();
    std::printf("peak growth %ld MB\n", (after - before) / 1024);
    const auto text = juce::JSON::toString(reply, true);
    std::printf("reply %s\n", text.substring(0, 400).toRawUTF8());
    const bool answered = key ? reply["segments"].size() == 2 : reply["beatTimesSec"].isArray();
    return answered ? 0 : 1;
}
