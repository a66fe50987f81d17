// The boot steps the application asks of the main window.
#include "app/window/MainWindow.h"

#include "app/session/SessionCommands.h"
#include "bridge/commands/InsertCommands.h"
#include "engine/EngineManager.h"
#include "plugins/scan/PluginScanner.h"

#include <iostream>

// The main window is never cloaked on this platform.
void MainWindow::revealBootCloakedWindow(const juce::String&) {}

juce::AudioDeviceManager* MainWindow::getAudioDeviceManagerForPreScan()
{
    return &engineManager.getAudioDeviceManager();
}

// The end of a start-up scan that went on behind the page: the page drops
// its progress and reloads its catalog, and inserts kept while their plug-in
// was not scanned yet are tried again.
std::function<void()> MainWindow::backgroundScanCompletionReporter()
{
    return [window = juce::Component::SafePointer<MainWindow>(this)] {
        std::cout << "[Tarnvelle][lifecycle] background plugin scan complete" << std::endl;
        if (window == nullptr || window->isShuttingDown())
            return;
        // The list may have changed without changing its size.
        window->insertCommands.resetCatalogStamp();
        window->pushToJS("pluginScanComplete", {});
        window->pushInsertListIfChanged();
        window->sessionCommands.activateUnavailableInserts({});
    };
}

void MainWindow::runPreparedPluginScanInBackground()
{
    pluginScanner.runPreparedScan(backgroundScanProgressReporter(), backgroundScanCompletionReporter(), {});
}
