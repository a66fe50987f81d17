/*
 * Builds the 1280 by 800 main window, starts its web view, and turns the close button into a quit
 * request to the application.
 */
#include "app/MainWindow.h"

MainWindow::MainWindow(const juce::String& name)
    : juce::DocumentWindow(name, juce::Colour(0xff1a1a1a), juce::DocumentWindow::allButtons)
{
    setUsingNativeTitleBar(true);
    setResizable(true, true);
    centreWithSize(1280, 800);
    initialiseWebView();
}

MainWindow::~MainWindow() = default;

void MainWindow::closeButtonPressed()
{
    juce::JUCEApplication::getInstance()->systemRequestedQuit();
}

void MainWindow::timerCallback() {}
