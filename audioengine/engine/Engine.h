#pragma once

#include "audioengine/core/Retirement.h"
#include "audioengine/engine/EngineBehaviour.h"
#include "audioengine/engine/PropertyStorage.h"
#include "audioengine/engine/UIBehaviour.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <memory>

namespace audioengine
{
class AudioFileCache;
class AudioFileInfoCache;
class DeviceManager;
class Edit;
class PluginManager;
class RenderWorkerPool;

// The engine: owns the settings storage, the two behaviours, the audio
// format manager with its file-info cache, the plug-in manager and the safe
// retirement of objects the audio thread reads. It is destroyed only after
// every edit is gone.
class Engine
{
public:
    Engine (std::unique_ptr<PropertyStorage> = nullptr,
            std::unique_ptr<UIBehaviour> = nullptr,
            std::unique_ptr<EngineBehaviour> = nullptr);
    ~Engine();

    PropertyStorage& getPropertyStorage() const { return *propertyStorage; }
    UIBehaviour& getUIBehaviour() const { return *uiBehaviour; }
    EngineBehaviour& getEngineBehaviour() const { return *engineBehaviour; }
    juce::AudioFormatManager& getAudioFileFormatManager() { return audioFileFormatManager; }
    AudioFileInfoCache& getAudioFileInfoCache() { return *audioFileInfoCache; }
    // The read-ahead thread of live playback for files other than plain WAV.
    AudioFileCache& getAudioFileCache() { return *audioFileCache; }
    PluginManager& getPluginManager() { return *pluginManager; }
    // The engine's devices: the framework device manager and the engine callback.
    DeviceManager& getDeviceManager() { return *deviceManager; }
    Retirement& getRetirement() { return retirement; }
    // The threads offline renders may process a graph on.
    RenderWorkerPool& getRenderWorkerPool() { return *renderWorkerPool; }

    // Edits alive on this engine, in creation order.
    const juce::Array<Edit*>& getActiveEdits() const { return activeEdits; }

    // For Edit's constructor and destructor only.
    void editCreated (Edit&);
    void editDestroyed (Edit&);

private:
    std::unique_ptr<PropertyStorage> propertyStorage;
    std::unique_ptr<UIBehaviour> uiBehaviour;
    std::unique_ptr<EngineBehaviour> engineBehaviour;
    Retirement retirement;
    std::unique_ptr<DeviceManager> deviceManager;
    juce::AudioFormatManager audioFileFormatManager;
    std::unique_ptr<AudioFileInfoCache> audioFileInfoCache;
    std::unique_ptr<AudioFileCache> audioFileCache;
    std::unique_ptr<PluginManager> pluginManager;
    juce::Array<Edit*> activeEdits;
    std::unique_ptr<RenderWorkerPool> renderWorkerPool;

    JUCE_DECLARE_NON_COPYABLE (Engine)
};
} // namespace audioengine
