#pragma once

#include "diagnostics/PluginEntries.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <optional>
#include <vector>

namespace tarnvelle::measurementguard
{
// A parsed marker file.
struct MarkerContents
{
    bool exists = false;
    bool perPlugin = false;
    std::vector<PluginEntry> plugins;
    std::optional<PluginEntry> loading;
    juce::String phase;
};

// Parses a marker file; a missing file gives `exists` false and nothing else.
MarkerContents readMarker(const juce::File& file);

// Makes a plug-in that crashes a measurement copy survivable: the measurement
// renderer writes a marker before every crash-prone step and clears it after;
// a marker found at start-up blames its plug-ins, blocks them for
// measurements and leaves a notice for the page. Message thread only.
class MeasurementPluginGuard
{
public:
    static constexpr const char* markerFileName = "plugin-measurement-pedal.json";
    static constexpr const char* blocklistFileName = "plugin-measurement-blocklist.json";

    // `configurationFolder` holds both files; the blocklist is read now.
    explicit MeasurementPluginGuard(juce::File configurationFolder);

    // Handles a marker left by a crashed run; answers the blamed entries.
    std::vector<PluginEntry> recoverFromPreviousRun();
    // The queued notices {code, title, message}; the queue is emptied.
    juce::Array<juce::var> takeStartupNotices();
    // The given entries that are blocked, in the given order, one per identifier.
    std::vector<PluginEntry> blockedAmong(const std::vector<PluginEntry>& entries) const;

    void writeMarkerFile(bool perPlugin, const PluginEntry* loading, const char* phase);
    void clearMarker();
    // Shutdown, once workers are idle: clears a "grace" marker whose deferred clear is still pending.
    void clearMarkerIfUnused();
    void saveBlocklist() const;
    void unblock(const juce::String& identifier);

    juce::File getFolder() const { return folder; }
    juce::File markerFile() const { return folder.getChildFile(markerFileName); }

    std::vector<PluginEntry> blocklist;
    juce::Array<juce::var> startupNotices;
    std::vector<PluginEntry> plannedPlugins;
    // Told of every marker written ({phase, perPlugin, loading entry or null})
    // and of every clear (an empty phase), in order; for tests of the sequence.
    std::function<void(const juce::String& phase, bool perPlugin, const PluginEntry* loading)> markerObserver;

    juce::uint64 markerGeneration = 0;
    juce::uint64 graceGeneration = 0;
    bool gracePending = false;

private:
    juce::File folder;

    JUCE_DECLARE_WEAK_REFERENCEABLE(MeasurementPluginGuard)
    JUCE_DECLARE_NON_COPYABLE(MeasurementPluginGuard)
};
} // namespace tarnvelle::measurementguard
