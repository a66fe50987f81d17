#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class EngineManager;
class PluginScanner;

// Plug-in inserts on tracks. Holds what the main window's pushes, timer and
// shutdown ask of it; inserting and hosting arrive with the inserts.
class InsertManager
{
public:
    InsertManager(EngineManager& engineManagerToUse, PluginScanner& scannerToUse)
        : engineManager(engineManagerToUse), scanner(scannerToUse) {}

    void setMainWindow(juce::Component::SafePointer<juce::Component> window) { mainWindow = window; }

    juce::var getAllInserts() const { return juce::var(juce::Array<juce::var>()); }
    void closeAllEditorWindows() {}
    // Answers whether an open native editor changed its plug-in's state since last asked.
    bool pollPluginEditorChange(double /*editChangeTime*/, bool /*hydrationInProgress*/, double /*nowMs*/) { return false; }
    // Forgets the change watch and the changed-insert record of the edit being replaced.
    void resetForEditReplacement() {}

private:
    EngineManager& engineManager;
    PluginScanner& scanner;
    juce::Component::SafePointer<juce::Component> mainWindow;
};
