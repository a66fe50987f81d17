#pragma once

#include "platform/TemporaryFileJournal.h"

#include <juce_core/juce_core.h>

#include <memory>

namespace tarnvelle
{
// The program's one way of putting bytes into a file. The framework's file
// stream takes a short write(2) for a good one (a full disk takes the first
// 4 KiB of 15,000 bytes and says nothing), and its replace calls then move
// the cut copy over a good file. Here every byte is accounted for: a short
// write is retried until the file system refuses with a reason, the data is
// synced and the size on disk checked, and only then is anything replaced.
// Failures answer the OS reason as osErrorText gives it ("No space left on
// device (OS error 28)").
namespace filewrite
{
// Writes every byte to the descriptor, retrying short writes; answers 0 or
// the errno that stopped it (ENOSPC for a write that moves nothing).
int writeAll(int descriptor, const void* data, size_t size) noexcept;

// The bytes a text file holds: UTF-8 without a byte-order mark, every line
// ending in `lineEnd` ("\r\n", "\n", or nullptr to keep them as they are),
// as the framework's text writers convert them.
juce::MemoryBlock textBytes(const juce::String& text, const char* lineEnd);

// How a file is replaced: the journal its temporary is recorded in (none:
// unrecorded), and whether the bytes are synced to the disk before the
// rename. Every byte is checked either way.
struct Replacement
{
    std::shared_ptr<TemporaryFileJournal> journal = TemporaryFileJournal::forThisProcess();
    bool durable = true;

    // The program's own small state files (run records, pedal files,
    // markers), rewritten as often as they change: as the framework's text
    // replacement wrote them, unrecorded and unsynced, but never cut short.
    static Replacement stateFile() { return { nullptr, false }; }
};

// Replaces the target with exactly these bytes through a temporary beside
// it, renamed over it once every byte is there. Answers "" or the reason; on
// failure the target is as it was and no temporary is left.
juce::String replaceFile(const juce::File& target, const void* data, size_t size, const Replacement& how = {});
juce::String replaceFileWithText(const juce::File& target, const juce::String& text, const char* lineEnd = "\r\n",
                                 const Replacement& how = {});
} // namespace filewrite

// A file output stream whose bytes go through filewrite::writeAll: the first
// failure is kept, every later write is refused, and finish() says whether
// everything written is on disk. Audio writers (which only see a
// juce::OutputStream) write through it, so an export, a capture or a render
// on a full disk ends with the reason instead of a file cut short.
class CheckedFileOutputStream : public juce::OutputStream
{
public:
    enum class Open
    {
        truncate,   // an existing file is emptied, a missing one made
        createNew,  // only a file that does not exist yet (no link followed)
        existing    // an existing file, kept as it is; writes start at 0
    };

    CheckedFileOutputStream(const juce::File& file, Open how, size_t bufferSize = 65536);
    // Writes into an open descriptor, which this then owns.
    CheckedFileOutputStream(int descriptor, const juce::File& file, size_t bufferSize = 65536);
    ~CheckedFileOutputStream() override;

    bool openedOk() const noexcept { return descriptor >= 0 && failure == 0; }
    // The errno of the first failure (of the open, a write, a seek or the
    // sync), 0 while none failed.
    int getError() const noexcept { return failure; }
    // osErrorText of that failure, "" while none failed.
    juce::String getErrorText() const;

    // Writes what is buffered, syncs, and checks that the file holds every
    // byte written; answers "" or the reason. The stream stays open.
    juce::String finish();

    void flush() override;
    juce::int64 getPosition() override { return position; }
    bool setPosition(juce::int64 newPosition) override;
    bool write(const void* data, size_t numBytes) override;

private:
    bool writeBuffer();
    void fail(int error) noexcept;

    juce::File file;
    int descriptor = -1;
    int failure = 0;
    juce::HeapBlock<char> buffer;
    size_t bufferSize = 0, buffered = 0;
    juce::int64 position = 0;    // where the next byte goes
    juce::int64 written = 0;     // the descriptor's offset: what reached it
    juce::int64 furthest = 0;    // the end of everything written

    JUCE_DECLARE_NON_COPYABLE(CheckedFileOutputStream)
};

// Writes into a stream it does not own: the framework's audio writers delete
// the stream they were given, and the caller still needs the checked stream
// afterwards to learn whether everything reached the disk.
class BorrowedOutputStream : public juce::OutputStream
{
public:
    explicit BorrowedOutputStream(juce::OutputStream& s) : stream(s) {}

    void flush() override { stream.flush(); }
    bool setPosition(juce::int64 p) override { return stream.setPosition(p); }
    juce::int64 getPosition() override { return stream.getPosition(); }
    bool write(const void* data, size_t numBytes) override { return stream.write(data, numBytes); }

private:
    juce::OutputStream& stream;
};
} // namespace tarnvelle
