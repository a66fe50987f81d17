#include "plugins/scan/PluginScanWorker.h"

#include "audioengine/plugins/PluginManager.h"

namespace tarnvelle::pluginscan
{
bool startChildProcessPluginScan(const juce::String& commandLine)
{
    return audioengine::PluginManager::startChildProcessPluginScan(commandLine);
}
} // namespace tarnvelle::pluginscan
