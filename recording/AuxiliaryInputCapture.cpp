/*
 * Streams the open device's inputs into a new WAV file and describes that file when the capture
 * ends. begin() picks a free file name, stacks a WAV writer and a threaded writer on a checked
 * stream, and publishes the threaded writer through liveWriter before it registers the device
 * callback. The callback pushes blocks into that writer's buffer, which writerThread drains to
 * disk. finish() takes the pieces down in the opposite order and only then asks the stream whether
 * the writing succeeded.
 */
#include "recording/AuxiliaryInputCapture.h"

#include "engine/EngineManager.h"
#include "render/TempRender.h"


namespace
{
// A file stream on a name that did not exist, opened without following a
// link planted there.
std::unique_ptr<tarnvelle::CheckedFileOutputStream> openFresh(const juce::File& file)
{
    // Creating and opening are two steps: the name is claimed here, and the stream then opens the
    // file that now exists.
    if (! tarnvelle::temprender::createExclusively(file))
        return {};
    auto stream = std::make_unique<tarnvelle::CheckedFileOutputStream>(file, tarnvelle::CheckedFileOutputStream::Open::existing);
    if (! stream->openedOk())
        return {};
    return stream;
}
} // namespace

AuxiliaryInputCapture::AuxiliaryInputCapture(EngineManager& engineManagerToUse) : engine(engineManagerToUse)
{
    // The thread runs for the object's whole life, and the threaded writer of a capture registers
    // with it as a client.
    writerThread.startThread();
}

AuxiliaryInputCapture::~AuxiliaryInputCapture()
{
    // The callback and the threaded writer must be gone before the thread that serves them stops.
    finish(true);
    writerThread.stopThread(3000);
}

juce::File AuxiliaryInputCapture::captureFolder()
{
    return tarnvelle::temprender::ensurePrivateFolder("Input Captures");
}

bool AuxiliaryInputCapture::begin(juce::String& error)
{
    if (liveWriter.load() != nullptr)
    {
        error = "An input capture is already active";
        return false;
    }

    auto& devices = engine.getAudioDeviceManager();
    auto* device = devices.getCurrentAudioDevice();
    // The negated comparison also refuses a rate that is not a number.
    if (device == nullptr || ! (device->getCurrentSampleRate() > 0.0))
    {
        error = "No active native audio input device is available";
        return false;
    }
    sampleRate = device->getCurrentSampleRate();
    const int active = device->getActiveInputChannels().countNumberOfSetBits();
    // A device with 8 enabled inputs records 2 channels; 0 becomes 1 here and is refused just
    // below.
    channelCount = juce::jlimit(1, 2, active);
    if (active < 1)
    {
        error = "The active native audio device has no enabled input channels";
        return false;
    }

    const auto folder = captureFolder();
    if (folder == juce::File())
    {
        error = "Could not create the native input capture directory";
        return false;
    }

    // The first free name; a name taken meanwhile, or a link planted there
    // (even a dangling one), moves on to the next.
    std::unique_ptr<tarnvelle::CheckedFileOutputStream> stream;
    // Tries input-capture.wav, then input-capture(2).wav up to input-capture(9999).wav.
    for (int number = 1; number < 10000 && stream == nullptr; ++number)
    {
        captureFile = folder.getChildFile(number == 1 ? juce::String("input-capture.wav")
                                                      : "input-capture(" + juce::String(number) + ").wav");
        if (! captureFile.exists() && ! captureFile.isSymbolicLink())
            stream = openFresh(captureFile);
    }
    if (stream == nullptr)
    {
        // Cleared so that a later finish() does not describe or delete the last name tried, which
        // was not made by this capture.
        captureFile = juce::File();
        error = "Could not create the native input capture file";
        return false;
    }

    juce::WavAudioFormat wav;
    // A JUCE writer deletes its output stream, so it gets this wrapper and the checked stream
    // survives it.
    auto borrowed = std::make_unique<tarnvelle::BorrowedOutputStream>(*stream);
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(borrowed.get(), sampleRate, (unsigned int) channelCount.load(), 24, {}, 0));
    if (writer == nullptr)
    {
        stream.reset();
        captureFile.deleteFile();
        captureFile = juce::File();
        error = "Could not create the native WAV writer";
        return false;
    }
    borrowed.release(); // the writer owns it now
    captureStream = std::move(stream);

    liveWriter.store(nullptr);
    // The buffer holds 131072 frames, about 2.7 seconds at 48 kHz, to ride out a slow disk.
    threadedWriter = std::make_unique<juce::AudioFormatWriter::ThreadedWriter>(writer.release(), writerThread, 131072);
    framesCaptured = 0;
    // Published after the frame count is zeroed and before the callback is added, so the first
    // block finds a complete writer.
    liveWriter.store(threadedWriter.get());

    devices.addAudioCallback(this);
    callbackRegistered = true;
    return true;
}

void AuxiliaryInputCapture::audioDeviceIOCallbackWithContext(const float* const* inputs, int numInputChannels,
                                                             float* const* outputs, int numOutputChannels, int numSamples,
                                                             const juce::AudioIODeviceCallbackContext&)
{
    // JUCE may hand over output buffers with old contents, and this callback has nothing to play.
    for (int c = 0; c < numOutputChannels; ++c)
        if (outputs[c] != nullptr)
            juce::FloatVectorOperations::clear(outputs[c], numSamples);

    auto* writer = liveWriter.load();
    const int channels = channelCount.load();
    if (writer == nullptr || numInputChannels < channels)
        return;
    // A block refused because the buffer is full is not counted, so it does not lengthen the
    // reported duration.
    if (writer->write(inputs, numSamples))
        framesCaptured.fetch_add(numSamples);
}

juce::var AuxiliaryInputCapture::finish(bool discard)
{
    // The callback goes before the writer, so the audio thread never sees a freed one.
    if (callbackRegistered)
    {
        engine.getAudioDeviceManager().removeAudioCallback(this);
        callbackRegistered = false;
    }
    liveWriter.store(nullptr);
    // Destroying the threaded writer flushes what is still buffered and completes the WAV header,
    // so the stream's error is read only afterwards.
    threadedWriter.reset();
    const auto writeError = captureStream != nullptr ? captureStream->finish() : juce::String();
    captureStream.reset();

    if (writeError.isNotEmpty() && ! discard && captureFile != juce::File())
    {
        const auto path = captureFile.getFullPathName();
        captureFile.deleteFile();
        captureFile = juce::File();
        auto* failed = new juce::DynamicObject();
        failed->setProperty("error", "The input capture could not be written to " + path + ": " + writeError);
        return juce::var(failed);
    }

    if (discard)
    {
        if (captureFile != juce::File())
            captureFile.deleteFile();
        captureFile = juce::File();
        return {};
    }
    if (captureFile == juce::File() || ! captureFile.existsAsFile())
    {
        captureFile = juce::File();
        return {};
    }

    auto* o = new juce::DynamicObject();
    o->setProperty("filePath", captureFile.getFullPathName());
    // For example, 96000 frames at 48000 Hz give 2000 ms.
    o->setProperty("durationMs", sampleRate > 0.0 ? (double) framesCaptured.load() * 1000.0 / sampleRate : 0.0);
    o->setProperty("sampleRate", sampleRate);
    o->setProperty("channelCount", channelCount.load());
    o->setProperty("sizeBytes", captureFile.getSize());
    o->setProperty("mimeType", "audio/wav");
    o->setProperty("fileName", captureFile.getFileName());
    // The file is the caller's from here on: with the name cleared, the destructor's finish(true)
    // cannot delete it.
    captureFile = juce::File();
    return juce::var(o);
}
