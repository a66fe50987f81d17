#pragma once

#include "audioengine/playback/graph/WavFileSource.h"

#include <cstdlib>
#include <memory>

namespace audioengine
{
// One clip's reads of a shared WavFileSource: a reused block of the file's
// bytes, refilled with one pread() when a call reaches past it, and
// converted from there as a mapped file's frames would be. Frames the file
// no longer has (it shrank) read as silence.
class WavBlockReader
{
public:
    using Mode = WavFrameConverter::Mode;

    // Frames a refill keeps before the first one asked for, for reads that
    // step back a little.
    static constexpr int framesKeptBefore = 16;

    WavBlockReader() = default;
    // maxFramesPerCall: the most frames any one call below asks for.
    // framesPerRead: frames a refill reads (0: about 64 KiB of them); a
    // reader that serves a known stretch reads just that.
    WavBlockReader (std::shared_ptr<const WavFileSource>, int maxFramesPerCall, int framesPerRead = 0);

    const std::shared_ptr<const WavFileSource>& getSource() const noexcept { return file; }

    // Reads another file from now on, through the same block: as many of
    // its frames at a time as of the first file's. False, changing nothing,
    // when its frames are too wide for the block.
    bool switchTo (std::shared_ptr<const WavFileSource>) noexcept;

    bool isValid() const noexcept { return file != nullptr; }
    int getNumChannels() const noexcept { return file->getNumChannels(); }
    juce::int64 getLength() const noexcept { return file->getLength(); }

    // Frames [first, first + count) of one file channel, all inside the
    // file, into dest, as WavFrameConverter::convert writes them.
    void convert (int channel, juce::int64 first, int count, float* dest, float gain, Mode) noexcept;

    // The first two channels (a mono file's one, twice) into left and right,
    // each as convert() would write it; the frames are read once for both.
    void convertStereo (juce::int64 first, int count, float* left, float* right, float gain, Mode leftMode, Mode rightMode) noexcept;

    // The same frames through WavFrameConverter::convertStereoScaled.
    void convertStereoScaled (juce::int64 first, int count, float* left, float* right, float gain,
                              float leftGain, float rightGain, Mode leftMode, Mode rightMode) noexcept;
    // And through WavFrameConverter::convertStereoScaledMixed into a sum.
    void convertStereoScaledMixed (juce::int64 first, int count, float* sumLeft, float* sumRight, float gain,
                                   float leftGain, float rightGain, const float* weights, bool leftSumClear) noexcept;

    // As AudioFormatReader::read into a two-channel buffer with both reader
    // channels used: frames outside the file are silence, a mono file fills
    // both channels.
    void read (float* left, float* right, juce::int64 first, int count) noexcept;

private:
    // The bytes of frames [first, first + count), all inside the file.
    const char* framesAt (juce::int64 first, int count) noexcept;

    struct Free { void operator() (char* p) const noexcept { std::free (p); } };

    std::shared_ptr<const WavFileSource> file;
    std::unique_ptr<char, Free> block;
    size_t blockBytes = 0;       // frames' room; the block has a page more
    size_t blockShift = 0;       // where in the block the frames start
    int capacity = 0;            // frames the block holds
    juce::int64 blockFirst = 0;  // file frame of the block's first frame
    int blockFrames = 0;         // frames the block holds now
};
} // namespace audioengine
