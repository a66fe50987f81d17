#include "engine/devices/ScopedDeviceInitErrorCapture.h"

#include <iostream>

namespace tarnvelle
{
namespace
{
constexpr const char* marker = "AudioDeviceManager init: ";

// Makes the previous logger current for one line, then puts the capture back.
struct ForwardScope
{
    explicit ForwardScope(juce::Logger* logger) : restore(juce::Logger::getCurrentLogger())
    {
        juce::Logger::setCurrentLogger(logger);
    }
    ~ForwardScope() { juce::Logger::setCurrentLogger(restore); }
    juce::Logger* restore;
};
}

ScopedDeviceInitErrorCapture::ScopedDeviceInitErrorCapture() : previous(juce::Logger::getCurrentLogger())
{
    juce::Logger::setCurrentLogger(this);
}

ScopedDeviceInitErrorCapture::~ScopedDeviceInitErrorCapture()
{
    // Someone else installed a logger meanwhile: theirs stays.
    if (juce::Logger::getCurrentLogger() == this)
        juce::Logger::setCurrentLogger(previous);
}

void ScopedDeviceInitErrorCapture::logMessage(const juce::String& message)
{
    if (message.contains(marker))
    {
        std::lock_guard<std::mutex> guard(lock);
        captured = message.fromFirstOccurrenceOf(marker, false, false).trim();
    }
    if (previous != nullptr)
    {
        // The previous logger receives the line the way the framework hands it over.
        const ForwardScope scope(previous);
        juce::Logger::writeToLog(message);
    }
    else
        std::cerr << message << std::endl;
}

juce::String ScopedDeviceInitErrorCapture::getCapturedError() const
{
    std::lock_guard<std::mutex> guard(lock);
    return captured;
}
} // namespace tarnvelle
