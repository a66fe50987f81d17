/*
 * Keeps a size-limited trace file of what the process prints. Trace lines arrive through a sink,
 * and standard error through a pipe read by a thread of its own; each fills its own ring buffer,
 * and a background writer empties both into the file under one lock. When a signal arrives or the
 * process exits, whatever is still waiting is appended straight from the rings and the pipe with
 * plain system calls. close() undoes it in order: it unhooks the sink, stops the writer, drains
 * the rings and gives standard error back.
 */
#include "diagnostics/NativeTraceLog.h"

#include "diagnostics/OutputSinkSlots.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{
// The path is kept as plain characters so that writePending() can open the file without building a
// string. A zero first byte means that no trace has been opened.
char signalTracePath[4096] = {};
// The log that the signal and exit paths write out; null before open() succeeds and after that log
// is closed.
std::atomic<NativeTraceLog*> signalLog { nullptr };
bool closeAtExitRegistered = false;
char signalReadBuffer[4096];
// Makes one read of the capture thread count as failed; the thread clears it when it uses it.
std::atomic<bool> failNextCaptureRead { false };

// One write may take only part of the data: if 60 of 100 bytes go out, the loop goes on with the
// other 40. An interrupted call is repeated; any other error gives up the rest.
void writeAll(int fd, const char* data, size_t length)
{
    while (length > 0)
    {
        const auto written = ::write(fd, data, length);
        if (written < 0)
        {
            if (errno == EINTR)
                continue;
            return;
        }
        data += written;
        length -= (size_t) written;
    }
}

void writeText(int fd, const char* text)
{
    writeAll(fd, text, std::strlen(text));
}

// Writes the ready bytes of a ring without consuming them.
void writeReadyBytes(int fd, NativeTraceLog::Channel& channel)
{
    int start1, size1, start2, size2;
    // Ready bytes may wrap around the end of the ring. With 30 ready and 10 places left before the
    // end, the first block holds 10 and the second the 20 at the start.
    channel.fifo.prepareToRead(channel.fifo.getNumReady(), start1, size1, start2, size2);
    if (size1 > 0)
        writeAll(fd, channel.storage.get() + start1, (size_t) size1);
    if (size2 > 0)
        writeAll(fd, channel.storage.get() + start2, (size_t) size2);
}

// Builds a prefix of minutes, seconds and milliseconds, without the hour, such as "[stderr]
// 07:03.045 - ".
juce::String stderrPrefix()
{
    const auto now = juce::Time::getCurrentTime();
    char text[64];
    std::snprintf(text, sizeof(text), "[stderr] %02d:%02d.%03d - ", now.getMinutes(), now.getSeconds(), now.getMilliseconds());
    return text;
}
} // namespace

// Reads the pipe that replaces standard error, echoes its bytes to the original and cuts them into
// lines for the ring. It is not deleted by close(), because its detached thread may still be using
// it.
struct NativeTraceLog::StandardErrorCapture
{
    Channel* targetChannel = nullptr;
    // enabled turns false when the log closes, after which no line is pushed into the ring.
    // redirected tells whether descriptor 2 still leads into the pipe.
    std::atomic<bool> enabled { true };
    std::atomic<bool> redirected { true };
    int readFd = -1;
    int savedFd = -1;
    // Held while a chunk is read and split into lines; the exit path takes it
    // to read the rest of the pipe and the unfinished line itself.
    std::mutex stateLock;
    char lineBuffer[maxLineBytes] = {};
    size_t lineLength = 0;
    bool echo = true;

    // Files the collected bytes as one line and empties the buffer in every case. Empty lines are
    // left out, and so are those starting with "[thread ", which already reach the trace through
    // the prefixing buffer.
    void endLine()
    {
        const bool fromPrefixer = lineLength >= 8 && std::memcmp(lineBuffer, "[thread ", 8) == 0;
        if (lineLength > 0 && enabled.load() && ! fromPrefixer)
        {
            const auto prefix = stderrPrefix();
            targetChannel->pushLine(prefix.toRawUTF8(), prefix.getNumBytesAsUTF8(), lineBuffer, lineLength);
        }
        lineLength = 0;
    }

