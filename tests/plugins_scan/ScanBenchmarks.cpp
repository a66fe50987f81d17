// The cost of scanning. A full rescan of 40 copies of the gain VST3 in scan
// worker processes (worker start included) against the format's own
// in-process findAllTypesForFile of the same files in the same run (goal: at
// most 1.5 times the time per plug-in); and an incremental preparation over
// 1,000 unchanged bundles (goal: under 1 ms per bundle).
#include "audioengine/engine/Engine.h"
#include "audioengine/plugins/PluginManager.h"
#include "plugins/scan/PluginScanner.h"

#include "TestPluginPaths.h"

#include <benchmark/benchmark.h>

namespace
{
constexpr int numCopies = 40, numBundles = 1000;

struct WorkerBehaviour : public audioengine::EngineBehaviour
{
    juce::String getPluginScanWorkerExecutable() override { return TARNVELLE_SCAN_TEST_WORKER; }
};

juce::File freshFolder(const juce::String& name)
{
    auto folder = juce::File::getSpecialLocation(juce::File::tempDirectory).getChildFile(name);
    folder.deleteRecursively();
    folder.createDirectory();
    return folder;
}

// A fresh folder of copies for every pass: the framework keeps a VST3 library
// loaded once it was opened in a process, so a second pass over the same
// files in the same process would load nothing.
juce::File gainCopies()
{
    static int pass = 0;
    auto f = freshFolder("scan-bench-gain-" + juce::String(++pass));
    for (int i = 0; i < numCopies; ++i)
    {
        // The binary inside a bundle is named like the bundle.
        const auto name = "Gain" + juce::String(i);
        const auto bundle = f.getChildFile(name + ".vst3");
        juce::File(tarnvelle::test::plugins::vst3("TestGain")).copyDirectoryTo(bundle);
        for (const auto& so : bundle.findChildFiles(juce::File::findFiles, true, "TestGain.so"))
            so.moveFileTo(so.getSiblingFile(name + ".so"));
    }
    return f;
}

bool pump(const std::function<bool()>& done, int limitMs)
{
    const auto end = juce::Time::getMillisecondCounterHiRes() + limitMs;
    while (! done() && juce::Time::getMillisecondCounterHiRes() < end)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(5);
    return done();
}

void OutOfProcessRescan(benchmark::State& state)
{
    audioengine::Engine engine(nullptr, nullptr, std::make_unique<WorkerBehaviour>());
    PluginScanner scanner(engine, freshFolder("scan-bench-state"));
    double totalMs = 0;
    for (auto _ : state)
    {
        scanner.setCustomSearchFolders({ gainCopies().getFullPathName() });
        bool done = false;
        const auto start = juce::Time::getMillisecondCounterHiRes();
        scanner.startIncrementalScanAsync({}, [&done] { done = true; }, true, false);
        if (! pump([&done] { return done; }, 300000))
            state.SkipWithError("the rescan did not end");
        const auto ms = juce::Time::getMillisecondCounterHiRes() - start;
        totalMs += ms;
        state.SetIterationTime(ms / 1000.0);
    }
    state.counters["plugins"] = (double) engine.getPluginManager().knownPluginList.getNumTypes();
    state.counters["msPerPlugin"] = totalMs / ((double) state.iterations() * numCopies);
}

void InProcessFindAllTypes(benchmark::State& state)
{
    juce::VST3PluginFormat format;
    int found = 0;
    double totalMs = 0;
    for (auto _ : state)
    {
        const auto folder = gainCopies();
        const auto start = juce::Time::getMillisecondCounterHiRes();
        for (int i = 0; i < numCopies; ++i)
        {
            juce::OwnedArray<juce::PluginDescription> types;
            format.findAllTypesForFile(types, folder.getChildFile("Gain" + juce::String(i) + ".vst3").getFullPathName());
            found = types.size();
        }
        const auto ms = juce::Time::getMillisecondCounterHiRes() - start;
        totalMs += ms;
        state.SetIterationTime(ms / 1000.0);
    }
    state.counters["typesPerFile"] = found;
    state.counters["msPerPlugin"] = totalMs / ((double) state.iterations() * numCopies);
}

void IncrementalPreparation(benchmark::State& state)
{
    auto bundles = freshFolder("scan-bench-bundles");
    audioengine::Engine engine(nullptr, nullptr, std::make_unique<WorkerBehaviour>());
    auto& list = engine.getPluginManager().knownPluginList;
    for (int i = 0; i < numBundles; ++i)
    {
        auto bundle = bundles.getChildFile("B" + juce::String(i) + ".vst3");
        bundle.getChildFile("Contents/x86_64-linux/B.so").create();
        juce::PluginDescription d;
        d.pluginFormatName = "VST3";
        d.name = "B" + juce::String(i);
        d.fileOrIdentifier = bundle.getFullPathName();
        d.uniqueId = i + 1;
        d.lastFileModTime = bundle.getLastModificationTime();
        d.lastInfoUpdateTime = juce::Time::getCurrentTime() + juce::RelativeTime::hours(1);
        list.addType(d);
    }
    PluginScanner scanner(engine, freshFolder("scan-bench-prep-state"));
    scanner.setCustomSearchFolders({ bundles.getFullPathName() });
    if (scanner.doPrepare(false, false) != 0) // stamps every bundle once
        state.SkipWithError("unchanged bundles were to be scanned");
    double totalMs = 0;
    for (auto _ : state)
    {
        const auto start = juce::Time::getMillisecondCounterHiRes();
        benchmark::DoNotOptimize(scanner.doPrepare(false, false));
        totalMs += juce::Time::getMillisecondCounterHiRes() - start;
    }
    state.counters["msPerBundle"] = totalMs / ((double) state.iterations() * numBundles);
}
} // namespace

BENCHMARK(OutOfProcessRescan)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(InProcessFindAllTypes)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(IncrementalPreparation)->Iterations(5)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
