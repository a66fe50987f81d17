#include "render/MasteringAnalysis.h"

#include "audioengine/engine/AudioFileOpener.h"
#include "engine/AudioFormats.h"
#include "platform/RegularFileInputStream.h"
#include "render/DecodedBlockRing.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <ebur128.h>
#include <openssl/evp.h>

#include <cmath>
#include <memory>
#include <system_error>
#include <thread>

namespace tarnvelle
{
namespace
{
constexpr int blockFrames = 4096;
// Decoded blocks in flight (4 MiB for stereo): slack enough that a measuring
// thread descheduled on a busy machine does not stall the others, and that
// the reader is done, and the closing digest under way, while the true-peak
// meters still work through what is queued.
constexpr int ringSlots = 128;

juce::var errorObject(const juce::String& message)
{
    auto object = std::make_unique<juce::DynamicObject>();
    object->setProperty("error", message);
    return juce::var(object.release());
}

// SHA-256 of the whole file as 64 lower-case hexadecimal digits; empty when
// unreadable or abandoned (checked between 1 MiB reads).
juce::String sha256Of(const juce::File& file, const std::atomic<bool>* abandon = nullptr)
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
        if (abandon != nullptr && abandon->load(std::memory_order_relaxed))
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

// The digest of the file as it is before decoding, hashed on its own thread
// while the file is decoded. Abandoned and joined when dropped.
class FirstDigest
{
public:
    explicit FirstDigest(const juce::File& file)
    {
        try
        {
            thread = std::thread([this, file] { hash(file); });
        }
        catch (const std::system_error&)
        {
            hash(file); // no thread to be had: hash it here, first, as before
        }
    }

    ~FirstDigest()
    {
        abandon = true;
        if (thread.joinable())
            thread.join();
    }

    bool isReady() const { return ready.load(std::memory_order_acquire); }

    const juce::String& wait()
    {
        if (thread.joinable())
            thread.join();
        return value;
    }

private:
    void hash(const juce::File& file)
    {
        try
        {
            value = sha256Of(file, &abandon);
        }
        catch (const std::bad_alloc&)
        {
            value = {};
        }
        ready.store(true, std::memory_order_release);
    }

    std::atomic<bool> abandon { false }, ready { false };
    juce::String value;
    std::thread thread;
};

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

// One libebur128 state fed from the ring on its own thread. The oversampled
// true peak is by far the dearest part and libebur128 computes it for each
// channel apart, so each channel gets a one-channel state (the same peak to
// the bit) and the gated loudness over all channels one more.
struct Meter
{
    StatePtr state;
    int channel = -1; // -1: every channel, interleaved
    bool failed = false;
    std::thread thread;
};

void feedBlocks(DecodedBlockRing& ring, int consumer, Meter& meter, int channels)
{
    std::vector<float> interleaved(meter.channel < 0 && channels > 1 ? (size_t) (channels * blockFrames) : 0);
    for (;;)
    {
        const auto block = ring.next(consumer);
        if (block.audio == nullptr)
            return;
        const float* frames = nullptr;
        if (! interleaved.empty())
        {
            for (int ch = 0; ch < channels; ++ch)
            {
                const float* source = block.audio->getReadPointer(ch);
                for (int i = 0; i < block.frames; ++i)
                    interleaved[(size_t) (i * channels + ch)] = source[i];
            }
            frames = interleaved.data();
        }
        else
        {
            frames = block.audio->getReadPointer(std::max(0, meter.channel));
        }
        if (ebur128_add_frames_float(meter.state.get(), frames, (size_t) block.frames) != EBUR128_SUCCESS)
        {
            meter.failed = true;
            ring.stop();
            return;
        }
        ring.release(consumer);
    }
}

void feed(DecodedBlockRing& ring, int consumer, Meter& meter, int channels)
{
    try
    {
        feedBlocks(ring, consumer, meter, channels);
    }
    catch (const std::bad_alloc&)
    {
        meter.failed = true;
        ring.stop();
    }
}

// Joins the measuring threads on every way out; stops the ring first so none waits for ever.
struct MeterThreads
{
    DecodedBlockRing& ring;
    std::vector<Meter>& meters;

    void joinAll()
    {
        for (auto& meter : meters)
            if (meter.thread.joinable())
                meter.thread.join();
    }

    ~MeterThreads()
    {
        ring.stop();
        joinAll();
    }
};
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

    // Size and time are taken before the first digest starts, as it now runs
    // beside the decode: a change at any point after this is caught at the end.
    const auto size = file.getSize();
    const auto modified = file.getLastModificationTime();
    FirstDigest digest(file);
    const bool checkDigest = expectedSha256.isNotEmpty();
    // A file that is not the expected one is reported as such before anything
    // decoding found, so every refusal waits for the digest when one is expected.
    auto refuse = [&](const juce::String& message) {
        if (checkDigest && digest.wait() != expectedSha256)
            return errorObject("Saved audio file changed since export");
        return errorObject(message);
    };

