// Export and waveform jobs (read a region's slice, write a file for the page)
// and the region waveform-peaks file. Workers stream the audio in blocks and
// write to a ".partial" sibling; the completion on the message thread moves it
// over the target only when the region is still what was read, so a file
// that already exists at the target survives a cancelled or refused job.
#include "timeline/RegionManager.h"

#include "audioengine/engine/AudioFileOpener.h"
#include "platform/RecordedTemporaryFile.h"
#include "timeline/RegionAudioIO.h"
#include "timeline/SourceStamp.h"

#include <climits>
#include <cmath>

namespace audio = tarnvelle::regionaudio;

namespace
{
// Both prepare functions return this text, so export and waveform jobs refuse a relative path in
// the same words.
constexpr const char* relativeOutputText = "error: outputPath must be an absolute path";
constexpr const char* changedText =
    "error: the region's audio file changed while it was being read; nothing was changed. Try again.";

// The region's gain and linear fades over `frames` frames of its slice from
// frame `first`, in place.
void applyRegionGain(const RegionManager::RegionReadRequest& request, juce::AudioBuffer<float>& block,
                     juce::int64 first, int frames, double rate)
{
    // Times are in seconds from the start of the slice. With a 2 s fade-in at 48000 Hz, frame
    // 24000 has t = 0.5 and a factor of 0.25; with length 10 and a 4 s fade-out, t = 9 also gives
    // 0.25.
    const auto fadeIn = request.fadeInSeconds, fadeOut = request.fadeOutSeconds, length = request.audio.length;
    for (int i = 0; i < frames; ++i)
    {
        // Counted from the slice's start rather than the block's, so a fade runs on smoothly from
        // one block to the next. The caller must pass the block's true position as `first`.
        const auto t = (double) (first + i) / rate;
        auto g = request.gain;
        // A fade of zero length is skipped, which also keeps zero out of the division.
        if (fadeIn > 0.0)
            g *= (float) std::min(1.0, t / fadeIn);
        // Near the start of the region the quotient is above 1 and is held there. A frame past the
        // length would make it negative and flip the sample's sign, hence the floor at 0.
        if (fadeOut > 0.0)
            g *= (float) std::max(0.0, std::min(1.0, (length - t) / fadeOut));
        // Frames at unity gain keep their exact samples and cost no multiplication.
        if (g != 1.0f)
            for (int ch = 0; ch < block.getNumChannels(); ++ch)
                block.getWritePointer(ch)[i] *= g;
    }
}

// juce::var has no float type, so each value is widened to double on its way into the JSON array.
juce::var arrayOf(const std::vector<float>& values)
{
    juce::Array<juce::var> array;
    array.ensureStorageAllocated((int) values.size());
    for (auto v : values)
        array.add((double) v);
    return array;
}

// Per interval, the signed sample of largest magnitude over the chosen
// channels, fed block by block.
class AmplitudeCollector
{
public:
    // The initialisers of mins and maxes read channels.size(), so `channels` must stay declared
    // before them. framesPerInterval must be at least 1: with 0, add() would take no frames per
    // turn and never end.
    AmplitudeCollector(std::vector<int> channelsToUse, int framesPerInterval)
        : channels(std::move(channelsToUse)), perInterval(framesPerInterval),
          mins(channels.size(), 0.0f), maxes(channels.size(), 0.0f)
    {
    }

    // An interval may straddle blocks, because the open interval's state stays in the members
    // between calls. With 1000 frames per interval and blocks of 600, the second call takes 400
    // frames to close the first interval and leaves 200 in the next.
    void add(const juce::AudioBuffer<float>& block, int frames)
    {
        for (int i = 0; i < frames;)
        {
            // Takes only as many frames as the open interval still needs or the block still has,
            // so one findMinMax call never mixes two intervals.
            const int n = juce::jmin(perInterval - filled, frames - i);
            for (size_t c = 0; c < channels.size(); ++c)
            {
                const auto range = block.findMinMax(channels[c], i, n);
                // The first run of an interval overwrites what the previous interval left, which
                // is why finishInterval() only has to reset `filled`.
                mins[c] = filled == 0 ? range.getStart() : juce::jmin(mins[c], range.getStart());
                maxes[c] = filled == 0 ? range.getEnd() : juce::jmax(maxes[c], range.getEnd());
            }
            filled += n;
            i += n;
            if (filled == perInterval)
                finishInterval();
        }
    }

