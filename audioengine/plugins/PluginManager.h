#pragma once

#include "audioengine/plugins/BuiltInPluginType.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace audioengine
{
class Engine;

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
    // message thread.
    std::function<std::unique_ptr<juce::AudioPluginInstance> (const juce::PluginDescription&, double, int, juce::String&)>
        createPluginInstance;
    // When set, a destroyed external plug-in hands its instance over here.
    std::function<void (std::unique_ptr<juce::AudioPluginInstance>)> releasedInstanceCallback;

    // Scan hooks, filled in by the application's scanner.
    std::function<void()> cancelScanCallback;
    std::function<void()> scanCompletedCallback;
    std::atomic<int> workerScanOutcome { 0 };
    std::atomic<double> scanTimeoutMs { 0 };
    void setCustomScanner (std::unique_ptr<juce::KnownPluginList::CustomScanner>);
    bool usesSeparateProcessForScanning() const;
    static bool startChildProcessPluginScan (const juce::String& commandLine);

private:
    Engine& engine;
    std::vector<std::unique_ptr<BuiltInType>> builtInTypes;
};
} // namespace audioengine
