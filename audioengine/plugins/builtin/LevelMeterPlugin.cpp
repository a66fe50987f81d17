/*
 * Hands each block's range of the destination buffer to the measurer and leaves the audio
 * unchanged.
 */
#include "audioengine/plugins/builtin/LevelMeterPlugin.h"
#include "audioengine/core/Identifiers.h"

namespace audioengine
{
LevelMeterPlugin::LevelMeterPlugin (PluginCreationInfo info) : Plugin (info)
{
    mode.referTo (state, IDs::mode, nullptr, 0);
    // Only 1 selects RMS; any other stored value means peak.
    measurer.setMode (mode.get() == 1 ? LevelMeasurer::Mode::rms : LevelMeasurer::Mode::peak);
}

void LevelMeterPlugin::applyToBuffer (const PluginRenderContext& rc)
{
    if (rc.destBuffer != nullptr && rc.bufferNumSamples > 0)
        measurer.processBuffer (*rc.destBuffer, rc.bufferStartSample, rc.bufferNumSamples, rc.destChannels.size());
}

LevelMeterPlugin::~LevelMeterPlugin()
{
    notifyListenersOfDeletion();
}
} // namespace audioengine
