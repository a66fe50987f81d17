/*
 * Runs an audio device in software: each block's input is generated or looped back, passed through
 * the callback, and its output kept for later loopback. The type checks names against its options
 * and copies those options into each device. open fixes the rate, block size, channel masks and
 * buffers; start then hands over the callback and, when paced, a thread that calls runBlock, which
 * step can also drive by hand. callbackLock covers the callback pointer, the input generator and
 * each whole block.
 */
#include "audioengine/devices/PacedAudioDeviceType.h"

namespace audioengine
{
PacedAudioDeviceType::PacedAudioDeviceType (Options o) : juce::AudioIODeviceType (o.typeName), options (std::move (o)) {}

juce::StringArray PacedAudioDeviceType::getDeviceNames (bool wantInputNames) const
{
    return wantInputNames ? options.inputNames : options.outputNames;
}

int PacedAudioDeviceType::getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const
{
    if (device == nullptr)
        return -1;
    return getDeviceNames (asInput).indexOf (device->getName());
}

juce::AudioIODevice* PacedAudioDeviceType::createDevice (const juce::String& outputName, const juce::String& inputName)
{
    if (options.beforeCreate)
        options.beforeCreate (outputName, inputName);

    // An empty name means that side is not wanted and passes here; the test below still refuses a
    // device with neither side.
    auto knownOut = outputName.isEmpty() || options.outputNames.contains (outputName);
    auto knownIn = inputName.isEmpty() || options.inputNames.contains (inputName);

    if (! knownOut || ! knownIn || (outputName.isEmpty() && inputName.isEmpty()))
        return nullptr;

    return new PacedAudioDevice (outputName, inputName, options);
}

//==============================================================================
struct PacedAudioDevice::PacingThread : public juce::Thread
{
    explicit PacingThread (PacedAudioDevice& d) : juce::Thread ("PacedAudioDevice"), device (d) {}

    void run() override
    {
        // Read once per run: open() stops the thread before it changes the size or rate. 256
        // samples at 44100 Hz give about 5.8 ms.
        auto blockMs = 1000.0 * device.bufferSize / device.sampleRate;
        auto next = juce::Time::getMillisecondCounterHiRes();

        while (! threadShouldExit())
        {
            device.runBlock();
            // The deadline advances by whole blocks instead of restarting from now, so sleep's
            // rounding does not add up. A wait of 5.8 ms sleeps for 5, and the remaining 0.8 goes
            // into the next wait.
            next += blockMs;
            auto wait = next - juce::Time::getMillisecondCounterHiRes();

            if (wait > 1.0)
                juce::Thread::sleep ((int) wait);
            else if (wait < -100.0)
                next = juce::Time::getMillisecondCounterHiRes();   // fell far behind: pace from now
        }
    }

