#pragma once

// Pieces of the scanner shared by its source files; not for other users.
#include "plugins/scan/PluginScanner.h"

struct PluginScanner::PreparedScanner
{
    std::unique_ptr<juce::PluginDirectoryScanner> directoryScanner;
    juce::StringArray files;
    int remaining = 0;
};

class PluginScanner::ScanThread : public juce::Thread
{
public:
    ScanThread(PluginScanner& o, bool prepare, bool full, bool retry)
        : juce::Thread("PluginScan"), owner(o), prepareFirst(prepare), forceFullRescan(full), retryKnownFailures(retry)
    {
    }

    void run() override { owner.runScanThread(*this, prepareFirst, forceFullRescan, retryKnownFailures); }

    PluginScanner& owner;
    const bool prepareFirst, forceFullRescan, retryKnownFailures;
};

namespace tarnvelle::pluginscan::detail
{
inline juce::String isoNow() { return juce::Time::getCurrentTime().toISO8601(true); }
inline juce::int64 wallNowMs() { return juce::Time::currentTimeMillis(); }
} // namespace tarnvelle::pluginscan::detail
