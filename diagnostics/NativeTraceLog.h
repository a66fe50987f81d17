#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>

// A file copy of everything the process prints: prefixed output lines and raw
// standard-error output (captured through a pipe) go into lock-free rings,
// and a writer thread moves them into "native-trace.log" every 200 ms. The
// previous run's files are kept as ".last-run" for the next start's report.
class NativeTraceLog
{
public:
    static constexpr int ringBytes = 262144;
    static constexpr int maxLineBytes = 4096;

    struct Channel
    {
        Channel();
        juce::AbstractFifo fifo { ringBytes };
        juce::HeapBlock<char> storage;
        std::atomic<juce::uint64> dropped { 0 };
        juce::uint64 droppedReported = 0;

        // Whole lines only: false (and counted) when the ring lacks room.
        bool pushLine(const char* prefix, size_t prefixLength, const char* text, size_t textLength);
    };

    static NativeTraceLog& instance();

    void open(const juce::File& folder, juce::int64 maxBytes, bool startWriter);
    void captureStandardError();
    bool isCapturingStandardError() const;
    static void traceSinkTrampoline(const char* prefix, size_t prefixLength, const char* text, size_t textLength);

    // Caller holds getLock().
    void drainLocked(Channel& channel, const char* name);
    void flushLocked();
    juce::CriticalSection& getLock() { return lock; }
    juce::File getFolderLocked() const { return traceFolder; }
    bool isOpenLocked() const { return traceStream != nullptr; }
    Channel& traceChannel() { return trace; }
    Channel& stderrChannel() { return stderrRing; }

    static juce::String readTail(const juce::File& current, const juce::File& previous, int maxBytes = 32768);
    // Appends what the rings and the capture hold to the file directly: from
    // a signal handler as it stands, at exit with the threads kept out.
    static void writePendingForSignal();
    static void writePendingAtExit();
    void close();
    static void closeAtExit();

    // Makes the capture thread's next read fail, as a broken pipe would.
    void failCaptureReadForTesting();

    ~NativeTraceLog();

private:
    NativeTraceLog();

    class Writer;
    struct StandardErrorCapture;

    void writeChunkLocked(const char* data, size_t length);
    void writePending(bool includeRings, bool includeCapture);

    Channel trace, stderrRing;
    StandardErrorCapture* stderrCapture = nullptr; // lives until the process ends
    juce::CriticalSection lock;
    juce::File traceFolder;
    juce::int64 rotationBytes = 1048576;
    std::unique_ptr<juce::FileOutputStream> traceStream;
    juce::HeapBlock<char> drainBuffer;
    std::unique_ptr<Writer> traceWriter;
};