    juce::AudioFormatManager formats;
    registerTarnvelleAudioFormats(formats, true);
    // Opened as every reader of a clip opens its file: as long as the frames
    // it holds, whatever its header claims.
    auto opened = audioengine::AudioFileOpener::open(formats, file);
    if (opened.problem == audioengine::AudioFileOpener::Problem::notRegular)
        return refuse("\"" + file.getFullPathName() + "\" " + opened.reason + ".");
    if (opened.problem == audioengine::AudioFileOpener::Problem::undecodable)
        return refuse("Audio file could not be decoded");
    if (! opened)
        return refuse("Unsupported audio sample rate or empty file");
    auto reader = std::move(opened.reader);

    const int channels = (int) reader->numChannels;
    if (channels != 1 && channels != 2)
        return refuse("Mastering analysis supports mono and stereo only; channel layout is unsupported");
    const double rate = reader->sampleRate;
    const juce::int64 frames = reader->lengthInSamples;
    const int bitDepth = (int) reader->bitsPerSample;
    if (! (rate >= 8000.0 && rate <= 192000.0) || frames < 1)
        return refuse("Unsupported audio sample rate or empty file");

    // Meter 0: gated integrated loudness over all channels; then one true-peak meter per channel.
    std::vector<Meter> meters((size_t) (1 + channels));
    meters[0].state.reset(ebur128_init((unsigned int) channels, (unsigned long) rate, EBUR128_MODE_I | EBUR128_MODE_HISTOGRAM));
    for (int ch = 0; ch < channels; ++ch)
    {
        meters[(size_t) (1 + ch)].state.reset(ebur128_init(1, (unsigned long) rate, EBUR128_MODE_TRUE_PEAK));
        meters[(size_t) (1 + ch)].channel = ch;
    }
    for (const auto& meter : meters)
        if (meter.state == nullptr)
            return refuse("Could not initialise mastering measurement");

    DecodedBlockRing ring(channels, blockFrames, ringSlots, (int) meters.size());
    MeterThreads threads { ring, meters };
    try
    {
        for (size_t i = 0; i < meters.size(); ++i)
            meters[i].thread = std::thread(feed, std::ref(ring), (int) i, std::ref(meters[i]), channels);
    }
    catch (const std::system_error&)
    {
        return refuse("Could not initialise mastering measurement");
    }

    double samplePeak = 0.0, sumOfSquares = 0.0;
    juce::int64 clipped = 0;
    const char* readError = nullptr;
    bool readToTheEnd = false;
    for (juce::int64 start = 0;; start += blockFrames)
    {
        if (start >= frames)
        {
            readToTheEnd = true;
            break;
        }
        if (cancelFlag->load())
        {
            readError = "Mastering analysis cancelled";
            break;
        }
        if (checkDigest && digest.isReady() && digest.wait() != expectedSha256)
            return errorObject("Saved audio file changed since export");
        auto* buffer = ring.slotToFill();
        if (buffer == nullptr)
            break; // a meter failed
        const int n = (int) std::min<juce::int64>(blockFrames, frames - start);
        if (! reader->read(buffer, 0, n, start, true, channels == 2))
        {
            readError = "Audio file read failed";
            break;
        }

        // The sum runs frame by frame, channel by channel, in double, as it always has.
        const float* left = buffer->getReadPointer(0);
        const float* right = buffer->getReadPointer(channels - 1);
        for (int i = 0; i < n && readError == nullptr; ++i)
        {
            for (int ch = 0; ch < channels; ++ch)
            {
                const float sample = ch == 0 ? left[i] : right[i];
                if (! std::isfinite(sample))
                {
                    readError = "Audio contains nonfinite samples";
                    break;
                }
                const double magnitude = std::abs((double) sample);
                samplePeak = std::max(samplePeak, magnitude);
                sumOfSquares += magnitude * magnitude;
                if (magnitude >= 1.0)
                    ++clipped;
            }
        }
        if (readError != nullptr)
            break;
        ring.publish(n);
    }
    reader.reset();
    // Noise from bytes that are no audio is refused, as an import refuses it,
    // and never answered as a level far above anything a format can hold.
    if (readError == nullptr && samplePeak > (double) audioengine::AudioFileOpener::sampleBound)
        readError = "Audio decodes to samples beyond 16 times full scale, which is not audio";

    // The meters take in every block read before a refusal, as they would have one
    // block at a time: a meter that failed on an earlier block is the answer then.
    ring.finish();
    const auto afterDigest = readToTheEnd ? sha256Of(file) : juce::String();
    threads.joinAll();

    if (checkDigest && digest.wait() != expectedSha256)
        return errorObject("Saved audio file changed since export");
    for (const auto& meter : meters)
        if (meter.failed)
            return errorObject("Mastering measurement failed");
    if (readError != nullptr)
        return errorObject(readError);

    const auto& before = digest.wait();
    if (file.getSize() != size || file.getLastModificationTime() != modified || afterDigest != before)
        return errorObject("Audio file changed during analysis");

    double loudness = -std::numeric_limits<double>::infinity();
    if (ebur128_loudness_global(meters[0].state.get(), &loudness) != EBUR128_SUCCESS)
        return errorObject("Integrated loudness unavailable");
    double truePeak = 0.0;
    for (int ch = 0; ch < channels; ++ch)
    {
        double peak = 0.0;
        if (ebur128_true_peak(meters[(size_t) (1 + ch)].state.get(), 0, &peak) != EBUR128_SUCCESS)
            return errorObject("True peak unavailable");
        truePeak = std::max(truePeak, peak);
    }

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
