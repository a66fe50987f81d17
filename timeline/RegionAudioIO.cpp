/*
 * Opens slices of audio files for reading and creates the folders, files and writers that receive
 * results. SliceReader settles its start, frame count and refusal text once, in its constructor;
 * later reads only add a position to that start. On the output side a private folder, an
 * exclusively created file and a WAV writer can be chained, each reporting failure by an empty or
 * null result.
 */
#include "timeline/RegionAudioIO.h"

#include "audioengine/engine/AudioFileOpener.h"
#include "engine/AudioFormats.h"

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvelle::regionaudio
{
std::unique_ptr<juce::AudioFormatManager> makeFormatManager()
{
    auto formats = std::make_unique<juce::AudioFormatManager>();
    registerTarnvelleAudioFormats(*formats, true);
    return formats;
}

bool readFrames(juce::AudioFormatReader& reader, juce::AudioBuffer<float>& block, int destStart, juce::int64 fileStart,
                int frames)
{
    // A zero or negative count succeeds without touching the block, so a caller's last, empty step
    // needs no special case.
    if (frames <= 0)
        return true;
    for (int ch = 0; ch < block.getNumChannels(); ++ch)
        block.clear(ch, destStart, frames);
    // A mono file fills one channel; the reader pads past its end with silence.
    return reader.read(&block, destStart, frames, fileStart, true, block.getNumChannels() > 1);
}

SliceReader::SliceReader(juce::AudioFormatManager& formats, const juce::File& file, double offsetSeconds,
                         double lengthSeconds)
{
    auto opened = audioengine::AudioFileOpener::open(formats, file);
    reader = std::move(opened.reader);
    if (reader == nullptr)
    {
        refusal = unreadableSourceText(file, opened.reason);
        return;
    }
    sampleRate = reader->sampleRate;
    total = reader->lengthInSamples;
    channels = juce::jmax(1, (int) reader->numChannels);

    // At 44,100 Hz an offset of 0.5 s starts at frame 22,050. In a file of 60,000 frames that
    // leaves 37,950, so a length of 1 s is cut from 44,100 to 37,950 frames.
    auto first = (juce::int64) std::floor(sampleRate * offsetSeconds);
    juce::int64 remaining = total;
    if (first >= 0)
    {
        first = juce::jmin(first, total);
        remaining = total - first;
    }
    else
    {
        // The part before zero is not taken off the length: offset -0.5 s with length 1 s still
        // asks for a full second from frame 0.
        first = 0;
    }
    const auto wanted = std::ceil(sampleRate * lengthSeconds);
    start = first;
    // The finite test comes before the cast because converting an infinite or NaN double to an
    // integer is undefined.
    count = wanted <= 0.0 || ! std::isfinite(wanted) ? 1 : juce::jmin((juce::int64) wanted, remaining);
}

juce::String unreadableSourceText(const juce::File& file, const juce::String& reason)
{
    return "\"" + file.getFullPathName() + "\" " + (reason.isNotEmpty() ? reason : juce::String("cannot be read"));
}

bool SliceReader::read(juce::AudioBuffer<float>& block, juce::int64 position, int frames)
{
    if (reader == nullptr)
        return false;
    return readFrames(*reader, block, 0, start + position, frames);
}

namespace
{
bool isPrivateFolder(const juce::File& folder)
{
    // lstat describes the entry itself, so a link to a folder fails the S_ISDIR test; the 0077
    // mask rejects permissions for group or others.
    struct stat info {};
    if (lstat(folder.getFullPathName().toRawUTF8(), &info) != 0)
        return false;
    return S_ISDIR(info.st_mode) && info.st_uid == getuid() && (info.st_mode & 0077) == 0;
}

bool makePrivateFolder(const juce::File& folder)
{
    // An existing folder is no failure here, but it must pass the same check as a new one.
    if (mkdir(folder.getFullPathName().toRawUTF8(), 0700) != 0 && errno != EEXIST)
        return false;
    return isPrivateFolder(folder);
}
} // namespace

juce::File privateTempFolder(const juce::String& name)
{
    const auto temp = juce::File::getSpecialLocation(juce::File::tempDirectory);
    auto folder = temp.getChildFile(name);
    if (makePrivateFolder(folder))
        return folder;
    folder = temp.getChildFile(name + "-" + juce::String((int) getuid()));
    if (makePrivateFolder(folder))
        return folder;
    return {};
}

std::unique_ptr<CheckedFileOutputStream> createExclusive(const juce::File& file)
{
    const int fd = ::open(file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    return std::make_unique<CheckedFileOutputStream>(fd, file);
}

std::unique_ptr<juce::AudioFormatWriter> createWavWriter(std::unique_ptr<juce::OutputStream> stream, double sampleRate,
                                                         int channels)
{
    if (stream == nullptr)
        return nullptr;
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(stream.get(), sampleRate, (unsigned int) juce::jmax(1, channels), 24, {}, 0));
    // Ownership moves only on success; when no writer was made, the unique_ptr still deletes the
    // stream.
    if (writer != nullptr)
        stream.release(); // the writer owns it now
    return writer;
}

std::unique_ptr<juce::AudioFormatWriter> createWavWriter(juce::OutputStream& stream, double sampleRate, int channels)
{
    // The writer owns just the wrapper, so the caller's stream must outlive the writer.
    return createWavWriter(std::make_unique<BorrowedOutputStream>(stream), sampleRate, channels);
}

juce::String jsonText(const juce::var& value)
{
    return juce::JSON::toString(value, false, 15);
}

juce::String replaceWithJson(const juce::File& file, const juce::var& value)
{
    if (const auto made = file.getParentDirectory().createDirectory(); made.failed())
        return made.getErrorMessage();
    return filewrite::replaceFileWithText(file, jsonText(value), "\r\n");
}
} // namespace tarnvelle::regionaudio
