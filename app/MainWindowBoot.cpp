// The steps the boot and the shutdown ask of the main window that no
// manager owns yet; each moves to its owner's file when that arrives.
#include "app/MainWindow.h"

#include <iostream>

void MainWindow::prepareForEditReplacement() {}

// The main window is never cloaked on this platform.
void MainWindow::revealBootCloakedWindow(const juce::String&) {}

// The engine manager's device manager once the engine exists; until then there is nothing to pre-scan.
juce::AudioDeviceManager* MainWindow::getAudioDeviceManagerForPreScan()
{
    return nullptr;
}

std::function<void()> MainWindow::backgroundScanCompletionReporter()
{
    return [] { std::cout << "[Tarnvelle][plugins] background scan complete" << std::endl; };
}

// Until the page can be asked, a quit request is confirmed at once.
void MainWindow::requestQuit()
{
    quitConfirmed.store(true);
    if (auto* app = juce::JUCEApplicationBase::getInstance())
        app->quit();
}

// Stops the timer and the plug-in scan; the scan gets 10 s to end by itself.
void MainWindow::prepareToClose()
{
    beginTeardown();
    stopTimer();
    auto& scanner = getPluginScanner();
    scanner.beginStopScan();
    while (! scanner.pollStopScan(10000))
        juce::Thread::sleep(5);
}
