#include "plugins/scan/PluginScanWorker.h"

namespace tarnvelle::pluginscan
{
bool startChildProcessPluginScan(const juce::String& commandLine)
{
    juce::ignoreUnused(commandLine);
    return false;
}
} // namespace tarnvelle::pluginscan