    // Passes bytes on to the original standard error. A broken pipe ends the echo for good, while
    // another error gives up only the rest of this chunk.
    void echoToSaved(const char* data, size_t length)
    {
        while (echo && length > 0)
        {
            const auto written = ::write(savedFd, data, length);
            if (written < 0)
            {
                if (errno == EINTR)
                    continue;
                if (errno == EPIPE)
                    echo = false; // the terminal went away; keep capturing
                return;
            }
            data += written;
            length -= (size_t) written;
        }
    }

    // Descriptor 2 goes back to the original standard error, so that writers
    // never block on a pipe nobody reads.
    void restoreStandardError()
    {
        // close() makes the same exchange, so whichever comes first restores the descriptor and
        // the other leaves it alone.
        if (redirected.exchange(false) && enabled.load())
            ::dup2(savedFd, 2);
    }

    void run()
    {
        // With SIGPIPE blocked, a vanished terminal shows up as EPIPE in echoToSaved() instead of
        // ending the process. The other three signals are left to other threads, so their handlers
        // do not interrupt this one while it holds stateLock.
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGPIPE);
        sigaddset(&blocked, SIGTERM);
        sigaddset(&blocked, SIGHUP);
        sigaddset(&blocked, SIGINT);
        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

        char buffer[maxLineBytes];
        bool capturing = true;
        std::unique_lock<std::mutex> hold(stateLock, std::defer_lock);
        for (;;)
        {
            // Releasing the lock at the top of each turn covers every continue below and gives the
            // exit path a chance to take it.
            if (hold.owns_lock())
                hold.unlock();
            hold.lock();
            // The read end does not block, so the thread cannot fall asleep here with the lock
            // held.
            auto got = ::read(readFd, buffer, sizeof(buffer));
            if (got > 0 && capturing && failNextCaptureRead.exchange(false))
            {
                echoToSaved(buffer, (size_t) got);
                got = -1;
                errno = EIO;
            }
            // Zero means that no write end of the pipe is open any more, so nothing further can
            // arrive.
            if (got == 0)
                break;
            if (got < 0)
            {
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                {
                    // The wait for new bytes has no time limit, so the lock must be free during it
                    // or the exit path could not get in.
                    hold.unlock();
                    pollfd waitFor { readFd, POLLIN, 0 };
                    ::poll(&waitFor, 1, -1);
                    continue;
                }
                if (errno == EINTR)
                    continue;
                // After a first failure the loop only echoes; a second one ends it.
                if (! capturing)
                    break;
                // Stop capturing but keep reading: writes already under way
                // into the pipe still complete.
                capturing = false;
                restoreStandardError();
                continue;
            }
            echoToSaved(buffer, (size_t) got);
            if (! capturing)
                continue;
            for (ssize_t i = 0; i < got; ++i)
            {
                if (buffer[i] == '\n')
                {
                    endLine();
                    continue;
                }
                lineBuffer[lineLength++] = buffer[i];
                // An overlong line is filed in pieces: one of two and a half times maxLineBytes
                // becomes three entries. If the line break follows exactly at the limit, the
                // buffer is empty by then and no blank entry is added.
                if (lineLength == maxLineBytes)
                    endLine();
            }
        }
        restoreStandardError();
    }
};

// Empties both rings into the file about five times a second. The rings absorb bursts in between,
// so those who log do not wait for the disk.
class NativeTraceLog::Writer : public juce::Thread
{
public:
    explicit Writer(NativeTraceLog& owner) : juce::Thread("TV Native Trace"), log(owner) {}
    ~Writer() override { stopThread(2000); }

