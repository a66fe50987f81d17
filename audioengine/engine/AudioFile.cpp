#include "audioengine/engine/AudioFile.h"
#include "audioengine/engine/Engine.h"

#include <sys/stat.h>

namespace audioengine
{
std::optional<AudioFileIdentity> AudioFileIdentity::of (const juce::File& file)
{
    struct stat info {};

    if (file.getFullPathName().isEmpty() || ::stat (file.getFullPathName().toRawUTF8(), &info) != 0 || S_ISDIR (info.st_mode))
        return std::nullopt;

    AudioFileIdentity identity;
    identity.device = (juce::uint64) info.st_dev;
    identity.inode = (juce::uint64) info.st_ino;
    identity.size = (juce::int64) info.st_size;
    identity.modifiedNs = (juce::int64) info.st_mtim.tv_sec * 1000000000 + (juce::int64) info.st_mtim.tv_nsec;
    identity.changedNs = (juce::int64) info.st_ctim.tv_sec * 1000000000 + (juce::int64) info.st_ctim.tv_nsec;
    return identity;
}

AudioFileInfoCache::AudioFileInfoCache (juce::AudioFormatManager& f) : formats (f) {}

AudioFileInfo AudioFileInfoCache::getInfo (const juce::File& file, const std::function<bool()>& cancelled)
{
    const auto identity = AudioFileIdentity::of (file);

    if (! identity)
        return {};

    auto key = file.getFullPathName();

    {
        const juce::ScopedLock sl (lock);
        auto it = entries.find (key);

        if (it != entries.end() && it->second.identity == *identity)
            return it->second.info;
    }

    AudioFileInfo info;
    info.identity = identity;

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

        if (auto unsound = AudioFileOpener::checkContent (*opened.reader, cancelled); unsound.isNotEmpty())
        {
            info.problem = AudioFileOpener::Problem::badSamples;
            info.reason = unsound;

            if (cancelled && cancelled())
                return info;
        }
    }

    const juce::ScopedLock sl (lock);
    entries[key] = { *identity, info };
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
