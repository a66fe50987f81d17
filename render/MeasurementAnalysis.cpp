// What a finished measurement render is turned into: the listening capture
// file, spectrum and masking results and the mix's mastering analysis (on
// the reaper thread), and the loudness result (on the message thread).
#include "render/LoudnessTapPlugin.h"
#include "render/MasteringAnalysis.h"
#include "render/MeasurementJob.h"
#include "render/TempRender.h"
#include "platform/FileWrite.h"
#include "platform/RegularFileInputStream.h"

#include <openssl/evp.h>

#include <cmath>

namespace
{
juce::var object(std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    auto result = std::make_unique<juce::DynamicObject>();
    for (const auto& [key, value] : properties)
        result->setProperty(key, value);
    // The var takes over the reference-counted object, so the unique_ptr has to let go of it here
    // or both would delete it.
    return juce::var(result.release());
}

juce::String hex(const unsigned char* digest, unsigned int length)
{
    return juce::String::toHexString(digest, (int) length, 0).toLowerCase();
}

juce::String sha256Of(const void* data, size_t size)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr) != 1)
        return {};
    return hex(digest, length);
}

juce::String sha256OfFile(const juce::File& file)
{
    auto in = std::make_unique<tarnvelle::RegularFileInputStream>(file);
    if (! in->openedOk())
        return {};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (in == nullptr || context == nullptr || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return {};
    juce::HeapBlock<char> buffer(65536);
    for (;;)
    {
        const auto n = in->read(buffer.get(), 65536);
        if (n <= 0)
            break;
        EVP_DigestUpdate(context.get(), buffer.get(), (size_t) n);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
        return {};
    return hex(digest, length);
}

// Null both for a track that was not found and for a slot that holds no LoudnessTapPlugin, for
// instance because its insertion failed. Callers report either case as a missing track.
LoudnessTapPlugin* tapPlugin(const LoudnessRenderer::Job::Tap& tap)
{
    return tap.found ? dynamic_cast<LoudnessTapPlugin*>(tap.plugin.get()) : nullptr;
}

juce::var missingTrack(const juce::String& id, const juce::var& intervalMs = {})
{
    auto result = std::make_unique<juce::DynamicObject>();
    result->setProperty("trackId", id);
    if (! intervalMs.isVoid())
        result->setProperty("intervalMs", intervalMs);
    result->setProperty("error", "Track " + id + " does not exist");
    return juce::var(result.release());
}

double levelDb(double amplitude)
{
    return amplitude > 0.0 ? std::max(-100.0, 20.0 * std::log10(amplitude)) : -100.0;
}

// Answers an object on success and a text starting with "error: " otherwise; only the first tap is
// read.
juce::var captureListening(LoudnessRenderer::Job& job)
{
    const char* const missing = "error: Requested listening track does not exist";
    if (job.taps.empty())
        return missing;
    const auto& tap = job.taps.front();
    auto* plugin = tapPlugin(tap);
    if (plugin == nullptr)
        return missing;

    // A copy, so silencing an inaudible track leaves the tap's own capture as it was. The file
    // then holds silence of full length rather than being refused.
    juce::AudioBuffer<float> audio(plugin->capture);
    if (! tap.audible)
        audio.clear();

    // A fresh name, created exclusively and never through a link.
    juce::File file;
    const auto folder = juce::File::getSpecialLocation(juce::File::tempDirectory);
    for (int attempt = 0; attempt < 8 && file == juce::File(); ++attempt)
    {
        const auto candidate = folder.getChildFile("tarnvelle_listening_" + juce::Uuid().toString().toLowerCase() + ".wav");
        if (tarnvelle::temprender::createExclusively(candidate))
            file = candidate;
    }
    const char* const failed = "error: Could not write listening capture";
    if (file == juce::File())
        return failed;

    bool written = false;
    juce::String why;
    {
        // The file was already created above, so it is opened and not created again. The block
        // closes the stream before the file is deleted or hashed below.
        tarnvelle::CheckedFileOutputStream stream(file, tarnvelle::CheckedFileOutputStream::Open::existing);
        if (stream.openedOk())
        {
            juce::WavAudioFormat wav;
            // A JUCE writer deletes the stream it was given. It gets a wrapper instead of the
            // stream itself, which must still be there for finish() after the writer is gone.
            auto borrowed = std::make_unique<tarnvelle::BorrowedOutputStream>(stream);
            std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(borrowed.get(), LoudnessTapPlugin::captureRate, 2, 24, {}, 0));
            if (writer != nullptr)
            {
                borrowed.release();
                written = writer->writeFromAudioSampleBuffer(audio, 0, audio.getNumSamples());
                writer.reset(); // completes its header
            }
        }
        // Every byte is on disk, or the reason why not.
        why = stream.finish();
        written = written && why.isEmpty();
    }
    if (! written)
    {
        // The path isn't in listeningResult yet, so the job's destructor would not find this
        // partial file.
        file.deleteFile();
        return why.isNotEmpty() ? juce::String(failed) + ": " + why : juce::String(failed);
    }

    // The digest covers the live session's state that prepareCopy set aside, not the state of the
    // rendered copy, which may be reduced.
    juce::MemoryOutputStream binary;
    job.editState.writeToStream(binary);
    job.editStateSha256 = sha256Of(binary.getData(), binary.getDataSize());

    const bool master = tap.trackId == "999";
    return object({ { "success", true },
                    { "filePath", file.getFullPathName() },
                    { "sha256", sha256OfFile(file) },
                    { "editStateSha256", job.editStateSha256 },
                    { "trackId", tap.trackId },
                    { "startSeconds", job.startSeconds },
                    { "endSeconds", job.endSeconds },
                    { "sampleRate", LoudnessTapPlugin::captureRate },
                    { "frameCount", (juce::int64) audio.getNumSamples() },
                    { "normalized", false },
                    { "processing", job.processing },
                    { "signalPoint", master ? "post-master-fader" : "post-track-fader-pan-before-destination-master" } });
}

// Each usable tap yields a spectrum in tracks, and each unordered pair of measured tracks that
// don't feed one another yields an entry in masking. Missing tracks are reported but take no part
// in pairs.
juce::var spectrumAndMasking(LoudnessRenderer::Job& job)
{
    using tarnvelle::spectrum::SpectrumAccumulator;
    juce::Array<juce::var> tracks;
    std::vector<std::pair<juce::String, SpectrumAccumulator*>> measured;
    std::vector<std::unique_ptr<SpectrumAccumulator>> silentStandIns;

    for (const auto& tap : job.taps)
    {
        auto* plugin = tapPlugin(tap);
        if (plugin == nullptr || plugin->spectrum == nullptr)
        {
            tracks.add(missingTrack(tap.trackId));
            continue;
        }
        auto* accumulator = plugin->spectrum.get();
        if (! tap.audible)
        {
            // An inaudible track is measured as silence: a fresh accumulator of the same length
            // that has received no audio takes its place. The pointers kept in measured stay valid
            // as silentStandIns grows, since the vector moves only the unique_ptrs.
            silentStandIns.push_back(std::make_unique<SpectrumAccumulator>(LoudnessTapPlugin::captureRate, accumulator->getTotalFrames()));
            accumulator = silentStandIns.back().get();
        }
        tracks.add(accumulator->finish(tap.trackId));
        measured.emplace_back(tap.trackId, accumulator);
    }

    constexpr int bands = SpectrumAccumulator::numThirdOctaves;
    juce::Array<juce::var> masking;
    for (size_t a = 0; a < measured.size(); ++a)
        for (size_t b = a + 1; b < measured.size(); ++b)
        {
            // One track of such a pair feeds the other or is the master, so their overlap would
            // say nothing about masking. prepareCopy stores a pair in request order; both orders
            // are looked up.
            if (job.summingPairs.count({ measured[a].first, measured[b].first }) > 0
                || job.summingPairs.count({ measured[b].first, measured[a].first }) > 0)
                continue;
            const auto& powersA = measured[a].second->getFrameThirdOctaves();
            const auto& powersB = measured[b].second->getFrameThirdOctaves();
            // Frames are compared one to one, so only the count both have is used. Band i of frame
            // f lies at f * bands + i.
            const int n = std::min(measured[a].second->getFrameCount(), measured[b].second->getFrameCount());
            double sumA = 0, sumB = 0, sumMin = 0;
            double bandA[bands] = {}, bandB[bands] = {}, overlap[bands] = {};
            for (int f = 0; f < n; ++f)
                for (int i = 0; i < bands; ++i)
                {
                    const double x = powersA[(size_t) f * bands + (size_t) i], y = powersB[(size_t) f * bands + (size_t) i];
                    sumA += x;
                    sumB += y;
                    // The shared power of a band in a frame is the smaller of the two. With powers
                    // 4 and 0 for A and 1 and 1 for B, sumA is 4, sumB 2 and sumMin 1.
                    sumMin += std::min(x, y);
                    bandA[i] += x;
                    bandB[i] += y;
                    overlap[i] += std::min(x, y);
                }

            const double quieter = std::min(sumA, sumB);
            // Both stay void, and the band list empty, when there are no frames or one track is
            // silent.
            juce::var score, covered;
            juce::Array<juce::var> bandList;
            if (n > 0 && quieter > 0.0)
            {
                std::vector<int> order;
                // Bands without overlap are left out, so sumMin is above zero wherever the
                // percentage below divides by it.
                for (int i = 0; i < bands; ++i)
                    if (overlap[i] > 0.0)
                        order.push_back(i);
                std::stable_sort(order.begin(), order.end(), [&](int x, int y) { return overlap[x] > overlap[y]; });
                auto level = [n](double sum) {
                    return sum > 0.0 ? std::max(-120.0, 10.0 * std::log10(sum / n)) : -120.0;
                };
                for (size_t k = 0; k < order.size() && k < 3; ++k)
                {
                    const int i = order[k];
                    bandList.add(object({ { "centerHz", SpectrumAccumulator::thirdOctaveCentre(i) },
                                          { "overlapPct", 100.0 * overlap[i] / sumMin },
                                          { "levelDbA", level(bandA[i]) },
                                          { "levelDbB", level(bandB[i]) } }));
                }
                // Shared power over the larger power summed band by band, since a + b - min(a, b)
                // is max(a, b): 0 for no overlap, 1 for identical tracks. The sums 4, 2 and 1 give
                // 1 / 5 = 0.2, and covered is 100 * 1 / 2 = 50.
                score = sumMin / (sumA + sumB - sumMin);
                covered = std::min(100.0, 100.0 * sumMin / quieter);
            }
            masking.add(object({ { "trackIdA", measured[a].first },
                                 { "trackIdB", measured[b].first },
                                 { "overlapScore", score },
                                 { "quieterCoveredPct", covered },
                                 { "bands", bandList } }));
        }

    return object({ { "success", true },
                    { "startSeconds", job.startSeconds },
                    { "endSeconds", job.endSeconds },
                    { "sampleRate", LoudnessTapPlugin::captureRate },
                    { "tracks", tracks },
                    { "masking", masking } });
}
} // namespace

