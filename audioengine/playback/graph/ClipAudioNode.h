#pragma once

#include "audioengine/core/Time.h"
#include "audioengine/playback/AudioFileCache.h"
#include "audioengine/playback/graph/WavBlockReader.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <memory>
#include <optional>
#include <vector>

namespace audioengine
{
class WaveAudioClip;

// Reads one audio clip into a block: source time from the clip's offset and
// loop, dB gain and linear fades, and conversion from the file's rate to the
// graph's (4-point Lagrange). A clip's settings are captured when the graph
// is built; a change to them rebuilds the graph.
class ClipAudioNode
{
public:
    // The clip's file either read through the framework's reader or, for
    // plain WAV frames, straight from a source the graph shares among every
    // clip of that file (then the reader is not needed).
    ClipAudioNode (const WaveAudioClip&, std::unique_ptr<juce::AudioFormatReader>, int maxBlockSize,
                   std::shared_ptr<const WavFileSource> = {});

    // Crossfades with a neighbouring clip, laid once the graph's clips are
    // made: the fade-in runs over [from, from + length) and the clip sounds
    // from there, before its start where from lies before it (the fade-out
    // likewise ends at until, after the clip's end where until lies after
    // it). Linear ramps sum to one, for a clip crossfaded into more of its
    // own source; equal-power ones keep the level of unrelated material.
    void fadeInOver (double from, double length, bool equalPower) noexcept;
    void fadeOutOver (double until, double length, bool equalPower) noexcept;
    // Seconds of the source the clip could play on for beyond its end, and
    // before its start (a looped clip any amount; none without a file).
    double audioAfterEnd() const noexcept;
    double audioBeforeStart() const noexcept;

    // 1 for a mono file, 2 otherwise; 0 when the file could not be read.
    int getNumChannels() const { return numChannels; }
    bool hasReader() const { return reader != nullptr || readAhead != nullptr || fileFrames.isValid(); }
    bool overlaps (TimeRange t) const { return t.overlaps (clipRange); }
    // Where the clip sounds: its own range, widened by its crossfades.
    TimeRange getClipRange() const { return clipRange; }

    // Adds the clip's audio for [editTime) into dest (1 or 2 channels).
    // While clearPending is true, dest's range stands for what
    // dest.clear (destStart, numSamples) would leave: the clip either clears
    // it first or, covering the whole range, writes every channel with the
    // samples clearing and adding would give; either way clearPending turns
    // false. A clip with nothing to add leaves both alone.
    void addTo (juce::AudioBuffer<float>& dest, int destStart, int numSamples, TimeRange editTime, bool& clearPending) noexcept;

    // Whether addTo would add anything for this block.
    bool soundsIn (TimeRange editTime, int numSamples) const noexcept
    {
        return hasReader() && ! muted && numSamples > 0 && editTime.overlaps (clipRange);
    }

    // When addTo would write the whole block straight from the file's frames
    // onto a cleared two-channel buffer (one file frame per sample, constant
    // gain, read here): those frames through
    // WavFrameConverter::convertStereoScaled into left and right. Otherwise
    // false, touching nothing.
    bool addScaledTo (float* left, float* right, int numSamples, TimeRange editTime, float leftGain, float rightGain,
                      WavBlockReader::Mode leftMode, WavBlockReader::Mode rightMode) noexcept;
    // The same through a reader of the clip's file other than its own (one
    // switched to getFileSource()), so that threads can read blocks of the
    // clip at once.
    bool addScaledTo (float* left, float* right, int numSamples, TimeRange editTime, float leftGain, float rightGain,
                      WavBlockReader::Mode leftMode, WavBlockReader::Mode rightMode, WavBlockReader&) const noexcept;
    // Whether addScaledTo would read this block, and from which file frame.
    bool readsStraight (TimeRange editTime, int numSamples, juce::int64& firstFrame) const noexcept;
    // addScaledTo's conversion of a block readsStraight has found, from its first frame.
    void addScaledFrom (juce::int64 firstFrame, float* left, float* right, int numSamples, float leftGain, float rightGain,
                        WavBlockReader::Mode leftMode, WavBlockReader::Mode rightMode, WavBlockReader& reader) const noexcept
    {
        reader.convertStereoScaled (firstFrame, numSamples, left, right, gain, leftGain, rightGain, leftMode, rightMode);
    }
    // addScaledTo into a track's buffer (both channels replaced) followed by
    // a steady stereo mix of that buffer into a sum, in one pass
    // (WavFrameConverter::convertStereoScaledMixed). False, touching nothing,
    // where addScaledTo would be.
    bool addScaledMixedTo (float* sumLeft, float* sumRight, int numSamples, TimeRange editTime, float leftGain, float rightGain,
                           const float* weights, bool leftSumClear) noexcept;
    void addScaledMixedFrom (juce::int64 firstFrame, float* sumLeft, float* sumRight, int numSamples, float leftGain, float rightGain,
                             const float* weights, bool leftSumClear, WavBlockReader& reader) const noexcept
    {
        reader.convertStereoScaledMixed (firstFrame, numSamples, sumLeft, sumRight, gain, leftGain, rightGain, weights, leftSumClear);
    }
    // The shared WAV source the clip reads straight from, if any.
    const std::shared_ptr<const WavFileSource>& getFileSource() const noexcept { return fileFrames.getSource(); }

    // Message thread, before the node is processed: the file is read from
    // now on through a read-ahead primed at the given edit time. A second
    // one (given its own reader) keeps what follows the transport's loop
    // start buffered, so a loop wrap plays on without a gap. The caller hands
    // them to the engine's AudioFileCache; none when there is no file.
    std::vector<std::shared_ptr<ClipReadAhead>> streamThroughReadAhead (TimePosition primeAt,
                                                                        std::unique_ptr<juce::AudioFormatReader> forLoopStart,
                                                                        std::optional<TimePosition> loopStart);
    // Processing thread, while stopped: has the read-ahead buffer the clip's
    // audio from this edit time, so playing from there starts with data.
    void prefetch (TimePosition) noexcept;
    // Processing thread, while looping: keeps the loop start buffered.
    void prefetchLoopStart (TimePosition) noexcept;

private:
    std::unique_ptr<juce::AudioFormatReader> reader;
    WavBlockReader fileFrames;   // the file's frames, when read straight from the shared source
    std::shared_ptr<ClipReadAhead> readAhead, loopStartReadAhead;
    ClipSourceMap sourceMap;
    TimeRange clipRange;
    double clipStart = 0, clipEnd = 0;   // the clip's own range; at its start the source is at its offset
    double offset = 0, loopStart = 0, loopLength = 0, fadeIn = 0, fadeOut = 0;
    double fadeInStart = 0, fadeOutEnd = 0;
    bool fadeInEqualPower = false, fadeOutEqualPower = false;
    float gain = 1.0f;
    bool muted = false;
    double fileRate = 44100, sourceLength = 0;
    int numChannels = 0;
    juce::AudioBuffer<float> scratch;

    double sourceTimeAt (double editTime) const noexcept;
    // The source time on the clip's unwrapped timeline (see ClipSourceMap).
    double streamTimeAt (double editTime) const noexcept;
    void readSource (juce::int64 first, int count) noexcept;
    float gainAt (double editTime) const noexcept;
    void readRun (juce::AudioBuffer<float>& dest, int destStart, const double* positions, const float* gains, int n) noexcept;

    std::vector<double> positions;
    std::vector<float> gains;
};
} // namespace audioengine
