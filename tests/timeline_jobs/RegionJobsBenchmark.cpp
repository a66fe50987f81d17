// Region jobs at full size: the peaks of a 10-minute stereo 48 kHz file (goal:
// at least 100 times real time, in bounded memory), the time-stretch of a
// 60-second stereo file by 1.25 against Debian's `rubberband` tool on the
// same file in the same run (goal: at least 0.9 times the tool's speed), and
// the beat and key analyses of a 54-minute file (goal: at most 300 MB
// resident at the peak, the process's own start-up included).
#include "timeline/RegionAudioIO.h"
#include "timeline/RegionManager.h"
#include "timeline/TempoJobs.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include "tests/audioengine_playback/BenchmarkMaterial.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <string>
#include <sys/resource.h>

namespace
{
using audioengine::bench::secondsOf;

juce::File toneFile(const juce::String& name, double seconds, double rate)
{
    auto file = juce::File::getSpecialLocation(juce::File::tempDirectory).getChildFile(name);
    if (file.existsAsFile())
        return file;
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(file.createOutputStream().release(), rate, 2, 16, {}, 0));
    juce::AudioBuffer<float> block(2, 65536);
    const auto total = (juce::int64) (seconds * rate);
    for (juce::int64 at = 0; at < total;)
    {
        const int n = (int) juce::jmin((juce::int64) 65536, total - at);
        for (int i = 0; i < n; ++i)
        {
            const auto t = (double) (at + i) / rate;
            block.setSample(0, i, (float) (0.3 * std::sin(2.0 * 3.14159265 * 220.0 * t) + 0.1 * std::sin(2.0 * 3.14159265 * 1375.0 * t)));
            block.setSample(1, i, (float) (0.3 * std::sin(2.0 * 3.14159265 * 330.0 * t)));
        }
        writer->writeFromAudioSampleBuffer(block, 0, n);
        at += n;
    }
    return file;
}

double peakMemoryMb()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return (double) usage.ru_maxrss / 1024.0;
}

void BM_PeaksOfTenMinutes(benchmark::State& state)
{
    const auto file = toneFile("bench-peaks-10min.wav", 600.0, 48000.0);
    for (auto _ : state)
        benchmark::DoNotOptimize(RegionManager::generatePeaksForFileStatic(file, 20.0, nullptr));
    state.counters["realTimeFactor"] = benchmark::Counter(600.0 * (double) state.iterations(), benchmark::Counter::kIsRate);
    state.counters["MB/s"] = benchmark::Counter((double) file.getSize() / 1.0e6 * (double) state.iterations(),
                                                benchmark::Counter::kIsRate);
    state.counters["peakMemoryMB"] = peakMemoryMb();
}
BENCHMARK(BM_PeaksOfTenMinutes)->Unit(benchmark::kMillisecond)->UseRealTime();

// Our stretch and the tool's, one after the other in each iteration.
void BM_StretchAgainstTool(benchmark::State& state)
{
    const int quality = (int) state.range(0);
    const auto source = toneFile("bench-stretch-60s.wav", 60.0, 44100.0);
    const auto folder = juce::File::getSpecialLocation(juce::File::tempDirectory);
    const auto toolOutput = folder.getChildFile("bench-tool-out.wav");

    RegionManager::RegionProcessRequest request;
    request.stretchFactor = 1.25;
    request.quality = quality;
    request.peakIntervalMs = 0.0;
    request.clipId = "bench";
    request.outputFile = folder.getChildFile("bench-out.wav");
    request.audio.sourceFile = source;
    request.audio.length = 60.0;

    double ours = 0.0, tool = 0.0;
    for (auto _ : state)
    {
        const auto mine = secondsOf([&] {
            const auto outcome = RegionManager::runRegionProcess(request, {}, {});
            if (outcome.error.isNotEmpty())
                state.SkipWithError(outcome.error.toRawUTF8());
        });
        juce::ChildProcess child;
        toolOutput.deleteFile();
        const auto theirs = secondsOf([&] {
            if (! child.start(juce::StringArray { "rubberband", quality == 1 ? "-3" : "-2", "-q", "-t", "1.25",
                                                  source.getFullPathName(), toolOutput.getFullPathName() },
                              0))
                return;
            child.waitForProcessToFinish(600000);
        });
        if (! toolOutput.existsAsFile())
            state.SkipWithError("the rubberband tool is missing (Debian package rubberband-cli)");
        state.SetIterationTime(mine);
        ours += mine;
        tool += theirs;
    }
    request.outputFile.deleteFile();
    toolOutput.deleteFile();
    state.counters["toolSeconds"] = tool / (double) juce::jmax((int64_t) 1, (int64_t) state.iterations());
    state.counters["speedVsTool"] = ours > 0.0 ? tool / ours : 0.0;
    state.SetLabel(quality == 1 ? "high vs -3" : "fast vs -2");
}
BENCHMARK(BM_StretchAgainstTool)->Arg(1)->Arg(0)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

// The process's resident memory, and its peak since the last reset (Linux's
// clear_refs sets the peak to what is resident now).
double residentMb(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::stod(line.substr(std::string(field).size())) / 1024.0;
    return -1.0;
}

void resetPeakResident()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

// "tempo.analyzeBeats" (range 0) and "tempo.analyzeKey" (range 1) of 54
// minutes of stereo 44.1 kHz, the tone file of the benchmarks above.
void BM_AnalysisOf54Minutes(benchmark::State& state)
{
    const bool key = state.range(0) == 1;
    const auto file = toneFile("bench-analysis-54min.wav", 54.0 * 60.0, 44100.0);
    auto formats = tarnvelle::regionaudio::makeFormatManager();
    auto* params = new juce::DynamicObject();
    params->setProperty("filePath", file.getFullPathName());
    const juce::var request(params);
    double before = 0.0, peak = 0.0;
    for (auto _ : state)
    {
        resetPeakResident();
        before = residentMb("VmRSS:");
        const auto reply = key ? tarnvelle::tempojobs::analyzeKey(request, *formats, {})
                               : tarnvelle::tempojobs::analyzeBeats(request, *formats, {});
        peak = residentMb("VmHWM:");
        if (! (key ? reply["segments"].size() == 2 : reply["beatTimesSec"].isArray()))
            state.SkipWithError(juce::JSON::toString(reply).toRawUTF8());
    }
    state.counters["peakResidentMB"] = peak;
    state.counters["residentBeforeMB"] = before;
    state.counters["realTimeFactor"] = benchmark::Counter(54.0 * 60.0 * (double) state.iterations(), benchmark::Counter::kIsRate);
    state.SetLabel(key ? "key" : "beats");
}
BENCHMARK(BM_AnalysisOf54Minutes)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace

BENCHMARK_MAIN();
