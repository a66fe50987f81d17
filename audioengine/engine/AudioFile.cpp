/*
 * Answers what an audio file holds, from a cache keyed by full path and checked against
 * modification time and size. AudioFile keeps no facts itself and asks the engine's shared cache
 * on each call.
 */
#include "audioengine/engine/AudioFile.h"
#include "audioengine/engine/Engine.h"

namespace audioengine
{
AudioFileInfoCache::AudioFileInfoCache (juce::AudioFormatManager& f) : formats (f) {}

AudioFileInfo AudioFileInfoCache::getInfo (const juce::File& file)
{
    if (! file.existsAsFile())
        return {};

    // Taken before decoding, so a file that changes meanwhile no longer matches its entry and is
    // read again.
    auto modified = file.getLastModificationTime();
    auto size = file.getSize();
    auto key = file.getFullPathName();

    {
        // Held only for the lookup and later the store, so a long decode blocks no other thread;
        // two threads may read the same file at once.
        const juce::ScopedLock sl (lock);
        auto it = entries.find (key);

        if (it != entries.end() && it->second.modified == modified && it->second.size == size)
            return it->second.info;
    }

    AudioFileInfo info;

    // The length is what the file holds, and a file that is no regular file
    // or no playable audio is no valid audio file.
    auto opened = AudioFileOpener::open (formats, file);
    info.problem = opened.problem;
    info.reason = opened.reason;

    if (opened)
    {
        info.lengthInSamples = opened.reader->lengthInSamples;
        info.sampleRate = opened.reader->sampleRate;
        info.numChannels = (int) opened.reader->numChannels;
        info.lengthInSeconds = (double) info.lengthInSamples / info.sampleRate;
        info.isValid = true;

        if (auto unsound = AudioFileOpener::checkContent (*opened.reader); unsound.isNotEmpty())
        {
            // isValid stays true here, so callers that care about unsound samples must look at
            // problem too.
            info.problem = AudioFileOpener::Problem::badSamples;
            info.reason = unsound;
        }
    }

    const juce::ScopedLock sl (lock);
    // Failed opens are kept as well, and a stale entry is overwritten.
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
