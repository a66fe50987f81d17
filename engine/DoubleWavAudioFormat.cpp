/*
 * Reads 64-bit float WAV files by letting libsndfile pull its bytes from a JUCE input stream
 * through five callbacks. createReaderFor opens the stream, checks the format libsndfile reports
 * and either hands stream and handle to a DoubleWavReader or gives both up. The reader then seeks,
 * reads interleaved floats and spreads them over the destination channels. The handle calls back
 * into the stream, so it has to be closed before the stream is deleted.
 */
#include "engine/DoubleWavAudioFormat.h"

#include <sndfile.h>

#include <vector>

namespace
{
// libsndfile reads from the framework's stream, so the reader works on the
// stream the one checked opener opened (never the path again).
sf_count_t lengthOf(void* user) { return (sf_count_t) static_cast<juce::InputStream*>(user)->getTotalLength(); }

sf_count_t seekTo(sf_count_t offset, int whence, void* user)
{
    auto* in = static_cast<juce::InputStream*>(user);
    auto target = (juce::int64) offset;
    if (whence == SEEK_CUR)
        target += in->getPosition();
    else if (whence == SEEK_END)
        target += in->getTotalLength();
    in->setPosition(target);
    // Reports where the stream really ended up, which may differ from the target if the stream
    // limits the position.
    return (sf_count_t) in->getPosition();
}

sf_count_t readInto(void* destination, sf_count_t count, void* user)
{
    auto* in = static_cast<juce::InputStream*>(user);
    sf_count_t done = 0;
    auto* bytes = static_cast<char*>(destination);
    while (done < count)
    {
        // A stream may return fewer bytes than asked, hence the loop. The cap of 1 MiB per read
        // keeps the count within int for large requests.
        const auto n = in->read(bytes + done, (int) juce::jmin<sf_count_t>(count - done, 1 << 20));
        if (n <= 0)
            break;
        done += n;
    }
    return done;
}

sf_count_t noWrite(const void*, sf_count_t, void*) { return 0; }
sf_count_t positionOf(void* user) { return (sf_count_t) static_cast<juce::InputStream*>(user)->getPosition(); }

bool isDoubleWav(const SF_INFO& info)
{
    const auto major = info.format & SF_FORMAT_TYPEMASK;
    return (major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64)
           && (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_DOUBLE;
}

class DoubleWavReader : public juce::AudioFormatReader
{
public:
    DoubleWavReader(juce::InputStream* stream, SNDFILE* opened, const SF_INFO& info)
        : juce::AudioFormatReader(stream, DoubleWavAudioFormat::formatName), file(opened)
    {
        sampleRate = info.samplerate;
        numChannels = (unsigned int) juce::jmax(0, info.channels);
        lengthInSamples = (juce::int64) info.frames;
        bitsPerSample = 64;
        // Tells callers that the int channel buffers hold 32-bit floats, which is what readSamples
        // writes despite the 64 bits stated above.
        usesFloatingPointData = true;
    }

    // Runs before the base class destructor deletes the stream, so the handle can still use it
    // while closing.
    ~DoubleWavReader() override { sf_close(file); }

    bool readSamples(int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer,
                     juce::int64 startSampleInFile, int numSamples) override
    {
        // Zeroes the part of the request past the file's end and shortens numSamples to what
        // remains; nothing may remain, which counts as success.
        clearSamplesBeyondAvailableLength(destChannels, numDestChannels, startOffsetInDestBuffer, startSampleInFile,
                                          numSamples, lengthInSamples);
        if (numSamples <= 0)
            return true;
        if (sf_seek(file, (sf_count_t) startSampleInFile, SEEK_SET) < 0)
            return false;

        const auto channels = (int) numChannels;
        interleaved.resize((size_t) numSamples * (size_t) juce::jmax(1, channels));
        // Counts frames, not single values, and converts the doubles to float on the way.
        const auto got = (int) sf_readf_float(file, interleaved.data(), numSamples);

        for (int ch = 0; ch < numDestChannels; ++ch)
        {
            auto* dest = destChannels[ch];
            if (dest == nullptr)
                continue;
            auto* out = reinterpret_cast<float*>(dest) + startOffsetInDestBuffer;
            if (ch >= channels)
            {
                juce::FloatVectorOperations::clear(out, numSamples);
                continue;
            }
            // Frames lie one after another: in a stereo file, frame 3 of channel 1 is at 3 * 2 + 1
            // = 7.
            for (int i = 0; i < got; ++i)
                out[i] = interleaved[(size_t) i * (size_t) channels + (size_t) ch];
            if (got < numSamples)
                juce::FloatVectorOperations::clear(out + got, numSamples - got);
        }
        // A short read is reported as a failure, although the missing frames were filled with
        // silence.
        return got == numSamples;
    }

private:
    SNDFILE* file;
    std::vector<float> interleaved;
};
} // namespace

DoubleWavAudioFormat::DoubleWavAudioFormat() : juce::AudioFormat(formatName, ".wav .wave .bwf") {}

juce::AudioFormatReader* DoubleWavAudioFormat::createReaderFor(juce::InputStream* sourceStream, bool deleteStreamIfOpeningFails)
{
    if (sourceStream == nullptr)
        return nullptr;

    static SF_VIRTUAL_IO io { lengthOf, seekTo, readInto, noWrite, positionOf };
    SF_INFO info {};
    sourceStream->setPosition(0);
    auto* opened = sf_open_virtual(&io, SFM_READ, &info, sourceStream);

    if (opened != nullptr && isDoubleWav(info) && info.channels > 0 && info.samplerate > 0)
        return new DoubleWavReader(sourceStream, opened, info);

    // Closed before the stream may be deleted, as closing can call back into it. If the flag is
    // false, the caller keeps the stream.
    if (opened != nullptr)
        sf_close(opened);
    if (deleteStreamIfOpeningFails)
        delete sourceStream;
    return nullptr;
}
