#pragma once

#include <juce_core/juce_core.h>

namespace audioengine
{
// How the engine tells the user something. Called on the message thread only;
// the defaults do nothing.
class UIBehaviour
{
public:
    virtual ~UIBehaviour() = default;

    // A refusal to record because no input is armed begins with
    // "Recording is only possible".
    virtual void showWarningMessage (const juce::String& text) { juce::ignoreUnused (text); }
    virtual void showWarningAlert (const juce::String& title, const juce::String& message) { juce::ignoreUnused (title, message); }
};
} // namespace audioengine