    void run() override
    {
        while (! threadShouldExit())
        {
            // notify() ends this wait early, so close() need not sit out the 200 ms.
            wait(200);
            const juce::ScopedLock guard(log.lock);
            // Without a stream the rings are left as they are; once full, they turn new lines away
            // and pushLine() counts them.
            if (log.traceStream != nullptr)
            {
                log.drainLocked(log.trace, "trace");
                log.drainLocked(log.stderrRing, "stderr");
                log.flushLocked();
            }
        }
    }

private:
    NativeTraceLog& log;
};

NativeTraceLog::Channel::Channel() : storage(ringBytes) {}

// Adds a whole line or nothing: the space for prefix, text and line break is checked before the
// first byte is copied, so 10 bytes of prefix and 20 of text need 31. Text beyond maxLineBytes is
// cut. The fifo takes one writer at a time, so calls for the same channel must not overlap.
bool NativeTraceLog::Channel::pushLine(const char* prefix, size_t prefixLength, const char* text, size_t textLength)
{
    const auto n = std::min(textLength, (size_t) maxLineBytes);
    const auto needed = (int) (n + prefixLength + 1);
    if (fifo.getFreeSpace() < needed)
    {
        // The loss is only counted here; the next drain writes it into the trace as a notice.
        dropped.fetch_add(1);
        return false;
    }
    auto put = [this](const char* data, int length) {
        int start1, size1, start2, size2;
        fifo.prepareToWrite(length, start1, size1, start2, size2);
        if (size1 > 0)
            std::memcpy(storage.get() + start1, data, (size_t) size1);
        if (size2 > 0)
            std::memcpy(storage.get() + start2, data + size1, (size_t) size2);
        fifo.finishedWrite(size1 + size2);
    };
    put(prefix, (int) prefixLength);
    put(text, (int) n);
    put("\n", 1);
    return true;
}

// The buffer is as large as a ring, so one drain can hold all that is ready, both blocks included.
NativeTraceLog::NativeTraceLog() : drainBuffer(ringBytes) {}

NativeTraceLog::~NativeTraceLog()
{
    close();
}

NativeTraceLog& NativeTraceLog::instance()
{
    static NativeTraceLog log;
    return log;
}

// Sets the last run's trace aside and starts a new one. If a stream is already open the call
// changes nothing; if the new file cannot be opened, neither the sink nor the writer is set up.
void NativeTraceLog::open(const juce::File& folder, juce::int64 maxBytes, bool startWriter)
{
    {
        const juce::ScopedLock guard(lock);
        if (traceStream != nullptr)
            return;
        traceFolder = folder;
        rotationBytes = maxBytes;
        folder.createDirectory();

        const auto current = folder.getChildFile("native-trace.log");
        const auto previous = folder.getChildFile("native-trace.previous.log");
        // The files of the run before last go first, then the last run's pair takes over their
        // names. This run therefore starts with an empty native-trace.log.
        folder.getChildFile("native-trace.last-run.log").deleteFile();
        folder.getChildFile("native-trace.last-run.previous.log").deleteFile();
        if (current.existsAsFile())
            current.moveFileTo(folder.getChildFile("native-trace.last-run.log"));
        if (previous.existsAsFile())
            previous.moveFileTo(folder.getChildFile("native-trace.last-run.previous.log"));

        traceStream = std::make_unique<juce::FileOutputStream>(current, 16384);
        if (! traceStream->openedOk())
        {
            traceStream.reset();
            return;
        }
        const auto path = current.getFullPathName();
        // The copy leaves the last byte of the array untouched and zero, so even a path that had
        // to be cut stays terminated.
        std::strncpy(signalTracePath, path.toRawUTF8(), sizeof(signalTracePath) - 1);
        signalLog.store(this);
        // closeAtExit() closes the shared instance, so registering it for any other log would
        // serve no purpose.
        if (! closeAtExitRegistered && this == &instance())
            closeAtExitRegistered = std::atexit(&NativeTraceLog::closeAtExit) == 0;
    }
    tarnvelle::traceLineSinkSlot().store(&NativeTraceLog::traceSinkTrampoline);

    // Without a writer thread the lines wait in the rings until close() drains them, and those
    // that no longer fit are dropped.
    if (startWriter)
    {
        traceWriter = std::make_unique<Writer>(*this);
        traceWriter->startThread(juce::Thread::Priority::background);
    }
}

