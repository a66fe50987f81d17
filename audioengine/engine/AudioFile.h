#pragma once

#include "audioengine/engine/AudioFileOpener.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <map>

namespace audioengine
{
class Engine;

struct AudioFileInfo
{
    juce::int64 lengthInSamples = 0;
    double sampleRate = 0;
    int numChannels = 0;
    double lengthInSeconds = 0;
    bool isValid = false;
    // Why the file is no audio to play (AudioFileOpener's words): what
    // opening it found, or what its samples hold (badSamples). A valid
    // file's samples may still be unsound.
    AudioFileOpener::Problem problem = AudioFileOpener::Problem::missing;
    juce::String reason;
};

// Facts of audio files, read once and kept until the file's modification
// time or size changes (a replaced or just-recorded file is read afresh):
// the header's, the frames present, and the verdict of
// AudioFileOpener::checkContent on the samples (for files whose samples can
// be unsound, that decodes the whole file once). Safe from any thread.
class AudioFileInfoCache
{
public:
    explicit AudioFileInfoCache (juce::AudioFormatManager&);

    AudioFileInfo getInfo (const juce::File&);
    void clear();

private:
    struct Entry { juce::Time modified; juce::int64 size = -1; AudioFileInfo info; };

    juce::AudioFormatManager& formats;
    juce::CriticalSection lock;
    std::map<juce::String, Entry> entries;
};

// One audio file as the engine sees it.
class AudioFile
{
public:
    AudioFile (Engine&, const juce::File&);

    const juce::File& getFile() const { return file; }
    AudioFileInfo getInfo() const;
    bool isValid() const { return getInfo().isValid; }

private:
    Engine& engine;
    juce::File file;
};
} // namespace audioengine
