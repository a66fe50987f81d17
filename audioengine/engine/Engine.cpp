#include "audioengine/engine/Engine.h"
#include "audioengine/devices/DeviceManager.h"
#include "audioengine/engine/AudioFile.h"
#include "audioengine/playback/AudioFileCache.h"
#include "audioengine/plugins/PluginManager.h"
#include "audioengine/recording/AudioTakeRecorder.h"
#include "audioengine/render/RenderWorkerPool.h"

#include <atomic>

namespace audioengine
{
namespace
{
std::atomic<int> liveEngines { 0 };
}

Engine::Engine (std::unique_ptr<PropertyStorage> ps, std::unique_ptr<UIBehaviour> ui, std::unique_ptr<EngineBehaviour> eb)
    : propertyStorage (ps != nullptr ? std::move (ps) : std::make_unique<PropertyStorage>()),
      uiBehaviour (ui != nullptr ? std::move (ui) : std::make_unique<UIBehaviour>()),
      engineBehaviour (eb != nullptr ? std::move (eb) : std::make_unique<EngineBehaviour>())
{
    // The device manager comes first and opens nothing; the application
    // registers its audio formats on the format manager.
    deviceManager = std::make_unique<DeviceManager> (*this);
    audioFileInfoCache = std::make_unique<AudioFileInfoCache> (audioFileFormatManager);
    audioFileCache = std::make_unique<AudioFileCache>();
    pluginManager = std::make_unique<PluginManager> (*this);
    renderWorkerPool = std::make_unique<RenderWorkerPool>();
    ++liveEngines;
}

Engine::~Engine()
{
    jassert (activeEdits.isEmpty()); // every Edit must be gone first
    // Devices close first, so no callback runs into what follows.
    deviceManager.reset();
    pluginManager.reset();
    retirement.reclaim();
    audioFileCache.reset();

    if (--liveEngines == 0)
        AudioTakeRecorder::stopWriterThread();
}

void Engine::editCreated (Edit& e)
{
    activeEdits.addIfNotAlreadyThere (&e);
}

void Engine::editDestroyed (Edit& e)
{
    activeEdits.removeFirstMatchingValue (&e);
}
} // namespace audioengine
