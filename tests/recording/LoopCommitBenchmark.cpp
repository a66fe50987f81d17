// Composing a take into a track's regions: 10,000 notes of a take over 200
// existing regions, merged and replaced (goal: under 20 ms each); and the
// loop-pass committer's 10 ms tick while 16 armed MIDI tracks record 20 notes
// a second into a 2 s loop for a minute (goal: worst tick under 2 ms).
#include "audioengine/devices/DeviceManager.h"
#include "audioengine/devices/MidiInputDevice.h"
#include "audioengine/devices/PacedAudioDeviceType.h"
#include "engine/EngineManager.h"
#include "recording/RecordingManager.h"
#include "recording/midirec/MidiTakeModel.h"
#include "timeline/RegionManager.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <numeric>

namespace
{
namespace midirec = tarnvelle::midirec;

// 200 regions of one bar each at 120 BPM, each with 20 notes, and a take of
// 10,000 notes over the same 200 bars.
struct ComposeInput
{
    ComposeInput()
    {
        juce::Random random(11);
        for (int r = 0; r < 200; ++r)
        {
            midirec::Region region;
            region.id = "region-" + juce::String(r);
            region.startTicks = r * 3840.0;
            region.endTicks = region.startTicks + 3840.0;
            for (int n = 0; n < 20; ++n)
                region.notes.push_back({ "n" + juce::String(r * 20 + n), 36 + random.nextInt(48), n * 192.0, 96.0, 100, 0,
                                         false, {} });
            regions.push_back(std::move(region));
        }
        take.recordStartTicks = 0.0;
        take.recordEndTicks = 200 * 3840.0;
        for (int n = 0; n < 10000; ++n)
            take.notes.push_back({ {}, 36 + random.nextInt(48), n * 76.8, 60.0, 1 + random.nextInt(127), 0, false, {} });
    }

    std::vector<midirec::Region> regions;
    midirec::Take take;
};

void BM_Compose10000NotesOver200Regions(benchmark::State& state)
{
    static const ComposeInput input;
    midirec::Settings settings;
    settings.merge = state.range(0) != 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(midirec::compose(input.regions, input.take, settings));
}
BENCHMARK(BM_Compose10000NotesOver200Regions)->Arg(1)->Arg(0)->ArgNames({ "merge" })->Unit(benchmark::kMillisecond);

// 16 armed MIDI tracks on one keyboard input, merging loop passes, on a
// stepped test device of 10 ms blocks so that a tick is one block.
struct SixteenTrackLoopTake
{
    SixteenTrackLoopTake()
    {
        audioengine::PacedAudioDeviceType::Options options;
        options.outputNames = { "Out" };
        options.inputNames = { "In" };
        options.rates = { 48000.0 };
        options.bufferSizes = { 480 };
        options.typeName = "Paced Loop Bench";
        audioengine::DeviceManager::addExtraDeviceTypeFactory(
            [options] { return std::make_unique<audioengine::PacedAudioDeviceType>(options); });

        manager = std::make_unique<EngineManager>();
        manager->createNewEdit();
        manager->getEngine().getPropertyStorage().removeProperty("countInMode");
        manager->setChosenDriverTypeSetting("Paced Loop Bench");
        manager->prepareSessionAudioDevicesAsync("In", "Out", 48000.0, [](const juce::var&) {});
        manager->getEngine().getDeviceManager().setMidiInputProvider([] {
            juce::Array<juce::MidiDeviceInfo> infos;
            infos.add({ "Keys In", "keys-in" });
            return infos;
        });
        manager->enableAllMidiInputDevices();
        keys = manager->getEngine().getDeviceManager().getMidiInDevice(0);
        device = dynamic_cast<audioengine::PacedAudioDevice*>(manager->getAudioDeviceManager().getCurrentAudioDevice());

        for (int i = 0; i < 16; ++i)
        {
            const auto id = manager->createTrack("midi", "Keys " + juce::String(i), 1000, {}, {}, {}, 2)["id"].toString();
            manager->setTrackArm(id, true);
        }
        manager->setMidiRecordSettings(juce::JSON::parse(R"({"merge": true})"));
        manager->setLoopRange(0.0, 2.0 * 1920.0);   // 2 s at 120 BPM

        regions = std::make_unique<RegionManager>(*manager);
        recorder = std::make_unique<RecordingManager>(*manager);
        recorder->loopPassClockMs = [this] { return nowMs; };
        recorder->setLoopPassTarget(regions.get(), [] {});
        ok = keys != nullptr && device != nullptr && recorder->startRecording(20.0)
             && recorder->getArmedTrackIds().size() == 16;
    }

