#pragma once

#include <juce_core/juce_core.h>

#include <mutex>
#include <sstream>
#include <streambuf>

namespace tarnvelle::test
{
// Diagnostics in a private folder, once per process; answers that folder.
juce::File initialiseTestDiagnostics();

// Copies everything written to std::cout while it lives (any thread).
class CoutCapture
{
public:
    CoutCapture();
    ~CoutCapture();
    juce::String text() const;
    int count(const juce::String& part) const;

private:
    struct Buffer : std::streambuf
    {
        mutable std::mutex lock;
        std::string data;
        int overflow(int c) override;
        std::streamsize xsputn(const char* s, std::streamsize n) override;
    };
    Buffer buffer;
    std::streambuf* previous = nullptr;
};

juce::String fixturePath(const juce::String& relative);

// Restores an environment variable when it goes.
struct ScopedEnvironment
{
    ScopedEnvironment(const char* name, const char* value);
    ~ScopedEnvironment();
    std::string name;
    bool hadValue = false;
    std::string oldValue;
};
} // namespace tarnvelle::test
