// The worker step of time-stretch and phase-invert jobs: read the region's
// slice of its source file block by block, invert it or run it through the
// stretcher, write a 24-bit WAV to a ".partial" sibling of the output and move
// it into place, then write the new file's peaks sidecar. On any failure every
// file the run wrote is deleted.
#include "timeline/RegionManager.h"

#include "timeline/RegionAudioIO.h"
#include "timeline/SourceStamp.h"

#include <rubberband/RubberBandStretcher.h>

#include <cmath>

namespace audio = tarnvelle::regionaudio;

namespace
{
// Largest number of frames handed to the stretcher at once; both passes and the scratch buffer use
// the same size.
constexpr int stretchBlock = 16384;
constexpr const char* cancelledText = "error: cancelled";
constexpr const char* changedText =
    "error: the region's audio file changed while it was being read; nothing was changed. Try again.";

// Writes the processed frames; remembers a failed write.
struct FrameSink
{
    juce::AudioFormatWriter& writer;
    juce::int64 written = 0;
    bool failed = false;

    void write(const float* const* channels, int numChannels, int frames)
    {
        // Also covers the zero that drain passes once the target has been reached.
        if (frames <= 0)
            return;
        // The view refers to the caller's samples without copying them. The const_cast is there
        // only because AudioBuffer takes non-const pointers; the writer just reads.
        juce::AudioBuffer<float> view(const_cast<float* const*>(channels), numChannels, frames);
        if (! writer.writeFromAudioSampleBuffer(view, 0, frames))
            failed = true;
        // Counts frames even after a failed write, otherwise the padding loop in stretchSlice
        // would never reach its target. The failure is reported when runRegionProcess closes the
        // file.
        written += frames;
    }
};

// Runs the slice through the stretcher into the sink, writing exactly `target`
// frames (silence where the stretcher delivered less). False when cancelled
// or a block could not be read.
bool stretchSlice(audio::SliceReader& slice, const RegionManager::RegionProcessRequest& request, juce::int64 target,
                  FrameSink& sink, const std::function<bool()>& isCancelled, const std::function<void(double)>& progress)
{
    const int channels = slice.getNumChannels();
    const auto frames = slice.getNumFrames();
    juce::AudioBuffer<float> block(channels, stretchBlock);
    juce::AudioBuffer<float> scratch(channels, stretchBlock);

    if (frames >= 1)
    {
        // The stretcher takes a whole-number rate, so the file's rate is rounded and kept at 1 or
        // more.
        const auto rate = juce::jmax((juce::int64) 1, (juce::int64) std::llround(slice.getSampleRate()));
        // The time ratio is output length over input length, so 2.0 doubles the duration.
        // Semitones become a frequency ratio: +12 gives 2.0, -12 gives 0.5 and 0 gives 1.0.
        RubberBand::RubberBandStretcher stretcher((size_t) rate, (size_t) channels,
                                                  RegionManager::stretcherOptionsFor(request.quality),
                                                  request.stretchFactor, std::pow(2.0, request.pitchSemitones / 12.0));
        // Both sizes must be set before the first study or process call. No block passed later may
        // exceed the maximum given here.
        stretcher.setExpectedInputDuration((size_t) frames);
        stretcher.setMaxProcessSize((size_t) stretchBlock);

        // Study pass.
        for (juce::int64 position = 0; position < frames;)
        {
            if (isCancelled())
                return false;
            const int n = (int) juce::jmin((juce::int64) stretchBlock, frames - position);
            if (! slice.read(block, position, n))
                return false;
            // Advanced before the call so that the final flag is true for exactly the last block.
            // With 40000 frames the blocks are 16384, 16384 and 7232, and only the third brings
            // position to 40000.
            position += n;
            stretcher.study(block.getArrayOfReadPointers(), (size_t) n, position >= frames);
            // Studying counts for the first 15 percent of the progress and processing for the
            // other 85.
            progress(0.15 * (double) position / (double) frames);
        }

        // Empties the stretcher's output into the sink. Called after each processed block so that
        // output does not pile up inside the stretcher.
        auto drain = [&] {
            while (stretcher.available() > 0)
            {
                const auto wanted = juce::jmin(stretcher.available(), stretchBlock);
                const auto got = (int) stretcher.retrieve(scratch.getArrayOfWritePointers(), (size_t) wanted);
                // Stops a loop that would otherwise spin if nothing is delivered although frames
                // were announced.
                if (got <= 0)
                    break;
                // Frames beyond the target are still retrieved but not written. With a target of
                // 60000, 59000 written and 2048 received, 1000 are kept.
                const auto keep = (int) juce::jmin((juce::int64) got, target - sink.written);
                sink.write(scratch.getArrayOfReadPointers(), channels, keep);
            }
        };

        // Process pass.
        for (juce::int64 position = 0; position < frames;)
        {
            if (isCancelled())
                return false;
            const int n = (int) juce::jmin((juce::int64) stretchBlock, frames - position);
            if (! slice.read(block, position, n))
                return false;
            position += n;
            stretcher.process(block.getArrayOfReadPointers(), (size_t) n, position >= frames);
            drain();
            progress(0.15 + 0.85 * (double) position / (double) frames);
        }

        // The last block went in marked final, so the stretcher takes no
        // more input (a further final call only logs a complaint): drain.
        for (int round = 0; round < 64; ++round)
        {
            // A negative count means that all output has been fetched, while 0 only means that
            // none is ready now. The fixed number of rounds bounds the wait, and whatever is still
            // lacking is filled with silence below.
            if (stretcher.available() < 0)
                break;
            drain();
        }
    }

    // Frames the stretcher did not deliver stay silent.
    scratch.clear();
    // A slice without frames skips the stretcher altogether. It arrives here with a target of 1
    // and so becomes one silent frame.
    while (sink.written < target)
        sink.write(scratch.getArrayOfReadPointers(), channels,
                   (int) juce::jmin((juce::int64) stretchBlock, target - sink.written));
    return true;
}
} // namespace

