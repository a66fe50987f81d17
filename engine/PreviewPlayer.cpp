#include "engine/PreviewPlayer.h"

#include "audioengine/playback/AudioFileCache.h"
#include "audioengine/core/RealtimeScope.h"
#include "audioengine/engine/AudioFileOpener.h"
#include "engine/EngineManager.h"
#include "platform/RegularFileInputStream.h"
#include "services/MultipartAudio.h"

#include <cmath>

namespace
{
// Source frames one pass of the callback copies out of the ring.
constexpr int scratchFrames = 8192;
} // namespace

// What a started preview reads: written before the callback is attached and
// released only after it is detached.
struct PreviewPlayer::Loaded
{
    std::shared_ptr<audioengine::ClipReadAhead> readAhead;
    juce::int64 length = 0;
    double rate = 44100.0;
};

// Keeps the current preview's ring filled on the "PreviewRead" thread.
struct PreviewPlayer::ReadClient : public juce::TimeSliceClient
{
    explicit ReadClient(std::shared_ptr<audioengine::ClipReadAhead> r) : readAhead(std::move(r)) {}

    int useTimeSlice() override
    {
        // The callback asks without waking this thread (that would lock), so
        // it looks again soon.
        return readAhead->service() ? 0 : 2;
    }

    std::shared_ptr<audioengine::ClipReadAhead> readAhead;
};

PreviewPlayer::PreviewPlayer(EngineManager& engine) : engineManager(engine)
{
    scratch.setSize(2, scratchFrames);
    readThread.startThread();
}

PreviewPlayer::~PreviewPlayer()
{
    stop();
    readThread.stopThread(2000);
}

audioengine::AudioFileOpener::Result PreviewPlayer::openReader(const juce::File& file)
{
    using Opener = audioengine::AudioFileOpener;
    auto& formats = engineManager.getFormatManager();

    // A saved multipart reply (it begins with "--", which no audio format
    // does) plays its audio part in place. It is recognised before the
    // decoders are asked: the MP3 decoder takes the reply's bytes for MPEG
    // frames and would play noise. Only a regular file is looked into: a
    // named pipe would block the open until a writer came.
    auto stream = std::make_unique<tarnvelle::RegularFileInputStream>(file);
    if (! stream->openedOk())
        return Opener::open(formats, file);   // says why it is no file to play

    char head[2] {};
    if (stream->read(head, 2) == 2 && head[0] == '-' && head[1] == '-')
    {
        juce::MemoryBlock data;
        const auto envelope = tarnvelle::multipartaudio::loadEnvelope(file, data);
        if (! envelope.found)
            return { nullptr, Opener::Problem::undecodable, "holds no audio part" };
        auto part = std::make_unique<juce::SubregionStream>(stream.release(), envelope.offset, envelope.length, true);
        return Opener::open(formats, std::move(part));
    }

    // Any other file is opened and judged as an import would take it.
    stream.reset();
    return Opener::open(formats, file);
}

bool PreviewPlayer::play(const juce::File& file, double startSec)
{
    stop();
    refusedFor = audioengine::AudioFileOpener::Problem::none;
    refusal.clear();

    auto opened = openReader(file);
    if (! opened)
    {
        refusedFor = opened.problem;
        refusal = opened.reason;
        return false;
    }
    // Audio that an import refuses (noise from bytes that are no audio,
    // NaNs, no frame at all) is not played either.
    refusal = audioengine::AudioFileOpener::checkContent(*opened.reader);
    if (refusal.isNotEmpty())
    {
        refusedFor = audioengine::AudioFileOpener::Problem::badSamples;
        return false;
    }
    auto reader = std::move(opened.reader);

    auto next = std::make_unique<Loaded>();
    next->rate = reader->sampleRate;
    next->length = reader->lengthInSamples;
    duration = (double) next->length / next->rate;

    const auto start = std::isfinite(startSec) ? juce::jlimit(0.0, duration, startSec) : 0.0;
    const auto startFrame = start * next->rate;

    next->readAhead = std::make_shared<audioengine::ClipReadAhead>(std::move(reader), audioengine::ClipSourceMap {},
                                                                   readAheadFrames);
    // Decoded here, before the ring is shared, so that playback starts with data.
    next->readAhead->prime((juce::int64) std::floor(startFrame), readAheadFrames);

    loaded = std::move(next);
    position.store(startFrame);
    pendingSeek.store(-1.0);
    audioLoaded.store(loaded.get(), std::memory_order_release);

    readClient = std::make_unique<ReadClient>(loaded->readAhead);
    readThread.addTimeSliceClient(readClient.get());

    playing.store(true);
    if (! attached)
    {
        engineManager.getAudioDeviceManager().addAudioCallback(this);
        attached = true;
    }
    return true;
}

