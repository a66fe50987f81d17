#include "audioengine/engine/AudioFileOpener.h"
#include "audioengine/engine/MappedReaderAccess.h"

#include <FLAC/stream_decoder.h>

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace audioengine
{
namespace
{
using Problem = AudioFileOpener::Problem;

juce::String kindOfMode (mode_t mode)
{
    if (S_ISDIR (mode))  return "is a folder, not a regular file";
    if (S_ISFIFO (mode)) return "is a named pipe, not a regular file";
    if (S_ISCHR (mode) || S_ISBLK (mode)) return "is a device, not a regular file";
    if (S_ISSOCK (mode)) return "is a socket, not a regular file";
    return "cannot be opened as a regular file";
}

bool isPcmContainer (const juce::String& formatName)
{
    return formatName == "WAV file" || formatName == "AIFF file";
}

juce::String rateText (double rate)
{
    if (std::isfinite (rate) && std::abs (rate) < 1.0e15 && rate == std::round (rate))
        return juce::String ((juce::int64) rate) + " Hz";
    return juce::String (rate) + " Hz";
}

// A stream's place in a file open on a descriptor whose length was taken
// when it was opened. Exhausted also where a read found nothing: the
// framework skips and scans "until exhausted", and a file cut short since it
// was opened would otherwise hold such a loop for good.
template <typename Stream>
class DescriptorPlace : public Stream
{
public:
    template <typename... StreamArguments>
    DescriptorPlace (int fd, juce::int64 size, StreamArguments&&... arguments)
        : Stream (std::forward<StreamArguments> (arguments)...), descriptor (fd), length (size) {}

    juce::int64 getTotalLength() override { return length; }
    bool isExhausted() override { return position >= length || position == endFound; }
    juce::int64 getPosition() override { return position; }

    bool setPosition (juce::int64 newPosition) override
    {
        if (newPosition < 0)
            return false;
        position = newPosition;
        return true;
    }

protected:
    // What a read of the descriptor returned, as the stream's read answers:
    // a failed read reads nothing, as the framework's file stream does.
    int landed (ssize_t bytesRead) noexcept
    {
        if (bytesRead <= 0)
        {
            endFound = position;
            return 0;
        }
        position += (juce::int64) bytesRead;
        return (int) bytesRead;
    }

    int descriptor;
    juce::int64 length, position = 0, endFound = -1;
};

// A decoder's stream over a descriptor of its own: nothing opens the file by
// name again. It reads where it stands, as the framework's file stream does
// (the descriptor's offset shows how far a decoder has got).
class DescriptorInputStream : public DescriptorPlace<juce::InputStream>
{
public:
    DescriptorInputStream (int fd, juce::int64 size) : DescriptorPlace (fd, size) {}
    ~DescriptorInputStream() override
    {
        if (descriptor >= 0)
            ::close (descriptor);
    }

    int read (void* destination, int maxBytes) override
    {
        if (descriptor < 0 || maxBytes <= 0)
            return 0;

        if (offset != position)
        {
            if (::lseek (descriptor, (off_t) position, SEEK_SET) < 0)
                return landed (-1);
            offset = position;
        }

        for (;;)
        {
            const auto n = ::read (descriptor, destination, (size_t) maxBytes);

            if (n < 0 && errno == EINTR)
                continue;
            const auto bytes = landed (n);
            offset = position;
            return bytes;
        }
    }

private:
    juce::int64 offset = -1;
};

// The header of a file already open, parsed by the framework's mapped
// readers (which take only a file stream) through the descriptor itself:
// reads and length both come from that descriptor, never from a path looked
// up again, so nothing done to a descriptor number meanwhile can make them
// disagree. It reads with pread and leaves the descriptor's offset where it
// was. The stream names no file: the reader made from it maps nothing.
class DescriptorHeaderStream : public DescriptorPlace<juce::FileInputStream>
{
public:
    DescriptorHeaderStream (int fd, juce::int64 size) : DescriptorPlace (fd, size, juce::File()) {}

    int read (void* destination, int maxBytes) override
    {
        if (maxBytes <= 0)
            return 0;

        for (;;)
        {
            const auto n = ::pread (descriptor, destination, (size_t) maxBytes, (off_t) position);

            if (n < 0 && errno == EINTR)
                continue;
            return landed (n);
        }
    }
};

// Whether a FLAC stream holds at least one audio frame that decodes: its
// header alone claims a length, and the framework's reader plays a file of
// nothing but a header as that long a silence.
class FlacFrameProbe
{
public:
    explicit FlacFrameProbe (juce::InputStream& s) : in (s) {}

    bool decodesAFrame()
    {
        auto* decoder = FLAC__stream_decoder_new();

        if (decoder == nullptr)
            return false;

        const auto formerPosition = in.getPosition();
        in.setPosition (0);

        bool decoded = false;

        if (FLAC__stream_decoder_init_stream (decoder, read, seek, tell, length, eof, write, nullptr, error, this)
            == FLAC__STREAM_DECODER_INIT_STATUS_OK)
        {
            // A frame at a time until one decodes or the stream ends or fails.
            while (! framed && ! failed)
            {
                if (! FLAC__stream_decoder_process_single (decoder))
                    break;

                const auto state = FLAC__stream_decoder_get_state (decoder);

                if (state == FLAC__STREAM_DECODER_END_OF_STREAM || state == FLAC__STREAM_DECODER_ABORTED)
                    break;
            }

            decoded = framed && ! failed;
            FLAC__stream_decoder_finish (decoder);
        }

        FLAC__stream_decoder_delete (decoder);
        in.setPosition (formerPosition);
        return decoded;
    }

private:
    juce::InputStream& in;
    bool framed = false, failed = false;

    static FlacFrameProbe& of (void* data) { return *static_cast<FlacFrameProbe*> (data); }

    static FLAC__StreamDecoderReadStatus read (const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes, void* data)
    {
        auto& self = of (data);

        if (*bytes == 0)
            return FLAC__STREAM_DECODER_READ_STATUS_ABORT;

        const auto got = self.in.read (buffer, (int) std::min<size_t> (*bytes, 1 << 20));
        *bytes = (size_t) std::max (0, got);
        return got > 0 ? FLAC__STREAM_DECODER_READ_STATUS_CONTINUE : FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    }

    static FLAC__StreamDecoderSeekStatus seek (const FLAC__StreamDecoder*, FLAC__uint64 offset, void* data)
    {
        return of (data).in.setPosition ((juce::int64) offset) ? FLAC__STREAM_DECODER_SEEK_STATUS_OK
                                                               : FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
    }

    static FLAC__StreamDecoderTellStatus tell (const FLAC__StreamDecoder*, FLAC__uint64* offset, void* data)
    {
        *offset = (FLAC__uint64) of (data).in.getPosition();
        return FLAC__STREAM_DECODER_TELL_STATUS_OK;
    }

    static FLAC__StreamDecoderLengthStatus length (const FLAC__StreamDecoder*, FLAC__uint64* size, void* data)
    {
        *size = (FLAC__uint64) std::max<juce::int64> (0, of (data).in.getTotalLength());
        return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
    }

    static FLAC__bool eof (const FLAC__StreamDecoder*, void* data)
    {
        return of (data).in.isExhausted();
    }

    static FLAC__StreamDecoderWriteStatus write (const FLAC__StreamDecoder*, const FLAC__Frame* frame, const FLAC__int32* const[],
                                                 void* data)
    {
        if (frame != nullptr && frame->header.blocksize > 0)
            of (data).framed = true;
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }

    static void error (const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* data)
    {
        // A lost sync before the first frame is no frame either.
        if (! of (data).framed)
            of (data).failed = true;
    }
};
} // namespace

//==============================================================================
AudioFileOpener::RegularFile::RegularFile (const juce::File& file)
{
    const auto path = file.getFullPathName();

    if (path.isEmpty())
    {
        reason = "does not exist";
        return;
    }

    // Looked at before opening: opening a device can have effects of its own.
    struct stat info {};

    if (::stat (path.toRawUTF8(), &info) != 0)
    {
        reason = (errno == ENOENT || errno == ENOTDIR) ? "does not exist" : "cannot be opened as a regular file";
        problem = (errno == ENOENT || errno == ENOTDIR) ? Problem::missing : Problem::notRegular;
        return;
    }

    if (! S_ISREG (info.st_mode))
    {
        problem = S_ISDIR (info.st_mode) ? Problem::missing : Problem::notRegular;
        reason = kindOfMode (info.st_mode);
        return;
    }

    // Never blocks: on a regular file O_NONBLOCK changes nothing, and a pipe
    // swapped in since the look above opens at once and is refused below.
    const int fd = ::open (path.toRawUTF8(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);

    if (fd < 0)
    {
        problem = errno == ENOENT ? Problem::missing : Problem::notRegular;
        reason = errno == ENOENT ? "does not exist" : "cannot be opened as a regular file";
        return;
    }

    if (::fstat (fd, &info) != 0 || ! S_ISREG (info.st_mode))
    {
        problem = Problem::notRegular;
        reason = kindOfMode (info.st_mode);
        ::close (fd);
        return;
    }

    descriptor = fd;
    problem = Problem::none;
    size = (juce::int64) info.st_size;
}

AudioFileOpener::RegularFile::~RegularFile()
{
    if (descriptor >= 0)
        ::close (descriptor);
}

std::unique_ptr<juce::MemoryMappedAudioFormatReader> AudioFileOpener::RegularFile::readHeader (juce::AudioFormat& format) const
{
    if (descriptor < 0)
        return {};

    return std::unique_ptr<juce::MemoryMappedAudioFormatReader> (
        format.createMemoryMappedReader (new DescriptorHeaderStream (descriptor, size)));
}

int AudioFileOpener::RegularFile::release() noexcept
{
    return std::exchange (descriptor, -1);
}

//==============================================================================
juce::String AudioFileOpener::refusalText (const juce::String& noun, Problem problem, const juce::String& reason,
                                           const juce::String& path)
{
    switch (problem)
    {
        case Problem::missing:     return noun + " file does not exist: " + path;
        case Problem::notRegular:  return "\"" + path + "\" " + reason + ".";
        case Problem::undecodable: return noun + " audio decoder could not open: " + path;
        default:                   return noun + " file " + reason + ": " + path;
    }
}

AudioFileOpener::Result AudioFileOpener::open (juce::AudioFormatManager& formats, const juce::File& file)
{
    RegularFile regular (file);

    if (! regular.isOpen())
        return { nullptr, regular.getProblem(), regular.getReason() };

    for (int i = 0; i < formats.getNumKnownFormats(); ++i)
    {
        auto* format = formats.getKnownFormat (i);

        if (! format->canHandleFile (file))
            continue;

        const auto fd = ::fcntl (regular.getDescriptor(), F_DUPFD_CLOEXEC, 0);

        if (fd < 0)
            break;

        std::unique_ptr<juce::AudioFormatReader> reader (
            format->createReaderFor (new DescriptorInputStream (fd, regular.getSize()), true));

        if (reader == nullptr)
            continue;

        // For formats whose frames lie plainly in the file the count ends
        // where the file ends; others keep the decoder's own count.
        auto present = reader->lengthInSamples;

        if (std::unique_ptr<juce::MemoryMappedAudioFormatReader> mapped { regular.readHeader (*format) })
        {
            const auto frameBytes = MappedReaderAccess::frameBytes (*mapped);
            const auto dataBytes = regular.getSize() - MappedReaderAccess::dataStart (*mapped);
            present = frameBytes > 0 ? juce::jlimit ((juce::int64) 0, present, dataBytes / frameBytes) : 0;
        }

        return finish (std::move (reader), present);
    }

    return { nullptr, Problem::undecodable, "cannot be decoded as audio" };
}

AudioFileOpener::Result AudioFileOpener::open (juce::AudioFormatManager& formats, std::unique_ptr<juce::InputStream> stream)
{
    if (stream == nullptr)
        return { nullptr, Problem::missing, "does not exist" };

    const auto bytes = stream->getTotalLength();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (std::move (stream)));

    if (reader == nullptr)
        return { nullptr, Problem::undecodable, "cannot be decoded as audio" };

    // The frames' bytes cannot outnumber the stream's.
    auto present = reader->lengthInSamples;
    const auto frameBytes = (juce::int64) reader->numChannels * (juce::int64) (reader->bitsPerSample / 8);

    if (isPcmContainer (reader->getFormatName()) && frameBytes > 0 && bytes >= 0)
        present = juce::jmin (present, bytes / frameBytes);

    return finish (std::move (reader), present);
}

AudioFileOpener::Result AudioFileOpener::finish (std::unique_ptr<juce::AudioFormatReader> reader, juce::int64 framesPresent)
{
    if (reader->numChannels < 1)
        return { nullptr, Problem::noChannels, "holds no audio channel" };

    const auto rate = reader->sampleRate;

    if (! (rate >= minimumSampleRate && rate <= maximumSampleRate))
        return { nullptr, Problem::sampleRate,
                 "has a sample rate of " + rateText (rate) + ", outside the 8 kHz to 768 kHz that can be played" };

    if (framesPresent < 1)
        return { nullptr, Problem::noFrames, "holds no audio" };

    // Every read past this is silence, whatever the header claimed.
    reader->lengthInSamples = framesPresent;

    if (! decodesAFrame (*reader))
        return { nullptr, Problem::noFrames, "holds no decodable audio frames" };

    return { std::move (reader), Problem::none, {} };
}

bool AudioFileOpener::decodesAFrame (juce::AudioFormatReader& reader)
{
    const auto format = reader.getFormatName();

    // Plain frames are there when their bytes are.
    if (isPcmContainer (format))
        return true;

    // The framework's FLAC reader plays a header with no frame after it as
    // the silence the header claims.
    if (format == "FLAC file")
        return reader.input != nullptr && FlacFrameProbe (*reader.input).decodesAFrame();

    // Other decoders say so when their first frames fail.
    juce::AudioBuffer<float> first ((int) juce::jlimit (1u, 64u, reader.numChannels), 4096);
    return reader.read (&first, 0, (int) std::min<juce::int64> (4096, reader.lengthInSamples), 0, true, true);
}

juce::String AudioFileOpener::checkContent (juce::AudioFormatReader& reader, const std::function<bool()>& cancelled)
{
    // Integer samples cannot go beyond full scale nor be anything but a
    // number, and whether there are frames at all was known at open.
    if (! reader.usesFloatingPointData)
        return {};

    constexpr int block = 16384;
    const int channels = (int) juce::jlimit (1u, 64u, reader.numChannels);
    juce::AudioBuffer<float> buffer (channels, block);
    const auto length = reader.lengthInSamples;
    SampleCensus census;
    juce::int64 failedAt = -1;

    for (juce::int64 start = 0; start < length; start += block)
    {
        if (cancelled && cancelled())
            return "cancelled";

        const auto n = (int) std::min<juce::int64> (block, length - start);

        if (! reader.read (&buffer, 0, n, start, true, channels > 1))
        {
            failedAt = start;
            break;
        }

        census.add (buffer, n);
    }

    // A decoder's estimate of its length may run a frame or two past the
    // last one; a failure there only ends the audio early.
    const auto tolerated = (juce::int64) std::ceil (reader.sampleRate * 0.1);

    if (failedAt == 0)
        return "holds no decodable audio frames";
    if (failedAt > 0 && length - failedAt > tolerated)
        return "has frames that fail to decode after " + juce::String ((double) failedAt / reader.sampleRate, 2) + " s";
    return census.verdict();
}

void AudioFileOpener::SampleCensus::add (const juce::AudioBuffer<float>& buffer, int numSamples)
{
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
    {
        const auto* samples = buffer.getReadPointer (ch);

        for (int i = 0; i < numSamples; ++i)
        {
            const auto magnitude = std::abs (samples[i]);

            if (! std::isfinite (magnitude))
            {
                ++notFinite;
            }
            else if (magnitude > sampleBound)
            {
                ++beyond;
                largest = std::max (largest, magnitude);
            }
        }
    }
}

juce::String AudioFileOpener::SampleCensus::verdict() const
{
    if (beyond > 0)
        return "decodes to " + juce::String (beyond) + (beyond == 1 ? " sample" : " samples") + " beyond "
               + juce::String (sampleBound, 0) + " times full scale (up to " + juce::String (largest, 3, true)
               + "), which is not audio";
    if (notFinite > 0)
        return "holds " + juce::String (notFinite) + (notFinite == 1 ? " sample that is" : " samples that are")
               + " not a finite number (NaN or infinity)";
    return {};
}
} // namespace audioengine
