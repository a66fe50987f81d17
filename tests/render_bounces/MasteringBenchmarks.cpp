// bench_mastering: analyseMasteringFile (both digests included) of a 5-minute
// stereo file against `ffmpeg -af ebur128=peak=true` on the same file,
// alternating in each iteration. Counters: CPU and wall time of both (ours
// is the process's, over all its threads; ffmpeg's that of a waited-for
// child), "cpuRatio" (ffmpeg's CPU over ours), "speedRatio" (the same in
// wall time), the load, and both integrated readings, which should agree
// within 0.1 LU. Pin the process (taskset) to compare on the same cores.
#include "render/MasteringAnalysis.h"

#include <benchmark/benchmark.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <sys/resource.h>
#include <cstdlib>

namespace
{
juce::File writeMusicLike(const juce::File& file)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(file.createOutputStream().release(), 44100.0, 2, 24, {}, 0));
    juce::AudioBuffer<float> block(2, 44100);
    juce::Random random(7);
    for (int second = 0; second < 300; ++second)
    {
        const float level = 0.05f + 0.15f * (float) ((second * 37) % 11) / 10.0f; // levels that change, as music does
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < block.getNumSamples(); ++i)
                block.setSample(ch, i, level * (random.nextFloat() * 2.0f - 1.0f)
                                           + level * (float) std::sin(0.0713 * (second * 44100 + i) + ch));
        writer->writeFromAudioSampleBuffer(block, 0, block.getNumSamples());
    }
    return file;
}

double cpuSecondsOf(int who)
{
    rusage usage {};
    getrusage(who, &usage);
    return (double) usage.ru_utime.tv_sec + (double) usage.ru_stime.tv_sec
           + ((double) usage.ru_utime.tv_usec + (double) usage.ru_stime.tv_usec) / 1.0e6;
}

// CPU seconds of every thread of this process (ffmpeg is a child, not counted).
double processCpuSeconds() { return cpuSecondsOf(RUSAGE_SELF); }
// CPU seconds of the children waited for.
double childrenCpuSeconds() { return cpuSecondsOf(RUSAGE_CHILDREN); }

// The integrated loudness ffmpeg's ebur128 filter prints in its summary.
double ffmpegIntegrated(const juce::String& output)
{
    const auto summary = output.fromLastOccurrenceOf("Integrated loudness:", false, false);
    return summary.fromFirstOccurrenceOf("I:", false, false).trim().getDoubleValue();
}

void BM_MasteringAnalysisVersusFfmpeg(benchmark::State& state)
{
    const juce::File ffmpeg("/usr/bin/ffmpeg");
    if (! ffmpeg.existsAsFile())
    {
        state.SkipWithError("ffmpeg is not installed (tools/install-deps.sh installs it); no comparison was made");
        for (auto _ : state) {}
        return;
    }
    const auto file = writeMusicLike(juce::File::createTempFile(".wav"));
    double ours = 0.0, oursCpu = 0.0, theirs = 0.0, theirsCpu = 0.0, oursLufs = 0.0, theirLufs = 0.0, load = 0.0;
    for (auto _ : state)
    {
        double loads[1] {};
        load += getloadavg(loads, 1) == 1 ? loads[0] : -1.0;
        std::atomic<bool> cancel { false };
        const auto cpuBefore = processCpuSeconds();
        auto started = juce::Time::getMillisecondCounterHiRes();
        const auto result = tarnvelle::analyseMasteringFile(file, &cancel, {});
        ours += (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0;
        oursCpu += processCpuSeconds() - cpuBefore;
        if (result.hasProperty("error"))
            state.SkipWithError(result["error"].toString().toRawUTF8());
        oursLufs = result["integratedLufs"];

        started = juce::Time::getMillisecondCounterHiRes();
        const auto childCpuBefore = childrenCpuSeconds();
        juce::ChildProcess child;
        if (! child.start(juce::StringArray { ffmpeg.getFullPathName(), "-nostats", "-i", file.getFullPathName(), "-af",
                                              "ebur128=peak=true", "-f", "null", "-" }))
            state.SkipWithError("ffmpeg did not start");
        const auto output = child.readAllProcessOutput();
        child.waitForProcessToFinish(60000);
        theirs += (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0;
        theirsCpu += childrenCpuSeconds() - childCpuBefore;
        theirLufs = ffmpegIntegrated(output);
    }
    const auto n = (double) state.iterations();
    state.counters["oursSeconds"] = ours / n;
    state.counters["oursCpuSeconds"] = oursCpu / n;
    state.counters["ffmpegSeconds"] = theirs / n;
    state.counters["ffmpegCpuSeconds"] = theirsCpu / n;
    state.counters["speedRatio"] = theirs / std::max(1.0e-9, ours);
    state.counters["cpuRatio"] = theirsCpu / std::max(1.0e-9, oursCpu);
    state.counters["loadAverage"] = load / n;
    state.counters["oursLufs"] = oursLufs;
    state.counters["ffmpegLufs"] = theirLufs;
    file.deleteFile();
}
} // namespace

BENCHMARK(BM_MasteringAnalysisVersusFfmpeg)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
