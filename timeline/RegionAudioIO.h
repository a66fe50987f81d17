#pragma once

#include "platform/FileWrite.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>

// Reading and writing of region audio for the worker steps of region jobs.
// Every job streams: it reads and writes in blocks of at most `blockFrames`
// frames, so a region of any length is processed in bounded memory.
namespace tarnvelle::regionaudio
{
inline constexpr int blockFrames = 65536;

// A format manager with the program's formats (each worker has its own).
std::unique_ptr<juce::AudioFormatManager> makeFormatManager();

// The linear slice [offset, offset + length) of a source file: start frame
// floor(rate x offset) clamped to the file (a negative offset reads from 0),
// ceil(rate x length) frames clamped to what remains, and one frame for a
// length of 0. Frames past the end read as silence. The file is opened as
// every reader of a clip opens it (audioengine::AudioFileOpener): a regular
// file of playable audio, as long as the frames it holds.
class SliceReader
{
public:
    SliceReader(juce::AudioFormatManager& formats, const juce::File& file, double offsetSeconds, double lengthSeconds);

    // False when no reader opened or the file has no rate or no frames.
    bool isValid() const noexcept { return reader != nullptr && total > 0; }
    // A reader with a rate opened (the file may hold no frames).
    bool isOpen() const noexcept { return reader != nullptr; }
    double getSampleRate() const noexcept { return sampleRate; }
    int getNumChannels() const noexcept { return channels; }
    juce::int64 getNumFrames() const noexcept { return count; }
    // Why the file could not be opened, naming it: "\"/x.wav\" is a named
    // pipe, not a regular file"; empty when it opened.
    const juce::String& getRefusal() const noexcept { return refusal; }

    // Reads `frames` frames from `position` (relative to the slice start) into
    // the front of `block` (sized channels x at least frames), cleared first.
    bool read(juce::AudioBuffer<float>& block, juce::int64 position, int frames);

private:
    std::unique_ptr<juce::AudioFormatReader> reader;
    juce::String refusal;
    double sampleRate = 0.0;
    int channels = 1;
    juce::int64 start = 0, count = 0, total = 0;
};

// The sentence for a source that cannot be read: the file's path in quotes,
// then why ("does not exist", "is a named pipe, not a regular file", ...).
juce::String unreadableSourceText(const juce::File& file, const juce::String& reason);

// Reads `frames` frames from file frame `fileStart` of `reader` into `block`
// at `destStart`; frames past the end of the file are silence.
bool readFrames(juce::AudioFormatReader& reader, juce::AudioBuffer<float>& block, int destStart, juce::int64 fileStart,
                int frames);

// A folder of the system's temporary folder that only this user can use:
// created with mode 0700 and used only when it is a real folder owned by the
// user; otherwise "<name>-<uid>" under the same checks. Empty when neither is.
juce::File privateTempFolder(const juce::String& name);

// Creates a new file (mode 0600) without following links and opens it for
// checked writing; null when a file, folder or link is already there.
std::unique_ptr<CheckedFileOutputStream> createExclusive(const juce::File& file);

// A 24-bit WAV writer over the stream (which it then owns); null on failure.
std::unique_ptr<juce::AudioFormatWriter> createWavWriter(std::unique_ptr<juce::OutputStream> stream, double sampleRate,
                                                         int channels);
// The same writer over a stream the caller keeps (to finish() it after the
// writer has gone).
std::unique_ptr<juce::AudioFormatWriter> createWavWriter(juce::OutputStream& stream, double sampleRate, int channels);

// The multi-line JSON text with CR LF line ends and at most 15 decimals.
juce::String jsonText(const juce::var& value);

// Replaces the file with the JSON text (CR LF line ends) through a hidden
// temporary sibling, creating its folder; answers "" or the reason.
juce::String replaceWithJson(const juce::File& file, const juce::var& value);

// A path that names a file by itself: it starts at the root ("~" and
// relative paths would depend on the user's home or the working folder).
inline bool isRootedPath(const juce::String& path)
{
    return path.startsWithChar('/');
}
} // namespace tarnvelle::regionaudio