    // Closes a last interval that is shorter than the others, so the tail of the slice is kept.
    // The result is moved out, so this is called once, after the last add().
    std::vector<float> finish()
    {
        if (filled > 0)
            finishInterval();
        return std::move(amplitudes);
    }

private:
    void finishInterval()
    {
        float amplitude = 0.0f;
        for (size_t c = 0; c < channels.size(); ++c)
        {
            // The sign is kept: a minimum of -0.8 and a maximum of 0.3 give -0.8. When both are
            // equally large the maximum wins, so -0.5 and 0.5 give 0.5.
            const auto candidate = std::abs(mins[c]) > std::abs(maxes[c]) ? mins[c] : maxes[c];
            // The comparison is strict, so on a tie the earlier channel keeps its value, and
            // silence stays at 0.
            if (std::abs(amplitude) < std::abs(candidate))
                amplitude = candidate;
        }
        amplitudes.push_back(amplitude);
        filled = 0;
    }

    std::vector<int> channels;
    int perInterval;
    // Frames already taken into the open interval. Between calls it is below perInterval, and 0
    // means that mins and maxes hold nothing current.
    int filled = 0;
    std::vector<float> mins, maxes, amplitudes;
};
} // namespace

namespace
{
// A recorded temporary beside the output, made with its folder: nothing of
// the folder's is ever taken over or removed for its name. Null, with why,
// when the folder cannot be made.
std::shared_ptr<tarnvelle::RecordedTemporaryFile> partialBeside(const juce::File& output, juce::String& why)
{
    // No output means no temporary, and `why` stays as it was. Callers therefore test the pointer
    // as well as the text.
    if (output == juce::File())
        return nullptr;
    // The folder has to exist before a temporary can be made inside it.
    if (const auto made = output.getParentDirectory().createDirectory(); made.failed())
    {
        why = made.getErrorMessage();
        return nullptr;
    }
    auto partial = std::make_shared<tarnvelle::RecordedTemporaryFile>(output);
    // The object is returned even when its file could not be made, so a non-null pointer alone
    // does not prove there is a file to write to.
    if (! partial->createdOk())
        why = partial->creationError();
    return partial;
}

// "error: <what>: <path>: <why>", or without the reason when there is none.
juce::String failureText(const juce::String& what, const juce::String& path, const juce::String& why)
{
    return "error: " + what + ": " + path + (why.isNotEmpty() ? ": " + why : juce::String());
}
} // namespace

// The suffix goes after the whole file name, extension included: "take.wav" gives
// "take.wav.partial", which cannot clash with the one for "take.flac".
juce::File RegionManager::partialFileFor(const juce::File& output)
{
    return output.getSiblingFile(output.getFileName() + ".partial");
}

// Every refusal returns before the temporary, the snapshot and the job are made, so a false result
// leaves nothing to clean up. After true, the request goes through runRegionRead and then
// completeRegionRead.
bool RegionManager::prepareExportAudio(const juce::String& regionId, const juce::String& outputPath,
                                       RegionReadRequest& request, juce::var& error, const juce::String& jobId) const
{
    // The cast yields null both for an id that was not found and for a clip that is not a wave
    // clip, so one test covers both.
    auto* clip = findClipByItemId(regionId);
    if (dynamic_cast<WaveAudioClip*>(clip) == nullptr)
    {
        error = juce::String("error: region has no audio clip");
        return false;
    }
    // A relative path would land in whatever folder the process runs in.
    if (! audio::isRootedPath(outputPath))
    {
        error = juce::String(relativeOutputText);
        return false;
    }
    request.waveform = false;
    request.outputFile = juce::File(outputPath);
    request.outputPath = outputPath;
    // A region's output never replaces audio the session plays.
    if (const auto refusal = sessionAudioRefusal(request.outputFile); refusal.isNotEmpty())
    {
        error = "error: " + refusal;
        return false;
    }
    // A failure here does not refuse the request. The reason travels in partialError, and
    // runRegionRead reports it when it finds no usable temporary.
    request.partial = partialBeside(request.outputFile, request.partialError);
    // Fixes the source file, offset and length that the worker reads. completeRegionRead checks
    // the region against this same snapshot before it touches the target.
    request.audio = *snapshotRegionAudio(*clip, ensureRegionAppId(*clip));
    request.job = beginRegionJob(jobId);
    // The file holds what the region plays: its gain and its fades, which
    // together longer than the region are scaled to fit, as playback does.
    auto* wave = dynamic_cast<WaveAudioClip*>(clip);
    request.gain = wave->getGain();
    request.fadeInSeconds = wave->getFadeIn().inSeconds();
    request.fadeOutSeconds = wave->getFadeOut().inSeconds();
    // `both` keeps the original sum, so the two fades shrink by one ratio. A 10 s region with
    // fades of 8 s and 12 s has a sum of 20 and a ratio of 0.5, giving 4 s and 6 s that meet
    // exactly.
    if (const auto both = request.fadeInSeconds + request.fadeOutSeconds; both > request.audio.length && both > 0.0)
    {
        request.fadeInSeconds *= request.audio.length / both;
        request.fadeOutSeconds *= request.audio.length / both;
    }
    return true;
}

