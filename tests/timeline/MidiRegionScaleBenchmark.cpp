// Long MIDI regions, as a MIDI file import makes them: a region made with N
// notes, and a one-note region placed in its middle, which cuts it in two
// (the right piece a copy of the region's notes); a region's notes replaced
// by N notes and N notes appended to it, both sent in reverse order. All
// grow linearly with N: "ns/note" stays about the same from 100,000 to
// 1,000,000 notes.
#include "audioengine/model/AudioTrack.h"
#include "audioengine/model/MidiClip.h"
#include "engine/EngineManager.h"
#include "timeline/RegionManager.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace
{
constexpr double noteSpacingTicks = 24.0;

// Notes as the page's MIDI file import sends them: in order, without ids.
juce::var notes(int count)
{
    static const juce::Identifier pitch("pitch"), startTicks("startTicks"), durationTicks("durationTicks"),
        velocity("velocity");
    juce::Array<juce::var> list;
    list.ensureStorageAllocated(count);
    for (int i = 0; i < count; ++i)
    {
        auto* note = new juce::DynamicObject();
        note->setProperty(pitch, 36 + i % 48);
        note->setProperty(startTicks, i * noteSpacingTicks);
        note->setProperty(durationTicks, 20);
        note->setProperty(velocity, 90);
        list.add(juce::var(note));
    }
    return list;
}

struct Session
{
    Session()
    {
        engine.createNewEdit();
        trackId = engine.createTrack("midi", {}, -1, {}, {}, {}, 2).getProperty("id", {}).toString();
    }

    juce::var create(const juce::var& content, int count, const juce::String& id)
    {
        return regions.createMidiRegion(trackId, 0.0, count * noteSpacingTicks + 3840.0, {}, content, id, false, 0, 0, {}, {},
                                        {}, -1, {}, false, 0, true);
    }

    EngineManager engine;
    RegionManager regions { engine };
    juce::String trackId;
};

// A cut comes long after the region was made, its notes no longer in the
// processor's caches: writing over twice the largest cache puts them out, so
// that a small region is not timed warm and a large one cold.
void coolCaches()
{
    static std::vector<char> over(64 << 20);
    for (size_t i = 0; i < over.size(); i += 64)
        over[i] = (char) (over[i] + 1);
    benchmark::ClobberMemory();
}

void countNotes(benchmark::State& state, int count)
{
    state.counters["notes"] = count;
    state.counters["ns/note"] = benchmark::Counter((double) count * 1.0e-9,
                                                   benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_CreateMidiRegion(benchmark::State& state)
{
    const auto count = (int) state.range(0);
    const auto content = notes(count);
    for (auto _ : state)
    {
        state.PauseTiming();
        auto session = std::make_unique<Session>();
        state.ResumeTiming();
        const auto made = session->create(content, count, "long");
        state.PauseTiming();
        if (made.getProperty("id", {}).toString() != "long")
            state.SkipWithError("the region was not made");
        session.reset();
        state.ResumeTiming();
    }
    countNotes(state, count);
}
BENCHMARK(BM_CreateMidiRegion)->Arg(100000)->Arg(300000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_CutMidiRegion(benchmark::State& state)
{
    const auto count = (int) state.range(0);
    const auto content = notes(count);
    const auto one = notes(1);
    for (auto _ : state)
    {
        state.PauseTiming();
        auto session = std::make_unique<Session>();
        session->create(content, count, "long");
        coolCaches();
        state.ResumeTiming();
        const double middle = count / 2 * noteSpacingTicks;
        benchmark::DoNotOptimize(session->regions.createMidiRegion(session->trackId, middle, middle + 960.0, {}, one, "cut",
                                                                   false, 0, 0, {}, {}, {}, -1, {}, false, 0, true));
        state.PauseTiming();
        if (session->engine.findTrackById(session->trackId)->getClips().size() != 3)
            state.SkipWithError("the region was not cut in two");
        session.reset();
        state.ResumeTiming();
    }
    countNotes(state, count);
}
BENCHMARK(BM_CutMidiRegion)->Arg(100000)->Arg(300000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(2);
// The same notes in reverse order, which adding one by one searched longest.
juce::var reversed(const juce::var& forward, double shiftTicks = 0.0)
{
    static const juce::Identifier startTicks("startTicks");
    juce::Array<juce::var> list;
    const auto* array = forward.getArray();
    list.ensureStorageAllocated(array->size());
    for (int i = array->size(); --i >= 0;)
    {
        juce::var note(array->getReference(i).getDynamicObject()->clone().get());
        note.getDynamicObject()->setProperty(startTicks, (double) note.getProperty(startTicks, 0.0) + shiftTicks);
        list.add(note);
    }
    return list;
}

// The notes of a region replaced by `count` notes sent in reverse order, and
// `count` notes in reverse order appended after the `count` it holds.
void BM_SetMidiNotesInReverse(benchmark::State& state)
{
    const auto count = (int) state.range(0);
    const auto content = reversed(notes(count));
    for (auto _ : state)
    {
        state.PauseTiming();
        auto session = std::make_unique<Session>();
        session->create(notes(1), count, "long");
        state.ResumeTiming();
        benchmark::DoNotOptimize(session->regions.setRegionMidiNotes("long", content));
        state.PauseTiming();
        if (dynamic_cast<audioengine::MidiClip&>(*session->engine.findTrackById(session->trackId)->getClips()[0])
                .getSequence()
                .getNumNotes()
            != count)
            state.SkipWithError("the notes were not set");
        session.reset();
        state.ResumeTiming();
    }
    countNotes(state, count);
}
BENCHMARK(BM_SetMidiNotesInReverse)->Arg(100000)->Arg(300000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_AppendMidiNotesInReverse(benchmark::State& state)
{
    const auto count = (int) state.range(0);
    const auto existing = notes(count);
    const auto content = reversed(existing, count * noteSpacingTicks);
    for (auto _ : state)
    {
        state.PauseTiming();
        auto session = std::make_unique<Session>();
        session->regions.createMidiRegion(session->trackId, 0.0, 2 * count * noteSpacingTicks + 3840.0, {}, existing, "long",
                                          false, 0, 0, {}, {}, {}, -1, {}, false, 0, true);
        state.ResumeTiming();
        benchmark::DoNotOptimize(session->regions.appendRegionMidiNotes("long", content));
        state.PauseTiming();
        session.reset();
        state.ResumeTiming();
    }
    countNotes(state, count);
}
BENCHMARK(BM_AppendMidiNotesInReverse)->Arg(100000)->Arg(300000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);
} // namespace

int main(int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce; // this thread is the message thread
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