juce::String PreviewPlayer::getRefusal(const juce::String& path) const
{
    if (refusedFor == audioengine::AudioFileOpener::Problem::none)
        return {};
    return audioengine::AudioFileOpener::refusalText("Preview", refusedFor, refusal, path);
}

void PreviewPlayer::resume() noexcept
{
    if (loaded != nullptr)
        playing.store(true);
}

void PreviewPlayer::seek(double seconds)
{
    if (loaded == nullptr)
        return;

    const auto frame = (std::isfinite(seconds) ? juce::jlimit(0.0, duration, seconds) : 0.0) * loaded->rate;
    if (! playing.load())
        position.store(frame);
    // Handed over in every case: a block still running when playing was
    // cleared would otherwise store its own position over this one.
    pendingSeek.store(frame);
}

void PreviewPlayer::stop()
{
    playing.store(false);
    if (attached)
    {
        // Once removed, the callback never runs again.
        engineManager.getAudioDeviceManager().removeAudioCallback(this);
        attached = false;
    }
    if (readClient != nullptr)
    {
        // Waits for a slice that is running.
        readThread.removeTimeSliceClient(readClient.get());
        readClient.reset();
    }
    audioLoaded.store(nullptr, std::memory_order_release);
    loaded.reset();
    duration = 0.0;
    position.store(0.0);
    pendingSeek.store(-1.0);
}

bool PreviewPlayer::hasEnded() const noexcept
{
    return loaded != nullptr && position.load() >= (double) loaded->length;
}

double PreviewPlayer::getFileRate() const noexcept
{
    return loaded != nullptr ? loaded->rate : 0.0;
}

double PreviewPlayer::getCurrentTimeSec() const noexcept
{
    if (loaded == nullptr || loaded->rate <= 0.0)
        return 0.0;
    return std::floor(juce::jmin(position.load(), (double) loaded->length)) / loaded->rate;
}

void PreviewPlayer::audioDeviceAboutToStart(juce::AudioIODevice* device)
{
    const auto rate = device != nullptr ? device->getCurrentSampleRate() : 0.0;
    deviceRate.store(rate > 0.0 ? rate : 44100.0);
}

void PreviewPlayer::audioDeviceIOCallbackWithContext(const float* const*, int, float* const* outputs, int numOutputs,
                                                     int numSamples, const juce::AudioIODeviceCallbackContext&)
{
    audioengine::RealtimeScope realtime;   // real-time checks count what this block does

    for (int ch = 0; ch < numOutputs; ++ch)
        if (outputs[ch] != nullptr)
            juce::FloatVectorOperations::clear(outputs[ch], numSamples);

    auto* source = audioLoaded.load(std::memory_order_acquire);
    if (source == nullptr || ! playing.load() || numOutputs <= 0)
        return;

    const auto seekTo = pendingSeek.exchange(-1.0);
    double pos = seekTo >= 0.0 ? seekTo : position.load(std::memory_order_relaxed);
    const double step = source->rate / deviceRate.load(std::memory_order_relaxed);
    const bool mono = numOutputs == 1;

    int done = 0;
    while (done < numSamples)
    {
        if (pos >= (double) source->length)
        {
            playing.store(false);
            break;
        }

        // As many outputs as the scratch holds the source frames for: output
        // k reads frames floor(pos + k × step) and the one after it.
        const auto first = (juce::int64) std::floor(pos);
        const auto fit = (int) std::floor(((double) (first + scratchFrames - 2) - pos) / step) + 1;
        const auto count = juce::jlimit(1, numSamples - done, fit);
        const auto last = (juce::int64) std::floor(pos + (count - 1) * step) + 1;
        const auto frames = (int) (last - first + 1);

        // Not decoded yet (just after a seek): silence, and the position
        // waits for the read-ahead instead of skipping audio.
        if (! source->readAhead->read(scratch, first, frames))
            break;

        const auto* l = scratch.getReadPointer(0);
        const auto* r = scratch.getReadPointer(1);
        for (int k = 0; k < count; ++k)
        {
            const auto i = (int) ((juce::int64) std::floor(pos) - first);
            const auto w = (float) (pos - std::floor(pos));
            const auto left = l[i] + (l[i + 1] - l[i]) * w;
            const auto right = r[i] + (r[i + 1] - r[i]) * w;
            const auto out = done + k;
            if (mono)
            {
                outputs[0][out] = (left + right) * 0.5f;
            }
            else
            {
                if (outputs[0] != nullptr)
                    outputs[0][out] = left;
                if (outputs[1] != nullptr)
                    outputs[1][out] = right;
            }
            pos += step;
        }
        done += count;
    }

    position.store(pos, std::memory_order_relaxed);
}