// Keeps the order of prepareExportAudio: all refusals come before the folder, temporary or job
// exist. The region's gain and fades are not filled in, because the waveform path never applies
// them.
bool RegionManager::prepareWaveform(const juce::String& regionId, double peakIntervalMs, const juce::String& channel,
                                    const juce::String& outputPath, RegionReadRequest& request, juce::var& error,
                                    const juce::String& jobId) const
{
    // Tested first, so a missing path gets its own message rather than the one about relative
    // paths.
    if (outputPath.isEmpty())
    {
        error = juce::String("error: missing outputPath");
        return false;
    }
    auto* clip = findClipByItemId(regionId);
    if (dynamic_cast<WaveAudioClip*>(clip) == nullptr)
    {
        error = juce::String("error: region has no audio clip");
        return false;
    }
    if (! audio::isRootedPath(outputPath))
    {
        error = juce::String(relativeOutputText);
        return false;
    }
    request.waveform = true;
    request.outputPath = outputPath;
    request.outputFile = juce::File(outputPath);
    if (const auto refusal = sessionAudioRefusal(request.outputFile); refusal.isNotEmpty())
    {
        error = "error: " + refusal;
        return false;
    }
    request.partial = partialBeside(request.outputFile, request.partialError);
    // Taken over unchecked; runRegionRead turns it into a frame count and deals there with values
    // that are tiny, huge or not finite.
    request.intervalMs = peakIntervalMs;
    request.channel = channel;
    request.audio = *snapshotRegionAudio(*clip, ensureRegionAppId(*clip));
    request.job = beginRegionJob(jobId);
    return true;
}

// Removes only the request's own temporary and never the target. A request whose temporary was
// never made is accepted.
void RegionManager::discardRegionRead(const RegionReadRequest& request)
{
    if (request.partial != nullptr)
        request.partial->remove();
}

