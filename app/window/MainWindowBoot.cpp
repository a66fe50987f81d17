// The boot steps the application asks of the main window.
#include "app/window/MainWindow.h"

#include "engine/EngineManager.h"

#include <iostream>

// The main window is never cloaked on this platform.
void MainWindow::revealBootCloakedWindow(const juce::String&) {}

juce::AudioDeviceManager* MainWindow::getAudioDeviceManagerForPreScan()
{
    return &engineManager.getAudioDeviceManager();
}

std::function<void()> MainWindow::backgroundScanCompletionReporter()
{
    return [] { std::cout << "[Tarnvelle][plugins] background scan complete" << std::endl; };
}
