/*
 * Shared helpers for the monitoring tests: a diagnostics folder emptied and set up on the first
 * call, a stream buffer that takes the place of the one in std::cout and collects the output, and
 * environment variables put back at scope exit. Both guards undo their change in the destructor,
 * so nested ones must end in reverse order.
 */
#include "MonitoringSupport.h"

#include "diagnostics/DiagnosticManager.h"

#include <cstdlib>
#include <iostream>

namespace tarnvelle::test
{
juce::File initialiseTestDiagnostics()
{
    static const juce::File folder = [] {
        auto f = juce::File::getSpecialLocation(juce::File::tempDirectory).getChildFile("monitoring-diagnostics");
        f.deleteRecursively();
        f.createDirectory();
        DiagnosticManager::instance().initialise(f);
        return f;
    }();
    return folder;
}

int CoutCapture::Buffer::overflow(int c)
{
    if (c != traits_type::eof())
    {
        std::lock_guard<std::mutex> guard(lock);
        data.push_back((char) c);
    }
    return c;
}

std::streamsize CoutCapture::Buffer::xsputn(const char* s, std::streamsize n)
{
    std::lock_guard<std::mutex> guard(lock);
    data.append(s, (size_t) n);
    return n;
}

CoutCapture::CoutCapture()
{
    // Flushed first, so that output still pending goes to the previous buffer.
    std::cout.flush();
    previous = std::cout.rdbuf(&buffer);
}

CoutCapture::~CoutCapture()
{
    std::cout.rdbuf(previous);
}

juce::String CoutCapture::text() const
{
    std::lock_guard<std::mutex> guard(buffer.lock);
    return juce::String::fromUTF8(buffer.data.data(), (int) buffer.data.size());
}

int CoutCapture::count(const juce::String& part) const
{
    const auto all = text();
    int n = 0;
    // The search resumes behind each match, so overlapping matches count once: "aa" in "aaaa"
    // gives 2.
    for (int at = all.indexOf(part); at >= 0; at = all.indexOf(at + part.length(), part))
        ++n;
    return n;
}

juce::String fixturePath(const juce::String& relative)
{
    return juce::String(TARNVELLE_MONITORING_FIXTURES) + "/" + relative;
}

ScopedEnvironment::ScopedEnvironment(const char* n, const char* value) : name(n)
{
    // Copied before the variable changes, as setenv may invalidate the pointer from getenv.
    if (const char* old = std::getenv(n))
    {
        hadValue = true;
        oldValue = old;
    }
    if (value != nullptr)
        setenv(n, value, 1);
    else
        unsetenv(n);
}

ScopedEnvironment::~ScopedEnvironment()
{
    if (hadValue)
        setenv(name.c_str(), oldValue.c_str(), 1);
    else
        unsetenv(name.c_str());
}
} // namespace tarnvelle::test