    PacedAudioDevice& device;
};

PacedAudioDevice::PacedAudioDevice (const juce::String& outputName, const juce::String& inputName,
                                    PacedAudioDeviceType::Options o)
    : juce::AudioIODevice (outputName.isNotEmpty() ? outputName : inputName, o.typeName),
      options (std::move (o)), inputDeviceName (inputName)
{
    // A side without a name gets no channels, so open() clears every channel bit asked for on it.
    if (outputName.isEmpty())
        options.numOutputChannels = 0;
    if (inputName.isEmpty())
        options.numInputChannels = 0;
}

PacedAudioDevice::~PacedAudioDevice() { close(); }

juce::StringArray PacedAudioDevice::getOutputChannelNames()
{
    juce::StringArray names;
    for (int i = 0; i < options.numOutputChannels; ++i)
        names.add ("Output " + juce::String (i + 1));
    return names;
}

juce::StringArray PacedAudioDevice::getInputChannelNames()
{
    juce::StringArray names;
    for (int i = 0; i < options.numInputChannels; ++i)
        names.add ("Input " + juce::String (i + 1));
    return names;
}

juce::String PacedAudioDevice::open (const juce::BigInteger& ins, const juce::BigInteger& outs, double rate, int block)
{
    // Stops the thread and callback before the buffers are resized, and leaves the device closed
    // if a check below fails.
    close();

    if (auto failure = options.openFailures.find (getName()); failure != options.openFailures.end())
        return lastError = failure->second;

    // A refused input fails the open only when input channels are asked for.
    if (auto failure = options.openFailures.find (inputDeviceName); inputDeviceName.isNotEmpty() && ! ins.isZero()
                                                              && failure != options.openFailures.end())
        return lastError = failure->second;

    if (rate > 0 && ! options.rates.contains (rate))
        return lastError = "Sample rate " + juce::String (rate) + " Hz is not supported by " + getName();

    sampleRate = rate > 0 ? rate : options.rates[0];
    bufferSize = block > 0 ? block : getDefaultBufferSize();
    activeInputs = ins;
    // Drops the bits beyond the channels the device has. With two channels and bits 0 to 3 asked
    // for, the highest is 3, so bits 2 to 5 are cleared and 0 and 1 stay. An empty mask gives a
    // length of 0.
    activeInputs.setRange (options.numInputChannels, juce::jmax (0, activeInputs.getHighestBit() + 1), false);
    if (options.inputsWithoutChannels.contains (inputDeviceName))
        activeInputs.clear();
    activeOutputs = outs;
    activeOutputs.setRange (options.numOutputChannels, juce::jmax (0, activeOutputs.getHighestBit() + 1), false);

    // At least one channel is allocated even when none is active; the callback is still told the
    // true count.
    inputBuffer.setSize (juce::jmax (1, activeInputs.countNumberOfSetBits()), bufferSize);
    outputBuffer.setSize (juce::jmax (1, activeOutputs.countNumberOfSetBits()), bufferSize);
    loopbackRing.setSize (outputBuffer.getNumChannels(), juce::jmax (1, options.loopbackDelay + bufferSize));
    loopbackRing.clear();
    ringWrite = 0;
    inputPosition = 0;
    opened = true;
    lastError.clear();
    return {};
}

void PacedAudioDevice::close()
{
    stop();
    opened = false;
}

void PacedAudioDevice::start (juce::AudioIODeviceCallback* c)
{
    if (! opened || c == nullptr)
        return;

    stop();
    // Runs before the callback is published and outside the lock, so no block reaches it until it
    // has prepared.
    c->audioDeviceAboutToStart (this);

    {
        const juce::ScopedLock sl (callbackLock);
        callback = c;
    }

    if (options.paced)
    {
        thread = std::make_unique<PacingThread> (*this);
        thread->startThread (juce::Thread::Priority::highest);
    }
}

void PacedAudioDevice::stop()
{
    // The thread ends before the callback is taken away, so audioDeviceStopped comes after its
    // last paced block.
    if (thread != nullptr)
    {
        thread->stopThread (2000);
        thread.reset();
    }

    juce::AudioIODeviceCallback* old = nullptr;
    {
        const juce::ScopedLock sl (callbackLock);
        std::swap (old, callback);
    }

    if (old != nullptr)
        old->audioDeviceStopped();
}

void PacedAudioDevice::setInputGenerator (std::function<float (int, juce::int64)> fn)
{
    const juce::ScopedLock sl (callbackLock);
    inputGenerator = std::move (fn);
}

void PacedAudioDevice::step (int numBlocks)
{
    for (int i = 0; i < numBlocks; ++i)
        runBlock();
}

// Takes the callback out first, so it gets the error and a later stop() does not also send it
// audioDeviceStopped. A pacing thread keeps running, but its blocks return early.
void PacedAudioDevice::simulateDeviceLoss (const juce::String& error)
{
    juce::AudioIODeviceCallback* old = nullptr;
    {
        const juce::ScopedLock sl (callbackLock);
        std::swap (old, callback);
    }

    if (old != nullptr)
        old->audioDeviceError (error);
}

void PacedAudioDevice::runBlock()
{
    // Held for the whole block, so taking the callback away or replacing the generator waits for a
    // block in progress.
    const juce::ScopedLock sl (callbackLock);

    // A skipped block moves neither the input position nor the sample count.
    if (callback == nullptr || frozen)
        return;

    auto numIns = activeInputs.countNumberOfSetBits();
    auto numOuts = activeOutputs.countNumberOfSetBits();
    inputBuffer.clear();

    // ch counts the active channels only, so with just device channel 1 active its samples are in
    // buffer channel 0.
    for (int ch = 0; ch < numIns; ++ch)
    {
        auto* dest = inputBuffer.getWritePointer (ch);

        if (options.loopbackDelay >= 0 && ch < loopbackRing.getNumChannels())
        {
            // The ring holds what was played loopbackDelay samples ago.
            auto size = loopbackRing.getNumSamples();
            // Adding size keeps the index from going negative. With a delay of 512 and blocks of
            // 256, size is 768; at ringWrite 0 the read starts at 256, written two blocks earlier.
            for (int i = 0; i < bufferSize; ++i)
                dest[i] = loopbackRing.getSample (ch, (ringWrite + i + size - options.loopbackDelay) % size);
        }
        else if (inputGenerator)
        {
            for (int i = 0; i < bufferSize; ++i)
                dest[i] = inputGenerator (ch, inputPosition + i);
        }
    }

    outputBuffer.clear();
    callback->audioDeviceIOCallbackWithContext (inputBuffer.getArrayOfReadPointers(), numIns,
                                                outputBuffer.getArrayOfWritePointers(), numOuts, bufferSize, {});

    if (options.outputTap)
        options.outputTap (outputBuffer, numOuts, bufferSize);

    // Stored after the callback, so the input read above came from earlier blocks. The write
    // position wraps at the ring's size, as the reads do.
    if (options.loopbackDelay >= 0)
    {
        auto size = loopbackRing.getNumSamples();
        for (int ch = 0; ch < juce::jmin (numOuts, loopbackRing.getNumChannels()); ++ch)
            for (int i = 0; i < bufferSize; ++i)
                loopbackRing.setSample (ch, (ringWrite + i) % size, outputBuffer.getSample (ch, i));
        ringWrite = (ringWrite + bufferSize) % size;
    }

    inputPosition += bufferSize;
    samplesCalledBack += bufferSize;
}
} // namespace audioengine
