#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

namespace audioengine
{
// The frames of a memory-mapped WAV file, converted to float in one pass
// straight from the mapping. The framework's reader goes through a block
// twice (to left-justified integers, then to float) and leaves the result in
// a buffer of its own; this writes where the caller wants it, with the
// caller's gain, and the values are the same: 16- and 24-bit integers and
// 32-bit floats all convert exactly.
class MappedWavSource
{
public:
    MappedWavSource() = default;

    // Usable when the reader is the framework's mapped WAV reader with its
    // whole data mapped and frames of 16- or 24-bit integers or 32-bit
    // floats; otherwise isValid() is false and the reader is read as usual.
    explicit MappedWavSource (juce::AudioFormatReader*);

    bool isValid() const noexcept { return frames != nullptr; }
    int getNumChannels() const noexcept { return numChannels; }
    juce::int64 getLength() const noexcept { return length; }

    // How converted samples x (already times the gain) meet the destination:
    // replace (d = x), replaceAfterClear (d = 0 + x: what adding onto a
    // cleared buffer gives, a negative zero turning positive) or add (d += x).
    enum class Mode { replace, replaceAfterClear, add };

    // Frames [first, first + count) of one file channel, all inside the
    // file, into dest. A gain of 1 is not multiplied (as the framework's
    // buffer calls do), so every bit of a float file passes unchanged.
    void convert (int channel, juce::int64 first, int count, float* dest, float gain, Mode) const noexcept;

    // The first two channels (a mono file's one, twice) into left and right,
    // each as convert() would write it; 16-bit stereo frames are read once
    // for both.
    void convertStereo (juce::int64 first, int count, float* left, float* right, float gain,
                        Mode leftMode, Mode rightMode) const noexcept;

    // As AudioFormatReader::read into a two-channel buffer with both reader
    // channels used: frames outside the file are silence, a mono file fills
    // both channels.
    void read (float* left, float* right, juce::int64 first, int count) const noexcept;

private:
    enum class Format { int16, int24, float32 };
    const char* frames = nullptr;   // frame 0 of the data
    Format format = Format::int16;
    int numChannels = 0, bytesPerSample = 0, bytesPerFrame = 0;
    juce::int64 length = 0;
};
} // namespace audioengine
