/*
 * Ties the main window's life to the application's: built and shown in initialise, destroyed in
 * shutdown.
 */
#include "app/TarnvelleProApplication.h"

#include "app/MainWindow.h"

TarnvelleProApplication::TarnvelleProApplication() = default;
TarnvelleProApplication::~TarnvelleProApplication() = default;

// Only a command line that begins with the scan prefix, after trimming, may run beside another
// instance.
bool TarnvelleProApplication::moreThanOneInstanceAllowed()
{
    return getCommandLineParameters().trim().startsWith("--PluginScan:");
}

void TarnvelleProApplication::initialise(const juce::String&)
{
    mainWindow = std::make_unique<MainWindow>(getApplicationName());
    mainWindow->setVisible(true);
}

void TarnvelleProApplication::shutdown()
{
    mainWindow.reset();
}

void TarnvelleProApplication::anotherInstanceStarted(const juce::String&) {}

void TarnvelleProApplication::systemRequestedQuit()
{
    quit();
}
