// Goals: a schema page (limit 500) of a 1,000-parameter plug-in with its
// revision under 20 ms; the catalog choice over 2,000 descriptions under 5 ms;
// the whole available list over 2,000 scanned descriptions with 100
// crash-blocked keys under 5 ms.
#include "audioengine/plugins/PluginManager.h"
#include "engine/EngineManager.h"
#include "plugins/inserts/InsertManager.h"
#include "plugins/inserts/PluginCatalog.h"
#include "plugins/scan/PluginScanner.h"

#include <TestPluginPaths.h>
#include <benchmark/benchmark.h>

namespace
{
// Loads the plug-in and creates the insert outside the measured loop, so the time is that of
// building one page with its revision. The library may call this several times to settle on an
// iteration count, so each call makes its own folder and engine.
void SchemaPageOfAThousandParameters(benchmark::State& state)
{
    // Must be set before the plug-in is loaded further down, since it decides how many parameters
    // the test plug-in offers.
    setenv("TARNVELLE_TEST_PLUGIN_PARAMETERS", "1000", 1);
    juce::ScopedJuceInitialiser_GUI gui;
    auto folder = juce::File::createTempFile("inserts-bench");
    folder.createDirectory();
    {
        // The inner scope destroys the manager, scanner and engine before their folder is deleted,
        // and while JUCE is still initialised.
        EngineManager engineManager;
        engineManager.createNewEdit();
        PluginScanner scanner(engineManager.getEngine(), folder);
        InsertManager inserts(engineManager, scanner);
        juce::OwnedArray<juce::PluginDescription> found;
        auto& manager = engineManager.getEngine().getPluginManager();
        for (auto* format : manager.pluginFormatManager.getFormats())
            if (format->getName() == "VST3")
                format->findAllTypesForFile(found, tarnvelle::test::plugins::vst3("TestManyParameters"));
        // Without a description there is nothing to load, and getFirst() would be null below. The
        // return keeps the loop from running after the error.
        if (found.isEmpty())
        {
            state.SkipWithError("TestManyParameters not found");
            return;
        }
        // The description goes into the engine's list first and is then published, so that the
        // creation below can find the plug-in by its identifier.
        manager.knownPluginList.addType(*found.getFirst());
        scanner.publishPluginSnapshot();
        const auto trackId = engineManager.createTrack("audio", "Bench", -1, {}, {}, {}, 2).getProperty("id", {}).toString();
        const auto id = inserts.createInsert(trackId, found.getFirst()->createIdentifierString(), -1, "bench", {}, {}, std::nullopt, {})
                            .getProperty("id", {})
                            .toString();
        for (auto _ : state)
        {
            // Takes 500 of the 1,000 parameters, the largest page the schema gives.
            auto schema = inserts.getInsertParameterSchema(id, {}, {}, 0, 500, false);
            benchmark::DoNotOptimize(schema);
        }
    }
    folder.deleteRecursively();
}
BENCHMARK(SchemaPageOfAThousandParameters)->Unit(benchmark::kMillisecond);

void CatalogChoiceOverTwoThousandDescriptions(benchmark::State& state)
{
    tarnvelle::catalog::Descriptions copies;
    // The fixed seed gives the same versions and ids in every run, so timings stay comparable.
    juce::Random random(7);
    for (int i = 0; i < 2000; ++i)
    {
        juce::PluginDescription d;
        // Three neighbours share a number, and even indices get a format suffix: 3, 4 and 5 give
        // "Plug 1", "Plug 1 (VST3)" and "Plug 1". The first of each three is a VST, the other two
        // are VST3.
        d.name = "Plug " + juce::String(i / 3) + (i % 2 == 0 ? " (VST3)" : "");
        d.manufacturerName = "Maker " + juce::String(i % 40);
        d.pluginFormatName = i % 3 == 0 ? "VST" : "VST3";
        d.fileOrIdentifier = "/usr/lib/" + d.pluginFormatName.toLowerCase() + "/" + juce::String(i) + ".so";
        d.version = juce::String(random.nextInt(3)) + "." + juce::String(random.nextInt(10));
        d.uniqueId = random.nextInt();
        copies.add(d);
    }
    const auto preference = tarnvelle::catalog::inFolders({ "/usr/lib/vst3" });
    const auto never = [](const juce::PluginDescription&, const juce::String&) { return false; };
    for (auto _ : state)
    {
        // prepareCopies() is called inside the loop on purpose of the measurement: its cost is
        // part of the figure, along with the choice itself.
        auto chosen = tarnvelle::catalog::chooseExternalCatalogIndices(copies, tarnvelle::catalog::prepareCopies(copies, preference),
                                                                       tarnvelle::catalog::defaultFormatOrder(), never, {});
        benchmark::DoNotOptimize(chosen);
    }
}
BENCHMARK(CatalogChoiceOverTwoThousandDescriptions)->Unit(benchmark::kMillisecond);

// With a new scanned list before every listing (state.range(0) == 1), as
// after a scan, nothing derived from an earlier list can be used.
void AvailableListWithAHundredCrashBlockedKeys(benchmark::State& state)
{
    // With 0 the same published list serves every iteration, so the manager may reuse what it
    // derived from it; with 1 it cannot.
    const bool newListEachTime = state.range(0) != 0;
    juce::ScopedJuceInitialiser_GUI gui;
    auto folder = juce::File::createTempFile("inserts-bench");
    folder.createDirectory();
    {
        EngineManager engineManager;
        engineManager.createNewEdit();
        auto& list = engineManager.getEngine().getPluginManager().knownPluginList;
        juce::StringArray blocked;
        juce::Random random(7);
        for (int i = 0; i < 2000; ++i)
        {
            juce::PluginDescription d;
            d.name = "Plug " + juce::String(i / 3);
            d.manufacturerName = "Maker " + juce::String(i % 40);
            d.pluginFormatName = i % 3 == 0 ? "VST" : "VST3";
            d.fileOrIdentifier = "/usr/lib/" + d.pluginFormatName.toLowerCase() + "/" + juce::String(i) + ".so";
            d.uniqueId = random.nextInt();
            list.addType(d);
            // Picks 1, 21, 41 and so on up to 1981, which makes 100 keys. Both formats are among
            // them: 1 is a VST3, 21 a VST.
            if (i % 20 == 1)
                blocked.add(d.fileOrIdentifier);
        }
        // The blocklist a previous run left (100 keys), read at start.
        folder.getChildFile("plugin-crash-blocklist.txt").replaceWithText(blocked.joinIntoString("\n"));
        // Built only after the blocklist file is written, because the scanner takes the keys from
        // this folder.
        PluginScanner scanner(engineManager.getEngine(), folder);
        scanner.publishPluginSnapshot();
        scanner.refreshBlockedCopyKeys();
        InsertManager inserts(engineManager, scanner);
        for (auto _ : state)
        {
            if (newListEachTime)
            {
                state.PauseTiming();
                // Publishing is kept out of the timing; what counts is the first listing after it.
                scanner.publishPluginSnapshot();
                state.ResumeTiming();
            }
            auto rows = inserts.getAvailablePlugins();
            benchmark::DoNotOptimize(rows);
        }
    }
    folder.deleteRecursively();
}
BENCHMARK(AvailableListWithAHundredCrashBlockedKeys)->ArgName("newList")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
