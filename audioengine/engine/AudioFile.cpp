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
        info.lengthInSamples = framesPresent (formats, file, *reader);
        info.sampleRate = reader->sampleRate;
        info.numChannels = (int) reader->numChannels;
        info.lengthInSeconds = reader->sampleRate > 0 ? (double) info.lengthInSamples / reader->sampleRate : 0.0;
        info.isValid = reader->sampleRate > 0;
    }

    const juce::ScopedLock sl (lock);
    entries[key] = { modified, size, info };
    return info;
}

juce::int64 AudioFileInfoCache::framesPresent (juce::AudioFormatManager& formats, const juce::File& file,
                                               const juce::AudioFormatReader& reader)
{
    const auto claimed = reader.lengthInSamples;
    if (claimed <= 0)
        return 0;

    for (int i = 0; i < formats.getNumKnownFormats(); ++i)
    {
        auto* format = formats.getKnownFormat (i);
        if (format->getFormatName() != reader.getFormatName())
            continue;

        // A mapping covers only bytes that exist, so its end is where the
        // data really ends; an empty range cannot be mapped at all, which
        // means no data byte lies inside the file. Mapping reads nothing
        // until the pages are touched.
        if (std::unique_ptr<juce::MemoryMappedAudioFormatReader> mapped { format->createMemoryMappedReader (file) })
            return mapped->mapEntireFile() ? juce::jlimit ((juce::int64) 0, claimed, mapped->getMappedSection().getEnd()) : 0;
        break;
    }
    return claimed;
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
