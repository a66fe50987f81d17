#pragma once

#include <juce_core/juce_core.h>

namespace tarnvelle
{
// Reads a file only when it is a regular file. Opening a named pipe for
// reading blocks until a writer appears (forever, if none does), and a device
// or socket is no document either, so every reader of a path that came from
// the page goes through here: the path is looked at first without opening it,
// then opened with O_NONBLOCK and checked again with fstat on the open
// descriptor, so a pipe swapped in between is still refused and never waited
// on. Reading a regular file ignores O_NONBLOCK, so the descriptor is read as
// it is.
class RegularFileInputStream : public juce::InputStream
{
public:
    // What the path named when it was opened (links followed).
    enum class Kind { regular, missing, folder, pipe, device, socket, unreadable };

    explicit RegularFileInputStream(const juce::File& file);
    ~RegularFileInputStream() override;

    bool openedOk() const { return descriptor >= 0; }
    Kind kind() const { return found; }
    // The errno of a failed open or read; 0 when none failed.
    int error() const { return lastError; }

    // The same look at a path without keeping it open, for code that hands
    // the path to a reader of its own (an audio decoder) afterwards.
    static Kind kindOf(const juce::File& file);
    static bool isRegular(const juce::File& file) { return kindOf(file) == Kind::regular; }

    // The sentence for a path that names something other than a regular
    // file, such as "\"/x/in\" is a named pipe, not a regular file."; empty
    // for a regular or a missing file. The path is quoted as given.
    static juce::String notRegularMessage(const juce::String& path, Kind kind);

    juce::int64 getTotalLength() override;
    bool isExhausted() override;
    int read(void* destBuffer, int maxBytesToRead) override;
    juce::int64 getPosition() override;
    bool setPosition(juce::int64 newPosition) override;

private:
    int descriptor = -1;
    Kind found = Kind::missing;
    int lastError = 0;
    juce::int64 totalLength = 0;
    juce::int64 position = 0;

    JUCE_DECLARE_NON_COPYABLE(RegularFileInputStream)
};
} // namespace tarnvelle
