// Default bodies of the steps the boot and the shutdown ask of the main
// window. They are weak definitions: the web view, the engine manager and the
// staged shutdown replace them with their own (strong) definitions in their
// own files, without touching the boot.
#include "app/MainWindow.h"

#include <iostream>

#define TARNVELLE_REPLACEABLE __attribute__((weak))

TARNVELLE_REPLACEABLE void MainWindow::prepareForEditReplacement() {}

TARNVELLE_REPLACEABLE void MainWindow::loadFrontend() {}

TARNVELLE_REPLACEABLE void MainWindow::prewarmPluginWindowWebContent() {}

// The main window is never cloaked on this platform.
TARNVELLE_REPLACEABLE void MainWindow::revealBootCloakedWindow(const juce::String&) {}

// The engine manager's device manager once the engine exists; until then there is nothing to pre-scan.
TARNVELLE_REPLACEABLE juce::AudioDeviceManager* MainWindow::getAudioDeviceManagerForPreScan()
{
    return nullptr;
}

TARNVELLE_REPLACEABLE std::function<void(const juce::String&, int, int)> MainWindow::backgroundScanProgressReporter()
{
    return [](const juce::String& name, int current, int total) {
        std::cout << "[Tarnvelle][plugins] background scan " << current << "/" << total << ": " << name << std::endl;
    };
}

TARNVELLE_REPLACEABLE std::function<void()> MainWindow::backgroundScanCompletionReporter()
{
    return [] { std::cout << "[Tarnvelle][plugins] background scan complete" << std::endl; };
}

// Until the page can be asked, a quit request is confirmed at once.
TARNVELLE_REPLACEABLE void MainWindow::requestQuit()
{
    quitConfirmed.store(true);
    if (auto* app = juce::JUCEApplicationBase::getInstance())
        app->quit();
}

// Stops the timer and the plug-in scan; the scan gets 10 s to end by itself.
TARNVELLE_REPLACEABLE void MainWindow::prepareToClose()
{
    beginTeardown();
    stopTimer();
    auto& scanner = getPluginScanner();
    scanner.beginStopScan();
    while (! scanner.pollStopScan(10000))
        juce::Thread::sleep(5);
}
