#include "audioengine/playback/graph/WavFileSource.h"
#include "audioengine/engine/AudioFileOpener.h"
#include "audioengine/engine/MappedReaderAccess.h"

#include <cerrno>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace audioengine
{
namespace
{
juce::int64 nanosecondsOf (const struct timespec& t)
{
    return (juce::int64) t.tv_sec * 1000000000 + (juce::int64) t.tv_nsec;
}

struct Layout
{
    WavFrameConverter converter;
    juce::int64 dataStart = 0, length = 0;
};

std::optional<Layout> layoutOf (const juce::MemoryMappedAudioFormatReader* reader)
{
    if (reader == nullptr || reader->getFormatName() != "WAV file" || reader->numChannels < 1 || reader->lengthInSamples <= 0)
        return std::nullopt;

    const auto bits = (int) reader->bitsPerSample;
    WavFrameConverter::Format f;

    if (bits == 16 && ! reader->usesFloatingPointData)       f = WavFrameConverter::Format::int16;
    else if (bits == 24 && ! reader->usesFloatingPointData)  f = WavFrameConverter::Format::int24;
    else if (bits == 32 && reader->usesFloatingPointData)    f = WavFrameConverter::Format::float32;
    else return std::nullopt;

    // The framework steps from frame to frame by the frame size and within a
    // frame by the sample size; only where the two agree is the layout plain.
    const auto channels = (int) reader->numChannels;

    if (MappedReaderAccess::frameBytes (*reader) != channels * bits / 8)
        return std::nullopt;

    return Layout { WavFrameConverter (f, channels), MappedReaderAccess::dataStart (*reader), reader->lengthInSamples };
}
} // namespace

std::shared_ptr<const WavFileSource> WavFileSource::open (const juce::File& file, juce::AudioFormatManager& formats)
{
    auto* format = formats.findFormatForFileExtension (file.getFileExtension());

    if (format == nullptr)
        return {};

    // Only a regular file, opened without blocking: a named pipe put in the
    // clip's place would otherwise hold the graph's builder for good.
    AudioFileOpener::RegularFile regular (file);

    if (! regular.isOpen())
        return {};

    // The framework parses the header of the file just opened, through its
    // descriptor; its mapped reader knows where the frames start without
    // mapping anything.
    std::unique_ptr<juce::MemoryMappedAudioFormatReader> header (regular.readHeader (*format));
    auto layout = layoutOf (header.get());

    if (! layout.has_value() || ! (header->sampleRate >= AudioFileOpener::minimumSampleRate
                                   && header->sampleRate <= AudioFileOpener::maximumSampleRate))
        return {};

    // A file shorter than its header says is left to the framework's
    // reader, which reads the frames there are.
    auto dataEnd = layout->dataStart + layout->length * layout->converter.getBytesPerFrame();

    if (regular.getSize() < dataEnd)
        return {};

    struct stat facts {};

    if (::fstat (regular.getDescriptor(), &facts) != 0)
        return {};

    std::shared_ptr<WavFileSource> source (new WavFileSource());
    source->device = (juce::uint64) facts.st_dev;
    source->inode = (juce::uint64) facts.st_ino;
    source->fileSize = (juce::int64) facts.st_size;
    source->modifiedNanoseconds = nanosecondsOf (facts.st_mtim);
    source->fd = regular.release();
    ::posix_fadvise (source->fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    source->converter = layout->converter;
    source->dataStart = layout->dataStart;
    source->length = layout->length;
    source->sampleRate = header->sampleRate;
    return source;
}

bool WavFileSource::stillReads (const juce::File& file) const
{
    struct stat facts {};

    return ::stat (file.getFullPathName().toRawUTF8(), &facts) == 0 && S_ISREG (facts.st_mode)
           && (juce::uint64) facts.st_dev == device && (juce::uint64) facts.st_ino == inode
           && (juce::int64) facts.st_size == fileSize && nanosecondsOf (facts.st_mtim) == modifiedNanoseconds;
}

WavFileSource::~WavFileSource()
{
    if (fd >= 0)
        ::close (fd);
}

int WavFileSource::readFrames (juce::int64 first, int count, char* into) const noexcept
{
    jassert (first >= 0 && count >= 0 && first + count <= length);
    const auto frameBytes = (size_t) converter.getBytesPerFrame();
    const auto wanted = (size_t) count * frameBytes;
    auto offset = (off_t) (dataStart + first * (juce::int64) frameBytes);
    size_t got = 0;

    while (got < wanted)
    {
        auto n = ::pread (fd, into + got, wanted - got, offset + (off_t) got);

        if (n < 0 && errno == EINTR)
            continue;

        if (n <= 0)
            break;

        got += (size_t) n;
    }

    return (int) (got / frameBytes);
}
} // namespace audioengine
