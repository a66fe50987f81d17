#pragma once

#include "tests/support/TempFolder.h"

#include <juce_core/juce_core.h>

namespace tarnvelle::test
{
// The fake programs of tests/services/fakes placed first on PATH (xdg-open)
// or in an APPDIR (appimageupdatetool), each logging to a file of its own.
class FakePrograms
{
public:
    FakePrograms();
    ~FakePrograms();

    const juce::File& folder() const { return temp.file(); }
    // One parsed JSON line per call or sign-in step of the fake xdg-open.
    juce::Array<juce::var> xdgOpenLog() const;
    // Lines the fake tool logged, one per run.
    juce::StringArray toolRuns() const;
    // An APPDIR whose usr/bin/appimageupdatetool is the fake tool.
    juce::File appDir() const { return temp / "AppDir"; }

    static void setEnv(const char* name, const juce::String& value);

private:
    TempFolder temp;
    juce::String oldPath;
};

// Waits (running the message loop) until the fake xdg-open logged a line
// whose "step" is the given name; answers that line.
juce::var waitForStep(const FakePrograms& fakes, const juce::String& step, int timeoutMs = 10000);
} // namespace tarnvelle::test
