/*
 * Keeps the table of plug-in types and turns a PLUGIN state into an object by looking up its type
 * property there. The constructor enters the engine's own types first, so a later registration
 * under the same name cannot replace them. Apart from that, a process-wide slot holds the scan
 * worker's protocol factory and connection. The factory must be installed before
 * startChildProcessPluginScan, the one place that uses it.
 */
#include "audioengine/plugins/PluginManager.h"
#include "audioengine/core/Identifiers.h"
#include "audioengine/engine/Engine.h"
#include "audioengine/plugins/builtin/AuxReturnPlugin.h"
#include "audioengine/plugins/builtin/AuxSendPlugin.h"
#include "audioengine/plugins/builtin/LevelMeterPlugin.h"
#include "audioengine/plugins/builtin/VolumeAndPanPlugin.h"
#include "audioengine/plugins/external/ExternalPlugin.h"
#include "audioengine/plugins/external/InstanceDeleter.h"

#include <mutex>

namespace audioengine
{
bool registerBuiltInPluginType (Engine& engine, std::unique_ptr<BuiltInPluginType> type)
{
    return engine.getPluginManager().registerBuiltInType (std::move (type));
}

namespace
{
struct ScanWorkerSlot
{
    std::mutex lock;
    PluginManager::ScanWorkerProtocolFactory makeProtocol;
    // Lives until the process ends, like the worker role itself.
    ScanWorkerConnection* connection = nullptr;
};

// A function-local static is built on first use, so the static scan functions work before any
// PluginManager exists.
ScanWorkerSlot& scanWorkerSlot()
{
    static ScanWorkerSlot slot;
    return slot;
}
} // namespace

PluginManager::PluginManager (Engine& e) : engine (e), instanceDeleter (std::make_unique<InstanceDeleter>())
{
    pluginFormatManager.addDefaultFormats();

    // The lambda captures this, so a copy of the function kept by a wrapper must not be called
    // after the manager is gone.
    createPluginInstance = [this] (const juce::PluginDescription& desc, double rate, int block, juce::String& error)
    {
        return pluginFormatManager.createPluginInstance (desc, rate, block, error);
    };

    createBuiltInType<VolumeAndPanPlugin>();
    createBuiltInType<LevelMeterPlugin>();
    createBuiltInType<AuxSendPlugin>();
    createBuiltInType<AuxReturnPlugin>();
    createBuiltInType<ExternalPlugin>();
}

// Defined here because the header only declares InstanceDeleter, and unique_ptr needs the full
// type to destroy it.
PluginManager::~PluginManager() = default;

bool PluginManager::registerBuiltInType (std::unique_ptr<BuiltInType> t)
{
    // The type is taken by value, so a refused one is destroyed on return.
    if (t == nullptr || t->type.isEmpty())
        return false;

    if (canCreate (t->type))
    {
        jassertfalse; // registered twice
        return false;
    }

    builtInTypes.push_back (std::move (t));
    return true;
}

bool PluginManager::canCreate (const juce::String& type) const
{
    for (auto& t : builtInTypes)
        if (t->type == type)
            return true;

    return false;
}

juce::StringArray PluginManager::getBuiltInTypes() const
{
    juce::StringArray types;

    for (auto& t : builtInTypes)
        types.add (t->type);

    return types;
}

Plugin::Ptr PluginManager::createPlugin (Edit& edit, const juce::ValueTree& state, bool isNew)
{
    if (! state.hasType (IDs::PLUGIN))
        return {};

    auto type = state.getProperty (IDs::type).toString();

    for (auto& t : builtInTypes)
        if (t->type == type)
            return t->create ({ edit, state, isNew });

    return {};
}

void PluginManager::setCustomScanner (std::unique_ptr<juce::KnownPluginList::CustomScanner> scanner)
{
    knownPluginList.setCustomScanner (std::move (scanner));
}

bool PluginManager::usesSeparateProcessForScanning() const
{
    // The stored property can only switch the separate process off; when the behaviour forbids it,
    // the property is not read.
    return engine.getEngineBehaviour().canScanPluginsOutOfProcess()
        && (bool) engine.getPropertyStorage().getProperty ("useSeparateProcessForScanning", true);
}

void PluginManager::setScanWorkerProtocol (ScanWorkerProtocolFactory factory)
{
    auto& slot = scanWorkerSlot();
    const std::lock_guard<std::mutex> lock (slot.lock);
    slot.makeProtocol = std::move (factory);
}

bool PluginManager::startChildProcessPluginScan (const juce::String& commandLine)
{
    auto& slot = scanWorkerSlot();
    // Held through the connection attempt, so two callers cannot both take the role. The factory
    // runs under this lock too and must not call setScanWorkerProtocol.
    const std::lock_guard<std::mutex> lock (slot.lock);

    if (slot.connection != nullptr)
        return false;   // one worker role per process

    // With no factory installed, null is passed and the connection falls back to the base
    // Protocol.
    auto connection = std::make_unique<ScanWorkerConnection> (slot.makeProtocol ? slot.makeProtocol() : nullptr);

    // On failure the connection is destroyed and the slot stays empty, so a later call may try
    // again.
    if (! connection->connect (commandLine))
        return false;

    slot.connection = connection.release();
    return true;
}
} // namespace audioengine
