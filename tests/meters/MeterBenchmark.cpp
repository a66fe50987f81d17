// The meter step of a main-timer tick with 400 tracks: reading every track's
// peak and RMS clients and publishing a frame large enough to go by
// reference, against the same read of the peak clients alone, in one run.
// Goal: peak and RMS at most 1.5 times the peak-only mean.
#include "audioengine/model/AudioTrack.h"
#include "audioengine/model/Edit.h"
#include "audioengine/model/EditUtilities.h"
#include "audioengine/plugins/PluginList.h"
#include "audioengine/plugins/builtin/LevelMeterPlugin.h"
#include "engine/EditProperties.h"
#include "engine/EngineManager.h"
#include "engine/MeterFramePublisher.h"
#include "engine/MeterManager.h"

#include <benchmark/benchmark.h>

namespace
{
struct MeteredSession
{
    MeteredSession()
    {
        engine.createNewEdit();
        for (int i = 0; i < 400; ++i)
            engine.createTrack("audio", "Track " + juce::String(i + 1), -1, {}, {}, {}, 2);
        meters.getMeterLevels(); // taps and clients in place
        block.clear();
    }

    // Every meter sees a different level, as a playing session's would, so
    // frames are loud and large.
    void feedMeters()
    {
        ++round;
        int i = 0;
        for (auto* track : audioengine::getAudioTracks(*engine.getEdit()))
            for (auto* plugin : track->getPluginList().getPlugins())
                if (auto* meter = dynamic_cast<audioengine::LevelMeterPlugin*>(plugin))
                {
                    const auto value = 0.01f + 0.9f * (float) ((i++ * 37 + round) % 97) / 97.0f;
                    juce::FloatVectorOperations::fill(block.getWritePointer(0), value, block.getNumSamples());
                    juce::FloatVectorOperations::fill(block.getWritePointer(1), value * 0.5f, block.getNumSamples());
                    meter->measurer.processBuffer(block, 0, block.getNumSamples(), 2);
                }
    }

    // The meter JSON from the peak clients only: the same entries, the RMS
    // values copied from the peaks.
    juce::var peakOnlyLevels()
    {
        juce::Array<juce::var> levels;
        for (auto* track : audioengine::getAudioTracks(*engine.getEdit()))
            if (auto* entry = meters.ensureTrackClient(*track); entry != nullptr && entry->peakClient != nullptr)
                MeterManager::addTrackLevels(levels, track->state.getProperty(tarnvelle::props::tvAppTrackId).toString().getLargeIntValue(),
                                             *entry->peakClient, nullptr, 0.0f, track->isAudible(), false);
        auto* object = new juce::DynamicObject();
        object->setProperty("tracks", levels);
        object->setProperty("preFader", false);
        return juce::var(object);
    }

    EngineManager engine;
    MeterManager meters { engine };
    MeterFramePublisher publisher { 16128 };
    juce::AudioBuffer<float> block { 2, 64 };
    int round = 0;
    juce::int64 referencesPushed = 0;
};

void publish(MeteredSession& s, const juce::var& levels)
{
    s.publisher.publish(levels, [&s](const juce::String&, const juce::var& data) {
        s.referencesPushed += data.hasProperty("resourcePath") ? 1 : 0;
    });
}

void BM_MeterStepPeakOnly(benchmark::State& state)
{
    MeteredSession s;
    for (auto _ : state)
    {
        state.PauseTiming();
        s.feedMeters();
        state.ResumeTiming();
        publish(s, s.peakOnlyLevels());
    }
}
BENCHMARK(BM_MeterStepPeakOnly)->Iterations(300)->Unit(benchmark::kMicrosecond);

void BM_MeterStepPeakAndRms(benchmark::State& state)
{
    MeteredSession s;
    for (auto _ : state)
    {
        state.PauseTiming();
        s.feedMeters();
        state.ResumeTiming();
        publish(s, s.meters.getMeterLevels());
    }
    state.counters["largeFrames"] = (double) s.referencesPushed;
}
BENCHMARK(BM_MeterStepPeakAndRms)->Iterations(300)->Unit(benchmark::kMicrosecond);
} // namespace

BENCHMARK_MAIN();
