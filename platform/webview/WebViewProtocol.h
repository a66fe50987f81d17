#pragma once

// Frames between the application and its web-view host child. Shared by both
// sides, so it uses the standard library only (the child never loads JUCE).
//
// A frame is a 32-bit little-endian byte count followed by that many bytes:
// one message type byte, then the fields of that type in order. Integers are
// little-endian; texts and binary bodies are a 32-bit byte count followed by
// the raw bytes (UTF-8 for texts), never escaped or re-encoded.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

namespace tarnvelle::webview::protocol
{
// Large enough for a 256 MiB request text plus its header; anything longer
// means the stream is corrupt.
inline constexpr std::uint32_t maxFrameBytes = 272u * 1024u * 1024u;

enum class ToChild : std::uint8_t
{
    createView = 1,      // viewId, flags, background, dataFolder, allowedOrigin, scripts[], functions[]
    destroyView,         // viewId
    navigate,            // viewId, url
    evaluate,            // viewId, callbackId, script
    completeInvoke,      // viewId, generation, resultId, resultJson
    resourceAnswer,      // requestId, status, mimeType, allowOrigin, body
    showErrorPage,       // viewId, html, failingUrl
    terminateWebProcess, // viewId (tests and diagnostics)
    simulateFileDrop,    // viewId, uriList, x, y (tests: the drop path without a pointer)
    setBackground,       // viewId, argb
    quit,
    hopTraceDump,        // (benchmarks) answer with hopTrace
    beginMoveResize      // window, direction: the window manager moves or sizes that top-level window
};

enum class ToParent : std::uint8_t
{
    hello = 1,            // childPid
    viewCreated,          // viewId, plugWindowId
    loadFinished,         // viewId, url
    loadFailed,           // viewId, url, errorText
    webProcessTerminated, // viewId, reason
    invoke,               // viewId, generation, name, resultId, paramsJson
    pageEvent,            // viewId, eventId, payloadJson
    resourceRequest,      // viewId, requestId, path
    evaluateResult,       // viewId, callbackId, ok, resultJson or error text
    fileDrop,             // viewId, paths[], x, y
    log,                  // text
    hopTrace,             // count, then per record: callId (i64), nanoseconds (i64), hop (u32)
    viewLost,             // viewId: its window was destroyed under the host
    invokeText            // viewId, generation, name, resultId, the one text argument as it is
};

enum ViewFlags : std::uint32_t
{
    nativeIntegration = 1u << 0,
    ephemeralData = 1u << 1,
    nativeFileDrop = 1u << 2,
    resourceProvider = 1u << 3,
    keepPageLoaded = 1u << 4,
    sharedWebProcess = 1u << 5
};

class FrameWriter
{
public:
    explicit FrameWriter(std::uint8_t type)
    {
        bytes.resize(4);
        bytes.push_back(static_cast<char>(type));
    }

    FrameWriter& u32(std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xffu));
        return *this;
    }

    FrameWriter& i64(std::int64_t value)
    {
        auto v = static_cast<std::uint64_t>(value);
        for (int i = 0; i < 8; ++i)
            bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xffu));
        return *this;
    }

    FrameWriter& text(std::string_view t)
    {
        u32(static_cast<std::uint32_t>(t.size()));
        bytes.append(t.data(), t.size());
        return *this;
    }

    FrameWriter& texts(const std::vector<std::string>& list)
    {
        u32(static_cast<std::uint32_t>(list.size()));
        for (auto& t : list)
            text(t);
        return *this;
    }

    // The complete frame, length prefix filled in.
    std::string finish()
    {
        const auto n = static_cast<std::uint32_t>(bytes.size() - 4);
        for (int i = 0; i < 4; ++i)
            bytes[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xffu);
        return std::move(bytes);
    }

private:
    std::string bytes;
};

// Reads the fields of one frame body. Every read checks the bounds; after a
// failed read ok() is false and every further read answers an empty value, so
// a malformed frame is simply dropped by the caller.
class FrameReader
{
public:
    FrameReader(const char* data, std::size_t size) : p(data), end(data + size) {}

    std::uint8_t type()
    {
        if (! need(1)) return 0;
        return static_cast<std::uint8_t>(*p++);
    }

    std::uint32_t u32()
    {
        if (! need(4)) return 0;
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
        p += 4;
        return v;
    }

    std::int64_t i64()
    {
        if (! need(8)) return 0;
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
        p += 8;
        return static_cast<std::int64_t>(v);
    }

    std::string text()
    {
        const auto n = u32();
        if (! need(n)) return {};
        std::string s(p, n);
        p += n;
        return s;
    }

    std::vector<std::string> texts()
    {
        const auto n = u32();
        std::vector<std::string> list;
        for (std::uint32_t i = 0; i < n && good; ++i)
        {
            auto t = text();
            if (good)
                list.push_back(std::move(t));
        }
        return list;
    }

    bool ok() const { return good; }
    bool atEnd() const { return p == end; }

private:
    bool need(std::size_t n)
    {
        if (! good || static_cast<std::size_t>(end - p) < n)
        {
            good = false;
            return false;
        }
        return true;
    }

    const char* p;
    const char* end;
    bool good = true;
};

// Reads a 32-bit little-endian length prefix.
inline std::uint32_t readLength(const unsigned char* b)
{
    return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8)
         | (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}
// Writes all n bytes to a pipe, retrying interrupted writes; false when the
// other side is gone. A pipe whose reader died raises SIGPIPE in the writer,
// which would end the whole process: it is held back for this thread while
// writing and taken if it came, so the write just fails.
inline bool writeAll(int fd, const char* p, std::size_t n)
{
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    bool ok = true, broken = false;
    while (n > 0)
    {
        const auto written = ::write(fd, p, n);
        if (written < 0)
        {
            if (errno == EINTR)
                continue;
            broken = errno == EPIPE;
            ok = false;
            break;
        }
        p += written;
        n -= static_cast<std::size_t>(written);
    }
    if (broken && ! sigismember(&previous, SIGPIPE))
    {
        const timespec now {};
        while (sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {}
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return ok;
}

// Reads exactly n bytes from a pipe; false on end of file or an error.
inline bool readExactly(int fd, char* p, std::size_t n)
{
    while (n > 0)
    {
        const auto got = ::read(fd, p, n);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}
} // namespace tarnvelle::webview::protocol
