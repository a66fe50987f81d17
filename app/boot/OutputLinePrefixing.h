#pragma once

#include <atomic>
#include <mutex>
#include <streambuf>
#include <string>

namespace tarnvelle
{
// Stream buffer for stdout and stderr: collects each thread's characters into
// lines and writes every finished line, under one process-wide lock, as
// "[thread <name>] MM:SS.mmm - <text>", then hands it to the trace and
// profile sinks. It has no put area, so every character reaches it.
class PrefixingStreamBuf : public std::streambuf
{
public:
    explicit PrefixingStreamBuf(std::streambuf* targetBuffer) : target(targetBuffer) {}
    ~PrefixingStreamBuf() override = default;

    // Serialises every write to the targets of both buffers; never destroyed,
    // so output from static destructors still finds it.
    static std::mutex& outputMutex();

    // Set by the exit hook: from then on characters pass through unprefixed.
    static std::atomic<bool>& exiting();

    static void passThroughAtExit();

    // The prefix for a line written now by the calling thread.
    static std::string makePrefix();

    // "message", the JUCE thread's name, or "0x" + the system thread id.
    static std::string currentThreadName();

    // "MM:SS.mmm" of a time in milliseconds since the epoch (local minute).
    static std::string formatTime(long long millisSinceEpoch);

protected:
    int_type overflow(int_type character) override;
    std::streamsize xsputn(const char* characters, std::streamsize count) override;

private:
    void put(char c);
    void flushLine(std::string& line);

    std::streambuf* target;
};

// Installs the prefixing buffers on std::cout and std::cerr, once per process.
void installLogPrefixing();
} // namespace tarnvelle
