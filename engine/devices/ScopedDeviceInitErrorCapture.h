#pragma once

#include <juce_core/juce_core.h>

#include <mutex>

namespace tarnvelle
{
// Installed as the framework's logger around the engine device manager's
// initialisation, which reports its open error only as a log line: keeps
// the text after "AudioDeviceManager init: " and passes every line on.
class ScopedDeviceInitErrorCapture : public juce::Logger
{
public:
    ScopedDeviceInitErrorCapture();
    ~ScopedDeviceInitErrorCapture() override;

    void logMessage(const juce::String& message) override;
    juce::String getCapturedError() const;

private:
    juce::Logger* previous = nullptr;
    mutable std::mutex lock;
    juce::String captured;

    JUCE_DECLARE_NON_COPYABLE(ScopedDeviceInitErrorCapture)
};
} // namespace tarnvelle
