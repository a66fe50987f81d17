#pragma once

// A scanner over an engine whose scan worker is the test worker, with plug-in
// folders assembled from copies of the test plug-ins.
#include "audioengine/engine/Engine.h"
#include "audioengine/plugins/PluginManager.h"
#include "plugins/scan/PluginScanner.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

namespace tarnvelle::test
{
struct ScanRun
{
    struct Progress
    {
        juce::String name;
        int current, total;
    };
    std::vector<Progress> progress;
    bool completed = false;
    bool started = false;
    juce::var result;
};

class ScanFixture : public ::testing::Test
{
protected:
    ScanFixture();
    ~ScanFixture() override;

    // A folder holding copies of these test plug-ins ("TestGain" and so on).
    juce::File pluginFolder(const juce::String& name, const juce::StringArray& vst3Plugins);
    std::unique_ptr<PluginScanner> makeScanner();
    static ScanRun scan(PluginScanner&, bool forceFullRescan, bool retryKnownFailures, int timeoutMs = 60000);
    // The current scan's lines (earlier scans follow them in the snapshot).
    static juce::String log(const PluginScanner& s) { return s.getRescanDebugLog().upToFirstOccurrenceOf("\nsnapshotAt=", false, false); }
    // Waits until the debug log holds the text.
    static bool waitForLog(const PluginScanner&, const juce::String& text, int timeoutMs = 30000);

    TempFolder state, plugins;
    std::unique_ptr<audioengine::Engine> engine;
    juce::String workerPath;
};

int countZombieChildren();
} // namespace tarnvelle::test
