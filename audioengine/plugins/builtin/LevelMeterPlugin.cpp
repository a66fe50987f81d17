#include "audioengine/plugins/builtin/LevelMeterPlugin.h"
#include "audioengine/core/Identifiers.h"

namespace audioengine
{
LevelMeterPlugin::LevelMeterPlugin (PluginCreationInfo info) : Plugin (info)
{
    mode.referTo (state, IDs::mode, nullptr, 0);
}

LevelMeterPlugin::~LevelMeterPlugin()
{
    notifyListenersOfDeletion();
}
} // namespace audioengine
