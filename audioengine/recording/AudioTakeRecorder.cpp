#include "audioengine/recording/AudioTakeRecorder.h"

#include "audioengine/devices/DeviceManager.h"
#include "audioengine/engine/AudioFile.h"
#include "audioengine/engine/AudioFileOpener.h"
#include "audioengine/engine/Engine.h"
#include "audioengine/model/AudioTrack.h"
#include "audioengine/model/Edit.h"
#include "audioengine/model/WaveAudioClip.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace audioengine
{
namespace
{
constexpr int silenceChunkFrames = 2048;
constexpr double flushSeconds = 0.5;
}

namespace
{
juce::TimeSliceThread& writerThread()
{
    // One writer thread for every take of the process.
    static juce::TimeSliceThread thread ("RecordWriter");
    return thread;
}
}

juce::TimeSliceThread& AudioTakeRecorder::getWriterThread()
{
    auto& thread = writerThread();

    if (! thread.isThreadRunning())
        thread.startThread();

    return thread;
}

void AudioTakeRecorder::stopWriterThread()
{
    // Left running, the thread would only be stopped by its static destructor
    // at exit, after the framework's per-thread bookkeeping it still touches
    // on the way out may be gone (a crash at exit). The next take starts it again.
    writerThread().stopThread (10000);
}

AudioTakeRecorder::AudioTakeRecorder (Edit& e, WaveInputDevice& in, AudioTrack& target, TimePosition s)
    : edit (e), input (in), devices (e.engine.getDeviceManager()), track (&target), punchIn (s)
{
}

AudioTakeRecorder::~AudioTakeRecorder()
{
    if (recording)
        stop (true);
    closeDescriptor();
}

juce::Result AudioTakeRecorder::start()
{
    if (recording)
        return juce::Result::fail ("The take is already recording");

    if (devices.getAudioDeviceManager().getCurrentAudioDevice() == nullptr)
        return juce::Result::fail ("No audio device is open");

    sampleRate = devices.getSampleRate();
    punchInSample = (juce::int64) std::llround (punchIn.inSeconds() * sampleRate);
    file = input.getNextTakeFile (edit.getName(), track->getName());

    if (! file.getParentDirectory().createDirectory())
        return juce::Result::fail ("Cannot create the folder " + file.getParentDirectory().getFullPathName());

    // The take's name is made exclusively: a file that appeared under it since
    // it was chosen (another program recording into the folder) is never
    // written into, and the next free name is taken instead.
    int made = -1;
    for (int attempt = 0; attempt < 1000; ++attempt)
    {
        made = ::open (file.getFullPathName().toRawUTF8(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (made >= 0 || errno != EEXIST)
            break;
        file = input.getNextTakeFile (edit.getName(), track->getName());
    }
    if (made < 0)
        return juce::Result::fail ("Cannot write the take file " + file.getFullPathName());
    relocation.reset();
    descriptor = made;

    // Written through the descriptor's own entry, so the writer keeps writing
    // this file when its folder is moved or removed meanwhile (a sync tool,
    // the user tidying up); the stop then finds it wherever it went.
    auto stream = std::make_unique<juce::FileOutputStream> (juce::File ("/proc/self/fd/" + juce::String (descriptor)));

    if (stream->failedToOpen())
    {
        stream.reset();
        closeDescriptor();
        file.deleteFile();
        return juce::Result::fail ("Cannot write the take file " + file.getFullPathName());
    }

    juce::WavAudioFormat wav;
    auto numChannels = (unsigned int) input.getChannels().size();
    std::unique_ptr<juce::AudioFormatWriter> fileWriter (wav.createWriterFor (stream.get(), sampleRate, numChannels, 24, {}, 0));

    if (fileWriter == nullptr)
    {
        stream.reset();
        closeDescriptor();
        file.deleteFile();
        return juce::Result::fail ("Cannot write a 24-bit WAV file at " + juce::String (sampleRate) + " Hz");
    }

    stream.release();   // the writer owns it now

    // A few seconds of FIFO: the writer thread may stall on a slow disk.
    writer = std::make_unique<juce::AudioFormatWriter::ThreadedWriter> (fileWriter.release(), getWriterThread(),
                                                                        (int) (sampleRate * 4));
    // The header is written again every half second, so a run that dies
    // during the take leaves a file that holds all but its last moments;
    // until the close it would otherwise claim no audio at all.
    writer->setFlushInterval (juce::jmax (1, (int) (sampleRate * flushSeconds)));
    // A track's output is captured inside the graph, aligned with its content:
    // no device round trip to make up for.
    fromTrackOutput = input.getDeviceType() == InputDevice::trackAudioOutput;
    roundTripSeconds = fromTrackOutput ? 0.0
                                       : (double) (devices.getInputLatencySamples() + devices.getOutputLatencySamples()) / sampleRate;
    written = 0;
    dropped = 0;
    pendingSilence = 0;
    silence.assign ((size_t) silenceChunkFrames, 0.0f);
    firstCapturedSample = -1;
    recording = true;

    if (! input.addConsumer (this))
    {
        recording = false;
        writer.reset();
        closeDescriptor();
        file.deleteFile();
        return input.refuseRecorderBeyond (WaveInputDevice::maxConsumers);
    }
    return juce::Result::ok();
}

void AudioTakeRecorder::acceptInputBuffer (const InputBufferView& view)
{
    if (writer == nullptr)
        return;

    juce::int64 blockStart = 0;

    if (view.hasOwnTime)
    {
        if (! view.playing)
            return;

        blockStart = view.editSample;
    }
    else
    {
        blockStart = devices.getCurrentBlockEditSample();

        if (blockStart < 0)
            return;
    }

    // Capture starts at the punch-in sample exactly.
    auto skip = (int) juce::jlimit<juce::int64> (0, view.numFrames, punchInSample - blockStart);
    auto n = view.numFrames - skip;

    if (n <= 0)
        return;

    const float* channels[2] {};
    for (int ch = 0; ch < juce::jmin (2, view.numChannels); ++ch)
        channels[ch] = view.channels[ch] + skip;

    if (firstCapturedSample.load() < 0)
        firstCapturedSample.store (blockStart + skip);

    // Audio dropped while the writer was behind is made up with silence
    // first; each write is all or nothing, so the loop ends at a full FIFO.
    for (auto pending = pendingSilence.load(); pending > 0;)
    {
        const auto chunk = (int) std::min<juce::int64> (pending, silenceChunkFrames);
        const float* zeros[2] { silence.data(), silence.data() };

        if (! writer->write (zeros, chunk))
            break;

        written.fetch_add (chunk);
        pending = pendingSilence.fetch_sub (chunk) - chunk;
    }

    if (pendingSilence.load() == 0 && writer->write (channels, n))
    {
        written.fetch_add (n);
    }
    else
    {
        dropped.fetch_add (n);
        pendingSilence.fetch_add (n);
    }
}

juce::int64 AudioTakeRecorder::framesInFile() const
{
    juce::AudioFormatManager formats;
    formats.registerFormat (new juce::WavAudioFormat(), true);
    auto opened = AudioFileOpener::open (formats, file);
    return opened ? opened.reader->lengthInSamples : 0;
}

void AudioTakeRecorder::closeDescriptor()
{
    if (descriptor >= 0)
        ::close (descriptor);
    descriptor = -1;
}

void AudioTakeRecorder::followTakeFile (bool writeAgainWhenDeleted)
{
    struct stat info {};

    if (descriptor < 0 || ::fstat (descriptor, &info) != 0)
        return;

    if (info.st_nlink > 0)
    {
        // Still under its own name (through whatever links lead there): not moved.
        struct stat named {};
        if (::stat (file.getFullPathName().toRawUTF8(), &named) == 0 && named.st_dev == info.st_dev && named.st_ino == info.st_ino)
            return;

        // Where the kernel has the file now: a moved folder takes its
        // name along.
        char buffer[PATH_MAX];
        const auto link = "/proc/self/fd/" + juce::String (descriptor);
        const auto length = ::readlink (link.toRawUTF8(), buffer, sizeof (buffer) - 1);
        struct stat there {};

        if (length <= 0)
            return;
        buffer[length] = 0;
        const juce::File now (juce::String::fromUTF8 (buffer));

        if (::stat (now.getFullPathName().toRawUTF8(), &there) == 0 && there.st_dev == info.st_dev && there.st_ino == info.st_ino)
        {
            relocation = TakeRelocation { track->itemID, file, now, false };
            file = now;
        }
        return;
    }

    // Deleted with its folder: what was recorded is still in the open file,
    // and goes where the take was made (its folder made again), under a
    // name nothing else has.
    if (! writeAgainWhenDeleted)
        return;
    const auto recordedAs = file;

    if (! recordedAs.getParentDirectory().createDirectory())
        return;

    auto target = recordedAs;
    int out = -1;

    for (int attempt = 0; attempt < 100 && out < 0; ++attempt)
    {
        if (attempt > 0)
            target = recordedAs.getSiblingFile (recordedAs.getFileNameWithoutExtension() + " (kept " + juce::String (attempt) + ")"
                                                + recordedAs.getFileExtension());
        out = ::open (target.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (out < 0 && errno != EEXIST)
            return;
    }

    if (out < 0)
        return;

    std::vector<char> block ((size_t) 1 << 20);
    bool copied = true;

    for (off_t at = 0; copied && at < info.st_size;)
    {
        const auto got = ::pread (descriptor, block.data(), block.size(), at);

        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;

        for (ssize_t done = 0; copied && done < got;)
        {
            const auto put = ::write (out, block.data() + done, (size_t) (got - done));
            if (put < 0 && errno == EINTR)
                continue;
            copied = put > 0;
            done += std::max<ssize_t> (put, 0);
        }
        at += got;
    }

    copied = ::fsync (out) == 0 && copied;
    ::close (out);

    if (! copied)
    {
        target.deleteFile();
        return;
    }

    relocation = TakeRelocation { track->itemID, recordedAs, target, true };
    file = target;
}

juce::ReferenceCountedObjectPtr<WaveAudioClip> AudioTakeRecorder::stop (bool discard, std::optional<TimeRange> loop)
{
    if (! recording)
        return {};

    // After removeConsumer returns, the device thread never writes again.
    input.removeConsumer (this);
    recording = false;
    writer.reset();   // flushes the FIFO and closes the file

    // A discarded take is deleted where it is now; a deleted one stays so.
    followTakeFile (! discard);
    closeDescriptor();

    auto length = written.load();

    // The writer does not say when the disk is full: the file holds less than
    // was recorded. The take is what the file holds, never more.
    if (! discard && length > 0)
    {
        const auto held = framesInFile();
        unwritten = std::max ((juce::int64) 0, length - held);
        length = std::min (length, held);
    }

    if (discard || length <= 0)
    {
        file.deleteFile();
        return {};
    }

    // A punch-in that raced a block begins at the first block captured.
    if (auto first = firstCapturedSample.load(); first > punchInSample)
    {
        punchInSample = first;
        punchIn = TimePosition::fromSeconds ((double) first / sampleRate);
    }

    auto latency = fromTrackOutput ? 0.0 : roundTripSeconds + std::max (0.0, devices.getRecordAdjustmentMs() / 1000.0);
    ClipPosition position { { punchIn, punchIn + TimeDuration::fromSeconds ((double) length / sampleRate) },
                            TimeDuration::fromSeconds (latency) };

    if (loop.has_value() && loop->getLength().inSeconds() > 0)
    {
        // Passes are counted on the unlooped timeline from the loop start; the
        // file begins at the punch-in.
        auto loopStart = (juce::int64) std::llround (loop->getStart().inSeconds() * sampleRate);
        auto loopLength = (juce::int64) std::llround (loop->getLength().inSeconds() * sampleRate);
        auto end = punchInSample + length;
        auto lastPassEnd = loopStart + ((end - loopStart) / loopLength) * loopLength;
        auto lastPassStart = lastPassEnd - loopLength;

        if (loopLength > 0 && end >= loopStart && lastPassStart >= punchInSample)
            position = { *loop, TimeDuration::fromSeconds ((double) (lastPassStart - punchInSample) / sampleRate + latency) };
    }

    return track->insertWaveClip (file.getFileNameWithoutExtension(), file, position);
}
} // namespace audioengine
