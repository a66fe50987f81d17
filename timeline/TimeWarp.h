#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <functional>
#include <memory>
#include <vector>

// Whole-file reads and keyframed time-warp renders for the tempo jobs. Every
// failure is an error envelope {"error": {"code", "message"}}.
namespace tarnvelle::timewarp
{
using CancelCheck = std::function<bool()>;

struct Keyframe
{
    double sourceSec = 0.0;
    double targetSec = 0.0;
};

// {"error": {"code": "INVALID_STATE", "message": "Cancelled"}}.
juce::var cancelled();
// True when the value carries an "error" member that is an object.
bool isError(const juce::var& value);

// The request's "filePath" as an existing local file, or an error envelope.
juce::File resolveSource(const juce::var& params, juce::var& error);
// A reader with frames, a rate and channels, or an error envelope.
std::unique_ptr<juce::AudioFormatReader> openReader(juce::AudioFormatManager& formats, const juce::File& file,
                                                    juce::var& error);

// Reads the whole file named by "filePath" (at most an hour), averaged over
// its channels, a block at a time: `opened` learns its rate and frame count
// before the first block, `consume` takes each block in order. Answers void,
// or an error envelope (also for samples that make the file unsound, once
// all were read).
using MonoBlock = std::function<void(const float* samples, int count)>;
juce::var readMono(const juce::var& params, juce::AudioFormatManager& formats, const CancelCheck& cancel,
                   const std::function<void(double sampleRate, juce::int64 length)>& opened, const MonoBlock& consume);

// Renders "filePath" through "keyframes" into the new WAV "outputFilePath";
// answers {"durationSec", "contentType", "filePath"} or an error envelope. The
// output never replaces a file, also not one that appeared during the render.
juce::var renderTimeWarp(const juce::var& params, juce::AudioFormatManager& formats, const CancelCheck& cancel);
} // namespace tarnvelle::timewarp
