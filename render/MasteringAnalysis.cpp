#include "render/MasteringAnalysis.h"

#include "audioengine/engine/AudioFileOpener.h"
#include "engine/AudioFormats.h"
#include "platform/RegularFileInputStream.h"
#include "render/TruePeakMeter.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <ebur128.h>
#include <openssl/evp.h>

#include <cmath>
#include <memory>

namespace tarnvelle
{
namespace
{
// Frames decoded and handed to libebur128 at once: large blocks keep the
// per-call work of the reader and the meter small; a cancel still takes
// effect within a fraction of a second of audio.
constexpr int blockFrames = 32768;

juce::var errorObject(const juce::String& message)
{
    auto object = std::make_unique<juce::DynamicObject>();
    object->setProperty("error", message);
    return juce::var(object.release());
}

// SHA-256 of the whole file as 64 lower-case hexadecimal digits; empty when
// unreadable or cancelled (checked between 1 MiB reads).
juce::String sha256Of(const juce::File& file, const std::atomic<bool>& cancel)
{
    // Never a blocking open: a pipe swapped in for the file is not read.
    RegularFileInputStream in(file);
    if (! in.openedOk())
        return {};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (context == nullptr || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return {};
    juce::HeapBlock<char> buffer(1 << 20);
    for (;;)
    {
        if (cancel.load(std::memory_order_relaxed))
            return {};
        const int n = in.read(buffer.get(), 1 << 20);
        if (n < 0)
            return {};
        if (n == 0)
            break;
        EVP_DigestUpdate(context.get(), buffer.get(), (size_t) n);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
        return {};
    return juce::String::toHexString(digest, (int) length, 0);
}

juce::var decibelsOrNull(double value, double factor)
{
    return value > 0.0 && std::isfinite(value) ? juce::var(factor * std::log10(value)) : juce::var();
}

struct StateDeleter
{
    void operator()(ebur128_state* state) const
    {
        if (state != nullptr)
            ebur128_destroy(&state);
    }
};
using StatePtr = std::unique_ptr<ebur128_state, StateDeleter>;
} // namespace

juce::var analyseMasteringFile(const juce::File& file, const std::atomic<bool>* cancelFlag, const juce::String& expectedSha256)
{
    jassert(cancelFlag != nullptr);
    if (! file.exists())
        return errorObject("Audio file is missing");
    // A named pipe would hold this lane (and every job behind it) until a
    // writer came; only a regular file is read.
    if (const auto kind = RegularFileInputStream::kindOf(file); kind != RegularFileInputStream::Kind::regular)
        return errorObject(RegularFileInputStream::notRegularMessage(file.getFullPathName(), kind));

    // One thread, one pass over the audio: each decoded block feeds the
    // sample statistics, libebur128's gated loudness and the oversampled true
    // peak (libebur128's own interpolator, both channels at once, where the
    // library takes one sample of one channel at a time).
    // Size and time are taken before the first digest: a change while it
    // reads is caught at the end as well.
    const auto size = file.getSize();
    const auto modified = file.getLastModificationTime();
    // A file that is not the expected one is reported as such before a cancel,
    // so only a digest nobody compares is abandoned half-way.
    std::atomic<bool> neverCancelled { false };
    const auto before = sha256Of(file, expectedSha256.isEmpty() ? *cancelFlag : neverCancelled);
    if (expectedSha256.isNotEmpty() && before != expectedSha256)
        return errorObject("Saved audio file changed since export");
    if (cancelFlag->load())
        return errorObject("Mastering analysis cancelled");

    juce::AudioFormatManager formats;
    registerTarnvelleAudioFormats(formats, true);
    // Opened as every reader of a clip opens its file: as long as the frames
    // it holds, whatever its header claims.
    auto opened = audioengine::AudioFileOpener::open(formats, file);
    if (opened.problem == audioengine::AudioFileOpener::Problem::notRegular)
        return errorObject("\"" + file.getFullPathName() + "\" " + opened.reason + ".");
    if (opened.problem == audioengine::AudioFileOpener::Problem::undecodable)
        return errorObject("Audio file could not be decoded");
    if (! opened)
        return errorObject("Unsupported audio sample rate or empty file");
    auto reader = std::move(opened.reader);

    const int channels = (int) reader->numChannels;
    if (channels != 1 && channels != 2)
        return errorObject("Mastering analysis supports mono and stereo only; channel layout is unsupported");
    const double rate = reader->sampleRate;
    const juce::int64 frames = reader->lengthInSamples;
    const int bitDepth = (int) reader->bitsPerSample;
    if (! (rate >= 8000.0 && rate <= 192000.0) || frames < 1)
        return errorObject("Unsupported audio sample rate or empty file");

    // An integer file cannot hold +1.0: its largest code lies one step below,
    // so a sample counts as clipped from half a step under that code on
    // (either rail); a floating-point file counts from 1.0.
    const double clipFrom = reader->usesFloatingPointData || bitDepth < 2 || bitDepth > 32
                                ? 1.0
                                : 1.0 - 1.5 * std::ldexp(1.0, 1 - bitDepth);

    StatePtr state(ebur128_init((unsigned int) channels, (unsigned long) rate, EBUR128_MODE_I | EBUR128_MODE_HISTOGRAM));
    if (state == nullptr)
        return errorObject("Could not initialise mastering measurement");
    TruePeakMeter truePeakMeter(rate, channels);

    juce::AudioBuffer<float> buffer(channels, blockFrames);
    std::vector<float> interleaved((size_t) (channels * blockFrames), 0.0f);
    double samplePeak = 0.0, sumOfSquares = 0.0;
    juce::int64 clipped = 0;
    for (juce::int64 start = 0; start < frames; start += blockFrames)
    {
        if (cancelFlag->load())
            return errorObject("Mastering analysis cancelled");
        const int n = (int) std::min<juce::int64>(blockFrames, frames - start);
        if (! reader->read(&buffer, 0, n, start, true, channels == 2))
            return errorObject("Audio file read failed");

        // The sum runs frame by frame, channel by channel, in double.
        const float* left = buffer.getReadPointer(0);
        const float* right = buffer.getReadPointer(channels - 1);
        float* out = interleaved.data();
        for (int i = 0; i < n; ++i)
        {
            for (int ch = 0; ch < channels; ++ch)
            {
                const float sample = ch == 0 ? left[i] : right[i];
                if (! std::isfinite(sample))
                    return errorObject("Audio contains nonfinite samples");
                *out++ = sample;
                const double magnitude = std::abs((double) sample);
                samplePeak = std::max(samplePeak, magnitude);
                sumOfSquares += magnitude * magnitude;
                if (magnitude >= clipFrom)
                    ++clipped;
            }
        }
        if (ebur128_add_frames_float(state.get(), interleaved.data(), (size_t) n) != EBUR128_SUCCESS)
            return errorObject("Mastering measurement failed");
        truePeakMeter.add(buffer.getArrayOfReadPointers(), n);
    }
    reader.reset();
    // Noise from bytes that are no audio is refused, as an import refuses it,
    // and never answered as a level far above anything a format can hold.
    if (samplePeak > (double) audioengine::AudioFileOpener::sampleBound)
        return errorObject("Audio decodes to samples beyond 16 times full scale, which is not audio");

    if (file.getSize() != size || file.getLastModificationTime() != modified)
        return errorObject("Audio file changed during analysis");
    // A cancel while the last digest reads abandons it: that is no change.
    const auto after = sha256Of(file, *cancelFlag);
    if (after.isEmpty() && cancelFlag->load())
        return errorObject("Mastering analysis cancelled");
    if (after != before)
        return errorObject("Audio file changed during analysis");

    double loudness = -std::numeric_limits<double>::infinity();
    if (ebur128_loudness_global(state.get(), &loudness) != EBUR128_SUCCESS)
        return errorObject("Integrated loudness unavailable");
    // As libebur128 answers it: never below the sample peak.
    const double truePeak = std::max(truePeakMeter.getPeak(), samplePeak);

    auto result = std::make_unique<juce::DynamicObject>();
    result->setProperty("sha256", before);
    result->setProperty("method", "libebur128-1.2.6 / BS.1770 gated integrated loudness / oversampled true peak");
    result->setProperty("integratedLufs", std::isfinite(loudness) ? juce::var(loudness) : juce::var());
    result->setProperty("truePeakDbtp", decibelsOrNull(truePeak, 20.0));
    result->setProperty("samplePeakDbfs", decibelsOrNull(samplePeak, 20.0));
    result->setProperty("rmsDbfs", decibelsOrNull(sumOfSquares / ((double) frames * channels), 10.0));
    result->setProperty("sampleRate", rate);
    result->setProperty("channels", channels);
    result->setProperty("bitDepth", bitDepth);
    result->setProperty("frames", frames);
    result->setProperty("durationSeconds", (double) frames / rate);
    result->setProperty("clippedSampleCount", clipped);
    return juce::var(result.release());
}
} // namespace tarnvelle
