#include "audioengine/engine/AudioFile.h"
#include "audioengine/engine/Engine.h"

namespace audioengine
{
AudioFileInfoCache::AudioFileInfoCache (juce::AudioFormatManager& f) : formats (f) {}

AudioFileInfo AudioFileInfoCache::getInfo (const juce::File& file)
{
    if (! file.existsAsFile())
        return {};

    auto modified = file.getLastModificationTime();
    auto size = file.getSize();
    auto key = file.getFullPathName();

    {
        const juce::ScopedLock sl (lock);
        auto it = entries.find (key);

        if (it != entries.end() && it->second.modified == modified && it->second.size == size)
            return it->second.info;
    }

    AudioFileInfo info;

    if (std::unique_ptr<juce::AudioFormatReader> reader { formats.createReaderFor (file) })
    {
        info.lengthInSamples = reader->lengthInSamples;
        info.sampleRate = reader->sampleRate;
        info.numChannels = (int) reader->numChannels;
        info.lengthInSeconds = reader->sampleRate > 0 ? (double) reader->lengthInSamples / reader->sampleRate : 0.0;
        info.isValid = reader->sampleRate > 0;
    }

    const juce::ScopedLock sl (lock);
    entries[key] = { modified, size, info };
    return info;
}

void AudioFileInfoCache::clear()
{
    const juce::ScopedLock sl (lock);
    entries.clear();
}

AudioFile::AudioFile (Engine& e, const juce::File& f) : engine (e), file (f) {}

AudioFileInfo AudioFile::getInfo() const
{
    return engine.getAudioFileInfoCache().getInfo (file);
}
} // namespace audioengine
