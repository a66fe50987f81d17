#pragma once

#include "audioengine/plugins/BuiltInPluginType.h"
#include "audioengine/plugins/ScanWorkerConnection.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace audioengine
{
class Engine;
class InstanceDeleter;

// The registry of plug-in types, and the hooks through which the application
// hosts and scans external plug-ins.
class PluginManager
{
public:
    explicit PluginManager (Engine&);
    ~PluginManager();

    using BuiltInType = BuiltInPluginType;
    template <class T>
    using BuiltInTypeBase = BuiltInPluginTypeOf<T>;

    // Before any edit exists. A type registered a second time is refused and
    // the first registration stays. Answers whether it was taken.
    bool registerBuiltInType (std::unique_ptr<BuiltInType>);

    template <class T>
    bool createBuiltInType() { return registerBuiltInType (std::make_unique<BuiltInTypeBase<T>>()); }

    bool canCreate (const juce::String& type) const;
    juce::StringArray getBuiltInTypes() const;

    // Null for an unknown type (the state is left as it is).
    Plugin::Ptr createPlugin (Edit&, const juce::ValueTree& state, bool isNew);

    juce::KnownPluginList knownPluginList;
    juce::AudioPluginFormatManager pluginFormatManager;

    // Every external instance of every edit is created through this, on the
    // message thread (description, sample rate, block size, error text). It
    // starts out creating through the format manager; whoever wraps it keeps
    // the previous function and calls it. A format that needs the message
    // thread unblocked creates asynchronously, outside this slot.
    std::function<std::unique_ptr<juce::AudioPluginInstance> (const juce::PluginDescription&, double, int, juce::String&)>
        createPluginInstance;
    // When set, a destroyed external plug-in hands its instance over here,
    // synchronously on the destroying thread; otherwise the instance deleter
    // destroys it on a later message-loop turn.
    std::function<void (std::unique_ptr<juce::AudioPluginInstance>)> releasedInstanceCallback;
    InstanceDeleter& getInstanceDeleter() { return *instanceDeleter; }

    // Scan hooks, filled in by the application's scanner.
    std::function<void()> cancelScanCallback;
    std::function<void()> scanCompletedCallback;
    std::atomic<int> workerScanOutcome { 0 };
    // Why the last scanned file's library did not load, when that is why it
    // held no plug-in; written and read by the scan thread.
    juce::String lastScanLoadError;
    std::atomic<double> scanTimeoutMs { 0 };
    void setCustomScanner (std::unique_ptr<juce::KnownPluginList::CustomScanner>);
    // The behaviour allows it and the property "useSeparateProcessForScanning"
    // (default true) is set.
    bool usesSeparateProcessForScanning() const;

    // The worker entry, called with the process's command line before anything
    // else: true when it holds "--PluginScan:" + a pipe name on which a
    // coordinator answers. The connection then lives as long as the process
    // and speaks the protocol installed below (by default one that only ends
    // the process when the coordinator goes).
    static bool startChildProcessPluginScan (const juce::String& commandLine);
    using ScanWorkerProtocolFactory = std::function<std::unique_ptr<ScanWorkerConnection::Protocol>()>;
    static void setScanWorkerProtocol (ScanWorkerProtocolFactory);

private:
    Engine& engine;
    std::unique_ptr<InstanceDeleter> instanceDeleter;
    std::vector<std::unique_ptr<BuiltInType>> builtInTypes;
};
} // namespace audioengine
