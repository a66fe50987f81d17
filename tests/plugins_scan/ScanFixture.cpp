/*
 * Builds the engine, plug-in folders and scanners that scan tests run on, and drives a scan to its
 * end on the message loop. The engine's behaviour reads the worker path through a pointer into the
 * fixture, so a test can change the worker after the engine exists. The per-file time limit is
 * shared by all scanners, so it is set before each test and put back after it.
 */
#include "ScanFixture.h"

#include "TestPluginPaths.h"
#include "settings/AppSettings.h"
#include "tests/support/MessageLoop.h"

#include <unistd.h>

namespace tarnvelle::test
{
namespace
{
struct TestBehaviour : public audioengine::EngineBehaviour
{
    explicit TestBehaviour(juce::String* p) : path(p) {}
    juce::String getPluginScanWorkerExecutable() override { return *path; }
    juce::String* path;
};
} // namespace

ScanFixture::ScanFixture() : workerPath(TARNVELLE_SCAN_TEST_WORKER)
{
    engine = std::make_unique<audioengine::Engine>(nullptr, nullptr, std::make_unique<TestBehaviour>(&workerPath));
    PluginScanner::perFileTimeoutMs() = 30000;
    // Each test starts without stored search folders.
    if (auto settings = tarnvelle::settings::openAppSettings())
    {
        settings->removeValue(tarnvelle::settings::keys::pluginSearchFolders);
        settings->save();
    }
}

ScanFixture::~ScanFixture()
{
    PluginScanner::perFileTimeoutMs() = 30000;
}

juce::File ScanFixture::pluginFolder(const juce::String& name, const juce::StringArray& vst3Plugins)
{
    auto folder = plugins / name;
    folder.createDirectory();
    for (const auto& p : vst3Plugins)
        juce::File(plugins::vst3(p.toStdString())).copyDirectoryTo(folder.getChildFile(p + ".vst3"));
    return folder;
}

std::unique_ptr<PluginScanner> ScanFixture::makeScanner()
{
    return std::make_unique<PluginScanner>(*engine, state.file());
}

// Blocks until the completion callback has run or the time is up. A refused start skips the wait;
// both that and a timeout leave completed false and result void, so check those before the result.
ScanRun ScanFixture::scan(PluginScanner& scanner, bool full, bool retry, int timeoutMs)
{
    ScanRun run;
    run.started = scanner.startIncrementalScanAsync(
        [&run](const juce::String& name, int current, int total) { run.progress.push_back({ name, current, total }); },
        [&run, &scanner] {
            run.completed = true;
            run.result = scanner.getLastScanResult();
        },
        full, retry);
    if (run.started)
        runMessageLoopUntil([&run] { return run.completed; }, timeoutMs);
    return run;
}

bool ScanFixture::waitForLog(const PluginScanner& scanner, const juce::String& text, int timeoutMs)
{
    return runMessageLoopUntil([&] { return log(scanner).contains(text); }, timeoutMs);
}

int countZombieChildren()
{
    int zombies = 0;
    for (const auto& entry : juce::RangedDirectoryIterator(juce::File("/proc"), false, "*", juce::File::findDirectories))
    {
        auto status = entry.getFile().getChildFile("status").loadFileAsString();
        // The line breaks around the PPid line anchor the whole number: without the last one,
        // parent 12 would also match 123.
        if (status.contains("\nPPid:\t" + juce::String(getpid()) + "\n") && status.contains("\nState:\tZ"))
            ++zombies;
    }
    return zombies;
}
} // namespace tarnvelle::test
