#pragma once

#include <juce_core/juce_core.h>

#include <memory>
#include <vector>

namespace audioengine
{
// A render's stereo 16- or 24-bit WAV file: the framework's WAV writer's
// header, with samples rounded to the file's depth (convertFloatsToDepth),
// so a source of that depth played at unity comes back unchanged, and
// written without that writer's sample-at-a-time packing.
// Files whose data could reach 4 GiB (a different header) are left to the
// framework's writer.
class RenderWavFile
{
public:
    // Whether it writes such a file: not when the framework's writer would
    // refuse the format, or maxFrames could take the data past what a plain
    // header describes.
    static bool suits (double sampleRate, int bitsPerSample, juce::int64 maxFrames);

    // Null when the header could not be written to the stream's start.
    static std::unique_ptr<RenderWavFile> create (std::unique_ptr<juce::OutputStream>, double sampleRate, int bitsPerSample);

    // Writes the header for what was written, as the framework's writer
    // does when it is deleted.
    ~RenderWavFile();

    bool write (const float* left, const float* right, int numFrames);

private:
    RenderWavFile (std::unique_ptr<juce::OutputStream>, double sampleRate, int bitsPerSample);
    bool writeHeader();

    std::unique_ptr<juce::OutputStream> stream;
    double sampleRate;
    int bits;
    juce::int64 framesWritten = 0;
    bool failed = false;
    std::vector<int> fixed;
    std::vector<char> bytes;
};
} // namespace audioengine
