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

// A log or journal line keeps to one line whatever a plug-in's name or file
// name holds: line breaks and other control characters become spaces.
inline juce::String oneLine(const juce::String& text)
{
    const auto breaksLine = [](juce::juce_wchar c) { return c < 0x20 || c == 0x7f || c == 0x2028 || c == 0x2029; };
    bool clean = true;
    for (auto c : text)
        if (breaksLine(c))
        {
            clean = false;
            break;
        }
    if (clean)
        return text;
    juce::String out;
    out.preallocateBytes(text.getNumBytesAsUTF8());
    for (auto c : text)
        out << juce::String::charToString(breaksLine(c) ? (juce::juce_wchar) ' ' : c);
    return out;
}
} // namespace tarnvelle::pluginscan::detail