// Returns a string on failure or cancellation and an object on success; completeRegionRead tells
// them apart by that type alone. The temporary is left in place on failure, since
// completeRegionRead discards it. The result names the final target, although only the temporary
// has been written at this point.
juce::var RegionManager::runRegionRead(const RegionReadRequest& request, const CancelPredicate& cancel)
{
    // Two sources can cancel: the job's own flag and the caller's predicate, which may be empty.
    const auto isCancelled = [&] { return request.job.isCancelled() || (cancel && cancel()); };
    // The request's own temporary beside the output, recorded when it was made.
    const auto fail = [&](const juce::String& text) { return juce::var(text); };
    if (isCancelled())
        return juce::var("error: cancelled");

    try
    {
        auto formats = audio::makeFormatManager();
        const auto& source = request.audio.sourceFile;
        // Stamped before the file is opened, so a change at any moment between here and the check
        // after the last block shows up as a difference.
        const auto before = tarnvelle::stampOrMissing(source);
        audio::SliceReader slice(*formats, source, request.audio.offset, request.audio.length);
        if (! slice.isValid())
            return juce::var("error: failed to read source audio"
                             + (slice.getRefusal().isNotEmpty() ? ": " + slice.getRefusal() : juce::String()));

        const auto rate = slice.getSampleRate();
        const auto frames = slice.getNumFrames();
        const int channels = slice.getNumChannels();
        // One buffer is reused for the whole slice, so the memory for samples does not grow with
        // the region's length.
        juce::AudioBuffer<float> block(channels, audio::blockFrames);

        // The writer works through the stream, so it is declared after it and destroyed before it
        // on every early return. An export sets stream and writer, a waveform sets only
        // amplitudes, and the loop below picks its work by which of them is set.
        std::unique_ptr<tarnvelle::CheckedFileOutputStream> stream;
        std::unique_ptr<juce::AudioFormatWriter> writer;
        std::unique_ptr<AmplitudeCollector> amplitudes;
        const auto writeFailed = [&] {
            return fail(failureText("failed to write output file", request.outputFile.getFullPathName(),
                                    stream != nullptr ? stream->getErrorText() : juce::String()));
        };
        if (request.waveform)
        {
            // "right" on a one-channel source falls back to channel 0. Any text other than "left"
            // or "right", an empty one included, uses all channels.
            std::vector<int> chosen;
            if (request.channel == "left")
                chosen = { 0 };
            else if (request.channel == "right")
                chosen = { channels > 1 ? 1 : 0 };
            else
                for (int c = 0; c < channels; ++c)
                    chosen.push_back(c);
            const auto wanted = request.intervalMs / 1000.0 * rate;
            // 10 ms at 44100 Hz gives 441 frames, while 0.01 ms gives 0.441, which truncates to 0
            // and is raised to 1 because the collector needs at least one. A value too large for
            // int, or not finite, becomes INT_MAX before the cast, as casting it directly would be
            // undefined.
            const int perInterval = juce::jmax(1, std::isfinite(wanted) && wanted < (double) INT_MAX ? (int) wanted : INT_MAX);
            amplitudes = std::make_unique<AmplitudeCollector>(std::move(chosen), perInterval);
        }
        else
        {
            // This is where a temporary that could not be made during prepareExportAudio is
            // reported.
            if (request.partial == nullptr || ! request.partial->createdOk())
                return fail(failureText("failed to create output file", request.outputFile.getFullPathName(),
                                        request.partialError));
            // The temporary was created when the request was prepared, so it is opened as an
            // existing file.
            stream = std::make_unique<tarnvelle::CheckedFileOutputStream>(
                request.partial->getFile(), tarnvelle::CheckedFileOutputStream::Open::existing);
            if (! stream->openedOk())
                return fail(failureText("failed to create output file", request.outputFile.getFullPathName(),
                                        stream->getErrorText()));
            writer = audio::createWavWriter(*stream, rate, channels);
            if (writer == nullptr)
                return writeFailed();
        }

        for (juce::int64 position = 0; position < frames;)
        {
            // Checked once per block, so a cancelled job stops after at most one more block of
            // work.
            if (isCancelled())
                return fail("error: cancelled");
            // The minimum is taken in 64 bits and only then narrowed, so a slice with more frames
            // than an int can hold still works.
            const int n = (int) juce::jmin((juce::int64) audio::blockFrames, frames - position);
            if (! slice.read(block, position, n))
                return fail("error: failed to read source audio");
            // Works in place and so must come before the write. The amplitudes of a waveform job
            // come from the samples as read, without gain or fades.
            if (writer != nullptr)
                applyRegionGain(request, block, position, n, rate);
            if (writer != nullptr && ! writer->writeFromAudioSampleBuffer(block, 0, n))
                return writeFailed();
            if (amplitudes != nullptr)
                amplitudes->add(block, n);
            position += n;
        }
        // The header goes in as the writer closes; then every byte must be on disk.
        writer.reset();
        // finish() returns an error text that is empty on success. Ignoring it would let a file
        // with unwritten bytes replace the target.
        if (stream != nullptr && stream->finish().isNotEmpty())
            return writeFailed();
        stream.reset();

        // Comes after the last read, so it covers every block. A mix of old and new audio is
        // thrown away instead of being reported as a success.
        if (tarnvelle::sourceChangedDuringRead(source, before))
            return fail(changedText);
        if (isCancelled())
            return fail("error: cancelled");

        const auto durationMs = rate > 0.0 ? (double) frames / rate * 1000.0 : 0.0;
        auto* result = new juce::DynamicObject();
        result->setProperty("success", true);
        result->setProperty("filePath", request.outputFile.getFullPathName());
        if (request.waveform)
        {
            auto* file = new juce::DynamicObject();
            file->setProperty("amplitudes", arrayOf(amplitudes->finish()));
            file->setProperty("intervalMs", request.intervalMs);
            file->setProperty("durationMs", durationMs);
            file->setProperty("sampleRate", rate);
            file->setProperty("channelCount", channels);
            const auto text = tarnvelle::filewrite::textBytes(audio::jsonText(juce::var(file)), "\r\n");
            // The waveform text goes to the temporary in one piece, unlike the export, which was
            // streamed there block by block.
            const auto written = request.partial == nullptr ? request.partialError
                                 : request.partial->write(text.getData(), text.getSize());
            // partialError can be empty even without a temporary, so the pointer is tested as well
            // as the text.
            if (request.partial == nullptr || written.isNotEmpty())
            {
                // No juce::var holds this object yet, so no reference count would free it on this
                // path.
                delete result;
                return fail("error: failed to write waveform file: " + request.outputPath
                            + (written.isNotEmpty() ? ": " + written : juce::String()));
            }
            result->setProperty("intervalMs", request.intervalMs);
            result->setProperty("durationMs", durationMs);
            result->setProperty("sampleRate", rate);
            result->setProperty("channelCount", channels);
        }
        else
        {
            result->setProperty("contentType", "audio/wav");
            result->setProperty("durationSec", rate > 0.0 ? (double) frames / rate : 0.0);
        }
        return juce::var(result);
    }
    catch (const std::bad_alloc&)
    {
        // Running out of memory becomes an ordinary error string, so completeRegionRead ends the
        // job and discards the temporary as for any other failure.
        return fail(request.waveform ? "error: failed to write waveform file: " + request.outputPath + ": out of memory"
                                     : "error: failed to write output file: " + request.outputPath + ": out of memory");
    }
}

