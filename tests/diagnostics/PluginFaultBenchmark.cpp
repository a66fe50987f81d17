// Goal: noteExternalPluginLoaded in a process with 300 loaded shared objects
// under 5 ms per load (a walk of the loaded objects and one module-map write).
#include "diagnostics/PluginFaultRecorder.h"

#include <TestPluginPaths.h>
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <link.h>

namespace
{
// Loads copies of one small library until the process holds 300 objects, and only then installs
// the recorder and times the call.
void NoteALoadAmongThreeHundredSharedObjects(benchmark::State& state)
{
    auto folder = juce::File::createTempFile("plugin-fault-bench");
    folder.createDirectory();
    const juce::File source(juce::String(tarnvelle::test::plugins::vst("TestNoFactory")));
    int loaded = 0;
    // Counts the objects already loaded. The comma expression returns 0, which tells
    // dl_iterate_phdr to go on to the next one.
    dl_iterate_phdr([](dl_phdr_info*, size_t, void* count) { return ++*static_cast<int*>(count), 0; }, &loaded);
    for (int i = 0; loaded < 300; ++i)
    {
        // Every load needs a file of its own: a second dlopen of the same file returns the
        // existing handle and adds no object.
        const auto copy = folder.getChildFile("copies").getChildFile("Copy" + juce::String(i) + ".so");
        copy.getParentDirectory().createDirectory();
        if (! source.copyFileTo(copy) || ::dlopen(copy.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL) == nullptr)
        {
            state.SkipWithError("could not load a copy of TestNoFactory");
            return;
        }
        ++loaded;
    }
    tarnvelle::pluginfault::install(folder.getChildFile("state"));
    // Copy7 is the eighth copy, so it exists as long as the process began with 292 objects or
    // fewer.
    const auto plugin = folder.getChildFile("copies").getChildFile("Copy7.so").getFullPathName();
    // The same path and key each time replace one entry, so the module map does not grow from one
    // iteration to the next.
    for (auto _ : state)
        tarnvelle::pluginfault::noteExternalPluginLoaded(plugin, "VST-Copy7", "Copy7");
    state.counters["sharedObjects"] = loaded;
}
BENCHMARK(NoteALoadAmongThreeHundredSharedObjects)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