bool NativeTraceLog::isCapturingStandardError() const
{
    // This turns false once the capture thread has given up. captureStandardError() still does not
    // start again then, because the capture object remains.
    return stderrCapture != nullptr && stderrCapture->redirected.load() && stderrCapture->enabled.load();
}

// Puts a pipe in place of descriptor 2 and starts the thread that reads it. Each failure on the
// way closes what was opened and leaves standard error as it was.
void NativeTraceLog::captureStandardError()
{
    if (stderrCapture != nullptr)
        return;
    int ends[2];
    if (::pipe(ends) != 0)
        return;
    ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(ends[0], F_SETFL, ::fcntl(ends[0], F_GETFL) | O_NONBLOCK);

    // Keeps the original standard error under a new number of 3 or higher, for the echo and for
    // the later restore. Programs started by exec do not inherit it.
    const int savedFd = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (savedFd < 0)
    {
        ::close(ends[0]);
        ::close(ends[1]);
        return;
    }
    // Text still buffered goes to the original before the switch instead of into the pipe.
    std::fflush(stderr);
    // Once the spare write end is closed below, descriptor 2 is this process's one way into the
    // pipe. Restoring it therefore lets the reader come to the end of the data.
    if (::dup2(ends[1], 2) < 0)
    {
        ::close(ends[0]);
        ::close(ends[1]);
        ::close(savedFd);
        return;
    }
    ::close(ends[1]);

    auto* capture = new StandardErrorCapture();
    capture->targetChannel = &stderrRing;
    capture->readFd = ends[0];
    capture->savedFd = savedFd;
    stderrCapture = capture;
    std::thread([capture] { capture->run(); }).detach();
}

void NativeTraceLog::failCaptureReadForTesting()
{
    failNextCaptureRead.store(true);
}

void NativeTraceLog::traceSinkTrampoline(const char* prefix, size_t prefixLength, const char* text, size_t textLength)
{
    instance().trace.pushLine(prefix, prefixLength, text, textLength);
}

void NativeTraceLog::flushLocked()
{
    if (traceStream == nullptr)
        return;
    // The stream's own buffer has to be written out first, because fsync covers only what has
    // already reached the file.
    traceStream->flush();
    // The stream keeps its descriptor to itself; any descriptor of the file
    // syncs the same data.
    const int fd = ::open(traceFolder.getChildFile("native-trace.log").getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0)
    {
        ::fsync(fd);
        ::close(fd);
    }
}

// Moves all ready bytes of a ring into the file. The caller holds the lock, since drainBuffer and
// droppedReported are shared by both channels' drains and by close().
void NativeTraceLog::drainLocked(Channel& channel, const char* name)
{
    int start1, size1, start2, size2;
    const int ready = channel.fifo.getNumReady();
    channel.fifo.prepareToRead(ready, start1, size1, start2, size2);
    if (size1 > 0)
        std::memcpy(drainBuffer.get(), channel.storage.get() + start1, (size_t) size1);
    if (size2 > 0)
        std::memcpy(drainBuffer.get() + size1, channel.storage.get() + start2, (size_t) size2);
    // The space is released before the slow file write, so new lines can enter the ring meanwhile.
    channel.fifo.finishedRead(size1 + size2);
    writeChunkLocked(drainBuffer.get(), (size_t) (size1 + size2));

    const auto dropped = channel.dropped.load();
    // Only the losses since the last notice are named: with 12 dropped in total and 9 already
    // reported, the line says 3.
    if (dropped != channel.droppedReported)
    {
        const auto notice = "[native-trace] " + juce::String((juce::int64) (dropped - channel.droppedReported)) + " " + name
                          + " line(s) dropped: trace buffer full\n";
        writeChunkLocked(notice.toRawUTF8(), notice.getNumBytesAsUTF8());
        channel.droppedReported = dropped;
    }
}

