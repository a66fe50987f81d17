#pragma once

#include "audioengine/playback/graph/WavFrameConverter.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <memory>

namespace audioengine
{
// A WAV file of plain frames (16- or 24-bit integers, 32-bit floats) read
// with pread() from an open descriptor. One is shared by every clip of a
// graph that plays the file; reads copy from the page cache, with no page
// faults on first touch, and a file that shrinks or vanishes meanwhile gives
// short reads, never a fault.
class WavFileSource
{
public:
    // Null when the file is no such WAV, lacks some of its frames already,
    // has a rate that cannot be played, or is no regular file (it is never
    // opened in a way that could wait on a pipe); the caller then reads it
    // through AudioFileOpener, which says why it cannot be read.
    static std::shared_ptr<const WavFileSource> open (const juce::File&, juce::AudioFormatManager&);

    ~WavFileSource();
    WavFileSource (const WavFileSource&) = delete;
    WavFileSource& operator= (const WavFileSource&) = delete;

    const WavFrameConverter& getConverter() const noexcept { return converter; }
    int getNumChannels() const noexcept { return converter.getNumChannels(); }
    juce::int64 getLength() const noexcept { return length; }
    double getSampleRate() const noexcept { return sampleRate; }

    // Frames [first, first + count) (inside the file) into `into`. Answers
    // how many whole frames arrived: fewer when the file has shrunk since it
    // was opened. Safe from any number of threads at once.
    int readFrames (juce::int64 first, int count, char* into) const noexcept;
    // Where a frame's bytes start in the file.
    juce::int64 byteOffsetOf (juce::int64 frame) const noexcept { return dataStart + frame * (juce::int64) converter.getBytesPerFrame(); }

    // Whether the path still names the very file this reads, unchanged since
    // it was opened (same file, size and modification time), so that a
    // rebuilt graph may go on reading through this source.
    bool stillReads (const juce::File&) const;

private:
    WavFileSource() = default;

    int fd = -1;
    juce::uint64 device = 0, inode = 0;
    juce::int64 fileSize = 0, modifiedNanoseconds = 0;
    WavFrameConverter converter;
    juce::int64 dataStart = 0, length = 0;
    double sampleRate = 0;
};
} // namespace audioengine
