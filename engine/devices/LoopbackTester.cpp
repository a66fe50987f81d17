/*
 * Measures an audio round trip by playing a known spike pattern and finding it again in what the
 * inputs recorded. start arms a test, the audio callback plays and records in step, and the timer
 * watches for a full recording or a timeout. The same search then runs over the signal and the
 * recording, and the difference between the two positions goes to resultCallback. The audio and
 * message threads share the buffers, positions and flags under one mutex, which is released before
 * the search and before the callback.
 */
#include "engine/devices/LoopbackTester.h"

#include <algorithm>

namespace
{
constexpr int signalLength = 16000;
constexpr int tolerance = 5;
constexpr int minimumSearchLength = 2048;
constexpr int giveUpMs = 8000;
} // namespace

LoopbackTester::LoopbackTester(juce::AudioDeviceManager& manager) : deviceManager(manager) {}

LoopbackTester::~LoopbackTester()
{
    stopTimer();
    detach();
}

void LoopbackTester::detach()
{
    // The manager keeps a plain pointer to this callback, so it has to be removed before the
    // tester is destroyed.
    if (attached)
        deviceManager.removeAudioCallback(this);
    attached = false;
}

std::vector<int> LoopbackTester::createSpikes()
{
    // The fixed seed gives the same positions on each call, which lets the search rebuild the
    // pattern that createSignal used.
    juce::Random random(12345);
    std::vector<int> spikes;
    int position = 0, gap = 50;
    while (position <= signalLength - 1)
    {
        spikes.push_back(position);
        position += gap;
        // The gap grows by a sixth of itself plus 0 to 4, so 50 is followed by 58 to 62. Since the
        // gaps keep growing, a shifted copy of the pattern does not line up with itself.
        gap += random.nextInt(5) + gap / 6;
    }
    return spikes;
}

juce::AudioBuffer<float> LoopbackTester::createSignal(juce::Random& random)
{
    juce::AudioBuffer<float> buffer(1, signalLength);
    auto* data = buffer.getWritePointer(0);
    for (int i = 0; i < signalLength; ++i)
    {
        const auto r1 = random.nextFloat(), r2 = random.nextFloat(), r3 = random.nextFloat(), r4 = random.nextFloat();
        // The four values keep the noise within 0.12 of zero, far below the 0.99 spikes.
        data[i] = (r1 - r2 + r3 - r4) * 0.06f;
    }
    for (auto p : createSpikes())
        if (p + 10 <= signalLength - 1)
        {
            // The shift of 10 samples is in the played signal and therefore in the recording too,
            // so it cancels out when the two search results are subtracted.
            data[p + 10] = 0.99f;
            if (p + 11 < signalLength)
                data[p + 11] = -0.99f;
        }
    return buffer;
}

void LoopbackTester::start(juce::AudioBuffer<float> testSignal)
{
    // Has to happen before the lock is taken: audioDeviceAboutToStart locks the same mutex, which
    // is not recursive. That first call also sizes the capture buffer.
    if (! attached)
    {
        // A running device calls audioDeviceAboutToStart at once.
        deviceManager.addAudioCallback(this);
        attached = true;
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        signal = std::move(testSignal);
        capture.clear();
        playPosition = capturePosition = 0;
        running = armed = true;
        startedAtMs = millisecondCounter();
    }
    startTimer(50);
}

void LoopbackTester::audioDeviceAboutToStart(juce::AudioIODevice* device)
{
    // No device gives a rate of 0 and an empty capture, which timerCallback does not take for a
    // full one. A rate of 48000 gives 72000 samples.
    const auto rate = device != nullptr ? device->getCurrentSampleRate() : 0.0;
    // Allocated outside the lock, swapped in under it: the search never sees
    // a buffer that is being replaced.
    juce::AudioBuffer<float> fresh(1, juce::jmax(0, (int) (rate * 1.5)));
    fresh.clear();
    std::lock_guard<std::mutex> guard(lock);
    deviceRate = rate;
    // Afterwards fresh holds the old buffer. It was declared before the guard, so it is freed once
    // the mutex is released.
    std::swap(capture, fresh);
    playPosition = capturePosition = 0;
    running = armed; // a restarted device restarts a requested test from the beginning
}

