#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <functional>
#include <memory>

namespace audioengine
{
// The one way into an audio file for every reader of a clip (playback, the
// file facts, import, previews, renders and analyses), so that all of them
// take the same file for the same audio or refuse it alike:
//  - only a regular file is opened, and never with a blocking open: the path
//    is looked at, opened with O_NONBLOCK and checked again with fstat on the
//    descriptor, so a named pipe or a device swapped in at any point is
//    refused instead of waited on;
//  - the reader's length is the frames the file holds, not what its header
//    claims (a 48 KB WAV may declare 4 GB of data);
//  - a file with no frames (or none that decodes), no channels or a rate
//    outside 8 kHz to 768 kHz is refused.
// checkContent() is the dearer look at the samples themselves that import
// and previews make before a file is taken as audio.
class AudioFileOpener
{
public:
    static constexpr double minimumSampleRate = 8000.0;
    static constexpr double maximumSampleRate = 768000.0;
    // No decoded sample of real audio comes near this (full scale is 1): a
    // decoder that produced such values was fed something that is not audio.
    static constexpr float sampleBound = 16.0f;

    enum class Problem { none, missing, notRegular, undecodable, noFrames, noChannels, sampleRate, badSamples };

    struct Result
    {
        // Its lengthInSamples is the frames the file holds.
        std::unique_ptr<juce::AudioFormatReader> reader;
        Problem problem = Problem::none;
        // What is wrong, to follow the file's name: "is a named pipe, not a
        // regular file", "holds no audio", ... Empty when a reader opened.
        juce::String reason;

        explicit operator bool() const noexcept { return reader != nullptr; }
    };

    // A refusal as a sentence for the page, for a file called the noun's
    // ("Clip", "Preview"): "Clip file holds no audio: /x.wav",
    // "\"/x.wav\" is a named pipe, not a regular file.", "Clip audio
    // decoder could not open: /x.wav", "Clip file does not exist: /x.wav".
    static juce::String refusalText (const juce::String& noun, Problem, const juce::String& reason, const juce::String& path);

    // The file through the first registered format that claims its
    // extension and opens it, as the framework's own choice goes.
    static Result open (juce::AudioFormatManager&, const juce::File&);

    // Audio inside a stream that is not a file of its own (a part of a saved
    // multipart reply): every format is tried, and the length is at most
    // what the stream's bytes can hold.
    static Result open (juce::AudioFormatManager&, std::unique_ptr<juce::InputStream>);

    // Decodes every frame once: refuses a file whose frames fail to decode
    // or whose samples are not finite or lie beyond sampleBound. Integer
    // samples cannot be such and are not read. Answers the reason (empty
    // when the audio is sound); a cancel ends it with "cancelled".
    static juce::String checkContent (juce::AudioFormatReader&, const std::function<bool()>& cancelled = {});

    // The sample half of checkContent, for readers that decode the whole
    // file anyway: counts what is not a finite number or lies beyond
    // sampleBound, block by block.
    class SampleCensus
    {
    public:
        void add (const juce::AudioBuffer<float>&, int numSamples);
        // Why such samples make the audio unsound; empty when there were none.
        juce::String verdict() const;

    private:
        juce::int64 notFinite = 0, beyond = 0;
        float largest = 0.0f;
    };

    // A regular file opened for reading without blocking, whose header the
    // framework's mapped readers parse through the open descriptor itself
    // (never through whatever the name points at by then).
    class RegularFile
    {
    public:
        explicit RegularFile (const juce::File&);
        ~RegularFile();
        RegularFile (const RegularFile&) = delete;
        RegularFile& operator= (const RegularFile&) = delete;

        bool isOpen() const noexcept { return descriptor >= 0; }
        Problem getProblem() const noexcept { return problem; }
        const juce::String& getReason() const noexcept { return reason; }
        juce::int64 getSize() const noexcept { return size; }
        int getDescriptor() const noexcept { return descriptor; }

        // The format's mapped reader of this file's header (where its frames
        // start, how wide a frame is), read through the descriptor; null when
        // the format has no such reader or refuses the header. It maps
        // nothing: it only describes the layout.
        std::unique_ptr<juce::MemoryMappedAudioFormatReader> readHeader (juce::AudioFormat&) const;
        // Hands the descriptor over (the caller closes it).
        int release() noexcept;

    private:
        int descriptor = -1;
        Problem problem = Problem::missing;
        juce::String reason;
        juce::int64 size = 0;
    };

private:
    static Result finish (std::unique_ptr<juce::AudioFormatReader>, juce::int64 framesPresent);
    static bool decodesAFrame (juce::AudioFormatReader&);
};
} // namespace audioengine
