// Whole-file waveform peaks: per interval the smallest and largest sample of
// the first two channels, computed block by block, kept as JSON sidecars in
// the application's "peaks-cache" folder or written where the page asks.
#include "timeline/RegionManager.h"

#include "audioengine/engine/AudioFileOpener.h"
#include "platform/RepairedFileNames.h"
#include "timeline/RegionAudioIO.h"

#include <climits>
#include <cstdlib>

namespace audio = tarnvelle::regionaudio;

namespace
{
// Converts the values and then empties the vector passed in. The swap gives its memory back at
// once, which clear() would not, so the four lists of a long file are not all held twice.
juce::var numbers(std::vector<float>& values)
{
    juce::Array<juce::var> array;
    array.ensureStorageAllocated((int) values.size());
    for (auto v : values)
        array.add((double) v);
    std::vector<float>().swap(values);
    return array;
}

// The failure shape of writePeaksFile: success is false and error holds the message, where a
// successful call gives path and elapsedMs instead.
juce::var peaksFailure(const juce::String& message)
{
    auto* object = new juce::DynamicObject();
    object->setProperty("success", false);
    object->setProperty("error", message);
    return juce::var(object);
}

// The path with every link resolved, or empty when it does not exist.
juce::String resolvedPath(const juce::File& file)
{
    char buffer[PATH_MAX];
    if (::realpath(file.getFullPathName().toRawUTF8(), buffer) == nullptr)
        return {};
    return juce::String::fromUTF8(buffer);
}
} // namespace

namespace
{
juce::var peaksOfFile(const juce::File& file, double intervalMs, const std::atomic<bool>* abortFlag);
} // namespace

// A void var stands for each kind of failure: a file that cannot be opened, an abort, or too
// little memory. Callers test for void and get no reason.
juce::var RegionManager::generatePeaksForFileStatic(const juce::File& file, double intervalMs,
                                                    const std::atomic<bool>* abortFlag)
{
    // A tiny interval over a long file asks for more values than fit in memory.
    try
    {
        return peaksOfFile(file, intervalMs, abortFlag);
    }
    catch (const std::bad_alloc&)
    {
        return {};
    }
}

namespace
{
// Reads the file block by block and keeps one minimum and one maximum per interval and channel.
// Only the peaks grow with the file's length; the sample buffer keeps its size.
juce::var peaksOfFile(const juce::File& file, double intervalMs, const std::atomic<bool>* abortFlag)
{
    auto formats = audio::makeFormatManager();
    auto reader = audioengine::AudioFileOpener::open(*formats, file).reader;
    if (reader == nullptr)
        return {};

    const auto rate = reader->sampleRate;
    const auto length = reader->lengthInSamples;
    const int channels = (int) reader->numChannels;
    // Only the first two channels are measured, so a file with six is handled as stereo, although
    // channelCount still reports six.
    const bool stereo = channels != 1;
    const double wanted = intervalMs / 1000.0 * rate;
    // Whole frames, rounded down and at least 1: 10 ms at 44100 Hz gives 441, and 0.01 ms gives
    // 0.441, raised to 1. An interval that is not finite or too large for an int becomes INT_MAX,
    // so the cast cannot overflow upwards.
    const int perInterval = juce::jmax(1, std::isfinite(wanted) && wanted < (double) INT_MAX ? (int) wanted : INT_MAX);
    // Rounds up so that a short last interval is counted: 1000 frames at 441 each give 3 intervals
    // of 441, 441 and 118.
    const auto intervals = (length + perInterval - 1) / perInterval;
    // A block holds whole intervals, so none is split between two reads and the minima and maxima
    // need no merging. Were blockFrames 1000, intervals of 441 would give blocks of 882; an
    // interval longer than blockFrames gets a block of its own size.
    const int blockSize = perInterval * juce::jmax(1, audio::blockFrames / perInterval);

    std::vector<float> mins, maxes, minsRight, maxesRight;
    mins.reserve((size_t) intervals);
    maxes.reserve((size_t) intervals);
    if (stereo)
    {
        minsRight.reserve((size_t) intervals);
        maxesRight.reserve((size_t) intervals);
    }

    juce::AudioBuffer<float> block(stereo ? 2 : 1, blockSize);
    for (juce::int64 position = 0; position < length;)
    {
        // Checked once per block; an abort discards the peaks gathered so far.
        if (abortFlag != nullptr && abortFlag->load())
            return {};
        const int n = (int) juce::jmin((juce::int64) blockSize, length - position);
        audio::readFrames(*reader, block, 0, position, n);
        for (int i = 0; i < n; i += perInterval)
        {
            // Shorter than perInterval only at the end of the file, because earlier blocks are
            // filled completely.
            const int count = juce::jmin(perInterval, n - i);
            const auto left = block.findMinMax(0, i, count);
            mins.push_back(left.getStart());
            maxes.push_back(left.getEnd());
            if (stereo)
            {
                const auto right = block.findMinMax(1, i, count);
                minsRight.push_back(right.getStart());
                maxesRight.push_back(right.getEnd());
            }
        }
        position += n;
    }

    auto* object = new juce::DynamicObject();
    object->setProperty("waveformPeakMins", numbers(mins));
    object->setProperty("waveformPeakMaxes", numbers(maxes));
    if (stereo)
    {
        object->setProperty("waveformPeakMinsRight", numbers(minsRight));
        object->setProperty("waveformPeakMaxesRight", numbers(maxesRight));
    }
    object->setProperty("waveformPeakIntervalMs", intervalMs);
    // The cast keeps the division in floating point: 66150 frames at 44100 Hz give 1500 ms.
    object->setProperty("durationMs", (double) length / rate * 1000.0);
    object->setProperty("sampleRate", rate);
    object->setProperty("channelCount", channels);
    return juce::var(object);
}

} // namespace

