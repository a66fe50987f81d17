#include "plugins/builtin/TarnvellePlugins.h"

#include "audioengine/engine/Engine.h"
#include "audioengine/plugins/PluginManager.h"
#include "plugins/builtin/ChannelPanPlugin.h"

namespace tarnvelle
{
void registerTarnvellePlugins(audioengine::Engine& engine)
{
    auto& manager = engine.getPluginManager();
    if (! manager.canCreate(ChannelPanPlugin::xmlTypeName))
        manager.createBuiltInType<ChannelPanPlugin>();
}
} // namespace tarnvelle
