#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// The composition root: owns every manager and the main web view.
class MainWindow : public juce::DocumentWindow,
                   private juce::Timer
{
public:
    explicit MainWindow(const juce::String& name);
    ~MainWindow() override;

    void closeButtonPressed() override;

private:
    void timerCallback() override;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(MainWindow)
};