// Returns the path written, or an empty string. The error text is set only when writing fails:
// peaks that are neither object nor array, such as the void var of an aborted run, return empty
// without one.
juce::String RegionManager::writePeaksSidecar(const juce::String& id, const juce::var& peaks, juce::String* error)
{
    if (! peaks.isObject() && ! peaks.isArray())
        return {};
    const auto file = peaksSidecarFileFor(id);
    // A failed write keeps the sidecar written before, whole.
    if (const auto failed = audio::replaceWithJson(file, peaks); failed.isNotEmpty())
    {
        juce::Logger::writeToLog("[regions] the peaks file \"" + file.getFullPathName() + "\" was not written: " + failed);
        if (error != nullptr)
            *error = "Failed to write peaks file " + file.getFullPathName() + ": " + failed;
        return {};
    }
    return file.getFullPathName();
}

// Checks the source, then the output path, then whether the audio opens, and only after that
// computes and writes. Nothing is written before the last step, so a refusal leaves a file at the
// output path as it was. Messages quote the paths as the caller gave them, even when the source
// was found under a repaired name.
juce::var RegionManager::writePeaksFile(const juce::String& filePath, const juce::String& outputPath, double intervalMs,
                                        const tarnvelle::SessionAudioFiles* sessionAudio)
{
    if (filePath.isEmpty())
        return peaksFailure("Missing filePath");
    if (! audio::isRootedPath(filePath))
        return peaksFailure("Audio file path must be absolute: " + filePath);
    const auto source = tarnvelle::fileForRepairedPath(juce::File(filePath));
    if (! source.existsAsFile())
        return peaksFailure("Audio file not found: " + filePath);
    if (outputPath.isEmpty())
        return peaksFailure("Missing outputPath");
    if (! audio::isRootedPath(outputPath))
        return peaksFailure("Peak output path must be absolute: " + outputPath);

    // The page names any path: only a JSON file that is not the audio itself.
    const juce::File output(outputPath);
    if (! output.getFileName().endsWithIgnoreCase(".json"))
        return peaksFailure("Peak output path must name a .json file: " + outputPath);
    if (output.isDirectory())
        return peaksFailure("Peak output path is a folder: " + outputPath);
    // Comparing resolved paths catches an output such as take.json that is a link to the source.
    // An output that does not exist yet resolves to an empty string and cannot match.
    if (const auto resolved = resolvedPath(output); resolved.isNotEmpty() && resolved == resolvedPath(source))
        return peaksFailure("Peak output path must not be the audio file: " + outputPath);
    if (const auto refusal = sessionAudioRefusalOf(sessionAudio, output); refusal.isNotEmpty())
        return peaksFailure("Peak output path must not be an audio file of the session: " + refusal);

    // Opened once to say why it cannot be read; the peaks open it again.
    if (auto opened = audioengine::AudioFileOpener::open(*audio::makeFormatManager(), source); ! opened)
        return peaksFailure(opened.problem == audioengine::AudioFileOpener::Problem::notRegular
                                ? "\"" + filePath + "\" " + opened.reason + "."
                                : "Audio file " + opened.reason + ": " + filePath);

    // Started after the checks, so elapsedMs covers computing and writing the peaks.
    const auto started = juce::Time::getMillisecondCounterHiRes();
    // No abort flag is passed, so a void result here means a file that could not be read or too
    // little memory.
    const auto peaks = generatePeaksForFileStatic(source, intervalMs, nullptr);
    if (peaks.isVoid())
        return peaksFailure("Failed to generate audio peaks");
    if (const auto error = audio::replaceWithJson(output, peaks); error.isNotEmpty())
        return peaksFailure("Failed to write peaks file: " + outputPath + ": " + error);

    auto* object = new juce::DynamicObject();
    object->setProperty("success", true);
    object->setProperty("path", outputPath);
    object->setProperty("elapsedMs", juce::Time::getMillisecondCounterHiRes() - started);
    return juce::var(object);
}

// Takes over existing peaks files from an object that maps ids to paths. Entries already held
// under other ids stay, the same id is replaced, and a value that is not an object changes
// nothing.
void RegionManager::adoptPeaksFiles(const juce::var& peakFiles)
{
    if (auto* object = peakFiles.getDynamicObject())
        for (const auto& entry : object->getProperties())
        {
            const juce::File file(entry.value.toString());
            // The test looks at the text as received, because a juce::File made from a relative
            // path may resolve against the working directory and find an unrelated file.
            if (! juce::File::isAbsolutePath(entry.value.toString()) || ! file.existsAsFile())
                continue;
            peaksFiles[entry.name.toString()] = file;
            ++clipPoolGeneration;
        }
}