    ~SixteenTrackLoopTake()
    {
        if (recorder != nullptr)
            recorder->stopRecording(true);
        recorder.reset();
        regions.reset();
        manager->prepareToShutdown();
        manager.reset();
        audioengine::DeviceManager::clearExtraDeviceTypeFactories();
    }

    // One 10 ms block: a note starts every 50 ms and lasts 30 ms.
    void tick(int index)
    {
        const int pitch = 48 + (index / 5) % 24;
        if (index % 5 == 0)
            keys->handleIncomingMidiMessage(juce::MidiMessage::noteOn(1, pitch, (juce::uint8) 100));
        else if (index % 5 == 3)
            keys->handleIncomingMidiMessage(juce::MidiMessage::noteOff(1, pitch));
        device->step(1);
        nowMs += 10.0;
    }

    std::unique_ptr<EngineManager> manager;
    std::unique_ptr<RegionManager> regions;
    std::unique_ptr<RecordingManager> recorder;
    audioengine::MidiInputDevice* keys = nullptr;
    audioengine::PacedAudioDevice* device = nullptr;
    double nowMs = 0.0;
    bool ok = false;
};

void BM_LoopCommitterTickSixteenTracks(benchmark::State& state)
{
    juce::ScopedJuceInitialiser_GUI gui;
    SixteenTrackLoopTake take;
    if (! take.ok)
    {
        state.SkipWithError("the loop take did not start");
        return;
    }
    const auto cpuMs = [] {
        timespec t {};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return (double) t.tv_sec * 1000.0 + (double) t.tv_nsec / 1.0e6;
    };

    constexpr int ticks = 6000;   // a minute of 10 ms ticks
    std::vector<double> wall, cpu;
    wall.reserve(ticks);
    cpu.reserve(ticks);
    for (auto _ : state)
    {
        for (int i = 0; i < ticks; ++i)
        {
            take.tick(i);
            const auto start = std::chrono::steady_clock::now();
            const double cpuStart = cpuMs();
            take.recorder->commitEndedLoopPasses();
            cpu.push_back(cpuMs() - cpuStart);
            wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
    }

    const auto percentile = [](std::vector<double> v, double p) {
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, (size_t) std::ceil(p * (double) v.size()) - 1)];
    };
    const auto worst = (size_t) (std::max_element(wall.begin(), wall.end()) - wall.begin());
    // LOOP_BENCH_TOP=N lists the N dearest ticks (30 for a value that is no
    // number): commits fall 2 ticks after a pass ends, previews every 25
    // ticks after that.
    if (const char* top = std::getenv("LOOP_BENCH_TOP"))
    {
        std::vector<size_t> order(cpu.size());
        std::iota(order.begin(), order.end(), (size_t) 0);
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return cpu[a] > cpu[b]; });
        const auto count = std::clamp(std::atoi(top) > 1 ? (size_t) std::atoi(top) : (size_t) 30, (size_t) 1, order.size());
        for (size_t i = 0; i < count; ++i)
            std::fprintf(stderr, "tick %zu cpu %.3f ms\n", order[i], cpu[order[i]]);
    }
    state.counters["meanTickMs"] = std::accumulate(wall.begin(), wall.end(), 0.0) / (double) wall.size();
    state.counters["p99TickMs"] = percentile(wall, 0.99);
    state.counters["worstTickMs"] = wall[worst];
    state.counters["worstTickCpuMs"] = cpu[worst];
    state.counters["worstCpuTickMs"] = *std::max_element(cpu.begin(), cpu.end());
    // Every track merged its passes into a region of its own.
    int tracksWithRegions = 0;
    for (auto id : take.recorder->getArmedTrackIds())
        if (auto* track = take.manager->findTrackByNativeKey(juce::String(id)))
            tracksWithRegions += track->getClips().isEmpty() ? 0 : 1;
    state.counters["tracksWithRegions"] = tracksWithRegions;
}
BENCHMARK(BM_LoopCommitterTickSixteenTracks)->Iterations(1)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
