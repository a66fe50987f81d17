/*
 * Resamples a growing stereo buffer to the device's rate inside the audio callback, while start(),
 * seek() and stop() steer it from the message thread. The shared pointer keeps the buffer alive
 * and the callback reads it through a raw atomic pointer, so this class gives up its share only
 * after the callback is removed. Positions and seeks are fractional buffer frames. The callback
 * stores its position at the end of a played block, so a seek made meanwhile has to travel through
 * pendingSeek.
 */
#include "engine/StreamingPreviewPlayer.h"

#include "engine/LiveAudioBuffer.h"
#include "audioengine/core/RealtimeScope.h"

#include <cmath>

StreamingPreviewPlayer::StreamingPreviewPlayer(juce::AudioDeviceManager& devices) : deviceManager(devices) {}

StreamingPreviewPlayer::~StreamingPreviewPlayer()
{
    stop();
}

void StreamingPreviewPlayer::audioDeviceAboutToStart(juce::AudioIODevice* device)
{
    const auto rate = device != nullptr ? device->getCurrentSampleRate() : 0.0;
    // A missing device or a zero rate falls back to 44100, because the callback divides by this
    // value.
    deviceRate.store(rate > 0.0 ? rate : 44100.0);
}

void StreamingPreviewPlayer::audioDeviceIOCallbackWithContext(const float* const*, int, float* const* outputs,
                                                              int numOutputs, int numSamples,
                                                              const juce::AudioIODeviceCallbackContext&)
{
    audioengine::RealtimeScope realtime;   // real-time checks count what this block does

    // Silence comes first: the early return below and a block that runs out of frames both leave
    // samples unwritten.
    for (int ch = 0; ch < numOutputs; ++ch)
        if (outputs[ch] != nullptr)
            juce::FloatVectorOperations::clear(outputs[ch], numSamples);

    auto* source = audioBuffer.load(std::memory_order_acquire);
    if (source == nullptr || ! playing.load())
        return;

    // Taken and cleared in one step, so a seek that arrives during this block stays for the next
    // one. -1 means none, which leaves frame 0 a valid target.
    const auto seekTo = pendingSeek.exchange(-1.0);
    double pos = seekTo >= 0.0 ? seekTo : position.load(std::memory_order_relaxed);
    // Buffer frames per output sample: a 22050 Hz buffer on a 44100 Hz device gives 0.5, so each
    // stored frame spans two outputs.
    const double step = source->getSampleRate() / deviceRate.load(std::memory_order_relaxed);
    const auto readable = source->getFramesReadable();
    const bool complete = source->isComplete();

    float* left = numOutputs > 0 ? outputs[0] : nullptr;
    float* right = numOutputs > 1 ? outputs[1] : nullptr;
    const bool mono = numOutputs == 1;

    auto write = [&](int sample, float l, float r) {
        if (mono)
        {
            if (left != nullptr)
                left[sample] = (l + r) * 0.5f;
            return;
        }
        if (left != nullptr)
            left[sample] = l;
        if (right != nullptr)
            right[sample] = r;
    };

    int sample = 0;
    juce::int64 i = 0;
    for (; sample < numSamples; ++sample)
    {
        i = (juce::int64) std::floor(pos);
        // Interpolation needs the next frame too: with 100 readable frames the last usable i is
        // 98.
        if (i + 1 >= readable)
            break;
        const auto a = source->getFrame(i);
        const auto b = source->getFrame(i + 1);
        // At position 10.25 the weight is 0.25: three quarters of frame 10 and one quarter of
        // frame 11.
        const auto w = (float) (pos - (double) i);
        const auto l = LiveAudioBuffer::leftOf(a) + (LiveAudioBuffer::leftOf(b) - LiveAudioBuffer::leftOf(a)) * w;
        const auto r = LiveAudioBuffer::rightOf(a) + (LiveAudioBuffer::rightOf(b) - LiveAudioBuffer::rightOf(a)) * w;
        write(sample, l, r);
        pos += step;
    }

    if (sample < numSamples && complete)
    {
        // The last stored frame has no neighbour to interpolate with.
        if (i < readable)
        {
            const auto last = source->getFrame(i);
            write(sample, LiveAudioBuffer::leftOf(last), LiveAudioBuffer::rightOf(last));
            pos += step;
        }
        ended.store(true);
        playing.store(false);
    }
    // Not complete: the rest stays silent and the position waits for more frames.

    position.store(pos, std::memory_order_relaxed);
}

void StreamingPreviewPlayer::start(std::shared_ptr<LiveAudioBuffer> newBuffer, double startFrame)
{
    // Detaches first, so no callback is reading the old buffer when it is replaced.
    stop();
    buffer = std::move(newBuffer);
    audioBuffer.store(buffer.get(), std::memory_order_release);
    position.store(juce::jmax(0.0, startFrame));
    pendingSeek.store(-1.0);
    ended.store(false);
    playing.store(buffer != nullptr);
    if (buffer != nullptr && ! attached)
    {
        deviceManager.addAudioCallback(this);
        attached = true;
    }
}

void StreamingPreviewPlayer::resume() noexcept
{
    // An ended preview stays ended until start() or stop() clears the flag.
    if (buffer != nullptr && ! ended.load())
        playing.store(true);
}

void StreamingPreviewPlayer::seek(double seconds)
{
    if (buffer == nullptr)
        return;

    const auto readable = buffer->getFramesReadable();
    // Held to the last readable frame: with 1000 frames present, 5 s at 48000 Hz (frame 240000)
    // becomes 999. An empty buffer or a non-finite time gives 0.
    const auto frame = juce::jlimit(0.0, (double) juce::jmax<juce::int64>(readable - 1, 0),
                                    std::isfinite(seconds) ? seconds * buffer->getSampleRate() : 0.0);
    if (! playing.load())
        position.store(frame);
    // Also handed over when paused: a callback that was still finishing a
    // block when playing was cleared would otherwise store its own position
    // over this one.
    pendingSeek.store(frame);
}

void StreamingPreviewPlayer::stop()
{
    playing.store(false);
    if (attached)
    {
        // Once removed, the callback never runs again, so the buffer can go.
        deviceManager.removeAudioCallback(this);
        attached = false;
    }
    audioBuffer.store(nullptr, std::memory_order_release);
    buffer.reset();
    ended.store(false);
    position.store(0.0);
    pendingSeek.store(-1.0);
}
