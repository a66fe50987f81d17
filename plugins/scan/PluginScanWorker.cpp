/*
 * Turns this process into a plug-in scan worker when its command line asks for that.
 */
#include "plugins/scan/PluginScanWorker.h"

#include "audioengine/plugins/PluginManager.h"
#include "plugins/scan/ScanWorkerProtocol.h"

namespace tarnvelle::pluginscan
{
bool startChildProcessPluginScan(const juce::String& commandLine)
{
    if (! commandLine.trim().startsWith("--PluginScan:"))
        return false;
    // Installed before the engine's entry starts serving the coordinator.
    installScanWorkerProtocol();
    return audioengine::PluginManager::startChildProcessPluginScan(commandLine);
}
} // namespace tarnvelle::pluginscan
