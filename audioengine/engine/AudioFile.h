#pragma once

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
};

// Header facts of audio files, read once and kept until the file's
// modification time or size changes (a replaced or just-recorded file is
// read afresh). Safe from any thread.
class AudioFileInfoCache
{
public:
    explicit AudioFileInfoCache (juce::AudioFormatManager&);

    AudioFileInfo getInfo (const juce::File&);
    void clear();

    // The frames the file really holds. A header's length is only a claim
    // (a 144-byte WAV may declare 4 GB of data): for formats that can be
    // mapped (WAV, AIFF) the count ends where the file ends; other formats
    // keep the reader's own count.
    static juce::int64 framesPresent (juce::AudioFormatManager&, const juce::File&, const juce::AudioFormatReader&);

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
