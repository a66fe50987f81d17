// A quantize of a long part as the MIDI editor sends it: every one of a
// region's 20,000 notes moved by one update-or-insert call, found by its id.
#include "engine/EngineManager.h"
#include "timeline/RegionManager.h"

#include <benchmark/benchmark.h>

namespace
{
struct LongPart
{
    static constexpr int noteCount = 20000;

    LongPart()
    {
        engine.createNewEdit();
        const auto trackId = engine.createTrack("midi", {}, -1, {}, {}, {}, 2).getProperty("id", {}).toString();
        regions.createMidiRegion(trackId, 0.0, noteCount * 24.0 + 3840.0, {}, notes(0), "part", false, 0, 0, {}, {}, {}, -1,
                                 {}, false, 0, true);
    }

    // Note i at i * 24 ticks plus `shift`, with the id the region gave it.
    static juce::var notes(int shift)
    {
        juce::Array<juce::var> list;
        for (int i = 0; i < noteCount; ++i)
        {
            auto* note = new juce::DynamicObject();
            note->setProperty("id", "n" + juce::String(i));
            note->setProperty("pitch", 36 + i % 48);
            note->setProperty("startTicks", i * 24 + shift);
            note->setProperty("durationTicks", 20);
            note->setProperty("velocity", 90);
            list.add(juce::var(note));
        }
        return list;
    }

    EngineManager engine;
    RegionManager regions { engine };
};

LongPart* part = nullptr;

void BM_UpsertEveryNoteOfALongPart(benchmark::State& state)
{
    const juce::var moved[] { LongPart::notes(6), LongPart::notes(0) };
    int which = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(part->regions.upsertRegionMidiNotes("part", moved[which++ % 2]));
    state.counters["notes"] = LongPart::noteCount;
}
BENCHMARK(BM_UpsertEveryNoteOfALongPart)->Unit(benchmark::kMillisecond);
} // namespace

int main(int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce; // this thread is the message thread
    LongPart longPart;
    part = &longPart;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    part = nullptr;
    return 0;
}
