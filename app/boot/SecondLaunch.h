#pragma once

#include <juce_core/juce_core.h>

namespace tarnvelle
{
// The command line a second launch sends to the running instance: the
// arguments joined with spaces (quoted when they hold a space), with each
// argument that names an existing file made absolute against the launch's
// own working folder, which the running instance does not share.
juce::String commandLineForForwarding(const juce::StringArray& arguments, const juce::File& workingFolder);

// Called by main() before the application starts. Answers true when the
// command line went to a running instance (this process then ends with 0);
// otherwise this process is the instance, and later launches reach
// anotherInstanceStarted on the message thread.
bool forwardToRunningInstance(const juce::StringArray& arguments);
} // namespace tarnvelle