// Fills one result at most: listening is looked at first, then spectrum, then the mix. A cancelled
// job leaves all of them as they were, and a loudness job without a mix needs nothing here, its
// numbers being read from the taps by loudnessResult.
void LoudnessRenderer::analyse(Job& job)
{
    if (job.cancelled.load())
        return;
    if (job.listening)
        job.listeningResult = captureListening(job);
    else if (job.spectrum)
        job.spectrumResult = spectrumAndMasking(job);
    else if (job.rendersMix)
        job.masteringResult = tarnvelle::analyseMasteringFile(job.mixFile.getFile(), &job.cancelled, {});
}

juce::var LoudnessRenderer::loudnessResult(const Job& job)
{
    const juce::int64 windowCount = std::max<juce::int64>(0, job.windowCount);
    // Rounds up so that a track gets at most 600 intervals: 1800 windows need 3 per interval, 1801
    // need 4.
    const juce::int64 byLength = (windowCount + 599) / 600;
    // The requested interval rounds up to whole windows: 250 ms becomes 3. The small deduction
    // keeps a value such as 100.00001 ms from becoming 2.
    const auto byInterval = (juce::int64) std::ceil(job.intervalMs / 100.0 - 1e-6);
    // Never more windows per interval than there are windows.
    const juce::int64 p = std::max<juce::int64>(1, std::min(std::max(byLength, byInterval), std::max<juce::int64>(1, windowCount)));
    // The interval actually used, which can differ from the one asked for: 4 windows and a request
    // of 1000 ms give 400 ms.
    const double effectiveMs = (double) p * 100.0;

    juce::Array<juce::var> tracks;
    for (const auto& tap : job.taps)
    {
        auto* plugin = tapPlugin(tap);
        if (plugin == nullptr)
        {
            tracks.add(missingTrack(tap.trackId, effectiveMs));
            continue;
        }

        juce::Array<juce::var> rms, peaks;
        double totalS = 0.0, totalN = 0.0, largestPeak = 0.0;
        juce::int64 totalClipped = 0;
        const auto& windows = plugin->windows;
        for (size_t first = 0; first < windows.size(); first += (size_t) p)
        {
            double s = 0.0, n = 0.0, peak = 0.0;
            juce::int64 clipped = 0;
            for (size_t w = first; w < std::min(windows.size(), first + (size_t) p); ++w)
            {
                const auto& window = windows[w];
                const double windowStart = job.startSeconds + 0.1 * (double) w;
                const double d = std::min(windowStart + 0.1, job.endSeconds) - windowStart;
                // Samples that never arrived count as silence: a full window expects 0.1 * 44100 *
                // 2 = 8820 values over both channels. For a range from 0 to 0.25 s the third
                // window covers only 0.05 s and expects 4410. A window that received more than
                // expected uses its real count, so the mean isn't overstated.
                const double expected = d > 0.0 ? std::max(d * 44100.0 * 2.0, (double) window.sampleCount) : (double) window.sampleCount;
                n += expected;
                // An inaudible track still adds its expected samples to n, so it comes out at the
                // -100 dB floor instead of being left out.
                if (tap.audible)
                {
                    s += window.sumSquares;
                    peak = std::max(peak, (double) window.peak);
                    clipped += window.clippedCount;
                }
            }
            rms.add(n > 0.0 ? levelDb(std::sqrt(s / n)) : -100.0);
            peaks.add(levelDb(peak));
            // The RMS of the whole range is built from energy and sample counts, as averaging the
            // intervals' dB values would give a different figure.
            totalS += s;
            totalN += n;
            totalClipped += clipped;
            largestPeak = std::max(largestPeak, peak);
        }

        auto result = std::make_unique<juce::DynamicObject>();
        result->setProperty("trackId", tap.trackId);
        result->setProperty("intervalMs", effectiveMs);
        result->setProperty("rmsDb", rms);
        result->setProperty("peakDb", peaks);
        result->setProperty("integratedRmsDb", totalN > 0.0 ? levelDb(std::sqrt(totalS / totalN)) : -100.0);
        result->setProperty("maxPeakDb", levelDb(largestPeak));
        result->setProperty("clippedSampleCount", totalClipped);
        if (tap.trackId == "999" && job.rendersMix)
            result->setProperty("mastering", job.masteringResult);
        tracks.add(juce::var(result.release()));
    }

    return object({ { "success", true },
                    { "intervalMs", effectiveMs },
                    { "startSeconds", job.startSeconds },
                    { "endSeconds", job.endSeconds },
                    { "tracks", tracks } });
}
