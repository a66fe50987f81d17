/*
 * Declares the JUCE application object that owns the main window.
 */
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

/* An incomplete type suffices for the unique_ptr member because the constructor and destructor are
   defined in the .cpp, where MainWindow is complete. */
class MainWindow;

class TarnvelleProApplication : public juce::JUCEApplication
{
public:
    TarnvelleProApplication();
    ~TarnvelleProApplication() override;

    const juce::String getApplicationName() override { return "Tarnvelle Pro"; }
    const juce::String getApplicationVersion() override { return "1.1.3"; }
    bool moreThanOneInstanceAllowed() override;
    void initialise(const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted(const juce::String& commandLine) override;
    void systemRequestedQuit() override;

private:
    std::unique_ptr<MainWindow> mainWindow;
};