// Appends a chunk, first starting a new file if the old one would pass the limit. At a limit of
// 1048576, position 1048000 and 1000 more bytes make 1049000, so it rotates. A chunk is not split,
// so one larger than the limit still goes whole into the fresh file.
void NativeTraceLog::writeChunkLocked(const char* data, size_t length)
{
    if (traceStream == nullptr || length == 0)
        return;
    if (traceStream->getPosition() + (juce::int64) length <= rotationBytes)
    {
        traceStream->write(data, length);
        return;
    }
    // The stream is closed before its file is renamed. The new file takes the same name, so the
    // path kept for signals stays right.
    traceStream.reset();
    const auto current = traceFolder.getChildFile("native-trace.log");
    const auto previous = traceFolder.getChildFile("native-trace.previous.log");
    previous.deleteFile();
    current.moveFileTo(previous);
    traceStream = std::make_unique<juce::FileOutputStream>(current, 16384);
    if (! traceStream->openedOk())
    {
        // With no stream, later chunks are discarded at the top of this method.
        traceStream.reset();
        return;
    }
    traceStream->write(data, length);
}

// Returns up to maxBytes from the end of the trace, starting at a line. With a limit of 1000 and a
// current file of 300 bytes, the other 700 come from the end of the previous file and are placed
// in front.
juce::String NativeTraceLog::readTail(const juce::File& current, const juce::File& previous, int maxBytes)
{
    auto readLast = [](const juce::File& file, juce::int64 count, juce::MemoryBlock& out) {
        juce::FileInputStream in(file);
        if (! in.openedOk())
            return (juce::int64) 0;
        const auto size = in.getTotalLength();
        const auto take = std::min(size, count);
        in.setPosition(size - take);
        out.setSize((size_t) take);
        in.read(out.getData(), (int) take);
        // Returns the size of the whole file, not the part read, so the caller can tell whether
        // the beginning was cut off.
        return size;
    };
    // A cut may fall inside a line, so everything up to the first line break goes. A block without
    // a line break is dropped completely.
    auto dropToFirstLine = [](juce::MemoryBlock& block) {
        const auto* data = static_cast<const char*>(block.getData());
        for (size_t i = 0; i < block.getSize(); ++i)
            if (data[i] == '\n')
            {
                block.removeSection(0, i + 1);
                return;
            }
        block.reset();
    };

    juce::MemoryBlock tail;
    const auto currentSize = current.existsAsFile() ? readLast(current, maxBytes, tail) : 0;
    if (currentSize > maxBytes)
        dropToFirstLine(tail);
    else
    {
        const auto need = (juce::int64) maxBytes - (juce::int64) tail.getSize();
        if (need > 0 && previous.existsAsFile())
        {
            juce::MemoryBlock before;
            const auto previousSize = readLast(previous, need, before);
            if (previousSize > need)
                dropToFirstLine(before);
            before.append(tail.getData(), tail.getSize());
            tail = before;
        }
    }
    return juce::String::fromUTF8(static_cast<const char*>(tail.getData()), (int) tail.getSize());
}

// Takes no locks: the interrupted thread may itself hold one, and waiting for it would hang the
// process.
void NativeTraceLog::writePendingForSignal()
{
    if (auto* log = signalLog.load())
        log->writePending(true, true);
}

