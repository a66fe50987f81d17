/*
 * Reads audio files in blocks of at most 16,384 frames, either averaged to mono for a callback or
 * stretched along keyframes into a new WAV file. Both jobs first resolve the path, then open a
 * reader, and pass the first error envelope on unchanged. The render checks the request before it
 * opens any audio, then reads the source twice: one pass lets the stretcher study it, the next
 * produces sound along the keyframe map. Its output grows in a temporary file that is moved into
 * place at the very end, so an earlier failure or cancellation leaves nothing at the output path.
 */
#include "timeline/TimeWarp.h"

#include "audioengine/engine/AudioFileOpener.h"
#include "errors/BridgeErrors.h"
#include "platform/MoveWithoutReplacing.h"
#include "platform/RecordedTemporaryFile.h"
#include "timeline/RegionAudioIO.h"

#include <rubberband/RubberBandStretcher.h>

#include <cmath>
#include <map>

namespace tarnvelle::timewarp
{
namespace
{
// Frames per read. The sample buffers are allocated at this size, and the drain below caps each
// retrieval with it, so the three must change together.
constexpr int block = 16384;

juce::var failure(const juce::String& code, const juce::String& message)
{
    return tarnvelle::midieditorwindow::bridgeErrorEnvelope(code, message);
}

juce::var validation(const juce::String& message)
{
    return failure("VALIDATION", message);
}

// A juce::var converts strings and booleans to double without complaint, so the type is checked
// before any cast: "2" or true is refused instead of becoming a number.
bool isNumber(const juce::var& v)
{
    return v.isInt() || v.isInt64() || v.isDouble();
}
} // namespace

juce::var cancelled()
{
    return failure("INVALID_STATE", "Cancelled");
}

bool isError(const juce::var& value)
{
    return value.isObject() && value.getProperty("error", {}).isObject();
}

// Failure is signalled through `error`, with an empty File as the result, so callers test
// error.isObject() and not the file. The rooted-path test comes before the File is built, because
// juce::File expects an absolute path.
juce::File resolveSource(const juce::var& params, juce::var& error)
{
    const auto path = params.getProperty("filePath", "").toString();
    if (! regionaudio::isRootedPath(path))
    {
        error = validation("filePath must be an absolute path to a local audio file");
        return {};
    }
    const juce::File file(path);
    if (! file.existsAsFile())
    {
        error = failure("NOT_FOUND", "Audio file not found: " + path);
        return {};
    }
    return file;
}

// A null result means that `error` was filled in; callers test the pointer.
std::unique_ptr<juce::AudioFormatReader> openReader(juce::AudioFormatManager& formats, const juce::File& file,
                                                    juce::var& error)
{
    using Problem = audioengine::AudioFileOpener::Problem;
    auto opened = audioengine::AudioFileOpener::open(formats, file);
    switch (opened.problem)
    {
        // The reader is a member of `opened`, not a local of its own, so it has to be moved out
        // explicitly.
        case Problem::none: return std::move(opened.reader);
        case Problem::missing: error = failure("NOT_FOUND", "Audio file not found: " + file.getFullPathName()); break;
        case Problem::notRegular:
            error = validation("\"" + file.getFullPathName() + "\" " + opened.reason + ".");
            break;
        case Problem::undecodable: error = validation("Cannot decode audio file: " + file.getFileName()); break;
        case Problem::noChannels: error = validation("Audio file is empty: " + file.getFileName()); break;
        case Problem::noFrames:
            // The opener's reason selects the wording: "holds no audio" becomes "Audio file is
            // empty: a.wav", while another reason is built into the sentence itself, after "Audio
            // file".
            error = validation(opened.reason == "holds no audio" ? "Audio file is empty: " + file.getFileName()
                                                                 : "Audio file " + opened.reason + ": " + file.getFileName());
            break;
        default: error = validation("Audio file " + opened.reason + ": " + file.getFileName()); break;
    }
    return nullptr;
}

// By the time an error comes back, `opened` and `consume` may already have run, so a caller has to
// discard what it gathered whenever the answer is an object. Success is the void var at the end.
juce::var readMono(const juce::var& params, juce::AudioFormatManager& formats, const CancelCheck& cancel,
                   const std::function<void(double sampleRate, juce::int64 length)>& opened, const MonoBlock& consume)
{
    juce::var error;
    const auto file = resolveSource(params, error);
    if (error.isObject())
        return error;
    auto reader = openReader(formats, file, error);
    if (reader == nullptr)
        return error;
    const auto sampleRate = reader->sampleRate;
    const auto length = reader->lengthInSamples;
    // Multiplying the rate avoids a division. At 44,100 Hz the limit is 158,760,000 frames, and a
    // file of exactly that length still passes.
    if ((double) length > sampleRate * 3600.0)
        return validation("Audio file is longer than an hour");
    opened(sampleRate, length);

    const int channels = (int) reader->numChannels;
    juce::AudioBuffer<float> buffer(channels, block);
    std::vector<float> mono((size_t) block);
    // Equal weights that add up to one: a stereo frame of 0.8 and 0.4 becomes 0.6, so the average
    // cannot exceed the loudest channel.
    const auto scale = 1.0f / (float) channels;
    // What would make import refuse the file makes the analysis refuse it too.
    audioengine::AudioFileOpener::SampleCensus census;
    // The position advances at the bottom by what was read, so the last block may be short: 40,000
    // frames arrive as 16,384, 16,384 and 7,232. Cancellation is asked for before each read.
    for (juce::int64 at = 0; at < length;)
    {
        if (cancel && cancel())
            return cancelled();
        const int n = (int) juce::jmin((juce::int64) block, length - at);
        if (! reader->read(&buffer, 0, n, at, true, true))
            return failure("UNKNOWN", "Failed to read audio file: " + file.getFileName());
        // The census gets the separate channels, before averaging merges them.
        census.add(buffer, n);
        for (int i = 0; i < n; ++i)
        {
            float sum = 0.0f;
            for (int ch = 0; ch < channels; ++ch)
                sum += buffer.getReadPointer(ch)[i] * scale;
            mono[(size_t) i] = sum;
        }
        // The same mono buffer is refilled for the next block, so a consumer must use or copy the
        // samples before it returns.
        consume(mono.data(), n);
        at += n;
    }
    if (const auto unsound = census.verdict(); unsound.isNotEmpty())
        return validation("Audio file " + unsound + ": " + file.getFileName());
    return {};
}

juce::var renderTimeWarp(const juce::var& params, juce::AudioFormatManager& formats, const CancelCheck& cancel)
{
    juce::var error;
    const auto source = resolveSource(params, error);
    if (error.isObject())
        return error;

    const auto outputPath = params.getProperty("outputFilePath", "").toString();
    if (! regionaudio::isRootedPath(outputPath))
        return validation("outputFilePath must be an absolute path");
    const juce::File output(outputPath);
    if (! output.getFileExtension().equalsIgnoreCase(".wav"))
        return validation("outputFilePath must name a .wav file");
    if (! output.getParentDirectory().isDirectory())
        return validation("The folder for outputFilePath does not exist");
    if (output == source)
        return validation("outputFilePath must not be the source file");
    // exists() follows links and is false for a link whose target is gone, hence the second test.
    // Checking here spares a long render; the move at the end decides again.
    if (output.exists() || output.isSymbolicLink())
        return validation("outputFilePath already exists; a render never overwrites a file");

    const auto durationValue = params.getProperty("outputDurationSec", {});
    // NaN stands in for a missing or non-numeric value, so the one finiteness test below refuses
    // that along with infinities.
    const auto outputDuration = isNumber(durationValue) ? (double) durationValue : std::nan("");
    if (! std::isfinite(outputDuration) || outputDuration <= 0.0)
        return validation("outputDurationSec must be a positive number");

    const auto* list = params.getProperty("keyframes", {}).getArray();
    if (list == nullptr || list->size() < 2)
        return validation("keyframes must list at least the start and the end");
    std::vector<Keyframe> keyframes;
    for (const auto& entry : *list)
    {
        const auto s = entry.getProperty("sourceSec", {});
        const auto t = entry.getProperty("targetSec", {});
        if (! isNumber(s) || ! isNumber(t))
            return validation("Every keyframe needs numeric sourceSec and targetSec");
        if (! std::isfinite((double) s) || ! std::isfinite((double) t))
            return validation("Keyframes must be finite");
        keyframes.push_back({ (double) s, (double) t });
    }
    // The two end keyframes are checked here and against the durations below, because they are
    // left out of the stretcher's map later.
    if (std::abs(keyframes.front().sourceSec) > 1.0e-9 || std::abs(keyframes.front().targetSec) > 1.0e-9)
        return validation("The first keyframe must map 0 to 0");
    for (size_t i = 1; i < keyframes.size(); ++i)
    {
        const auto ds = keyframes[i].sourceSec - keyframes[i - 1].sourceSec;
        const auto dt = keyframes[i].targetSec - keyframes[i - 1].targetSec;
        // Besides keeping time moving forward, this guarantees a divisor above zero for the ratio.
        if (! (ds > 0.0 && dt > 0.0))
            return validation("Keyframes must be strictly increasing in source and target time");
        const auto ratio = dt / ds;
        // The bounds are inclusive and cover both directions: 1 s spread over 4 s gives 4.0 and 4
        // s squeezed into 1 s gives 0.25, and both pass.
        if (ratio < 0.25 || ratio > 4.0)
            return validation("A keyframe segment stretches by more than 4x");
    }
    if (std::abs(keyframes.back().targetSec - outputDuration) > 1.0e-6)
        return validation("The last keyframe must land at outputDurationSec");

    // An absent property means no shift, whereas one that is present but not a number turns into
    // NaN and is refused.
    double pitch = 0.0;
    if (params.hasProperty("pitchSemitones"))
    {
        const auto value = params.getProperty("pitchSemitones", {});
        pitch = isNumber(value) ? (double) value : std::nan("");
        if (! std::isfinite(pitch) || std::abs(pitch) > 12.0)
            return validation("pitchSemitones must be a number within an octave");
    }

    auto reader = openReader(formats, source, error);
    if (reader == nullptr)
        return error;
    const auto r = reader->sampleRate;
    const auto L = reader->lengthInSamples;
    const int C = (int) reader->numChannels;
    // The 10 ms tolerance, 441 frames at 44,100 Hz, admits a duration that the caller has rounded.
    if (std::abs(keyframes.back().sourceSec - (double) L / r) > 0.01)
        return validation("The last keyframe must be the end of the audio (" + juce::String((double) L / r, 3) + " s)");
    if (r < 8000.0 || r > 192000.0)
        return validation("Unsupported sample rate: " + juce::String(r));
    if ((double) L / r > 3600.0)
        return validation("Audio file is longer than an hour");

    // The exact output length in frames, at the source's own rate: 1.5 s at 44,100 Hz is 66,150.
    // Surplus output is cut to it and a shortfall is padded up to it.
    const auto N = (juce::int64) std::llround(outputDuration * r);

    // createdOk() means the temporary file is already there, so the stream opens the existing one.
    // Without it there is no stream, and the message takes its text from the creation error
    // instead.
    tarnvelle::RecordedTemporaryFile temporary(output);
    auto stream = temporary.createdOk()
                      ? std::make_unique<tarnvelle::CheckedFileOutputStream>(temporary.getFile(),
                                                                             tarnvelle::CheckedFileOutputStream::Open::existing)
                      : nullptr;
    if (stream == nullptr || ! stream->openedOk())
        return failure("INVALID_STATE", "Cannot write to " + output.getParentDirectory().getFullPathName() + ": "
                                            + (stream != nullptr ? stream->getErrorText() : temporary.creationError()));
    auto writer = regionaudio::createWavWriter(*stream, r, C);
    if (writer == nullptr)
        return failure("INVALID_STATE", "Cannot create the WAV writer");

    using RB = RubberBand::RubberBandStretcher;
    // No real-time option is set, so Rubber Band runs offline, the mode that allows a study pass
    // and a keyframe map. Processing the channels together preserves the stereo image.
    int options = (int) RB::OptionChannelsTogether | (int) RB::OptionEngineFiner;
    if (pitch != 0.0)
        options |= (int) RB::OptionPitchHighQuality | (int) RB::OptionFormantPreserved;
    // The overall time ratio is output over input, 1.2 when 10 s become 12 s; the keyframe map
    // then distributes it within the file. Semitones become a frequency factor: 12 gives 2.0, -12
    // gives 0.5 and 0 gives 1.0.
    RB stretcher((size_t) juce::jmax((juce::int64) 1, (juce::int64) std::llround(r)), (size_t) C, options,
                 (double) N / (double) L, std::pow(2.0, pitch / 12.0));
    stretcher.setMaxProcessSize((size_t) block);

    juce::AudioBuffer<float> input(C, block), scratch(C, block);
    const auto readFailure = [&] { return failure("UNKNOWN", "Failed to read audio file: " + source.getFileName()); };

    // First pass. The position moves on before study() is called, so the final flag is true
    // exactly for the block that reaches the end.
    for (juce::int64 at = 0; at < L;)
    {
        if (cancel && cancel())
            return cancelled();
        const int n = (int) juce::jmin((juce::int64) block, L - at);
        if (! reader->read(&input, 0, n, at, true, true))
            return readFailure();
        at += n;
        stretcher.study(input.getArrayOfReadPointers(), (size_t) n, at >= L);
    }

    // Source frame to target frame for the inner keyframes; the ends follow from the time ratio.
    // The map has to be set after the study and before the first process() call.
    std::map<size_t, size_t> map;
    juce::int64 lastS = 0, lastT = 0;
    for (size_t i = 1; i + 1 < keyframes.size(); ++i)
    {
        const auto s = (juce::int64) std::llround(r * keyframes[i].sourceSec);
        const auto t = (juce::int64) std::llround(r * keyframes[i].targetSec);
        // Rounding to frames can merge keyframes that differ in seconds: 1.0 s and 1.00001 s are
        // both frame 44,100 at 44,100 Hz, and the second is dropped. Points that round onto the
        // start or the end are dropped too, which keeps the map strictly increasing.
        if (s > lastS && t > lastT && s < L && t < N)
        {
            map[(size_t) s] = (size_t) t;
            lastS = s;
            lastT = t;
        }
    }
    stretcher.setKeyFrameMap(map);

    juce::int64 written = 0;
    bool writeFailed = false;
    // Writes whatever the stretcher has ready, but no more than N frames in total. With N at
    // 66,150 and 66,000 written, a batch of 512 keeps 150, and later batches are retrieved and
    // discarded. A failed write is remembered and answered after the stream is finished.
    const auto drain = [&] {
        while (stretcher.available() > 0)
        {
            const auto got = (int) stretcher.retrieve(scratch.getArrayOfWritePointers(),
                                                      (size_t) juce::jmin(stretcher.available(), block));
            if (got <= 0)
                break;
            const auto keep = (int) juce::jmin((juce::int64) got, N - written);
            if (keep > 0 && ! writer->writeFromAudioSampleBuffer(scratch, 0, keep))
                writeFailed = true;
            written += juce::jmax(0, keep);
        }
    };

    for (juce::int64 at = 0; at < L;)
    {
        if (cancel && cancel())
            return cancelled();
        const int n = (int) juce::jmin((juce::int64) block, L - at);
        if (! reader->read(&input, 0, n, at, true, true))
            return readFailure();
        // Small pieces with a drain after each keep finished output from piling up inside the
        // stretcher.
        for (int piece = 0; piece < n; piece += 256)
        {
            const int m = juce::jmin(256, n - piece);
            std::vector<const float*> pointers((size_t) C);
            for (int ch = 0; ch < C; ++ch)
                pointers[(size_t) ch] = input.getReadPointer(ch, piece);
            // Here the position still points at the start of the block, so the piece's offset and
            // size are added to find the final one.
            stretcher.process(pointers.data(), (size_t) m, at + piece + m >= L);
            drain();
        }
        at += n;
    }
    // The last piece went in marked final, so the stretcher takes no more
    // input (a further final call only logs a complaint): drain.
    for (int round = 0; round < 64; ++round)
    {
        // Rubber Band answers -1 once everything was retrieved after the final input. The fixed
        // number of rounds ends the loop even if that answer does not come.
        if (stretcher.available() < 0)
            break;
        drain();
    }

    if (written < N)
    {
        DBG("[TimeWarp] stretcher produced " << written << " of " << N << " frames; padding the end");
        juce::Logger::writeToLog("[TimeWarp] stretcher produced " + juce::String(written) + " of " + juce::String(N)
                                 + " frames; padding the end");
        // The buffer still holds the last retrieved sound, so it is cleared before it serves as
        // silence.
        scratch.clear();
        while (written < N)
        {
            const int n = (int) juce::jmin((juce::int64) block, N - written);
            if (! writer->writeFromAudioSampleBuffer(scratch, 0, n))
                writeFailed = true;
            written += n;
        }
    }
    // The writer was made on this stream, and a JUCE WAV writer completes its header when
    // destroyed, so it must go before the stream is finished.
    writer.reset();
    if (const auto error = stream->finish(); writeFailed || error.isNotEmpty())
        return failure("IO", "Failed to write the rendered audio to " + output.getParentDirectory().getFullPathName()
                                 + (error.isNotEmpty() ? ": " + error : juce::String()));
    // Closed before the move, since Windows can refuse to rename a file that is open.
    stream.reset();

    // The last point at which cancelling has an effect; once the move is done, the result is
    // answered.
    if (cancel && cancel())
        return cancelled();
    // The move never replaces: a file that appeared at the output stays.
    if (! tarnvelle::moveWithoutReplacing(temporary.getFile(), output))
    {
        if (output.exists() || output.isSymbolicLink())
            return validation("outputFilePath appeared during the render; it was not overwritten");
        return failure("UNKNOWN", "Failed to move the rendered audio into place");
    }

    auto* result = new juce::DynamicObject();
    // Computed from whole frames, so it can differ from the requested duration by up to half a
    // frame.
    result->setProperty("durationSec", (double) N / r);
    result->setProperty("contentType", "audio/wav");
    result->setProperty("filePath", outputPath);
    return juce::var(result);
}
} // namespace tarnvelle::timewarp
