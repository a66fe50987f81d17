#pragma once

#include "diagnostics/PluginEntries.h"

#include <juce_core/juce_core.h>

#include <vector>

// Records, at signal time, which code a fatal fault came from, so that the
// next start can tell a crashing plug-in from a fault of our own. The signal
// handler writes only a small text record into a file opened ahead of time;
// the address ranges of our own code and of every external plug-in loaded
// so far are kept in a second file outside signal time. Process-wide.
namespace tarnvelle::pluginfault
{
inline constexpr const char* recordFileName = "plugin-fault-record.txt";
inline constexpr const char* modulesFileName = "plugin-fault-modules.json";

struct AddressRange
{
    juce::uint64 start = 0, end = 0; // end exclusive
    juce::String path;
};

// The shared objects of one loaded external plug-in.
struct PluginModules
{
    juce::String identifier, key, name, format;
    std::vector<AddressRange> ranges;
};

struct ModuleMap
{
    std::vector<AddressRange> app;
    std::vector<PluginModules> plugins;
};

struct LoadedModule
{
    juce::String path;
    std::vector<AddressRange> ranges;
    bool isProgram = false;
};

enum class Culprit
{
    none = 0,
    plugin = 1,
    ours = 2,
    unattributed = 3
};

juce::String culpritName(Culprit);

struct FaultRecord
{
    bool valid = false;
    juce::String kind;
    juce::int64 code = 0;
    std::vector<juce::uint64> frames; // faulting address first, at most 64
};

struct Attribution
{
    Culprit culprit = Culprit::none;
    std::vector<measurementguard::PluginEntry> blamed; // one per identifier
    int frameIndex = -1;
    juce::int64 code = 0;
};

struct PreviousRun
{
    bool crashed = false;
    FaultRecord record;
    std::vector<AddressRange> appRanges;
    std::vector<PluginModules> plugins;
    Attribution attribution;
};

// Opens the record (truncating the previous run's), writes the module map and
// installs the handler. Once per process; false when the record cannot be
// opened (nothing is recorded then).
bool install(const juce::File& folder);
bool isInstalled();

// After an external plug-in has loaded: keeps the ranges of the shared
// objects that lie at or inside its file. `key` is the framework identifier
// string of its description.
void noteExternalPluginLoaded(const juce::String& fileOrIdentifier, const juce::String& key, const juce::String& name);

// Parses the previous run's files and attributes the fault. Deletes nothing.
PreviousRun readPreviousRun(const juce::File& folder);

// Exposed for tests.
juce::uint64 parseHex(const juce::String& text);
juce::String normalisedPath(const juce::String& path);
std::vector<LoadedModule> loadedModules();
const ModuleMap& liveModuleMap();
} // namespace tarnvelle::pluginfault