// The second half of a job, given the request and whatever runRegionRead returned for it. Each
// path either moves the temporary over the target or discards it.
juce::var RegionManager::completeRegionRead(const RegionReadRequest& request, const juce::var& result) const
{
    // Ended before anything is decided, so no outcome below can leave the job open. A request
    // without a job id has nothing to end.
    if (request.job.jobId.isNotEmpty())
        endRegionJob(request.job);
    if (result.isString())
    {
        discardRegionRead(request);
        return result;
    }

    const auto refuse = [&](const char* text) {
        discardRegionRead(request);
        return juce::var(juce::String(text));
    };
    // A cancel can still arrive after the worker's last check and before this call, so it is asked
    // again while the target is untouched.
    if (request.job.isCancelled())
        return refuse("error: cancelled");
    // Compares the region as it is now with the snapshot taken when the request was prepared.
    const auto check = checkRegionAudio(request.audio, RegionAudioDependency::Slice);
    if (check == regionGone)
        return refuse("error: the region was deleted while its audio was being read");
    if (check == regionChanged)
        return refuse("error: the region changed while its audio was being read. Try again.");

    // Only now does the target change, in one rename; an existing file stays until here.
    const auto replaced = request.partial == nullptr ? request.partialError : request.partial->replaceTarget();
    if (request.partial == nullptr || replaced.isNotEmpty())
    {
        discardRegionRead(request);
        return request.waveform
                   ? juce::var("error: failed to write waveform file: " + request.outputPath
                               + (replaced.isNotEmpty() ? ": " + replaced : juce::String()))
                   : juce::var(failureText("failed to write output file", request.outputFile.getFullPathName(), replaced));
    }
    return result;
}

