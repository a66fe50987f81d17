#pragma once

#include <juce_core/juce_core.h>

namespace audioengine
{
// Converts interleaved WAV frames (16- or 24-bit integers, 32-bit floats)
// to float in one pass, wherever the frames are (usually a block read from
// the file). The values are the framework reader's: integers scale
// by exact powers of two and floats pass unchanged.
class WavFrameConverter
{
public:
    enum class Format { int16, int24, float32 };

    // How converted samples x (already times the gain) meet the destination:
    // replace (d = x), replaceAfterClear (d = 0 + x: what adding onto a
    // cleared buffer gives, a negative zero turning positive) or add (d += x).
    enum class Mode { replace, replaceAfterClear, add };

    WavFrameConverter() = default;
    WavFrameConverter (Format, int numChannels);

    Format getFormat() const noexcept { return format; }
    int getNumChannels() const noexcept { return numChannels; }
    int getBytesPerSample() const noexcept { return bytesPerSample; }
    int getBytesPerFrame() const noexcept { return bytesPerFrame; }

    // `count` frames starting at `frames`, one file channel, into dest. A
    // gain of 1 is not multiplied (as the framework's buffer calls do), so
    // every bit of a float file passes unchanged. Reads no byte outside the
    // frames it converts.
    void convert (const char* frames, int channel, int count, float* dest, float gain, Mode) const noexcept;

    // The first two channels (a mono file's one, twice) into left and right,
    // each exactly as convert() would write it.
    void convertStereo (const char* frames, int count, float* left, float* right, float gain,
                        Mode leftMode, Mode rightMode) const noexcept;

    // What a track whose audio is these frames alone, through a steady gain
    // per channel, adds to a sum: the frames as convertStereo (gain,
    // Mode::replace, Mode::replaceAfterClear) writes them into a cleared
    // buffer, each channel then times its own gain (buffer sample first),
    // and the products meeting left and right by their modes. The same
    // arithmetic in the same order as those steps one after another.
    void convertStereoScaled (const char* frames, int count, float* left, float* right, float gain,
                              float leftGain, float rightGain, Mode leftMode, Mode rightMode) const noexcept;

    // What a track whose audio is these frames through steady gains and then
    // a steady stereo mix adds to a sum: convertStereoScaled (gain, leftGain,
    // rightGain, Mode::replace, Mode::replace) into the track's buffer, then
    // addSteadyStereoMix (weights, leftSumClear) from there into sumLeft and
    // sumRight. The same arithmetic in the same order, the track's samples
    // never stored.
    void convertStereoScaledMixed (const char* frames, int count, float* sumLeft, float* sumRight, float gain,
                                   float leftGain, float rightGain, const float* weights, bool leftSumClear) const noexcept;

    // The sample-at-a-time form, which the vector paths above must match bit
    // for bit.
    void convertScalar (const char* frames, int channel, int count, float* dest, float gain, Mode) const noexcept;

private:
    Format format = Format::int16;
    int numChannels = 0, bytesPerSample = 2, bytesPerFrame = 0;
};
} // namespace audioengine
