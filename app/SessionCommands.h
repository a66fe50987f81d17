#pragma once

#include <juce_core/juce_core.h>

#include <functional>

class MainWindow;

namespace tarnvelle
{
// The session domain of the bridge: opening a session document into the
// engine (inline or from a hydration file), its finalize and cancel, reset,
// replacement and the project path. It reaches every manager through the
// main window, whose hydration state it drives.
class SessionCommands
{
public:
    explicit SessionCommands(MainWindow& window);
    ~SessionCommands();

    // The session rows of the synchronous chain ("session.*" names it serves
    // and "engine.getEditGeneration"); any other name gets the generic
    // unknown-method text.
    juce::var dispatch(const juce::String& method, const juce::var& params);

    // The session methods whose answers come later ("session.hydrate" in both
    // forms, "session.setProjectPath", "session.prepareReplacement"): true when
    // taken; the completion then runs exactly once on the message thread.
    bool tryDispatchAsync(const juce::String& method, const juce::var& params,
                          std::function<void(const juce::var&)> completion);

private:
    MainWindow& mainWindow;

    JUCE_DECLARE_NON_COPYABLE(SessionCommands)
};
} // namespace tarnvelle