// Writes the lowest and highest sample per bucket for up to two channels. It works from a snapshot
// rather than the region, follows the source's loop, and returns an error string or a result
// object as runRegionRead does.
juce::var RegionManager::generateRegionWaveformPeaksStatic(const WaveformSourceSnapshot& source, double startOffsetMs,
                                                           double durationMs, int targetPeakCount,
                                                           const juce::File& outputFile)
{
    auto formats = audio::makeFormatManager();
    auto opened = audioengine::AudioFileOpener::open(*formats, source.file);
    auto reader = std::move(opened.reader);
    if (reader == nullptr)
        return juce::var("error: failed to read waveform source: " + audio::unreadableSourceText(source.file, opened.reason));

    const auto r = reader->sampleRate;
    const int channels = juce::jmax(1, (int) reader->numChannels);
    const bool stereo = channels > 1;
    // A negative start counts as 0, and one past the end is pulled back to the end. That leaves no
    // duration, so the arrays come out empty.
    auto startSec = startOffsetMs > 0.0 ? startOffsetMs / 1000.0 : 0.0;
    startSec = juce::jmin(startSec, source.length);
    // Cut to what is left of the region: a 10 s source started at 8000 ms with 5000 ms asked for
    // gives 2 s.
    const auto durSec = durationMs > 0.0 && source.length - startSec > 0.0
                            ? juce::jmin(source.length - startSec, durationMs / 1000.0)
                            : 0.0;
    // Rounded up so that a part of a frame at the end still counts as one.
    const auto framesWanted = std::ceil(durSec * r);
    const auto frames = (juce::int64) juce::jlimit(0.0, 2147483647.0, std::isfinite(framesWanted) ? framesWanted : 0.0);
    // The division rounds up, so the number of buckets never exceeds the target: 1000 frames for
    // 300 peaks give 1299 / 300 = 4 frames per bucket and 250 buckets. A target below 1 counts as
    // 1, and the bucket is never smaller than one frame.
    const auto bucket = juce::jmax((juce::int64) 1,
                                   (frames + juce::jmax(1, targetPeakCount) - 1) / juce::jmax(1, targetPeakCount));
    const auto sourceStart = (juce::int64) std::floor(r * source.offset);
    const auto regionStart = (juce::int64) std::floor(r * startSec);
    // Zero stands for no loop, and it also keeps the remainder below from dividing by zero.
    const auto loopFrames = source.loopLength > 0.0 ? (juce::int64) std::llround(source.loopLength * r) : 0;

    // Buckets as small as one frame over a long region may not fit in memory.
    try
    {
        std::vector<float> mins[2], maxes[2];
        float bucketMin[2] {}, bucketMax[2] {};
        // Carries over from block to block, so bucket limits need not line up with block or loop
        // limits. Zero makes the next sample start a new minimum and maximum.
        juce::int64 inBucket = 0;
        juce::AudioBuffer<float> block(stereo ? 2 : 1, audio::blockFrames);

        for (juce::int64 p = 0; p < frames;)
        {
            juce::int64 fileFrame = sourceStart + regionStart + p;
            auto n = juce::jmin((juce::int64) audio::blockFrames, frames - p);
            if (loopFrames > 0)
            {
                // Wraps the position into the loop and cuts the run at the loop's end, so each
                // read is contiguous in the file. With a loop of 48000 frames, position 100000
                // gives k = 4000 and a run of at most 44000.
                const auto k = (regionStart + p) % loopFrames;
                fileFrame = sourceStart + k;
                n = juce::jmin(n, loopFrames - k);
            }
            audio::readFrames(*reader, block, 0, fileFrame, (int) n);
            for (int i = 0; i < (int) n; ++i)
            {
                for (int c = 0; c < (stereo ? 2 : 1); ++c)
                {
                    const auto v = block.getSample(c, i);
                    bucketMin[c] = inBucket == 0 ? v : juce::jmin(bucketMin[c], v);
                    bucketMax[c] = inBucket == 0 ? v : juce::jmax(bucketMax[c], v);
                }
                if (++inBucket == bucket)
                {
                    for (int c = 0; c < (stereo ? 2 : 1); ++c)
                        mins[c].push_back(bucketMin[c]), maxes[c].push_back(bucketMax[c]);
                    inBucket = 0;
                }
            }
            p += n;
        }
        // The last bucket may hold fewer frames than the rest; without this the end of the region
        // would be missing from the peaks.
        if (inBucket > 0)
            for (int c = 0; c < (stereo ? 2 : 1); ++c)
                mins[c].push_back(bucketMin[c]), maxes[c].push_back(bucketMax[c]);

        auto* file = new juce::DynamicObject();
        file->setProperty("leftMins", arrayOf(mins[0]));
        file->setProperty("leftMaxes", arrayOf(maxes[0]));
        if (stereo)
        {
            file->setProperty("rightMins", arrayOf(mins[1]));
            file->setProperty("rightMaxes", arrayOf(maxes[1]));
        }
        // The file and the result both report the values actually used after clamping and
        // rounding, not the ones asked for. A bucket of 480 frames at 48000 Hz is reported as 10
        // ms.
        const auto usedStartMs = 1000.0 * startSec;
        const auto usedDurationMs = (double) frames / r * 1000.0;
        const auto intervalMs = (double) bucket / r * 1000.0;
        file->setProperty("startOffsetMs", usedStartMs);
        file->setProperty("durationMs", usedDurationMs);
        file->setProperty("intervalMs", intervalMs);
        file->setProperty("sampleRate", r);
        file->setProperty("channelCount", channels);
        if (const auto error = audio::replaceWithJson(outputFile, juce::var(file)); error.isNotEmpty())
            return juce::var(failureText("failed to write waveform sidecar", outputFile.getFullPathName(), error));

        auto* result = new juce::DynamicObject();
        result->setProperty("success", true);
        result->setProperty("filePath", outputFile.getFullPathName());
        result->setProperty("startOffsetMs", usedStartMs);
        result->setProperty("durationMs", usedDurationMs);
        result->setProperty("intervalMs", intervalMs);
        result->setProperty("sampleRate", r);
        result->setProperty("channelCount", channels);
        return juce::var(result);
    }
    catch (const std::bad_alloc&)
    {
        return juce::var(failureText("failed to write waveform sidecar", outputFile.getFullPathName(), "out of memory"));
    }
}
