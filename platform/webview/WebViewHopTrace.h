#pragma once

// Timestamps of a native-function call at each hop between the page and the
// message thread, for the round-trip benchmark. Off unless the environment
// variable TARNVELLE_WEBVIEW_HOP_TRACE is set when the process starts (the
// host child inherits it); then every hop costs one clock read and a lock.
// Shared by both sides, so it uses the standard library only. Both
// processes read CLOCK_MONOTONIC, so their stamps can be compared.

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

namespace tarnvelle::webview::hoptrace
{
enum class Hop : std::uint8_t
{
    pageMessage = 1,     // child: the page's script message arrived
    invokeWritten,       // child: the call's frame is built, about to be written
    readerWoke,          // parent: the reader thread holds the whole frame
    handlerRan,          // parent: the message thread calls the native function
    replyWritten,        // parent: the completion frame is built, about to be written
    replyRead,           // child: the reader holds the completion frame
    completionEvaluated, // child: the main loop hands the completion script to WebKit
    count
};

struct Record
{
    std::int64_t callId = 0;
    std::int64_t nanoseconds = 0;
    std::uint8_t hop = 0;
};

inline std::int64_t nowNanoseconds()
{
    timespec t {};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

inline bool enabled()
{
    static const bool on = std::getenv("TARNVELLE_WEBVIEW_HOP_TRACE") != nullptr;
    return on;
}

struct Store
{
    std::mutex lock;
    std::vector<Record> records;
    int childDumps = 0;
};

inline Store& store()
{
    static Store s;
    return s;
}

inline void record(std::int64_t callId, Hop hop, std::int64_t at = 0)
{
    if (! enabled())
        return;
    const auto when = at != 0 ? at : nowNanoseconds();
    auto& s = store();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.records.size() < 4000000)
        s.records.push_back({ callId, when, static_cast<std::uint8_t>(hop) });
}

// Hands the records over and starts afresh.
inline std::vector<Record> take()
{
    auto& s = store();
    std::lock_guard<std::mutex> guard(s.lock);
    return std::exchange(s.records, {});
}

inline void add(const std::vector<Record>& more, bool fromChild)
{
    auto& s = store();
    std::lock_guard<std::mutex> guard(s.lock);
    s.records.insert(s.records.end(), more.begin(), more.end());
    if (fromChild)
        ++s.childDumps;
}

inline int childDumpsReceived()
{
    auto& s = store();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.childDumps;
}
} // namespace tarnvelle::webview::hoptrace
