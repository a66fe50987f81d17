#pragma once

#include "audioengine/engine/AudioFileOpener.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <functional>
#include <map>
#include <optional>

namespace audioengine
{
class Engine;

// Which file a path named at one moment: the same path holding other bytes
// (rewritten, or another file moved over it) has another identity, even
// within the same second and at the same size.
struct AudioFileIdentity
{
    juce::uint64 device = 0, inode = 0;
    juce::int64 size = -1, modifiedNs = 0, changedNs = 0;

    bool operator== (const AudioFileIdentity&) const = default;

    // Looked at without opening (links followed); none for a missing path or a folder.
    static std::optional<AudioFileIdentity> of (const juce::File&);
};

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
    // The file these facts were read from, taken before it was read: a
    // caller that acts on them later checks that the path still names it.
    std::optional<AudioFileIdentity> identity;
};

// Facts of audio files, read once and kept until the file's identity
// changes (a replaced or just-recorded file is read afresh):
// the header's, the frames present, and the verdict of
// AudioFileOpener::checkContent on the samples (for files whose samples can
// be unsound, that decodes the whole file once). Safe from any thread.
class AudioFileInfoCache
{
public:
    explicit AudioFileInfoCache (juce::AudioFormatManager&);

    // A cancel ends the look at the samples early; what it found then is
    // answered (its reason "cancelled") but not kept.
    AudioFileInfo getInfo (const juce::File&, const std::function<bool()>& cancelled = {});
    void clear();

private:
    struct Entry { AudioFileIdentity identity; AudioFileInfo info; };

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