void LoopbackTester::audioDeviceIOCallbackWithContext(const float* const* inputs, int numInputs, float* const* outputs,
                                                      int numOutputs, int numSamples,
                                                      const juce::AudioIODeviceCallbackContext&)
{
    std::lock_guard<std::mutex> guard(lock);
    if (! running)
    {
        // Idle output must be written as silence, since nothing else here fills the buffers.
        for (int ch = 0; ch < numOutputs; ++ch)
            if (outputs[ch] != nullptr)
                juce::FloatVectorOperations::clear(outputs[ch], numSamples);
        return;
    }

    const int captureLength = capture.getNumSamples();
    const int signalSamples = signal.getNumSamples();
    auto* captured = captureLength > 0 ? capture.getWritePointer(0) : nullptr;
    const auto* played = signalSamples > 0 ? signal.getReadPointer(0) : nullptr;
    for (int i = 0; i < numSamples; ++i)
    {
        // Input and output are handled at the same index and both positions advance together, so a
        // distance in the recording equals a delay in samples.
        if (capturePosition < captureLength)
        {
            float sum = 0.0f;
            for (int ch = 0; ch < numInputs; ++ch)
                if (inputs[ch] != nullptr)
                    sum += inputs[ch][i];
            captured[capturePosition] = sum;
        }
        // Counts on past the end of the buffer; timerCallback takes any position at or beyond the
        // length as complete.
        ++capturePosition;

        // Once the signal has ended silence is played while recording goes on, which leaves room
        // for a late return.
        const float sample = playPosition < signalSamples ? played[playPosition] : 0.0f;
        for (int ch = 0; ch < numOutputs; ++ch)
            if (outputs[ch] != nullptr)
                outputs[ch][i] = sample;
        ++playPosition;
    }
}

void LoopbackTester::timerCallback()
{
    std::unique_lock<std::mutex> guard(lock);
    if (running && capture.getNumSamples() > 0 && capturePosition >= capture.getNumSamples())
    {
        // Stops the audio callback from playing and recording before the buffers are copied.
        running = false;
        // Searched as copies, outside the lock: the device may restart meanwhile.
        const auto signalCopy = signal;
        const auto captureCopy = capture;
        guard.unlock();
        stopTimer();
        const auto a = findOffsetOfSpikes(signalCopy);
        const auto b = findOffsetOfSpikes(captureCopy);
        // Either search may fail with -1, and then no offset is reported. With a = 10 and b = 1450
        // the round trip is 1440 samples.
        if (resultCallback)
            resultCallback(a < 0 || b < 0 ? std::nullopt : std::optional<int>(b - a));
        return;
    }
    // Ends a test whose capture never fills, for example with no device running. The unsigned
    // subtraction survives a wrap of the counter: from 0xFFFFFF00 to 0x100 it gives 512 ms.
    if (armed && millisecondCounter() - startedAtMs > (juce::uint32) giveUpMs)
    {
        running = armed = false;
        guard.unlock();
        stopTimer();
        if (resultCallback)
            resultCallback(std::nullopt);
    }
}

int LoopbackTester::findOffsetOfSpikes(const juce::AudioBuffer<float>& buffer)
{
    const int n = buffer.getNumChannels() > 0 ? buffer.getNumSamples() : 0;
    static const auto reference = createSpikes();
    const int count = (int) reference.size();
    if (n < 11 || n <= minimumSearchLength)
        return -1;

    const auto* data = buffer.getReadPointer(0);
    std::vector<int> detected;
    double average = 0.0;
    int last = 0;
    for (int i = 0; i <= n - 11; ++i)
    {
        const double x = std::abs(data[i]);
        // A spike must exceed five times the running average, so an average of 0.04 needs more
        // than 0.2. The gap of 20 samples keeps the second half of a spike pair from counting
        // again.
        if (x > 5.0 * average && i > last + 20)
        {
            detected.push_back(i);
            last = i;
        }
        // Updated after the test, so a spike does not raise the threshold it is measured against.
        average = 0.975 * average + (1.0 - 0.975) * x;
    }
    // With 26 reference spikes at least 8 detections are needed for a search to be worthwhile.
    if ((int) detected.size() < count / 3)
        return -1;

    int best = -1;
    // Each spike scores up to 25, so ten exact hits, 250 points, are still not enough to be
    // accepted.
    double bestScore = 250.0;
    const int maxMisses = count / 5;
    for (int e = 0; e <= n - minimumSearchLength - 1; ++e)
    {
        double score = 0.0;
        int misses = 0;
        for (auto h : reference)
        {
            // lower_bound needs sorted input, which holds because detections are added in rising
            // order.
            const int target = h + e;
            // The first detection not more than the tolerance below the target.
            const auto w = (size_t) (std::lower_bound(detected.begin(), detected.end(), target - tolerance)
                                     - detected.begin());
            int nearest = -1;
            for (size_t k = w; k < detected.size() && detected[k] <= target + tolerance; ++k)
            {
                const int distance = std::abs(detected[k] - target);
                if (nearest < 0 || distance < nearest)
                    nearest = distance;
            }
            // A detection 2 samples off scores 3 * 3 = 9; one that is 5 off scores nothing but is
            // not a miss. With 26 spikes 5 misses are allowed, and the sixth rejects this offset.
            if (nearest >= 0)
                score += (double) (tolerance - nearest) * (tolerance - nearest);
            else if (++misses > maxMisses)
            {
                score = 0.0;
                break;
            }
        }
        // The strict comparison keeps the earliest of equally good offsets.
        if (score > bestScore)
        {
            bestScore = score;
            best = e;
        }
    }
    return best;
}
