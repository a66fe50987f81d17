#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>

// Process-wide slots through which the start-up, the trace log and the
// profiler meet without linking to each other. Header-only on purpose: the
// monitoring, diagnostics and application libraries all reach the same
// function-local statics without a link-time dependency between them.
namespace tarnvelle
{
// Receives every finished output line as (prefix, prefix length, line, line
// length). Called under the output lock: it must not write to stdout/stderr.
using TraceLineSink = void (*)(const char* prefix, size_t prefixLength, const char* line, size_t lineLength);

// Receives every finished output line as one text, prefix included, without
// the newline. Called under the output lock as well.
using LogLineSink = void (*)(const std::string& prefixedLine);

inline std::atomic<TraceLineSink>& traceLineSinkSlot()
{
    static std::atomic<TraceLineSink> slot { nullptr };
    return slot;
}

inline std::atomic<LogLineSink>& logLineSinkSlot()
{
    static std::atomic<LogLineSink> slot { nullptr };
    return slot;
}

// The session log file once it is open; empty before that.
inline juce::File& sessionLogFileSlot()
{
    static juce::File file;
    return file;
}

// The breadcrumb function, when diagnostics installed one. Copy it out under
// the lock before calling it, so a concurrent clear never frees a running call.
struct BreadcrumbSinkSlot
{
    using Sink = std::function<void(const juce::String&)>;

    void set(Sink newSink)
    {
        std::lock_guard<std::mutex> guard(lock);
        sink = newSink ? std::make_shared<Sink>(std::move(newSink)) : nullptr;
    }

    void clear() { set({}); }

    // Writes one breadcrumb; answers false when no sink is installed.
    bool write(const juce::String& text) const
    {
        std::shared_ptr<Sink> current;
        {
            std::lock_guard<std::mutex> guard(lock);
            current = sink;
        }
        if (current == nullptr)
            return false;
        (*current)(text);
        return true;
    }

    bool isSet() const
    {
        std::lock_guard<std::mutex> guard(lock);
        return sink != nullptr;
    }

private:
    mutable std::mutex lock;
    std::shared_ptr<Sink> sink;
};

inline BreadcrumbSinkSlot& breadcrumbSinkSlot()
{
    static BreadcrumbSinkSlot slot;
    return slot;
}
} // namespace tarnvelle
