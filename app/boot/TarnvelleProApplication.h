#pragma once

#include "app/boot/StartupProject.h"
#include "monitoring/LaunchProbe.h"
#include "monitoring/StackSampler.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class MainWindow;

namespace tarnvelle
{
class SplashWindow;
}

// The process's application object: runs the boot in timed phases with the
// splash, owns the splash and the one main window, takes second launches and
// shuts down in order.
class TarnvelleProApplication : public juce::JUCEApplication
{
public:
    using StartupProject = tarnvelle::StartupProject;

    TarnvelleProApplication();
    ~TarnvelleProApplication() override;

    const juce::String getApplicationName() override { return "Tarnvelle Pro"; }
    const juce::String getApplicationVersion() override { return "1.1.3"; }
    bool moreThanOneInstanceAllowed() override;
    void initialise(const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted(const juce::String& commandLine) override;
    void systemRequestedQuit() override;

    bool bootInterruptedByQuit() const;
    void abandonBootForQuit(const juce::String& phaseName);

    // Opens (begin) or closes a sub-phase of "main window construction".
    static void markBootSubPhase(const juce::String& name, bool begin);

    // The labelled folders whose volumes the launch probe describes.
    static tarnvelle::launchprobe::LabelledFolders launchProbeFolders();

    // Dropout reports become live diagnostic reports of kind "slow_audio_device".
    static void installAudioDropoutReporting();

    const StartupProject& getStartupProject() const { return startupProject; }
    MainWindow* getMainWindow() const { return mainWindow.get(); }

private:
    // Boot steps that can end the boot early answer false when they did.
    bool runSplashPluginScan(int count, bool firstScan);

    std::shared_ptr<tarnvelle::launchprobe::LaunchCollection> launchProbes;
    std::shared_ptr<tarnvelle::stacksampler::StackSampler> stackSampler;
    StartupProject startupProject;
    std::unique_ptr<tarnvelle::SplashWindow> splash;
    std::unique_ptr<MainWindow> mainWindow;
};