// At exit the writer and the capture thread still run. Each is kept out while
// its side is read, but only for a bounded time: a capture thread stuck
// echoing to a full terminal must not hold up the exit.
void NativeTraceLog::writePendingAtExit()
{
    auto* log = signalLog.load();
    if (log == nullptr)
        return;
    // Tries about 100 times at 10 ms, so each lock delays the exit by roughly a second at most.
    const auto keepOut = [](auto&& tryLock) {
        for (int i = 0; i < 100; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(10)))
            if (tryLock())
                return true;
        return false;
    };
    const bool writerKeptOut = keepOut([log] { return log->lock.tryEnter(); });
    auto* capture = log->stderrCapture;
    const bool captureKeptOut = capture != nullptr && keepOut([capture] { return capture->stateLock.try_lock(); });
    // A side that could not be kept out is skipped, since its thread may be changing the same data
    // at that moment.
    log->writePending(writerKeptOut, captureKeptOut);
    if (captureKeptOut)
        capture->stateLock.unlock();
    if (writerKeptOut)
        log->lock.exit();
}

void NativeTraceLog::writePending(bool includeRings, bool includeCapture)
{
    if (signalTracePath[0] == 0)
        return;
    // The file is not created if it is missing, and append mode puts the bytes after whatever was
    // written before.
    const int fd = ::open(signalTracePath, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0)
        return;
    writeText(fd, "[native-trace] not yet flushed when the process was signalled:\n");
    if (includeRings)
    {
        writeReadyBytes(fd, trace);
        if (stderrCapture != nullptr)
            writeReadyBytes(fd, stderrRing);
    }
    if (auto* capture = includeCapture ? stderrCapture : nullptr)
    {
        // The unfinished line goes first, because its bytes left the pipe before those still
        // waiting in it.
        if (capture->lineLength > 0)
        {
            writeText(fd, "[stderr] ");
            writeAll(fd, capture->lineBuffer, std::min(capture->lineLength, (size_t) maxLineBytes));
            writeText(fd, "\n");
        }
        bool first = true;
        for (;;)
        {
            const auto got = ::read(capture->readFd, signalReadBuffer, sizeof(signalReadBuffer));
            // An empty pipe makes the read fail at once instead of waiting, which ends the loop.
            if (got <= 0)
                break;
            if (first)
                writeText(fd, "[stderr] ");
            first = false;
            writeAll(fd, signalReadBuffer, (size_t) got);
            // The capture thread will not see these bytes again, so they are echoed to the
            // original standard error here.
            writeAll(capture->savedFd, signalReadBuffer, (size_t) got);
        }
    }
    ::close(fd);
}

// The sink goes first so that no new trace lines arrive, and the writer stops before the last
// drain. A second call finds nothing left to do, as when the destructor follows closeAtExit().
void NativeTraceLog::close()
{
    auto& slot = tarnvelle::traceLineSinkSlot();
    auto expected = &NativeTraceLog::traceSinkTrampoline;
    // The slot is cleared only if it still holds this log's function, so a sink set by someone
    // else stays.
    slot.compare_exchange_strong(expected, nullptr);

    if (traceWriter != nullptr)
    {
        traceWriter->signalThreadShouldExit();
        traceWriter->notify();
        traceWriter->stopThread(2000);
        traceWriter.reset();
    }
    {
        const juce::ScopedLock guard(lock);
        if (traceStream != nullptr)
        {
            // Picks up what came in after the writer's last pass.
            drainLocked(trace, "trace");
            drainLocked(stderrRing, "stderr");
            traceStream->flush();
        }
    }
    if (stderrCapture != nullptr && stderrCapture->savedFd >= 0 && stderrCapture->enabled.load())
    {
        std::fflush(stderr);
        if (stderrCapture->redirected.exchange(false))
            ::dup2(stderrCapture->savedFd, 2);
        // From now on the capture thread no longer pushes into a ring that belongs to a closed
        // log.
        stderrCapture->enabled.store(false);
    }
    const juce::ScopedLock guard(lock);
    auto self = this;
    // Another log may have been opened since, so the pointer is cleared only if it still names
    // this one.
    signalLog.compare_exchange_strong(self, nullptr);
    traceStream.reset();
}

void NativeTraceLog::closeAtExit()
{
    instance().close();
}