// Channels are processed together to keep their phase relation, and thus the stereo image. Quality
// 1 adds the finer engine; other values use the default one. No real-time option is set, so the
// stretcher runs offline and can use a study pass.
int RegionManager::stretcherOptionsFor(int quality)
{
    using RB = RubberBand::RubberBandStretcher;
    return (int) RB::OptionChannelsTogether | (quality == 1 ? (int) RB::OptionEngineFiner : 0);
}

// Deletes the output, its partial sibling and the peaks sidecar. Both the worker's failures and
// the completion's refusals use it, at points where some of these files may not exist yet, and
// deleting a missing file does no harm. It must not run once a clip plays the output.
void RegionManager::discardRegionProcess(const RegionProcessRequest& request, const RegionProcessOutcome& outcome)
{
    if (request.outputFile != juce::File())
    {
        request.outputFile.deleteFile();
        partialFileFor(request.outputFile).deleteFile();
    }
    // Only absolute paths are used, because juce::File would resolve a relative one against the
    // current working directory.
    if (outcome.peaksFile.isNotEmpty() && juce::File::isAbsolutePath(outcome.peaksFile))
        juce::File(outcome.peaksFile).deleteFile();
}

// Reports failures through outcome.error, which applyRegionProcess checks before it touches the
// region. The project itself is not changed here; the request's snapshot supplies the source file,
// offset and length.
RegionManager::RegionProcessOutcome RegionManager::runRegionProcess(const RegionProcessRequest& request,
                                                                    const CancelPredicate& cancel,
                                                                    const ProgressFunction& progress)
{
    RegionProcessOutcome outcome;
    // Either the job's own flag or the caller's optional predicate can stop the run.
    const auto isCancelled = [&] { return request.job.isCancelled() || (cancel && cancel()); };
    const auto report = [&](double fraction) {
        if (progress)
            progress(juce::jlimit(0.0, 1.0, fraction));
    };
    // The files are discarded before the peaks path is cleared, because discardRegionProcess reads
    // that path.
    const auto fail = [&](const juce::String& message) {
        outcome.error = message;
        discardRegionProcess(request, outcome);
        outcome.peaksFile.clear();
        return outcome;
    };
    const bool invert = request.invert;
    const juce::String createText = invert ? "error: failed to write inverted audio file"
                                           : "error: failed to create stretched audio file";
    const juce::String writeText = invert ? "error: failed to write inverted audio file"
                                          : "error: failed to write stretched audio file";

    if (isCancelled())
        return fail(cancelledText);

    try
    {
        auto formats = audio::makeFormatManager();
        const auto& source = request.audio.sourceFile;
        // Stamped before the slice is opened, so a change at any later point of the reading shows
        // up in the comparison after the last block.
        const auto before = tarnvelle::stampOrMissing(source);

        if (! invert && ! source.existsAsFile())
            return fail("error: source audio file not found: " + source.getFullPathName());
        audio::SliceReader slice(*formats, source, request.audio.offset, request.audio.length);
        if (invert ? ! slice.isValid() : ! slice.isOpen())
            return fail("error: failed to read source audio"
                        + (slice.getRefusal().isNotEmpty() ? ": " + slice.getRefusal() : juce::String()));

        // Values this close to neutral skip the stretcher and are copied block by block; a factor
        // of 1.00005 counts as unchanged.
        const bool unchanged = ! invert && std::abs(request.stretchFactor - 1.0) < 0.0001
                               && std::abs(request.pitchSemitones) < 0.0001;
        const auto frames = slice.getNumFrames();
        // 44100 frames at a factor of 1.5 give 66150. Three frames at 0.1 would round to 0, so the
        // result is raised to 1 to keep the duration above zero.
        const auto target = invert || unchanged ? frames
                                                : juce::jmax((juce::int64) 1,
                                                             (juce::int64) std::llround(request.stretchFactor * (double) frames));
        if (! invert)
            report(0.1);

        // Write to the partial sibling; the output appears only when complete.
        const auto partial = partialFileFor(request.outputFile);
        if (request.outputFile == juce::File() || ! request.outputFile.getParentDirectory().createDirectory())
            return fail(createText);
        partial.deleteFile();
        auto stream = audio::createExclusive(partial);
        if (stream == nullptr)
            return fail(createText + ": " + partial.getFullPathName());
        // Reads the error text from the stream, so it may be used only until the stream is reset
        // below.
        const auto writeFailed = [&] {
            const auto why = stream->getErrorText();
            return fail(writeText + ": " + partial.getFullPathName() + (why.isNotEmpty() ? ": " + why : juce::String()));
        };
        // The writer works on a stream it does not own, so it has to be destroyed before the
        // stream is finished and closed.
        auto writer = audio::createWavWriter(*stream, slice.getSampleRate(), slice.getNumChannels());
        if (writer == nullptr)
            return writeFailed();

        FrameSink sink { *writer };
        if (invert || unchanged)
        {
            juce::AudioBuffer<float> block(slice.getNumChannels(), audio::blockFrames);
            for (juce::int64 position = 0; position < frames;)
            {
                if (isCancelled())
                    return fail(cancelledText);
                const int n = (int) juce::jmin((juce::int64) audio::blockFrames, frames - position);
                if (! slice.read(block, position, n))
                    return fail("error: failed to read source audio");
                // Flips the sign of each sample, so 0.25 becomes -0.25 and the level stays the
                // same.
                if (invert)
                    block.applyGain(0, n, -1.0f);
                sink.write(block.getArrayOfReadPointers(), block.getNumChannels(), n);
                position += n;
            }
        }
        else
        {
            // Maps the stretcher's 0 to 1 onto 0.1 to 0.9 of the whole job; the rest is for
            // opening, closing and the peaks.
            auto stretchProgress = [&](double s) { report(0.1 + 0.8 * s); };
            // False can mean a cancel or a failed read, so the cancel state is asked again to
            // choose the message.
            if (! stretchSlice(slice, request, target, sink, isCancelled, stretchProgress))
                return fail(isCancelled() ? juce::String(cancelledText) : juce::String("error: failed to read source audio"));
        }
        // Also unchanged audio has its length: the completion places the new
        // clip over exactly this much.
        if (! invert)
            outcome.durationSec = (double) target / slice.getSampleRate();

        if (tarnvelle::sourceChangedDuringRead(source, before))
            return fail(changedText);
        if (isCancelled())
            return fail(cancelledText);
        report(0.9);

        writer.reset(); // the header is written; every byte must be on disk
        // Failed writes were only remembered during the run; here they and a failed finish end the
        // job before the file gets its final name.
        if (sink.failed || stream->finish().isNotEmpty())
            return writeFailed();
        // Closed before the move, since some platforms refuse to rename an open file.
        stream.reset();
        request.outputFile.deleteFile();
        if (! partial.moveFileTo(request.outputFile))
            return fail(writeText + ": " + request.outputFile.getFullPathName());

        // The output already has its final name here; failing deletes it as well.
        if (isCancelled())
            return fail(cancelledText);
        report(0.97);

        // The peaks are read from the finished output file, so this must follow the move. With an
        // interval of 0 the path stays empty and the completion registers no peaks.
        if (request.peakIntervalMs > 0.0)
        {
            const auto peaks = generatePeaksForFileStatic(request.outputFile, request.peakIntervalMs, nullptr);
            outcome.peaksFile = writePeaksSidecar(request.clipId, peaks);
        }
        report(1.0);
        return outcome;
    }
    catch (const std::bad_alloc&)
    {
        // By now the writer and stream of the try block are destroyed, so the files are closed
        // when fail deletes them.
        return fail(invert ? writeText : juce::String("error: failed to write stretched audio file"));
    }
}
